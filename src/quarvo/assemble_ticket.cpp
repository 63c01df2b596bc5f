/*
 * Turns the text a user typed into a new issue record. Pattern owns one compiled PCRE2 expression
 * and lists its matches left to right; every other function is built on that listing.
 * parse_user_input uses it three ways: the combined table pattern lists every directive as typed,
 * per-directive patterns pull out switches and "(argument)" values, and the table rows strip the
 * directives from the text to leave the goal. assemble_ticket then copies the parsed fields into
 * an Issue. Only the combined pattern is compiled once; every other pattern is compiled anew on
 * each call.
 */
#include "quarvo/assemble_ticket.hpp"

// The width must be defined before pcre2.h is included, so that pcre2_compile, pcre2_match and the
// other names resolve to the 8-bit UTF-8 functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/pytext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"

namespace quarvo::assemble_ticket {

namespace {

// A compiled case-insensitive pattern (UTF-8, Unicode classes).
class Pattern {
 public:
  // With PCRE2_UTF set, both the pattern and every subject text must be valid UTF-8.
  explicit Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr));
    // On failure pcre2_compile returns null and leaves the error code in `error`, which is turned
    // into a readable message.
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::invalid_argument("Invalid directive pattern '" + std::string(source) +
                                  "': " + reinterpret_cast<const char*>(message));
    }
  }

  // Each non-overlapping match from left to right: the whole match's start and
  // end, and the first group's text when the pattern has one.
  struct Match {
    std::size_t start;
    std::size_t end;
    // Left empty when the pattern has no group or the group took no part in the match.
    std::string group;
  };
  // Each search resumes where the previous match ended, so matches never overlap. For example,
  // "#test" in "a #test #TEST" gives 2..7 and then 8..13. Any negative code other than no-match,
  // such as one caused by invalid UTF-8 in the text, throws.
  std::vector<Match> find_all(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    std::vector<Match> out;
    std::size_t at = 0;
    while (at <= text.size()) {
      int rc =
          pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data.get(), nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) throw std::runtime_error("Directive pattern failed to match");
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      Match m{ovector[0], ovector[1], {}};
      // A return code above 1 means that group 1 was captured. Its offsets are the ovector's
      // second pair.
      if (rc > 1 && ovector[2] != PCRE2_UNSET) m.group = std::string(text.substr(ovector[2], ovector[3] - ovector[2]));
      out.push_back(std::move(m));
      // Every directive pattern starts with "#", so no match is empty.
      at = std::max(ovector[1], ovector[0] + 1);
    }
    return out;
  }

  bool search(std::string_view text) const { return !find_all(text).empty(); }

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

// Every goal directive, as one alternation in table order.
const Pattern& combined_directive_pattern() {
  // The static is built once, on the first call. If the build throws, the next call tries again.
  static const Pattern pattern = [] {
    std::string source = "(?i)(?:";
    bool first = true;
    for (const auto& [name, regex] : env::GOAL_DIRECTIVE_REGEX) {
      if (!first) source += "|";
      // The rows are joined as "(?:A|B|...)". At any position the earliest matching row wins, so a
      // directive covered by two rows is listed only once.
      source += regex;
      first = false;
    }
    return Pattern(source + ")");
  }();
  return pattern;
}

// Keeps the text between matches. For example, "fix #yolo now" with a match at 4..9 gives "fix " +
// " now" = "fix  now". Callers trim only the ends, so the inner double space stays.
std::string remove_matches(const Pattern& pattern, std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (const auto& m : pattern.find_all(text)) {
    out += text.substr(kept, m.start - kept);
    kept = m.end;
  }
  out += text.substr(kept);
  return out;
}

}  // namespace

bool has_directive(std::string_view text, std::string_view directive) {
  // The directive goes into the regex unescaped, so any metacharacter in it keeps its regex
  // meaning.
  return Pattern("#" + std::string(directive)).search(text);
}

