#pragma once

// The project file model: the walk of the project tree under ignore files,
// path pattern filters, and the tree text that prompts carry.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/ignore/ignore.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::codebase {

inline constexpr std::size_t SUMMARY_BATCH_SIZE = 100;
namespace detail {
inline constexpr const char* FILE_SUMMARY_QUERY =
    "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN ({})";
inline constexpr const char* FOLDER_SUMMARY_QUERY =
    "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN ({})";
}  // namespace detail

using Patterns = std::vector<std::string>;
using SummaryMap = std::map<std::string, std::string>;

// ---- walk -------------------------------------------------------------------

// Files below `root_folder` that the patterns of the named ignore files (read
// relative to the working directory) leave in, relative to the root, in walk
// order. Blocking; throws on file-system errors and rejected patterns, and
// aio::Cancelled at the next folder once `stop` is requested.
std::vector<std::string> gen_project_files_list(
    const std::filesystem::path& root_folder,
    const std::optional<std::vector<std::string>>& ignore_files = std::nullopt, std::stop_token stop = {});

// gen_project_files_list on a worker thread; cancelling the task stops the walk.
aio::Task<std::vector<std::string>> walk_project_files(std::filesystem::path root_folder,
                                                       std::vector<std::string> ignore_files);

// Rebuilds project_files from the project settings. Blocking: run it on a
// worker thread; the new list is handed to the loop in one assignment.
void set_project_files();

// The "ignore_files" names of the project settings; none when absent.
std::vector<std::string> _ignore_file_names(const std::optional<nlohmann::ordered_json>& project_config);

std::vector<std::string> _dedupe_preserve_order(const std::vector<std::string>& paths);

// ---- pattern filters ---------------------------------------------------------

std::string _normalize_pattern_path(const std::string& filepath);
ignore::PathSpec _compile_file_patterns(const Patterns& patterns);
bool _matches_compiled_pattern(const std::string& filepath, const ignore::PathSpec& spec);
bool match_file_pattern(const std::string& filepath, const Patterns& patterns);
bool should_include(const std::string& filepath, const Patterns& include_patterns);
bool should_ignore(const std::string& filepath, const Patterns& ignore_patterns);
std::vector<std::string> filter_file_patterns(const std::vector<std::string>& paths,
                                              const std::optional<Patterns>& include_patterns = std::nullopt,
                                              const std::optional<Patterns>& ignore_patterns = std::nullopt);
std::vector<std::string> focus_selections(const std::vector<std::string>& selections,
                                          const std::optional<Patterns>& focus = std::nullopt,
                                          const std::optional<Patterns>& ignore = std::nullopt);
std::vector<std::string> remove_invalid_files(const std::vector<std::string>& files,
                                              const std::vector<std::string>& project_files);
// Keeps the project files among `selections`, once each, that pass the goal's
// focus and ignore lists. Runs on the loop.
std::vector<std::string> filter_selections(const std::vector<std::string>& selections);

// ---- summary look-ups ----------------------------------------------------------

std::vector<std::string> _directory_prefixes(const std::string& path);
std::pair<std::vector<std::string>, std::vector<std::string>> _gather_summary_targets(
    const std::vector<std::string>& paths);
std::string _normalize_summary_text(const std::string& summary);
// Stored summaries of the files and of every folder above them; two empty
// maps when the database is missing or cannot be read.
aio::Task<std::pair<SummaryMap, SummaryMap>> _load_summary_maps(std::vector<std::string> paths);

// ---- tree text -----------------------------------------------------------------

namespace detail {
struct TreeNode {
  std::map<std::string, std::unique_ptr<TreeNode>> children;  // ordered by byte value
  bool is_file = false;
};
}  // namespace detail

void _insert_file_path(detail::TreeNode& root, const std::string& path);
std::string _format_file_count_text(std::size_t count);
// Tree lines of `paths`, the first being "./"; none for no path.
std::vector<std::string> render_tree(const std::vector<std::string>& paths, bool folders_only,
                                     const SummaryMap* file_summaries, const SummaryMap* folder_summaries);
aio::Task<std::vector<std::string>> build_tree(std::vector<std::string> paths, bool folders_only = false,
                                               bool include_summaries = false);

}  // namespace quarvo::codebase

QUARVO_EXPORT_END
