/*
 * Parses a goal-set file into a JSON goal set, and validates goal sets. import_objectives reads
 * the file as checked UTF-8, drops a leading byte-order mark and splits the text into lines
 * without their ends. It then finds every marker line with marker_kind and treats the lines
 * between one marker and the next as that marker's section. EPIC sections set the optional "epic"
 * text, and each GOAL section goes through _parse_goal_section, which reads an optional status
 * line. escape_marker_line and unescape_marker form a pair, so a text line that looks like a
 * marker survives a write and a read.
 */
#include "quarvo/import_objectives.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/pytext/pytext.hpp"

namespace quarvo::import_objectives {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// One whole-line pattern, compiled once, matched with letter case ignored and
// Unicode white space for \s.
class LinePattern {
 public:
  // PCRE2_DOLLAR_ENDONLY makes $ match only at the very end of the line, not before a final
  // newline.
  explicit LinePattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    // Each pattern is a fixed literal built in a function-local static, so a compile failure
    // surfaces on the first call that uses it.
    if (code_ == nullptr) throw std::logic_error("Goal-set line pattern does not compile: " + std::string(pattern));
  }
  ~LinePattern() { pcre2_code_free(code_); }
  // The destructor frees code_, so a copy would free it twice; copying is therefore removed.
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;

  // The first group's text when the whole line matches.
  std::optional<std::string> group(std::string_view line) const {
    // Match data is created per call, so calls on the shared static pattern do not share match
    // state.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    // PCRE2_ANCHORED pins the match to the line start and the pattern's $ pins it to the end. rc
    // counts the captured pairs, so 2 means the whole match plus group 1.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, PCRE2_ANCHORED, match.get(),
                         nullptr);
    if (rc < 2) return std::nullopt;  // no match, a malformed line, or no group
    PCRE2_SIZE* bounds = pcre2_get_ovector_pointer(match.get());
    return std::string(line.substr(bounds[2], bounds[3] - bounds[2]));
  }

 private:
  pcre2_code* code_ = nullptr;
};

const LinePattern& goal_marker_pattern() {
  // Accepts lines such as "  # === Goal ===" or "==EPIC==": at most one "#", a run of "=" on each
  // side and whitespace anywhere between. Group 1 is the word as written.
  static const LinePattern pattern(R"(^\s*(?:#\s*)?=+\s*(GOAL|EPIC)\s*=+\s*$)");
  return pattern;
}

const LinePattern& completion_metadata_pattern() {
  // Takes any box content up to the first "]". For example, "- [done] **complete**" gives "done",
  // which _parse_goal_section rejects, and "- [] **Complete**" gives an empty box.
  static const LinePattern pattern(R"(^\s*-\s*\[\s*([^]]*)\s*\]\s+\*\*complete\*\*\s*$)");
  return pattern;
}

const LinePattern& completion_marker_pattern() {
  // The box must hold exactly one space or x/X. "- [] **Complete**" matches nothing here, while
  // completion_metadata accepts it.
  static const LinePattern pattern(R"(^\s*-\s*\[\s*([ x])\s*\]\s+\*\*complete\*\*\s*$)");
  return pattern;
}

bool is_blank(std::string_view line) { return pytext::strip(line).empty(); }

// Where a backslash escapes the marker line `line`: the offset of its first
// visible character when the line, without the backslashes there, reads as a
// marker line; else none.
std::optional<std::size_t> escape_offset(std::string_view line) {
  // indent is the number of leading whitespace characters, as lstrip counts them.
  const std::size_t indent = line.size() - pytext::lstrip(line).size();
  std::size_t text = indent;
  while (text < line.size() && line[text] == '\\') ++text;
  // The marker test runs on the line with the whole backslash run removed. So a line of two
  // backslashes and then "==GOAL==" reports offset 0; the writer adds a third backslash and the
  // reader removes one, giving back the two.
  if (!marker_kind(std::string(line.substr(0, indent)) + std::string(line.substr(text)))) return std::nullopt;
  return indent;
}

