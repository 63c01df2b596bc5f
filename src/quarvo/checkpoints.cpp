/*
 * Keeps checkpoints of project files for the current issue and restores them. A checkpoint is a
 * folder named by a local timestamp, holding file copies and a manifest of JSON lines that record
 * each path and whether the file was new. It is built under a ".tmp" name, renamed into place, and
 * then its id is stored on the issue. Changes feed line counts that can trigger automatic
 * checkpoints, and revert or rewind deletes files marked new and copies saved files back. One
 * recursive mutex serialises all operations, and new checkpoints wait until any start-up clean-up,
 * which deletes the whole store, has finished.
 */
#include "quarvo/checkpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/pytext/json.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/env.hpp"
#include "quarvo/line_matcher.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::checkpoints {

namespace fs = std::filesystem;
using detail::Json;

namespace {

// ---- start-up clean-up against new checkpoints ----

struct CleanupGate {
  // Guards both counters. `done` is notified whenever either counter falls.
  std::mutex mutex;
  std::condition_variable done;
  int announced = 0;  // announced clean-ups not yet started
  // The number of clean-ups currently inside run_startup_cleanup.
  int running = 0;
};

// A function-local static, so a single gate is shared by the whole process and is built on first
// use.
CleanupGate& cleanup_gate() {
  static CleanupGate gate;
  return gate;
}

// Makes checkpoint creation wait while a clean-up is announced or running. Otherwise the
// clean-up's removal of the whole store could delete a folder just created.
void wait_for_startup_cleanup() {
  auto& gate = cleanup_gate();
  std::unique_lock lock(gate.mutex);
  gate.done.wait(lock, [&gate] { return gate.announced == 0 && gate.running == 0; });
}

// Serialises the operations that read and write the checkpoint keys of the
// issue, so that tools running on several worker threads keep one count.
std::recursive_mutex& operations_mutex() {
  // Recursive because operations nest while holding it. rewind_to_checkpoint calls
  // revert_to_checkpoint, and record_file_change can reach create_new_checkpoint.
  static std::recursive_mutex mutex;
  return mutex;
}

// ---- paths ----

// Made absolute, links followed in the existing part, "." and ".." folded.
fs::path resolve_path(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Empty components are skipped, such as the one iteration yields for a trailing '/'. This keeps
// "a/b/" and "a/b" equal when compared.
std::vector<std::string> path_parts(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// The components of `path` below `base`, compared one by one; nothing when
// `path` does not lie inside `base` (equal counts as inside).
std::optional<std::vector<std::string>> relative_parts(const fs::path& path, const fs::path& base) {
  auto p = path_parts(path);
  auto b = path_parts(base);
  // The comparison is by whole components, not by string prefix. So "/proj/x" lies inside "/proj"
  // but "/project/x" does not.
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

std::string not_inside(const fs::path& path, const fs::path& base) {
  return "'" + path.string() + "' is not inside '" + base.string() + "'";
}

// Always joins with '/', which gives the normalised key used in manifests, in the modified-files
// set and as the path below the files folder.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The project path guard without its log line: the pair, or the reason of the refusal.
std::variant<ProjectPath, std::string> check_project_filepath(const fs::path& project_root,
                                                              std::string_view relative_filepath) {
  // A null byte is refused before any path is built from the text.
  if (relative_filepath.find('\0') != std::string_view::npos) return std::string("embedded null byte");
  fs::path rel{std::string(relative_filepath)};
  // Absolute paths are refused outright. A relative path that climbs out, such as "a/../../x", is
  // caught after resolution by the component check below.
  if (rel.is_absolute()) return std::string("absolute paths are not allowed");
  try {
    fs::path root = resolve_path(project_root);
    fs::path target = resolve_path(root / rel);
    auto parts = relative_parts(target, root);
    if (!parts) return not_inside(target, root);
    // A path such as "." or "a/.." resolves to the root itself, which gives empty parts and is
    // refused.
    if (parts->empty()) return std::string("the project root is not a file path");
    return ProjectPath{join_parts(*parts), target};
  } catch (const fs::filesystem_error& e) {
    // Errors from making the path absolute or resolving it become the refusal reason instead of
    // propagating.
    return std::string(e.what());
  }
}

// An unset project root falls back to the process's current folder.
fs::path project_root_or_cwd() {
  fs::path root = get_project_state().project_root;
  return root.empty() ? fs::current_path() : root;
}

fs::path store_of(const fs::path& root) { return root / env::QUARVO_DIR / CHECKPOINTS_DIR; }

bool is_regular_file_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The issue's current checkpoint id; nothing when absent, empty or unreadable.
std::optional<std::string> current_checkpoint_id() {
  // get_issue may throw, and that case is treated the same as having no checkpoint.
  try {
    const auto& id = get_issue().checkpoint_id;
    if (!id || id->empty()) return std::nullopt;
    return *id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads errno when it throws. That is why callers that close or unlink first save errno and
// restore it before calling.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::system_category()));
}

// Copies the content, permission bits and access and modification times of
// `source` to `destination`, replacing it. The copy is written under a
// temporary name in the destination's folder and renamed into place, so a
// copy that fails part-way never stands under the destination's name.
void copy_with_metadata(const fs::path& source, const fs::path& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot open", source);
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    throw_errno("cannot inspect", source);
  }
  // The temporary is a hidden name in the destination's own folder, so the final rename stays on
  // one file system. mkostemp replaces the X's in `tmpl` in place, so `tmpl` then holds the real
  // name.
  std::string tmpl = (destination.parent_path() / ("." + destination.filename().string() + ".copy-XXXXXX")).string();
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    throw_errno("cannot create", destination);
  }
  fs::path temporary = tmpl;
  // Used after both descriptors are open: closes both, removes the partial temporary, and rethrows
  // with the errno of the failed call.
  auto fail = [&](const char* what, const fs::path& p) {
    int saved = errno;
    ::close(in);
    ::close(out);
    ::unlink(temporary.c_str());
    errno = saved;
    throw_errno(what, p);
  };
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) continue;
      fail("cannot read", source);
    }
    if (n == 0) break;
    // write may store fewer bytes than asked, so it is repeated until the whole chunk is written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", destination);
      }
      done += w;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  if (::fchmod(out, st.st_mode & 07777) != 0) fail("cannot set the mode of", destination);
  if (::futimens(out, times) != 0) fail("cannot set the times of", destination);
  // close is checked because delayed write errors can first be reported there. On failure, `out`
  // is not closed again.
  if (::close(out) != 0) {
    int saved = errno;
    ::close(in);
    ::unlink(temporary.c_str());
    errno = saved;
    throw_errno("cannot write", destination);
  }
  ::close(in);
  // rename replaces an existing destination in one step. If it fails, the temporary is removed and
  // the destination keeps its old content.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw_errno("cannot replace", destination);
  }
}

