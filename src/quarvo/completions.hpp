#pragma once

// Project path candidates for "@" mentions: the matching files of the project
// file list, then the matching folders derived from it, and the form in which
// a chosen path is written into the text.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::completions {

// Files whose path contains `prefix` (case-insensitively), sorted by their
// lower-cased form, then the folders likewise. No prefix matches everything.
std::vector<std::string> get_repo_path_candidates(const std::vector<std::string>& project_files,
                                                  std::optional<std::string_view> prefix);

// The path between backticks when it holds white space, else unchanged.
std::string format_path_for_insertion(std::string_view path);

namespace detail {
std::string _normalize_path(std::string_view path);
std::set<std::string> _collect_normalized_files(const std::vector<std::string>& paths);
std::vector<std::string> _derive_directory_candidates(std::string_view path);
std::set<std::string> _collect_directory_candidates(const std::set<std::string>& paths);
std::vector<std::string> _filter_and_sort_candidates(const std::set<std::string>& candidates,
                                                     std::string_view prefix_lower);
std::vector<std::string> _match_from_normalized(const std::set<std::string>& normalized_files,
                                                std::string_view prefix_lower);
std::vector<std::string> _match_files_from_project(const std::vector<std::string>& project_files,
                                                   std::string_view prefix_lower);
}  // namespace detail

}  // namespace quarvo::completions

QUARVO_EXPORT_END
