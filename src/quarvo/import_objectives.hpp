#pragma once

// The goal-set reader: turns a goal-set file (an EPIC section and GOAL
// sections, each GOAL section opened by its marker line and led by an optional
// status line) into a goal set, and validates goal sets.
//
// A goal set is a JSON object: "goals", the list of goal entries in file order,
// each {"text", "complete", "_source_ordinal"}, and "epic", the epic's text,
// present only when the file has a non-blank EPIC section.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::import_objectives {

using Json = nlohmann::ordered_json;

// Malformed goal-set data; an invalid-value error.
class GoalValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The file's goal set, validated. A status box that holds anything but blank
// or "x" throws GoalValidationError; read and decode errors (missing file, a
// folder, no permission, invalid UTF-8) throw std::system_error or
// std::runtime_error unchanged. A leading byte-order mark is skipped; lines end
// at LF, CR LF or CR. A goal's text keeps its directive lines; a marker line
// escaped with a backslash (as the goal-set writer escapes one) is text and
// reads back without that backslash.
Json import_objectives(const std::filesystem::path& file_path);

// The file's whole text, byte for byte (no line-end translation, a byte-order
// mark kept); throws std::system_error when it cannot be read and
// std::runtime_error when it is not valid UTF-8.
std::string read_goal_set_text(const std::filesystem::path& file_path);

// Checks `goal_set` in place and returns it; adds "complete": false to each
// entry that lacks it. Throws GoalValidationError at the first failed check.
Json& validate_goal_set(Json& goal_set);

// One line of a goal-set file without its line end.
enum class MarkerKind { GOAL, EPIC };

// The marker's kind when `line` is a marker line ("# ===GOAL===", any case,
// a dotted or dotless i counting as "I", whitespace around each part, at most
// one "#"), else none.
std::optional<MarkerKind> marker_kind(std::string_view line);

// `line` (without its line end) as the goal-set writer stores a line of text:
// a line that would read as a marker line, or one already escaped like that,
// gets a backslash before its first visible character. The reader drops
// exactly that backslash, so every line reads back as it was.
std::string escape_marker_line(std::string_view line);

// The status box's mark when `line` is a status line with a box of one blank
// or "x" ("- [ ] **Complete**", "- [X] **Complete**"): ' ' or 'x'/'X'; else none.
std::optional<char> completion_mark(std::string_view line);

// The lines of `text`, split at LF, CR LF and CR, each keeping its own ending;
// only the last may have none. The model that the reader and the progress
// marks share, so that both count the same marker lines.
std::vector<std::string> split_lines_keeping_ends(std::string_view text);

// `line` without its trailing CR and LF characters.
std::string_view line_content(std::string_view line);

namespace detail {
// The status box's content (up to the first "]", trailing whitespace kept)
// when `line` has the status-line form with any box content, else none.
std::optional<std::string> completion_metadata(std::string_view line);
}  // namespace detail

}  // namespace quarvo::import_objectives

QUARVO_EXPORT_END
