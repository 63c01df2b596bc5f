/*
 * Runs a goal set's pending goals one after another and records each success both in the shared
 * JSON and in the goal-set text file. cycle_objectives validates the set and picks the epic text.
 * _cycle_objectives takes the pending positions once, condenses the epic at most once, and calls
 * _execute_goal for each goal, stopping at the first failure. After each success, the file updater
 * maps every complete goal's source ordinal to its goal-marker line and ticks or inserts a status
 * line. It rewrites the file through a temporary file only when a line changed.
 */
#include "quarvo/cycle_objectives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <system_error>

#include "platform/pytext/pytext.hpp"
#include "quarvo/condense_saga.hpp"
#include "quarvo/env.hpp"
#include "quarvo/import_objectives.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline.hpp"
#include "quarvo/state.hpp"

namespace quarvo::cycle_objectives {

namespace fs = std::filesystem;
using import_objectives::completion_mark;
using import_objectives::line_content;
using import_objectives::marker_kind;
using import_objectives::MarkerKind;

namespace {

// Written verbatim when a status line is inserted or an unticked one is ticked; other lines are
// never reformatted.
constexpr std::string_view CANONICAL_COMPLETION_LINE = " - [X] **Complete**";
constexpr std::string_view SOURCE_ORDINAL_KEY = "_source_ordinal";

logger::Logger log() { return logger::get("quarvo.cycle_objectives"); }

bool is_blank(std::string_view line) { return pytext::strip(line).empty(); }

// The entry's "_source_ordinal" when it is a non-negative integer (a truth
// value counts as 1 or 0), else `fallback_ordinal`.
long long _get_goal_source_ordinal(const Json& goal, long long fallback_ordinal) {
  // Falls back for non-objects, a missing key, negative numbers and non-integers. Example: true
  // gives 1, while -3 or 2.5 give the fallback.
  if (!goal.is_object()) return fallback_ordinal;
  auto found = goal.find(SOURCE_ORDINAL_KEY);
  if (found == goal.end()) return fallback_ordinal;
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (found->is_number_unsigned()) return static_cast<long long>(found->get<unsigned long long>());
  if (found->is_number_integer() && found->get<long long>() >= 0) return found->get<long long>();
  return fallback_ordinal;
}

bool is_complete(const Json& goal) {
  if (!goal.is_object()) return false;
  auto found = goal.find("complete");
  // "complete" counts when it is truthy by pytext's rules, not only when it is exactly true.
  return found != goal.end() && pytext::truthy(*found);
}

const Json& goal_list(const Json& goals) {
  // A shared empty array stands in when there is no "goals" list, so callers can iterate without
  // checks.
  static const Json empty = Json::array();
  if (!goals.is_object()) return empty;
  auto found = goals.find("goals");
  return found != goals.end() && found->is_array() ? *found : empty;
}

// The positions in the "goals" list of the pending entries, in list order.
std::vector<std::size_t> _get_incomplete_goals(const Json& goals) {
  // Positions, not copies, so _execute_goal can write "complete" back into the shared JSON.
  std::vector<std::size_t> pending;
  const Json& list = goal_list(goals);
  for (std::size_t position = 0; position < list.size(); ++position) {
    if (!is_complete(list[position])) pending.push_back(position);
  }
  return pending;
}

// The set's epic text: the first non-blank text under "text", then "epic".
std::optional<std::string> _get_epic_text(const Json& goal_set) {
  for (const char* key : {"text", "epic"}) {
    auto found = goal_set.find(key);
    if (found != goal_set.end() && found->is_string() && !is_blank(found->get_ref<const std::string&>())) {
      return found->get<std::string>();
    }
  }
  return std::nullopt;
}

aio::Task<std::optional<std::string>> _select_epic_text(std::optional<std::string> epic_text) {
  // Condensing happens only above MAX_EPIC_LENGTH code points, and the result is reused for every
  // goal of the run.
  if (!epic_text) co_return std::nullopt;
  if (pytext::cp_len(*epic_text) > static_cast<std::size_t>(env::MAX_EPIC_LENGTH)) {
    co_return co_await condense_saga::condense_saga(*epic_text);
  }
  co_return epic_text;
}

// Runs one goal inside the current task; true when it ended in "success".
aio::Task<bool> _execute_goal(std::shared_ptr<Json> goals, std::size_t position, std::optional<std::string> epic_text) {
  // Success is read from the workflow state after the pipeline returns. The failure line goes
  // straight to stdout, not through cout.
  std::string goal_text = (*goals)["goals"][position]["text"].get<std::string>();
  co_await objective_pipeline::objective_pipeline(goal_text, false, false, std::move(epic_text));
  if (get_workflow_state().goal_status != std::optional<std::string>("success")) {
    std::string line = "Failed to complete goal: " + goal_text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    co_return false;
  }
  (*goals)["goals"][position]["complete"] = true;
  co_return true;
}

aio::Task<EpicIterationStatus> _cycle_objectives(std::shared_ptr<Json> goals, std::optional<fs::path> filename,
                                                 std::optional<std::string> epic_text) {
  // Positions are taken once at the start. Goals already complete are skipped, and an empty list
  // succeeds without condensing the epic.
  std::vector<std::size_t> pending = _get_incomplete_goals(*goals);
  if (pending.empty()) co_return EpicIterationStatus::SUCCESS;
  std::optional<std::string> selected = co_await _select_epic_text(std::move(epic_text));
  for (std::size_t position : pending) {
    bool succeeded = co_await _execute_goal(goals, position, selected);
    if (!succeeded) co_return EpicIterationStatus::FAILED;
    // Every complete ordinal is passed, including goals completed before this run, so earlier
    // ticks missing from the file are added too.
    if (filename) detail::_update_completion_file(*filename, detail::_get_completed_goal_ordinals(*goals));
  }
  co_return EpicIterationStatus::SUCCESS;
}

std::string_view _line_ending(std::string_view line) {
  // CRLF is tested before LF so a Windows ending is kept whole; an empty result means the line has
  // no ending.
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  if (line.ends_with("\r")) return "\r";
  return "";
}

std::optional<std::size_t> _find_goal_marker(const std::vector<std::string>& lines, long long source_goal_ordinal) {
  // Goal markers are counted from zero, so ordinal 2 selects the third GOAL line; other lines
  // never advance the counter.
  long long counter = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (marker_kind(line_content(lines[i])) != MarkerKind::GOAL) continue;
    if (counter == source_goal_ordinal) return i;
    ++counter;
  }
  return std::nullopt;
}

std::optional<std::size_t> _find_status_line(const std::vector<std::string>& lines, std::size_t marker_index) {
  // Only the first non-blank line after the marker can be the status line; if it has no completion
  // mark, there is none.
  for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    if (completion_mark(line_content(lines[i]))) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string _preferred_line_ending(const std::vector<std::string>& lines, std::size_t marker_index) {
  // The marker's own ending first, then the first ending anywhere in the file, then LF.
  if (!_line_ending(lines[marker_index]).empty()) return std::string(_line_ending(lines[marker_index]));
  for (const std::string& line : lines) {
    if (!_line_ending(line).empty()) return std::string(_line_ending(line));
  }
  return "\n";
}

void _insert_status_line(std::vector<std::string>& lines, std::size_t marker_index) {
  // The ending is read before the marker is extended. Example: a final marker line with no newline
  // in a CRLF file gets "\r\n", and the inserted line gets none, so the file still ends without a
  // newline.
  std::string ending(_line_ending(lines[marker_index]));
  if (ending.empty()) lines[marker_index] += _preferred_line_ending(lines, marker_index);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(marker_index) + 1,
               std::string(CANONICAL_COMPLETION_LINE) + ending);
}

void _update_goal_status(std::vector<std::string>& lines, long long source_goal_ordinal) {
  std::optional<std::size_t> marker = _find_goal_marker(lines, source_goal_ordinal);
  if (!marker) return;
  std::optional<std::size_t> status = _find_status_line(lines, *marker);
  if (!status) {
    _insert_status_line(lines, *marker);
    return;
  }
  // A mark other than a space counts as ticked and is left alone. A space mark is replaced by the
  // canonical line, keeping that line's ending.
  if (completion_mark(line_content(lines[*status])).value_or(' ') != ' ') return;  // already done
  lines[*status] = std::string(CANONICAL_COMPLETION_LINE) + std::string(_line_ending(lines[*status]));
}

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view data) {
  // Loops over partial writes and retries on EINTR; any other error throws.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      throw errno_error("cannot write");
    }
  }
}

