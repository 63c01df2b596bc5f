#pragma once

// File checkpoints of a goal, kept without a version-control system. The store
// is <project root>/.quarvo/checkpoints/; each checkpoint folder holds a files
// folder (copies of the files as they were) and a JSON Lines manifest listing
// each saved path once with whether the file was new. The current checkpoint
// is the "checkpoint_id"; a revert deletes the files listed as new and
// copies the saved files back. Every operation is synchronous and runs on the
// caller's thread; records go to the root logger.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::checkpoints {

inline constexpr std::string_view CHECKPOINTS_DIR = "checkpoints";
inline constexpr std::string_view CHECKPOINT_MANIFEST_FILE = "checkpoint_manifest.jsonl";
inline constexpr std::string_view CHECKPOINT_FILES_DIR = "files";
inline constexpr std::string_view LINE_CHANGE_COUNT_KEY = "line_change_count";

// A project file path accepted by the project path guard.
struct ProjectPath {
  std::string normalised;          // relative, "/"-separated, resolved (links followed), never empty
  std::filesystem::path resolved;  // absolute resolved path
};

// The project path guard: refuses (logs a warning, returns nothing) an absolute
// path, a NUL byte, a path that resolves outside the resolved root and the root
// itself.
std::optional<ProjectPath> _validate_project_filepath(const std::filesystem::path& project_root,
                                                      std::string_view relative_filepath);

// Saves the file into the current checkpoint before its first change (a copy,
// or a note that it is new). Problems are only logged.
void add_file_to_checkpoint(std::string_view relative_filepath);

// Records a written file in the "modified_files" and adds its changed
// lines to the counter of the current checkpoint; takes an automatic
// checkpoint of every modified file once AUTO_CHECKPOINT_THRESHOLD lines have
// changed.
void record_file_change(std::string_view filepath, std::string_view before_contents, std::string_view after_contents);

// Creates a new checkpoint of `file_paths`, makes it current; returns its id.
// The first call waits while the start-up clean-up is running or announced.
std::string create_new_checkpoint(const std::vector<std::string>& file_paths = {});

// Reverts to `checkpoint_id`, or to the current "checkpoint_id" when
// none is given. Problems are logged; only a missing session raises.
void revert_to_checkpoint(std::optional<std::string> checkpoint_id = std::nullopt);

// Puts the project back to where it was while `checkpoint_id` was current and
// makes it current again: the checkpoints taken after it up to the current one
// are reverted newest first (each holds the first-change copies of the files
// touched while it was current), then `checkpoint_id` itself.
void rewind_to_checkpoint(const std::string& checkpoint_id);

// Deletes the checkpoint store left by earlier runs. Never raises.
void cleanup_checkpoints_on_startup();

// The start-up clean-up, announced on the caller's thread before it is handed
// to a worker: checkpoints created from then on wait until run() has finished.
// Destroying the object without running it withdraws the announcement.
class StartupCleanup {
 public:
  StartupCleanup();
  ~StartupCleanup();
  StartupCleanup(const StartupCleanup&) = delete;
  StartupCleanup& operator=(const StartupCleanup&) = delete;
  // Runs cleanup_checkpoints_on_startup; later calls do nothing.
  void run();

 private:
  bool ran_ = false;
};

// The number of lines that differ between the two texts (difflib's opcodes).
long long calculate_line_changes(std::string_view before_contents, std::string_view after_contents);

namespace detail {

using Json = nlohmann::ordered_json;

// The checkpoint id of a moment: local time "%Y-%m-%d_%H.%M.%S.%f" less its
// last four characters.
std::string format_checkpoint_id(std::chrono::system_clock::time_point when);

bool _validate_checkpoint_location(const std::filesystem::path& checkpoint_path,
                                   const std::filesystem::path& project_root);
std::optional<std::filesystem::path> _validate_checkpoint_source(const std::filesystem::path& checkpoint_files_dir,
                                                                 const std::filesystem::path& source_path);
bool _validate_checkpoint_directory(const std::filesystem::path& checkpoint_files_dir,
                                    const std::filesystem::path& project_root);

void _append_manifest_entry(const std::filesystem::path& manifest_path, std::string_view relative_filepath,
                            bool is_new);
// Raises ManifestDecodeError for a manifest that is not valid UTF-8.
std::vector<Json> _read_manifest_entries(const std::filesystem::path& manifest_path);
bool _manifest_contains_filepath(const std::vector<Json>& entries, std::string_view relative_filepath);

class ManifestDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool _copy_file_to_checkpoint(const std::filesystem::path& project_root,
                              const std::filesystem::path& checkpoint_files_dir, std::string_view relative_filepath);
std::vector<std::string> _unique_filepaths(const std::vector<std::string>& filepaths);

}  // namespace detail

}  // namespace quarvo::checkpoints

QUARVO_EXPORT_END