// rmtree with errors ignored: links are removed as links, never followed, and
// a folder that is itself a link is left alone.
void remove_tree_quietly(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a folder reached through a link is not emptied.
  auto status = fs::symlink_status(folder, ec);
  if (ec || status.type() != fs::file_type::directory) return;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // Entries are typed without following links, so a link to a folder is removed as a link by
    // fs::remove and not recursed into.
    if (it->symlink_status(entry_ec).type() == fs::file_type::directory) {
      remove_tree_quietly(it->path());
    } else {
      fs::remove(it->path(), entry_ec);
    }
  }
  // Errors are swallowed, so a folder that is still not empty is simply left behind.
  fs::remove(folder, ec);
}

void _create_automatic_checkpoint_if_due(Issue& issue) {
  // A missing count counts as 0. On success, create_new_checkpoint resets the count to 0, so the
  // threshold is measured again from the new checkpoint.
  if (issue.line_change_count.value_or(0) < env::AUTO_CHECKPOINT_THRESHOLD) return;
  std::vector<std::string> files = issue.modified_files.paths();
  try {
    // The new checkpoint covers every file modified so far. A failure is logged and not rethrown,
    // so recording the change itself still succeeds.
    create_new_checkpoint(files);
  } catch (const std::exception& e) {
    logger::root()->error("Unable to create automatic code checkpoint: {}", e.what());
  }
}

