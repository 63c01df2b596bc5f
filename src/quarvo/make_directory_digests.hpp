#pragma once

// Folder summaries: gives every folder of the project but its root a one-line
// summary in folder_summaries, bottom-up, from the short summaries of its
// files and the summaries of its child folders.
//
// Stage 1 re-examines the folders above the new, changed and deleted files
// (and every folder below them), asking the model first whether a stored
// summary must change; stage 2 gives every other folder still without a row
// one; the rows of folders that no longer exist are then deleted.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/db.hpp"
#include "quarvo/env.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::make_directory_digests {

inline constexpr int MAX_SUMMARY_LENGTH = 250;
inline constexpr int INTERMEDIATE_SUMMARY_MAX_LENGTH = 250;
inline constexpr std::string_view TOKEN_MODEL = "gpt-4o-mini";
inline constexpr long CONTEXT_TOKEN_LIMIT = [] {
  const auto limit = static_cast<long>(static_cast<double>(env::FILE_BATCH_TOKEN_LIMIT) * (1 - env::HEADROOM_PERCENT));
  return limit < 1 ? 1L : limit;
}();
inline constexpr std::string_view DEFAULT_EMPTY_SUMMARY = "This folder currently has no tracked files or subfolders.";
inline constexpr std::string_view DEFAULT_FILE_CONTEXT_SUMMARY = "No short summary available.";
inline constexpr std::size_t SUBFOLDER_DB_BATCH = 50;
inline constexpr std::string_view EMPTY_FOLDER_SUMMARY = "Empty folder";

using Paths = std::vector<std::string>;

// Runs the folder summary run for the files the file run processed and those
// it found deleted; both none means a full run (every non-root folder is
// regenerated without asking). A given `db` is started, then flushed and
// closed at the end; without one the run opens its own on SUMMARIES_DB below
// the project root. Returns the display paths it summarised, sorted (all
// folders, "./" included, on a full run), or none after a failure that it
// logged. Cancellation and QuarvoAbortChat end the run at once: the unfinished
// folder tasks are cancelled and awaited, the database closed, and the error
// passed on.
aio::Task<std::optional<Paths>> make_directory_digests(std::optional<Paths> new_files = std::nullopt,
                                                       std::optional<Paths> deleted_files = std::nullopt,
                                                       db::DB* db = nullptr);

