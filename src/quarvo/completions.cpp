/*
 * Builds "@" mention candidates from the project file list. Paths are normalized to forward
 * slashes without a leading "./" or "/" and are gathered into a set, which drops empty and
 * duplicate paths. Every folder prefix ending in "/" becomes a folder candidate. Files and folders
 * are filtered by a case-insensitive substring match and sorted separately, with files first.
 */
#include "quarvo/completions.hpp"

#include <algorithm>

#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"

namespace quarvo::completions {

namespace detail {

// For example .\src\a.cpp becomes ./src/a.cpp after the replace, then src/a.cpp. "/./x" becomes
// "./x", because the "./" loop runs before the slash loop.
std::string _normalize_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  std::string_view view(out);
  while (view.starts_with("./")) view.remove_prefix(2);
  while (view.starts_with('/')) view.remove_prefix(1);
  return std::string(view);
}

std::set<std::string> _collect_normalized_files(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (std::string n = _normalize_path(p); !n.empty()) out.insert(std::move(n));
  }
  return out;
}

// For "src/ui/a.cpp" it yields "src/" and "src/ui/". A path without a slash yields nothing, and a
// path ending in a slash also yields itself.
std::vector<std::string> _derive_directory_candidates(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash + 1));
  }
  return out;
}

std::set<std::string> _collect_directory_candidates(const std::set<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    for (auto& d : _derive_directory_candidates(p)) out.insert(std::move(d));
  }
  return out;
}

// This is a substring search, not a prefix test, so "ui" matches "src/ui/a.cpp".
std::vector<std::string> _filter_and_sort_candidates(const std::set<std::string>& candidates,
                                                     std::string_view prefix_lower) {
  std::vector<std::pair<std::string, std::string>> keyed;  // lower-cased form, candidate
  for (const auto& c : candidates) {
    std::string lower = pytext::lower(c);
    if (lower.find(prefix_lower) != std::string::npos) keyed.emplace_back(std::move(lower), c);
  }
  // UTF-8 byte order is code point order; equal lower-cased forms fall back to the path itself.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, c] : keyed) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> _match_from_normalized(const std::set<std::string>& normalized_files,
                                                std::string_view prefix_lower) {
  if (normalized_files.empty()) return {};
  std::vector<std::string> out = _filter_and_sort_candidates(normalized_files, prefix_lower);
  std::vector<std::string> folders =
      _filter_and_sort_candidates(_collect_directory_candidates(normalized_files), prefix_lower);
  out.insert(out.end(), std::make_move_iterator(folders.begin()), std::make_move_iterator(folders.end()));
  return out;
}

std::vector<std::string> _match_files_from_project(const std::vector<std::string>& project_files,
                                                   std::string_view prefix_lower) {
  if (project_files.empty()) return {};
  return _match_from_normalized(_collect_normalized_files(project_files), prefix_lower);
}

}  // namespace detail

std::vector<std::string> get_repo_path_candidates(const std::vector<std::string>& project_files,
                                                  std::optional<std::string_view> prefix) {
  // The prefix is lower-cased once here; each candidate is lower-cased in
  // _filter_and_sort_candidates.
  std::string prefix_lower = prefix ? pytext::lower(*prefix) : std::string();
  return detail::_match_files_from_project(project_files, prefix_lower);
}

std::string format_path_for_insertion(std::string_view path) {
  // Decodes UTF-8 code points, so non-ASCII white space also adds backticks; for example "my
  // file.c" becomes "`my file.c`".
  for (std::size_t pos = 0; pos < path.size();) {
    pytext::Decoded d = pytext::decode_at(path, pos);
    if (pytext::isspace(d.cp)) return "`" + std::string(path) + "`";
    pos += d.len;
  }
  return std::string(path);
}

}  // namespace quarvo::completions