void _delete_new_manifest_files(const std::vector<Json>& entries, const fs::path& project_root) {
  for (const auto& entry : entries) {
    auto is_new = entry.find("is_new");
    auto filepath = entry.find("filepath");
    // Only entries whose "is_new" is the boolean true and whose "filepath" is a string are acted
    // on. Every other entry is skipped without a message.
    if (is_new == entry.end() || !is_new->is_boolean() || !is_new->get<bool>()) continue;
    if (filepath == entry.end() || !filepath->is_string()) continue;
    // Each manifest path is checked against the project root again, so an entry that climbs out of
    // the project is skipped with a warning.
    auto pair = _validate_project_filepath(project_root, filepath->get<std::string>());
    if (!pair) continue;
    try {
      // Only regular files are removed, and any folders created along with them stay. A failure on
      // one file is logged and the loop continues.
      if (fs::is_regular_file(pair->resolved)) {
        fs::remove(pair->resolved);
        logger::root()->info("Deleted new file '{}' during reversion.", pair->normalised);
      }
    } catch (const fs::filesystem_error& e) {
      logger::root()->error("Unable to delete new file '{}': {}", pair->normalised, e.what());
    }
  }
}

void _restore_checkpoint_file(const fs::path& item, const fs::path& files_dir, const fs::path& project_root) {
  // This is a component check on the path as walked, before links are resolved. An empty result
  // means the item is the files folder itself. The parts also give the project path, so
  // "files/a/b.txt" restores to "<root>/a/b.txt".
  auto rel = relative_parts(item, files_dir);
  if (!rel || rel->empty()) {
    logger::root()->warn("Skipping unsafe checkpoint source '{}': {}", item.string(), not_inside(item, files_dir));
    return;
  }
  auto source = detail::_validate_checkpoint_source(files_dir, item);
  auto pair = _validate_project_filepath(project_root, join_parts(*rel));
  // The source is used in its resolved form, so a link in the checkpoint is copied from its target
  // only if that target is still inside the files folder.
  if (!source || !pair) return;
  std::error_code ec;
  bool regular = fs::is_regular_file(*source, ec);
  // A missing source, such as a dangling link, is skipped silently. Other inspection errors are
  // logged.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger::root()->error("Unable to inspect checkpoint source '{}': {}", item.string(), ec.message());
    return;
  }
  // Folders and other non-regular entries produce no copy. Their files are handled as separate
  // walked items.
  if (!regular) return;
  try {
    fs::create_directories(pair->resolved.parent_path());
    // Overwrites the project file, including its mode and times, with the saved copy.
    copy_with_metadata(*source, pair->resolved);
    logger::root()->info("Restored '{}' from checkpoint.", pair->normalised);
  } catch (const std::exception& e) {
    logger::root()->error("Unable to restore '{}': {}", pair->normalised, e.what());
  }
}

// Every entry below `folder` at any depth, links to folders not descended
// into, folders that cannot be listed skipped.
std::vector<fs::path> walk(const fs::path& folder) {
  std::vector<fs::path> items;
  std::error_code ec;
  // A missing files folder sets `ec` at construction, so the walk simply yields nothing.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) items.push_back(it->path());
  return items;
}

// The clean-up body; `announced`: a StartupCleanup announced it.
void run_startup_cleanup(bool announced) {
  auto& gate = cleanup_gate();
  {
    std::lock_guard lock(gate.mutex);
    // The announcement is withdrawn and the run is counted under one lock, so a waiter never sees
    // both counters at zero in between.
    if (announced) --gate.announced;
    ++gate.running;
  }
  // Its destructor lowers `running` and wakes waiters on every exit path, including an exception
  // thrown inside the try block.
  struct Finish {
    CleanupGate& gate;
    ~Finish() {
      {
        std::lock_guard lock(gate.mutex);
        --gate.running;
      }
      gate.done.notify_all();
    }
  } finish{gate};
  try {
    const fs::path root = project_root_or_cwd();
    const fs::path store = store_of(root);
    // The whole store is removed, including every earlier checkpoint, but only when it resolves
    // inside the project root.
    if (detail::_validate_checkpoint_location(store, root)) remove_tree_quietly(store);
    logger::root()->info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    logger::root()->error("Unexpected error during checkpoint cleanup: {}", e.what());
  }
}

}  // namespace

