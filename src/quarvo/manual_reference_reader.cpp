/*
 * Pulls the help text for each slash command out of README Markdown with PCRE2 patterns and
 * publishes the result to the session record. parse_command_reference finds the section heading,
 * cuts the section off at its closing line, then walks its lines: each "### /command" heading
 * starts a new entry and gathers the lines after it until the next heading.
 * manual_reference_reader gets the text, calls the parser and stores a found map in
 * get_state().command_ref.
 */
#include "quarvo/manual_reference_reader.hpp"

// Must be defined before pcre2.h so that the unsuffixed PCRE2 names resolve to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/pytext/text.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::manual_reference_reader {

namespace {

constexpr std::string_view SECTION_HEADING = R"(^##\s+Command Reference\s*$)";
constexpr std::string_view SECTION_END = R"(^(?:##\s+|\-{3,})\s*$)";
constexpr std::string_view COMMAND_HEADING = R"(^###\s+(/\S+)\s*$)";

// One compiled pattern; matches report the bounds of the whole match and of group 1.
class Pattern {
 public:
  // The match data is created from the compiled pattern, so its ovector has room for the whole
  // match and every group; it is reused by every search, so a returned pointer holds only until
  // the next search on the same Pattern.
  Pattern(std::string_view pattern, uint32_t options)
      : code_(compile(pattern, options), &pcre2_code_free),
        match_(pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free) {}

  // The ovector of the first match at or after `start`, or null.
  const PCRE2_SIZE* search(std::string_view text, std::size_t start = 0, uint32_t options = 0) {
    // The ovector holds offset pairs: [0] and [1] bound the whole match, [2] and [3] bound group
    // 1.
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                         match_.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return nullptr;
    // Negative codes other than no-match, such as hitting a match limit, throw rather than being
    // read as "not found".
    if (rc < 0) throw std::runtime_error("Command reference pattern match failed");
    return pcre2_get_ovector_pointer(match_.get());
  }

 private:
  static pcre2_code* compile(std::string_view pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | options, &error, &offset, nullptr);
    // A logic_error, because the patterns are fixed constants and a compile failure can only come
    // from the source.
    if (code == nullptr) throw std::logic_error("Command reference pattern does not compile: " + std::string(pattern));
    return code;
  }

  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_;
};

void store(OrderedMap<std::string>& commands, const std::optional<std::string>& command,
           const std::vector<std::string>& lines) {
  // A heading followed straight by another heading stores nothing, and a command that appears
  // twice gets the later text assigned over the earlier one.
  if (!command || lines.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  commands[*command] = pytext::strip(joined);
}

}  // namespace

std::optional<OrderedMap<std::string>> parse_command_reference(std::string_view content) {
  Pattern heading(SECTION_HEADING, PCRE2_MULTILINE | PCRE2_CASELESS);
  const PCRE2_SIZE* found = heading.search(content);
  if (found == nullptr) return std::nullopt;
  // found[1] is the end of the heading match, so the section body starts right after it.
  std::string_view relevant = content.substr(found[1]);
  Pattern end(SECTION_END, PCRE2_MULTILINE);
  // closing[0] is where the closing line starts within `relevant`, so that line is left out; with
  // no closing line the section runs to the end of the text.
  if (const PCRE2_SIZE* closing = end.search(relevant)) relevant = relevant.substr(0, closing[0]);

  OrderedMap<std::string> commands;
  std::optional<std::string> current_command;
  std::vector<std::string> current_text;
  Pattern command_heading(COMMAND_HEADING, 0);
  for (std::string& line : pytext::splitlines(relevant)) {
    // Each line is searched on its own and PCRE2_ANCHORED pins the match to the line start, so a
    // "###" later in a line is not a heading.
    if (const PCRE2_SIZE* match = command_heading.search(line, 0, PCRE2_ANCHORED)) {
      store(commands, current_command, current_text);
      // Group 1 is the "/command" token alone, without the hashes or the spaces around it.
      current_command = line.substr(match[2], match[3] - match[2]);
      current_text.clear();
    } else if (current_command) {
      current_text.push_back(std::move(line));
    }
  }
  // Flushes the last command, which no following heading stores.
  store(commands, current_command, current_text);
  return commands;
}

aio::Task<OrderedMap<std::string>> manual_reference_reader(ReadmeSource source) {
  // An empty std::function picks download_readme.
  std::optional<std::string> content = source ? co_await source() : co_await download_readme();
  auto log = logger::root();
  if (!content || content->empty()) {
    log->warn("Failed to download README.md.");
    co_return OrderedMap<std::string>{};
  }
  std::optional<OrderedMap<std::string>> commands = parse_command_reference(*content);
  if (!commands) {
    log->warn("Could not find '## Command Reference' section in README.");
    co_return OrderedMap<std::string>{};
  }
  if (commands->empty()) log->warn("Command Reference section found, but no commands were parsed.");
  // Published whole: readers see the old map or the complete new one.
  OrderedMap<std::string> published = *commands;
  get_state().command_ref = std::move(published);
  co_return std::move(*commands);
}

}  // namespace quarvo::manual_reference_reader