// The line as written before the goal-set writer escaped it.
std::string unescape_marker(std::string_view line) {
  std::string plain(line);
  std::optional<std::size_t> at = escape_offset(line);
  // Removes exactly one backslash, the one the writer inserted; any further backslashes stay as
  // text.
  if (at && *at < line.size() && line[*at] == '\\') plain.erase(*at, 1);
  return plain;
}

// Blank lines dropped from both ends, the rest joined with "\n".
std::string _strip_blank_lines(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  while (begin < end && is_blank(lines[begin])) ++begin;
  while (end > begin && is_blank(lines[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += (i == begin ? "" : "\n") + unescape_marker(lines[i]);
  return out;
}

// A goal entry without "_source_ordinal", or none for a section with no text.
std::optional<Json> _parse_goal_section(const std::vector<std::string>& lines, std::size_t begin, std::size_t end,
                                        std::size_t goal_index) {
  // Only the first non-blank line of a section can be its status line.
  std::size_t first = begin;
  while (first < end && is_blank(lines[first])) ++first;
  bool complete = false;
  std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end));
  if (first < end) {
    if (std::optional<std::string> box = detail::completion_metadata(lines[first])) {
      // The box is trimmed and lowercased, so " X " marks the goal complete and an empty box
      // leaves it incomplete. Anything else throws, naming the goal's number when it is non-zero.
      std::string value = pytext::lower(pytext::strip(*box));
      if (!value.empty() && value != "x") {
        std::string prefix = goal_index != 0 ? "goal " + std::to_string(goal_index) + " " : "";
        throw GoalValidationError(prefix + "has invalid completion value " + pytext::str_repr(*box) +
                                  "; expected blank or 'x'");
      }
      complete = value == "x";
      // The status line is removed from the copy before the text is built, so it never appears in
      // the goal's text.
      section.erase(section.begin() + static_cast<std::ptrdiff_t>(first - begin));
    }
  }
  std::string text = _strip_blank_lines(section, 0, section.size());
  // A section holding only blanks, or only a status line, yields no entry.
  if (is_blank(text)) return std::nullopt;
  Json entry = Json::object();
  entry["text"] = text;
  entry["complete"] = complete;
  return entry;
}

void _validate_goal(Json& goal, std::size_t goal_index) {
  std::string name = "goal " + std::to_string(goal_index);
  if (!goal.is_object()) throw GoalValidationError(name + " must be a dictionary");
  auto text = goal.find("text");
  if (text == goal.end()) throw GoalValidationError(name + " is missing a 'text' field");
  if (!text->is_string()) throw GoalValidationError(name + " 'text' must be a string");
  if (is_blank(text->get_ref<const std::string&>())) throw GoalValidationError(name + " 'text' must not be blank");
  auto complete = goal.find("complete");
  if (complete == goal.end()) {
    // A missing "complete" is filled in with false, in place.
    goal["complete"] = false;
  } else if (!complete->is_boolean()) {
    throw GoalValidationError(name + " has invalid 'complete' value " + pytext::py_repr(*complete) +
                              "; expected a boolean");
  }
}

}  // namespace

std::optional<MarkerKind> marker_kind(std::string_view line) {
  // Python's caseless matching takes both Turkish i forms for "I"; PCRE2's does not.
  std::string folded(line);
  for (std::string_view turkish_i : {"\u0130", "\u0131"}) {
    for (std::size_t at; (at = folded.find(turkish_i)) != std::string::npos;) folded.replace(at, turkish_i.size(), "I");
  }
  std::optional<std::string> word = goal_marker_pattern().group(folded);
  if (!word) return std::nullopt;
  // After case-folding, "goal" gives GOAL; the pattern only allows GOAL or EPIC, so anything else
  // is EPIC.
  return pytext::lower(*word) == "goal" ? MarkerKind::GOAL : MarkerKind::EPIC;
}

std::string escape_marker_line(std::string_view line) {
  std::string out(line);
  // A line that does not read as a marker, escaped or not, is returned unchanged.
  if (std::optional<std::size_t> at = escape_offset(line)) out.insert(*at, 1, '\\');
  return out;
}