// ---- guards ----

std::optional<ProjectPath> _validate_project_filepath(const fs::path& project_root,
                                                      std::string_view relative_filepath) {
  // This is the logging form of check_project_filepath: a refusal is logged as a warning and
  // becomes nothing.
  auto checked = check_project_filepath(project_root, relative_filepath);
  if (auto* pair = std::get_if<ProjectPath>(&checked)) return std::move(*pair);
  logger::root()->warn("Skipping unsafe checkpoint path '{}': {}", relative_filepath, std::get<std::string>(checked));
  return std::nullopt;
}

namespace detail {

std::string format_checkpoint_id(std::chrono::system_clock::time_point when) {
  auto since_epoch = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // `micros` is the sub-second part, from 0 to 999999. It becomes hundredths, so 987654 gives
  // ".98".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  // Fixed-width, zero-padded fields make string order follow time order for local times.
  // rewind_to_checkpoint relies on that when it compares ids as strings.
  std::strftime(text, sizeof text, "%Y-%m-%d_%H.%M.%S", &local);
  char hundredths[8];
  std::snprintf(hundredths, sizeof hundredths, ".%02d", static_cast<int>(micros / 10000));
  return std::string(text) + hundredths;
}

bool _validate_checkpoint_location(const fs::path& checkpoint_path, const fs::path& project_root) {
  std::string reason;
  try {
    fs::path resolved = resolve_path(checkpoint_path);
    fs::path root = resolve_path(project_root);
    // Equal paths count as inside. Both sides are resolved with links followed, so a store reached
    // through a link that points outside the root is refused.
    if (relative_parts(resolved, root)) return true;
    reason = not_inside(resolved, root);
  } catch (const fs::filesystem_error& e) {
    reason = e.what();
  }
  logger::root()->warn("Skipping unsafe checkpoint path '{}': {}", checkpoint_path.string(), reason);
  return false;
}

std::optional<fs::path> _validate_checkpoint_source(const fs::path& checkpoint_files_dir, const fs::path& source_path) {
  std::string reason;
  try {
    fs::path base = resolve_path(checkpoint_files_dir);
    fs::path resolved = resolve_path(source_path);
    // Returns the resolved path, with links followed, which is the file that is later copied.
    if (relative_parts(resolved, base)) return resolved;
    reason = not_inside(resolved, base);
  } catch (const fs::filesystem_error& e) {
    reason = e.what();
  }
  logger::root()->warn("Skipping unsafe checkpoint source '{}': {}", source_path.string(), reason);
  return std::nullopt;
}

bool _validate_checkpoint_directory(const fs::path& checkpoint_files_dir, const fs::path& project_root) {
  if (!_validate_checkpoint_location(checkpoint_files_dir, project_root)) return false;
  std::error_code ec;
  // Besides lying inside the project, the folder must exist as a directory, following links.
  return fs::is_directory(checkpoint_files_dir, ec);
}

// ---- manifest ----

void _append_manifest_entry(const fs::path& manifest_path, std::string_view relative_filepath, bool is_new) {
  Json entry = Json::object();
  entry["filepath"] = std::string(relative_filepath);
  entry["is_new"] = is_new;
  // Each entry is one JSON object on its own line, which the reader splits on.
  std::string line = pytext::json_dumps(entry) + "\n";
  // O_APPEND puts each line at the end of the file, and O_CREAT makes the first entry create the
  // manifest.
  int fd = ::open(manifest_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("cannot open", manifest_path);
  ssize_t written = ::write(fd, line.data(), line.size());
  int saved = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    // A short write is reported with EIO, because errno is set only when write itself fails.
    errno = written < 0 ? saved : EIO;
    throw_errno("cannot write", manifest_path);
  }
}

std::vector<Json> _read_manifest_entries(const fs::path& manifest_path) {
  std::vector<Json> entries;
  // A missing manifest is not an error and yields no entries.
  if (!is_regular_file_quiet(manifest_path)) return entries;
  std::string text;
  {
    std::ifstream in(manifest_path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    // A read failure is logged and yields no entries instead of throwing.
    if (!in || in.bad()) {
      logger::root()->error("Unable to read checkpoint manifest '{}': {}", manifest_path.string(),
                            std::error_code(errno, std::system_category()).message());
      return entries;
    }
    text = buffer.str();
  }
  if (!pytext::is_valid_utf8(text)) {
    // Thrown instead of logged so that revert_to_checkpoint can tell this case apart. In that case
    // it still restores saved copies but deletes nothing.
    throw ManifestDecodeError("checkpoint manifest '" + manifest_path.string() + "' is not valid UTF-8");
  }
  for (const auto& line : pytext::splitlines(text)) {
    // Blank lines are skipped. A line that is not valid JSON is logged and skipped, and valid
    // values that are not objects are dropped silently.
    if (line.empty() || pytext::isspace(line)) continue;
    Json value;
    try {
      value = pytext::parse_json(line);
    } catch (const std::exception& e) {
      logger::root()->error("Invalid JSON in checkpoint manifest '{}': {}", manifest_path.string(), e.what());
      continue;
    }
    if (value.is_object()) entries.push_back(std::move(value));
  }
  return entries;
}

bool _manifest_contains_filepath(const std::vector<Json>& entries, std::string_view relative_filepath) {
  for (const auto& entry : entries) {
    auto found = entry.find("filepath");
    // The match is exact, so the stored path must be in the guard's normalised form to be found.
    if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == relative_filepath) {
      return true;
    }
  }
  return false;
}

// ---- copies ----

bool _copy_file_to_checkpoint(const fs::path& project_root, const fs::path& checkpoint_files_dir,
                              std::string_view relative_filepath) {
  auto pair = _validate_project_filepath(project_root, relative_filepath);
  if (!pair) return false;
  // A path that is not currently a regular file copies nothing and returns false without a log
  // line.
  if (!is_regular_file_quiet(pair->resolved)) return false;
  if (!_validate_checkpoint_directory(checkpoint_files_dir, project_root)) return false;
  fs::path destination;
  try {
    destination = resolve_path(checkpoint_files_dir / pair->normalised);
    fs::path base = resolve_path(checkpoint_files_dir);
    // relative_parts accepts equality, so the destination being the files folder itself has to be
    // refused separately.
    if (!relative_parts(destination, base) || destination == base) {
      logger::root()->warn("Skipping unsafe checkpoint destination '{}': {}", pair->normalised,
                           not_inside(destination, base));
      return false;
    }
  } catch (const fs::filesystem_error& e) {
    logger::root()->warn("Skipping unsafe checkpoint destination '{}': {}", pair->normalised, e.what());
    return false;
  }
  try {
    fs::create_directories(destination.parent_path());
    copy_with_metadata(pair->resolved, destination);
    return true;
  } catch (const fs::filesystem_error& e) {
    logger::root()->error("Error copying file '{}' to checkpoint: {}", pair->normalised, e.what());
    return false;
  }
}

std::vector<std::string> _unique_filepaths(const std::vector<std::string>& filepaths) {
  return pytext::unique_in_order(filepaths);
}

}  // namespace detail