// Replaces the file's content with `lines` through a temporary file in the
// same folder that is renamed over it, so that a failed write leaves the old
// file whole; the file keeps its permission bits.
void _write_completion_file(const fs::path& file_path, const std::vector<std::string>& lines) {
  struct stat info{};
  // Supplies the mode to copy; fails before any temporary file exists when the file is gone.
  if (::stat(file_path.c_str(), &info) != 0) throw errno_error("cannot stat");
  fs::path folder = file_path.parent_path().empty() ? fs::path(".") : file_path.parent_path();
  std::random_device random;
  fs::path temporary;
  int fd = -1;
  // O_EXCL with a random name never overwrites an existing file. A name collision retries, up to a
  // little over a hundred attempts; any other error throws at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder / ("." + file_path.filename().string() + "." + std::to_string(random()) + ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw errno_error("cannot create a temporary file");
  }
  try {
    std::string data;
    for (const std::string& line : lines) data += line;
    write_all(fd, data);
    // Created as 0600, the temporary file gets the original permission bits before it replaces the
    // file.
    if (::fchmod(fd, info.st_mode & 07777) != 0) throw errno_error("cannot set the mode");
    if (::fsync(fd) != 0) throw errno_error("cannot flush");
    int fd_to_close = fd;
    // fd is cleared before close so the catch block cannot close it twice. On any failure the
    // temporary file is unlinked and the error rethrown, leaving the original as it was.
    fd = -1;
    if (::close(fd_to_close) != 0) throw errno_error("cannot close");
    if (::rename(temporary.c_str(), file_path.c_str()) != 0) throw errno_error("cannot replace the file");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace

namespace detail {

std::vector<long long> _get_completed_goal_ordinals(const Json& goals) {
  std::vector<long long> ordinals;
  long long position = 0;
  for (const Json& goal : goal_list(goals)) {
    // The list position is the fallback ordinal, so an entry without _source_ordinal maps to the
    // goal marker at that position.
    if (is_complete(goal)) ordinals.push_back(_get_goal_source_ordinal(goal, position));
    ++position;
  }
  return ordinals;
}

void _update_completion_file(const fs::path& filename, const std::vector<long long>& source_goal_ordinals) {
  // With nothing to tick, the file is not even read.
  if (source_goal_ordinals.empty()) return;
  std::vector<std::string> lines;
  try {
    lines = import_objectives::split_lines_keeping_ends(import_objectives::read_goal_set_text(filename));
  } catch (const std::exception& error) {
    log()->warn("Unable to read completion file {}: {}", filename.string(), error.what());
    return;
  }
  // A byte-order mark stays where it is; the marker lines are matched without it.
  std::vector<std::string> updated = lines;
  bool had_mark = !updated.empty() && updated.front().starts_with("\xEF\xBB\xBF");
  if (had_mark) updated.front().erase(0, 3);
  std::vector<long long> ordinals = source_goal_ordinals;
  // Handled from highest to lowest with duplicates removed, so each goal is updated once.
  std::sort(ordinals.begin(), ordinals.end(), std::greater<>());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  for (long long ordinal : ordinals) _update_goal_status(updated, ordinal);
  if (had_mark) updated.front().insert(0, "\xEF\xBB\xBF");
  // When nothing changed, because every goal was already ticked or no marker matched, the write is
  // skipped.
  if (updated == lines) return;
  try {
    _write_completion_file(filename, updated);
  } catch (const std::exception& error) {
    log()->warn("Unable to write completion file {}: {}", filename.string(), error.what());
  }
}

}  // namespace detail

aio::Task<EpicIterationStatus> cycle_objectives(std::shared_ptr<Json> goals, std::optional<fs::path> filename) {
  // Runs before any goal starts. The shared pointer lets the caller see the "complete" flags set
  // during the run.
  import_objectives::validate_goal_set(*goals);
  std::optional<std::string> epic_text = _get_epic_text(*goals);
  co_return co_await _cycle_objectives(std::move(goals), std::move(filename), std::move(epic_text));
}

}  // namespace quarvo::cycle_objectives
