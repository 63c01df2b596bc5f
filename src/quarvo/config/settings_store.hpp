#pragma once

// Reading and writing the project settings file (.quarvorc in the project
// root) and the user settings file (.quarvo.json in the home directory), and
// reading the project's ignore files.
//
// Both files are written as Python's json.dumps(value, indent=2) writes them:
// two-space indentation, keys in map order, ASCII only, no final newline; a
// non-finite number or nesting deeper than pytext::MAX_JSON_DEPTH fails the
// save. Each write goes through a temporary file "<name>.tmp-XXXXXX" in the
// file's folder and a rename, so the file is replaced whole or not at all; a
// symbolic link at the file's place is kept and its target replaced. Loading
// a file first removes such temporary files that a killed write left there
// (those unchanged for a minute). Reading refuses nesting deeper than
// pytext::MAX_JSON_DEPTH as it refuses malformed JSON.
// Failures are logged through the process-wide default logger.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

// Loads .quarvorc, completed with the defaults, into the project record's
// project_config, and its ignore files' patterns into the record's ignore.
// A missing, blank or unusable file gives the defaults (unusable ones with one
// red line). Returns the configuration.
nlohmann::ordered_json load_project_config();
// The same; `file_usable` tells whether .quarvorc could be used: false when it
// exists but cannot be read, is not valid JSON or holds no JSON object, so
// that writing a change over it would lose its content.
nlohmann::ordered_json load_project_config(bool& file_usable);

// Writes `config` to .quarvorc, keeping the file's permissions, and makes it the
// project record's project_config. False (with one yellow line) when the file
// cannot be written; the file is then left as it was.
bool save_project_config(const nlohmann::ordered_json& config);

// The parsed content of the user settings file, of any JSON kind; null when the
// file is missing, blank, unreadable or not JSON (the last two with one red line).
// The bytes of a file that is not UTF-8 or not JSON are first copied to
// ".quarvo.json.bak" beside it (owner-only), which the red line names, since
// the start-up writes the defaults over the file.
nlohmann::ordered_json load_user_settings();

// `user_settings` (an empty map when it is not a map) completed with the
// default user settings. Writes nothing.
nlohmann::ordered_json ensure_default_user_settings(const nlohmann::ordered_json& user_settings);

// Writes the user settings file, always with owner-only permissions (it holds
// the sign-in token). Failures are logged; the result says whether the file
// was written.
bool save_user_settings(const nlohmann::ordered_json& user_settings);

// The patterns of the ignore files `ignore_files` (a JSON list of path texts,
// or null), each once, in order of first appearance. Relative paths are taken
// from `project_root`, or the working directory when it is not given. Missing
// and unreadable files are passed over. Throws std::invalid_argument when
// `ignore_files` is not a list or holds an entry that is not text.
std::vector<std::string> load_ignore_files(const nlohmann::ordered_json& ignore_files,
                                           const std::optional<std::filesystem::path>& project_root = std::nullopt);

namespace detail {

// The user settings file: $HOME (or the account's home directory) joined with
// ".quarvo.json".
std::filesystem::path user_settings_path();

}  // namespace detail

}  // namespace quarvo::config

QUARVO_EXPORT_END