// ---- operations ----

std::string create_new_checkpoint(const std::vector<std::string>& file_paths) {
  // Waits before taking the operations lock, unless a caller up the stack already holds it.
  wait_for_startup_cleanup();
  std::lock_guard lock(operations_mutex());
  (void)get_project_state();
  const std::vector<std::string> paths = detail::_unique_filepaths(file_paths);
  fs::path root;
  try {
    // If the project root cannot be read, the current folder is used instead of failing.
    root = project_root_or_cwd();
  } catch (const std::exception&) {
    root = fs::current_path();
  }
  const fs::path store = store_of(root);
  fs::create_directories(store);

  std::string id;
  // Ids have hundredth-of-a-second resolution. A name that is taken is retried after 10 ms, and
  // the call throws after five collisions.
  for (int attempt = 0; attempt < 5 && id.empty(); ++attempt) {
    std::string candidate = detail::format_checkpoint_id(std::chrono::system_clock::now());
    if (!fs::exists(store / candidate)) {
      id = candidate;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (id.empty()) throw std::runtime_error("Could not generate a unique checkpoint id");

  // A checkpoint is built under "<id>.tmp" and gets its plain id name only through the final
  // rename. rewind_to_checkpoint ignores ".tmp" names.
  const fs::path temporary = store / (id + ".tmp");
  const fs::path final_folder = store / id;
  const fs::path files_dir = temporary / CHECKPOINT_FILES_DIR;
  const fs::path manifest = temporary / CHECKPOINT_MANIFEST_FILE;
  try {
    std::error_code ec;
    // A leftover temporary with the same name is removed first. symlink_status makes a dangling
    // link count as present.
    if (fs::exists(fs::symlink_status(temporary, ec))) fs::remove_all(temporary);
    if (!fs::create_directory(temporary)) {
      throw fs::filesystem_error("cannot create", temporary, std::make_error_code(std::errc::file_exists));
    }
    if (!fs::create_directory(files_dir)) {
      throw fs::filesystem_error("cannot create", files_dir, std::make_error_code(std::errc::file_exists));
    }
    // The manifest is created empty, so it exists even when no path yields an entry.
    std::ofstream out(manifest, std::ios::binary);
    if (!out) throw_errno("cannot create", manifest);
  } catch (const std::exception& e) {
    logger::root()->error("Failed to create temporary checkpoint directory {}: {}", temporary.string(), e.what());
    throw;
  }

  std::set<std::string> handled;
  for (const auto& path : paths) {
    auto pair = _validate_project_filepath(root, path);
    if (!pair) continue;
    // Different spellings of the same file, such as "a/./b" and "a/b", normalise alike and are
    // handled once.
    if (!handled.insert(pair->normalised).second) continue;
    if (is_regular_file_quiet(pair->resolved)) {
      // A file that exists but fails to copy gets no entry, so a revert neither restores it nor
      // deletes it.
      if (detail::_copy_file_to_checkpoint(root, files_dir, pair->normalised)) {
        detail::_append_manifest_entry(manifest, pair->normalised, false);
      }
    } else {
      // A path that does not exist now is recorded as new, so a revert deletes whatever file later
      // appears there.
      detail::_append_manifest_entry(manifest, pair->normalised, true);
    }
  }

  try {
    // If the rename fails, the temporary is removed and the error is rethrown, so the issue keeps
    // its previous checkpoint id.
    fs::rename(temporary, final_folder);
  } catch (const std::exception& e) {
    logger::root()->error("Failed to rename temporary checkpoint '{}' to '{}': {}", temporary.string(),
                          final_folder.string(), e.what());
    try {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(temporary, ec))) fs::remove_all(temporary);
    } catch (const std::exception& cleanup_error) {
      logger::root()->error("Failed to clean up temporary checkpoint directory '{}': {}", temporary.string(),
                            cleanup_error.what());
    }
    throw;
  }

  try {
    Issue& issue = get_issue();
    // Set only after the folder has its final name. The line count restarts from 0 for the new
    // checkpoint.
    issue.checkpoint_id = id;
    issue.line_change_count = 0;
  } catch (const std::exception& e) {
    logger::root()->error("Failed to update app.issue['checkpoint_id'] to '{}': {}", id, e.what());
    throw;
  }
  logger::root()->info("Created new checkpoint '{}' at '{}' (copied {} files).", id, final_folder.string(),
                       paths.size());
  return id;
}

