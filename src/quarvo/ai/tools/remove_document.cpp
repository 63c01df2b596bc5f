/*
 * Implements the file-deletion tool together with a scoped allow-list that limits which files it
 * may delete. goal_deletion_authorization normalises a list of paths into a set, installs it in a
 * task-local value and restores the previous value when destroyed. remove_document checks, in
 * order: symlink, project-root validation, protection and the allow-list. It then saves the file
 * into the checkpoint, unlinks it through a folder descriptor opened beneath the project root, and
 * records it as modified. Any failure after the argument checks becomes a result text.
 */
#include "quarvo/ai/tools/remove_document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {

namespace fs = std::filesystem;

namespace {

using Authorization = std::shared_ptr<const std::set<std::string>>;  // null: no limit

// Diagnostic name "goal_delete_authorization".
const aio::TaskLocal<Authorization> _GOAL_DELETE_AUTHORIZATION{};

// Returned as it stands, without the requested path.
constexpr const char* _UNAUTHORIZED_DELETE_MESSAGE =
    "This file cannot be deleted because the plan does not specify that it should be deleted.";

// Entries are stored in the guard's normalised form, the same form remove_document looks up. A
// non-array, or a bad entry partway through the list, throws before the constructor calls set, so
// the current limit stays in force.
Authorization _normalize_authorized_paths(const nlohmann::ordered_json& filepaths) {
  if (!filepaths.is_array()) throw std::invalid_argument("The files authorized for deletion must be a list of paths");
  const fs::path& project_root = get_project_state().project_root;
  auto paths = std::make_shared<std::set<std::string>>();
  for (const auto& entry : filepaths) {
    if (!entry.is_string() && !entry.is_null()) {
      throw std::invalid_argument("A file authorized for deletion must be a path text, not " + entry.dump());
    }
    if (entry.is_null()) {
      logger::root()->warn("Skipping unsafe checkpoint path 'None': the path is not text");
      continue;
    }
    // Entries the guard refuses are dropped; if every entry is dropped, the empty set allows no
    // deletion at all, unlike a null set.
    if (auto pair = checkpoints::_validate_project_filepath(project_root, entry.get<std::string>())) {
      paths->insert(pair->normalised);
    }
  }
  return paths;
}

bool _deletion_is_authorized(const std::string& filepath) {
  Authorization allowed = _GOAL_DELETE_AUTHORIZATION.get();
  // A null set, meaning no scope or a scope built from null, permits every path.
  return !allowed || allowed->contains(filepath);
}

bool _requested_project_path_is_symlink(const fs::path& project_root, const std::string& filepath) {
  try {
    fs::path requested(filepath);
    // Absolute paths and texts containing NUL are not reported as links here; the project path
    // guard refuses them afterwards.
    if (requested.is_absolute() || filepath.find('\0') != std::string::npos) return false;
    fs::path root = fs::weakly_canonical(fs::absolute(project_root));
    fs::path joined = (root / requested).lexically_normal();
    std::string text = joined.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    joined = text;
    // Component-wise prefix test. For root /p and request "../x", the joined path /x differs at
    // "p", so r != root.end() and the path is left for the guard to refuse.
    auto [r, p] = std::mismatch(root.begin(), root.end(), joined.begin(), joined.end());
    if (r != root.end()) return false;
    return fs::is_symlink(fs::symlink_status(joined));
  } catch (const std::exception&) {
    // Any filesystem error counts as "not a link".
    return false;
  }
}

// Removes the file beneath the project root, so a folder swapped for a link cannot redirect it.
void unlink_beneath(const fs::path& absolute_path) {
  UniqueFd folder = open_beneath(get_project_state().project_root, absolute_path.parent_path(), O_PATH | O_DIRECTORY);
  // With flag 0, unlinkat removes only a non-directory entry. errno goes into filesystem_error,
  // which remove_document turns into a result text.
  if (::unlinkat(folder.get(), absolute_path.filename().c_str(), 0) != 0) {
    throw fs::filesystem_error("Cannot delete", absolute_path, std::error_code(errno, std::generic_category()));
  }
}

void add_modified_file(const std::string& relative_path) { get_issue().modified_files.insert(relative_path); }

}  // namespace

goal_deletion_authorization::goal_deletion_authorization(const nlohmann::ordered_json& filepaths) {
  // A null argument installs no limit; set returns the value it replaced, which is kept for the
  // destructor.
  Authorization next = filepaths.is_null() ? nullptr : _normalize_authorized_paths(filepaths);
  previous_ = _GOAL_DELETE_AUTHORIZATION.set(std::move(next));
}

// Each scope puts back exactly what it replaced, so nested scopes unwind correctly when they end
// in reverse order.
goal_deletion_authorization::~goal_deletion_authorization() { _GOAL_DELETE_AUTHORIZATION.set(std::move(previous_)); }

nlohmann::ordered_json remove_document(nlohmann::ordered_json args) {
  check_tool_arguments(args, "remove_document", {"filepath"});
  std::string filepath = text_argument(args, "remove_document", "filepath");
  auto log = logger::root();
  log->info("[TOOL] remove_document('{}')", filepath);
  try {
    const fs::path& project_root = get_project_state().project_root;
    // The link test runs on the raw text before validation, so a link inside the project gets the
    // symlink message rather than a guard message.
    bool is_link = _requested_project_path_is_symlink(project_root, filepath);
    auto pair = checkpoints::_validate_project_filepath(project_root, filepath);
    if (is_link) return "Error deleting file '" + filepath + "': symlinks cannot be deleted.";
    if (!pair) return "Error deleting file '" + filepath + "': path is outside the project root or unsafe.";
    if (is_protected_path(pair->resolved)) {
      return "Error deleting file '" + filepath + "': " + PROTECTED_PATH_TEXT;
    }
    if (!_deletion_is_authorized(pair->normalised)) return _UNAUTHORIZED_DELETE_MESSAGE;
    // The file is saved into the checkpoint before it is unlinked, so the deletion can be undone.
    // This runs even when the next check finds no regular file.
    checkpoints::add_file_to_checkpoint(pair->normalised);
    // symlink_status does not follow links, so a link, a folder or a missing entry at the resolved
    // path all get the not-found text.
    if (!fs::is_regular_file(fs::symlink_status(pair->resolved))) {
      return "Error: File not found at '" + filepath + "'";
    }
    unlink_beneath(pair->resolved);
    // Recorded only after the unlink succeeds.
    add_modified_file(pair->normalised);
    std::string result = "Successfully deleted file: " + filepath;
    log->info("[TOOL] remove_document : {}", result);
    return result;
  } catch (const std::exception& e) {
    std::string result = "Error deleting file '" + filepath + "': " + e.what();
    log->error("[TOOL] remove_document : {}", result);
    return result;
  }
}

}  // namespace quarvo::ai::tools