std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive) {
  // For "#focus( src )", the leading \s* takes the spaces and the lazy group stops before the
  // trailing ones, giving "src". For "#focus(   )" the group must still take one space, and the
  // strip then leaves it blank, so it is dropped.
  const Pattern pattern("#" + std::string(directive) + R"(\(\s*([^)]+?)\s*\))");
  std::vector<std::string> out;
  for (const auto& m : pattern.find_all(text)) {
    std::string value = pytext::strip(m.group);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

// A later valid value replaces an earlier one, and an invalid value never clears one. For example,
// ["more", "x"] gives MORE plus one warning for "X".
std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns) {
  std::optional<ThinkingLevel> result;
  for (const auto& value : patterns) {
    const std::string name = pytext::upper(value);
    if (auto level = enum_from_name<ThinkingLevel>(name)) {
      result = level;
    } else {
      cout("\nInvalid #thinking value: " + name, "yellow");
    }
  }
  return result;
}

std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns) {
  std::optional<LlmFamily> result;
  for (const auto& value : patterns) {
    const std::string name = pytext::upper(pytext::strip(value));
    // Blank values are skipped without a warning.
    if (name.empty()) continue;
    if (auto family = enum_from_name<LlmFamily>(name)) {
      result = family;
    } else {
      cout("\nInvalid #llm-family value: " + name, "yellow");
    }
  }
  return result;
}

std::string strip_all_directives(std::string_view text, DirectivePatterns directives) {
  std::string out(text);
  // Order matters: text removed by one pattern is gone before the next pattern runs.
  for (const auto& [name, regex] : directives) out = pytext::strip(remove_matches(Pattern(regex), out));
  return out;
}

ParsedInput parse_user_input(std::string_view user_input) {
  ParsedInput parsed;
  for (const auto& m : combined_directive_pattern().find_all(user_input)) {
    parsed.directives.emplace_back(user_input.substr(m.start, m.end - m.start));
  }
  std::vector<std::string> focus = extract_patterns(user_input, "focus");
  std::vector<std::string> ignore = extract_patterns(user_input, "ignore");
  std::vector<std::string> thinking = extract_patterns(user_input, "thinking");
  std::vector<std::string> family = extract_patterns(user_input, "llm-family");
  for (auto& pattern : focus) {
    // Duplicates are found by exact, case-sensitive comparison, and the first occurrence keeps its
    // place.
    if (std::find(parsed.focus.begin(), parsed.focus.end(), pattern) == parsed.focus.end()) {
      parsed.focus.push_back(std::move(pattern));
    }
  }
  parsed.ignore = std::move(ignore);

  parsed.goal = strip_all_directives(user_input, env::GOAL_DIRECTIVE_REGEX.rows);
  parsed.full_auto = has_directive(user_input, "full-auto");
  parsed.commit = has_directive(user_input, "commit");
  parsed.no_commit = has_directive(user_input, "no-commit");
  parsed.thinking = process_thinking(thinking).value_or(ThinkingLevel::DEFAULT);
  parsed.llm_family = process_llm_family(family);
  parsed.clarify = has_directive(user_input, "clarify");
  parsed.no_clarify = has_directive(user_input, "no-clarify");
  parsed.yolo = has_directive(user_input, "yolo");
  parsed.test = has_directive(user_input, "test");
  parsed.no_test = has_directive(user_input, "no-test");
  parsed.build = has_directive(user_input, "build");
  parsed.no_build = has_directive(user_input, "no-build");
  return parsed;
}

Issue assemble_ticket(std::string_view user_input) {
  ParsedInput parsed = parse_user_input(user_input);
  Issue issue;
  issue.goal = std::move(parsed.goal);
  // With no #focus, issue.focus keeps the Issue default, while user_lists.focus below gets "**".
  if (!parsed.focus.empty()) issue.focus = parsed.focus;
  issue.ignore = parsed.ignore;
  issue.full_auto = parsed.full_auto;
  issue.clarify = parsed.clarify;
  issue.no_clarify = parsed.no_clarify;
  issue.commit = parsed.commit;
  issue.no_commit = parsed.no_commit;
  issue.yolo = parsed.yolo;
  issue.thinking = parsed.thinking;
  issue.llm_family = parsed.llm_family;
  issue.directives = std::move(parsed.directives);
  issue.test = parsed.test;
  issue.no_test = parsed.no_test;
  issue.build = parsed.build;
  issue.no_build = parsed.no_build;
  // Copies: later additions to focus and ignore never reach the typed lists.
  issue.user_lists.focus = parsed.focus.empty() ? std::vector<std::string>{"**"} : parsed.focus;
  issue.user_lists.ignore = parsed.ignore;
  return issue;
}

}  // namespace quarvo::assemble_ticket