// Adds one file to the current checkpoint if it is not recorded yet: a copy with "is_new" false if
// it exists now, otherwise an "is_new" true entry. The first record of a path wins, so later calls
// keep the earliest state.
void add_file_to_checkpoint(std::string_view relative_filepath) {
  std::lock_guard lock(operations_mutex());
  const fs::path root = get_project_state().project_root;
  auto id = current_checkpoint_id();
  if (!id) {
    logger::root()->warn("Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.", relative_filepath);
    return;
  }
  auto pair = _validate_project_filepath(root, relative_filepath);
  if (!pair) return;
  const bool existed = is_regular_file_quiet(pair->resolved);
  const fs::path checkpoint_dir = store_of(root) / *id;
  const fs::path files_dir = checkpoint_dir / CHECKPOINT_FILES_DIR;
  if (!detail::_validate_checkpoint_location(checkpoint_dir, root)) return;
  if (!detail::_validate_checkpoint_location(files_dir, root)) return;
  try {
    // Recreates the checkpoint folders if they are missing, so a checkpoint id whose folder is
    // gone still collects entries.
    fs::create_directories(checkpoint_dir);
    fs::create_directories(files_dir);
    const fs::path manifest = checkpoint_dir / CHECKPOINT_MANIFEST_FILE;
    if (detail::_manifest_contains_filepath(detail::_read_manifest_entries(manifest), pair->normalised)) {
      logger::root()->info("Checkpoint entry for '{}' already exists. Skipping.", pair->normalised);
      return;
    }
    if (existed) {
      // A failed copy adds no entry. This avoids recording an existing file as having nothing to
      // restore.
      if (!detail::_copy_file_to_checkpoint(root, files_dir, pair->normalised)) return;
      logger::root()->info("Created checkpoint copy for '{}'.", pair->normalised);
    }
    detail::_append_manifest_entry(manifest, pair->normalised, !existed);
  } catch (const std::exception& e) {
    logger::root()->error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", pair->normalised, *id,
                          e.what());
  }
}