std::optional<char> completion_mark(std::string_view line) {
  std::optional<std::string> mark = completion_marker_pattern().group(line);
  if (!mark || mark->size() != 1) return std::nullopt;
  // The character is returned as written, so an upper-case X comes back as 'X'.
  return mark->front();
}

std::vector<std::string> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      // CR LF counts as one ending and a lone CR ends a line too. "a\r\nb\rc" splits into "a\r\n",
      // "b\r" and "c".
      std::size_t end = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
      lines.emplace_back(text.substr(start, end - start));
      start = end;
      // Setting i to end - 1 lets the loop's ++i resume at the first character of the next line.
      i = end - 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string_view line_content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

namespace detail {

std::optional<std::string> completion_metadata(std::string_view line) {
  return completion_metadata_pattern().group(line);
}

}  // namespace detail

std::string read_goal_set_text(const fs::path& file_path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started later through exec.
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + file_path.string());
  std::string data;
  char buffer[65536];
  while (true) {
    // A read interrupted by a signal (EINTR) is retried; any other error closes the descriptor and
    // throws.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first, because close may change it.
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Cannot read " + file_path.string());
    }
  }
  ::close(fd);
  if (!pytext::is_valid_utf8(data)) throw std::runtime_error(file_path.string() + " is not valid UTF-8 text");
  return data;
}

Json import_objectives(const fs::path& file_path) {
  std::string data = read_goal_set_text(file_path);
  std::string_view text = data;
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  std::vector<std::string> lines;
  // split_lines_keeping_ends emits no empty line after a final newline, so a trailing line end
  // adds no blank line.
  for (const std::string& line : split_lines_keeping_ends(text)) lines.emplace_back(line_content(line));

  std::vector<std::pair<std::size_t, MarkerKind>> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines before the first marker belong to no section and are ignored.
    if (std::optional<MarkerKind> kind = marker_kind(lines[i])) markers.emplace_back(i, *kind);
  }

  Json goals = Json::array();
  long long ordinal = 0;
  std::optional<std::string> epic;
  for (std::size_t p = 0; p < markers.size(); ++p) {
    std::size_t begin = markers[p].first + 1;
    // A section runs up to the next marker of either kind, or to the end of the file.
    std::size_t end = p + 1 < markers.size() ? markers[p + 1].first : lines.size();
    if (markers[p].second == MarkerKind::EPIC) {
      // The last EPIC section is the epic.
      std::string epic_text = _strip_blank_lines(lines, begin, end);
      // A later EPIC section that is blank clears an epic set by an earlier one.
      epic = epic_text.empty() ? std::nullopt : std::optional<std::string>(epic_text);
      continue;
    }
    // goals.size() + 1 is the number this entry will have, and it is used only in error messages.
    if (std::optional<Json> entry = _parse_goal_section(lines, begin, end, goals.size() + 1)) {
      (*entry)["_source_ordinal"] = ordinal;
      goals.push_back(std::move(*entry));
    }
    // ordinal counts every GOAL section, even ones without text. With three GOAL markers and an
    // empty middle section, the entries get ordinals 0 and 2.
    ++ordinal;
  }

  Json goal_set = Json::object();
  goal_set["goals"] = std::move(goals);
  if (epic) goal_set["epic"] = *epic;
  validate_goal_set(goal_set);
  return goal_set;
}

Json& validate_goal_set(Json& goal_set) {
  if (!goal_set.is_object()) throw GoalValidationError("the loaded result must be a dictionary");
  auto goals = goal_set.find("goals");
  if (goals == goal_set.end()) throw GoalValidationError("the loaded result is missing a 'goals' collection");
  if (!goals->is_array()) throw GoalValidationError("the 'goals' value must be a list");
  std::size_t index = 0;
  // The index is incremented before use, so messages number goals from 1.
  for (Json& goal : *goals) _validate_goal(goal, ++index);
  return goal_set;
}

}  // namespace quarvo::import_objectives