namespace detail {

// ---- folder model ----------------------------------------------------------

// A folder as its lexical POSIX text relative to the project root: "." for the
// root, else its components ("." and empty ones dropped, ".." kept) joined by "/".
using FolderPath = std::string;
using FolderSet = std::set<FolderPath>;
using FolderFiles = std::map<FolderPath, Paths>;
using FolderChildren = std::map<FolderPath, std::vector<FolderPath>>;

FolderPath folder_path(std::string_view text);
FolderPath folder_parent(const FolderPath& folder);
// The folder holding the file at `rel_path`.
FolderPath folder_of(std::string_view rel_path);

// The storage key ("a/b/"), or none for the root and empty texts.
std::optional<std::string> _normalize_rel_path_for_db(const std::optional<std::string>& path);
// "./" for the root, else the storage key.
std::string _format_folder_path(const FolderPath& folder);
int _folder_depth(const FolderPath& folder);
// Whether the folder's directory entry is itself a symbolic link (not followed).
bool _is_symlink_folder(const std::filesystem::path& project_root, const FolderPath& folder);

std::pair<FolderSet, FolderFiles> _collect_folder_data(const Paths& project_files);
FolderChildren _build_folder_children(const FolderSet& folder_paths);
FolderSet _affected_ancestor_folders(const std::optional<Paths>& new_files, const std::optional<Paths>& deleted_files,
                                     const FolderSet& folder_paths);

struct FolderChanges {
  Paths modified_in_folder;
  Paths deleted_in_folder;
  Paths updated_subfolders_in_folder;
  Paths deleted_subfolders_in_folder;
  bool empty() const {
    return modified_in_folder.empty() && deleted_in_folder.empty() && updated_subfolders_in_folder.empty() &&
           deleted_subfolders_in_folder.empty();
  }
};
FolderChanges _stage1_folder_changes(const FolderPath& folder, const FolderChildren& folder_children,
                                     const Paths& new_files, const std::optional<Paths>& deleted_files,
                                     const std::set<std::string>* updated_folders);

// ---- storage ---------------------------------------------------------------

// The run's database with the flag that makes the heading appear once per run.
struct FolderStore {
  db::DB& db;
  bool heading_printed = false;
};

aio::Task<std::set<std::string>> _fetch_existing_folder_summaries(FolderStore& db);
aio::Task<std::map<std::string, std::string>> _fetch_folder_summaries_for_rel_paths(FolderStore& db, Paths rel_paths);
aio::Task<std::map<std::string, std::string>> _fetch_short_summaries_for_files(FolderStore& db, std::string folder_rel,
                                                                               Paths filepaths);
aio::Task<void> _upsert_folder_summary(FolderStore& db, std::string rel_path, std::string summary);
bool _folder_is_empty(const FolderPath& folder, const FolderFiles& folder_to_files,
                      const FolderChildren& folder_children);
aio::Task<void> _write_empty_folder_summary(FolderStore& db, std::string folder_rel);

// ---- prompts and text ------------------------------------------------------

std::string _build_regeneration_prompt(std::string_view folder_rel, std::string_view current_summary,
                                       std::string_view changes_text);
std::string _build_summary_prompt(std::string_view folder_rel, std::string_view context_block, int max_length,
                                  std::string_view stage);
std::string _clean_context_text(std::string_view text);
std::string _extract_llm_text(const nlohmann::ordered_json& response_item);
std::string _sanitize_summary(std::string_view summary, int max_length = MAX_SUMMARY_LENGTH);

// A context entry: its text and its token count.
using ContextEntry = std::pair<std::string, std::size_t>;
// Yields the next entry, or none at the end; reads storage lazily.
using EntrySource = std::function<aio::Task<std::optional<ContextEntry>>()>;
// Makes one model request for a prompt and yields the reply text.
using SummaryCall = std::function<aio::Task<std::string>(std::string prompt)>;

// The folder's file entries, then its child-folder entries (read in batches
// of SUBFOLDER_DB_BATCH).
EntrySource _folder_context_texts(const FolderPath& folder, const FolderFiles& folder_to_files,
                                  const FolderChildren& folder_children, FolderStore& db);
// Packs the entries into chunks under CONTEXT_TOKEN_LIMIT: one final request
// when they fit, else intermediate requests and a final one over their answers.
aio::Task<std::string> _generate_folder_summary(std::string folder_rel, EntrySource entries, SummaryCall call);

// ---- scheduling ------------------------------------------------------------

// Child folder -> its handler's result, in ascending child order.
using ChildResults = std::vector<std::pair<FolderPath, bool>>;
using FolderHandler = std::function<aio::Task<bool>(FolderPath folder, ChildResults child_results)>;
// Called after each handler with the handlers finished and the tasks created so far.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// Runs `handler` once per target and per folder below it (not below a
// symbolic link), each after its children; returns every folder's result in
// task creation order, or raises the first failed target's error. A
// QuarvoAbortChat from a handler, or a cancel of the caller, cancels every
// unfinished folder task; all are awaited before it is raised.
aio::Task<std::vector<std::pair<FolderPath, bool>>> _run_dependency_tasks(FolderSet target_folders,
                                                                          const FolderChildren& folder_children,
                                                                          FolderHandler handler,
                                                                          std::filesystem::path project_root,
                                                                          Progress progress = nullptr);

bool _stage1_children_succeeded(const ChildResults& child_results, const std::set<std::string>& known_summaries);

}  // namespace detail

}  // namespace quarvo::make_directory_digests

QUARVO_EXPORT_END