void record_file_change(std::string_view filepath, std::string_view before_contents, std::string_view after_contents) {
  std::lock_guard lock(operations_mutex());
  Issue& issue = get_issue();
  // One entry per file: the guard's normalised path, or the path as given when the guard refuses it.
  std::string key(filepath);
  auto checked = check_project_filepath(get_project_state().project_root, filepath);
  if (auto* pair = std::get_if<ProjectPath>(&checked)) key = pair->normalised;
  issue.modified_files.insert(key);

  if (!current_checkpoint_id()) return;
  const long long changed = calculate_line_changes(before_contents, after_contents);
  // Changes are counted only while a checkpoint exists, and a change of 0 lines never triggers a
  // checkpoint.
  if (changed == 0) return;
  issue.line_change_count = issue.line_change_count.value_or(0) + changed;
  _create_automatic_checkpoint_if_due(issue);
}

long long calculate_line_changes(std::string_view before_contents, std::string_view after_contents) {
  auto old_lines = pytext::splitlines(before_contents);
  auto new_lines = pytext::splitlines(after_contents);
  const auto total = static_cast<long long>(old_lines.size() + new_lines.size());
  line_matcher::SequenceMatcher matcher(std::move(old_lines), std::move(new_lines));
  long long matched = 0;
  for (const auto& block : matcher.get_matching_blocks()) matched += static_cast<long long>(block.size);
  // total - 2*matched is the number of removed plus added lines. For example, old [a,b,c] and new
  // [a,x,c] give 6 - 2*2 = 2.
  return total - 2 * matched;
}

void revert_to_checkpoint(std::optional<std::string> checkpoint_id) {
  std::lock_guard lock(operations_mutex());
  const fs::path root = get_project_state().project_root;
  std::optional<std::string> id = checkpoint_id;
  // An empty id given explicitly is cleared. Because the fallback below tests the original
  // argument, it then does not fall back to the current id and the call only warns.
  if (id && id->empty()) id.reset();
  if (!checkpoint_id) id = current_checkpoint_id();
  if (!id) {
    logger::root()->warn("Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    return;
  }
  const fs::path checkpoint_dir = store_of(root) / *id;
  if (!detail::_validate_checkpoint_location(checkpoint_dir, root)) return;
  std::error_code ec;
  if (!fs::is_directory(checkpoint_dir, ec)) {
    logger::root()->info("No checkpoint directory found for checkpoint_id '{}' at '{}'. No reversion performed.", *id,
                         checkpoint_dir.string());
    return;
  }
  logger::root()->info("Reverting to checkpoint for checkpoint_id '{}' from '{}'", *id, checkpoint_dir.string());
  if (!detail::_validate_checkpoint_directory(checkpoint_dir, root)) return;
  const fs::path files_dir = checkpoint_dir / CHECKPOINT_FILES_DIR;
  if (!detail::_validate_checkpoint_location(files_dir, root)) return;
  // A missing files folder is allowed and means nothing is restored. An existing one must pass the
  // directory guard.
  if (fs::exists(files_dir, ec) && !detail::_validate_checkpoint_directory(files_dir, root)) return;

  const fs::path manifest = checkpoint_dir / CHECKPOINT_MANIFEST_FILE;
  std::vector<Json> entries;
  try {
    // On a decode error, `entries` stays empty, so no file is deleted as new.
    entries = detail::_read_manifest_entries(manifest);
  } catch (const detail::ManifestDecodeError& e) {
    // Saved copies are still restored; no file is deleted as new.
    logger::root()->error("Unable to read checkpoint manifest '{}': {}", manifest.string(), e.what());
  }
  try {
    // New files are deleted before saved copies are restored. The issue's checkpoint id is left
    // unchanged here.
    _delete_new_manifest_files(entries, root);
    for (const auto& item : walk(files_dir)) _restore_checkpoint_file(item, files_dir, root);
    get_issue().line_change_count = 0;
    logger::root()->info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.", *id);
  } catch (const fs::filesystem_error& e) {
    logger::root()->error("Error during reversion to checkpoint for checkpoint_id '{}': {}", *id, e.what());
  }
}

void rewind_to_checkpoint(const std::string& checkpoint_id) {
  std::lock_guard lock(operations_mutex());
  const fs::path root = get_project_state().project_root;
  auto current = current_checkpoint_id();
  // Ids are compared as strings, which follows their time order. Nothing later is reverted when
  // there is no current id or when the target is not older than it.
  if (current && *current > checkpoint_id) {
    std::vector<std::string> later;
    std::error_code ec;
    for (fs::directory_iterator it(store_of(root), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code type_ec;
      // Only finished checkpoint folders between the target (exclusive) and the current id
      // (inclusive) are taken.
      if (name > checkpoint_id && name <= *current && !name.ends_with(".tmp") && it->is_directory(type_ec)) {
        later.push_back(std::move(name));
      }
    }
    // Reverting newest first means each older checkpoint's copies overwrite newer ones. For
    // example, with A as the target and B and C later, the order is C, B, then A.
    std::sort(later.rbegin(), later.rend());
    for (const auto& id : later) revert_to_checkpoint(id);
  }
  revert_to_checkpoint(checkpoint_id);
  // Set after the reverts, so later changes count against the target checkpoint. The line count
  // was already reset by revert_to_checkpoint.
  get_issue().checkpoint_id = checkpoint_id;
}

// Runs without an announcement, so creations that start before this call do not wait for it.
void cleanup_checkpoints_on_startup() { run_startup_cleanup(false); }

// Announcing at construction makes creators wait even before run() starts.
StartupCleanup::StartupCleanup() {
  auto& gate = cleanup_gate();
  std::lock_guard lock(gate.mutex);
  ++gate.announced;
}

// If run() never happened, the announcement is withdrawn and waiters are woken, so they are not
// blocked forever.
StartupCleanup::~StartupCleanup() {
  if (ran_) return;
  auto& gate = cleanup_gate();
  {
    std::lock_guard lock(gate.mutex);
    --gate.announced;
  }
  gate.done.notify_all();
}

void StartupCleanup::run() {
  // Runs at most once per object. The announcement is consumed by run_startup_cleanup.
  if (ran_) return;
  ran_ = true;
  run_startup_cleanup(true);
}

}  // namespace quarvo::checkpoints
