// The goal's closing steps: tests, lint and build through the repair
// services, then the optional git commit of the goal's own files. git is run
// as a child process with an argument vector, never through a shell.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/proc/process.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/compile_workspace.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/console.hpp"
#include "quarvo/detect_check_runner.hpp"
#include "quarvo/headline_objective.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/repair_checks.hpp"
#include "quarvo/state.hpp"
#include "quarvo/style_check_source.hpp"
#include "quarvo/window.hpp"

namespace quarvo::objective_pipeline {

namespace {

namespace fs = std::filesystem;

logger::Logger log() { return logger::get("quarvo.objective_pipeline"); }

// Shows `text` as the busy message by disabling input on the terminal window; when no window is
// set, it does nothing.
void show_activity(const std::string& text) {
  if (Window* window = get_state().tui) window->disable_input(text);
}

// A section of the project settings ("testing", "building"): an empty map
// when the settings or the section are missing or null.
Json settings_section(const char* name) {
  // A project config that was never loaded counts as an empty map, so only a config that is
  // present but malformed raises.
  const Json config = get_project_state().project_config.value_or(Json::object());
  if (config.is_null()) return Json::object();
  // The invalid_argument is not caught in this file's step runners, so a malformed section ends
  // the step with that error.
  if (!config.is_object()) throw std::invalid_argument("The project settings are not a map.");
  auto section = config.find(name);
  if (section == config.end() || section->is_null()) return Json::object();
  if (!section->is_object())
    throw std::invalid_argument(std::string("The project setting '") + name + "' is not a map.");
  return *section;
}

// The section's "command", stripped; missing or null is empty.
std::string section_command(const Json& section) {
  auto command = section.find("command");
  if (command == section.end() || command->is_null()) return "";
  // A non-string command is used as its JSON text before stripping; for example, the number 42
  // becomes "42".
  return pytext::strip(command->is_string() ? command->get<std::string>() : command->dump());
}

// Enabled only when the key exists and its value is truthy by pytext's rules; a missing key counts
// as disabled.
bool section_enabled(const Json& section) {
  auto enabled = section.find("enabled");
  return enabled != section.end() && pytext::truthy(*enabled);
}

// Makes a new empty checkpoint on a worker thread; a failure is logged with `failure_message`.
aio::Task<void> checkpoint_before(std::string failure_message) {
  // Only std::exception failures are captured. The error is logged and swallowed, so the step that
  // follows still runs even without a checkpoint.
  std::optional<std::string> failure;
  try {
    co_await aio::to_thread([] { return checkpoints::create_new_checkpoint(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log()->error("{}: {}", failure_message, *failure);
}

// Awaits a repair service; an ordinary failure is logged with `failure_message` and ends only the step.
aio::Task<void> contained(aio::Task<void> repair, std::string failure_message) {
  // Failures derived from std::exception are logged and end only this repair step. Any other
  // thrown type still propagates to the caller.
  std::optional<std::string> failure;
  try {
    co_await std::move(repair);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log()->error("{}: {}", failure_message, *failure);
}

// ---------------------------------------------------------------------------
// git

// A git command that ran and failed.
class GitCommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// git cannot be started or does not work at all.
class GitUnusable : public std::runtime_error {
 public:
  // `missing` is true when git could not be started at all, and false when it started but failed;
  // run_auto_commit picks its message from it.
  GitUnusable(const std::string& message, bool missing) : std::runtime_error(message), missing_(missing) {}
  bool missing() const { return missing_; }

 private:
  bool missing_;
};

// No repository contains the project root.
class NotARepository : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs git with `args` in `cwd`, its messages in English so that they can be
// told apart. Raises proc::SpawnError when git
// cannot be started.
aio::Task<proc::RunResult> run_git(std::vector<std::string> args, fs::path cwd,
                                   std::optional<std::string> input = std::nullopt) {
  // git gets its arguments as separate vector items after the program name, so a file name needs
  // no quoting and cannot be split.
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  proc::RunOptions options;
  options.cwd = cwd.string();
  // LC_ALL and LANGUAGE set to C keep git's messages untranslated, which repository_top_level
  // needs for its "not a git repository" test. GIT_TERMINAL_PROMPT=0 stops git from waiting for
  // credentials at a terminal.
  options.env = {{"LC_ALL", "C"}, {"LANGUAGE", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
  options.input = std::move(input);
  co_return co_await proc::run(std::move(argv), std::move(options));
}

std::string failure_text(const std::string& what, const proc::RunResult& result) {
  // Stderr is preferred and stdout is the fallback. For example, exit 128 with stderr "fatal: x\n"
  // gives "'git add' failed with exit code 128: fatal: x".
  std::string detail = pytext::strip(result.err.empty() ? result.out : result.err);
  std::string text = "'git " + what + "' failed with exit code " + std::to_string(result.returncode);
  return detail.empty() ? text : text + ": " + detail;
}

// Runs a git command; a non-zero exit raises GitCommandError.
aio::Task<proc::RunResult> git_checked(std::string what, std::vector<std::string> args, fs::path cwd,
                                       std::optional<std::string> input = std::nullopt) {
  // A SpawnError from run_git passes through unchanged; only a non-zero exit becomes
  // GitCommandError.
  proc::RunResult result = co_await run_git(std::move(args), std::move(cwd), std::move(input));
  if (result.returncode != 0) throw GitCommandError(failure_text(what, result));
  co_return result;
}

aio::Task<void> ensure_git_usable(fs::path cwd) {
  // Probes git with --version. A spawn failure becomes GitUnusable with missing=true, a non-zero
  // exit becomes GitUnusable with missing=false, and success returns nothing.
  std::optional<std::string> spawn_failure;
  proc::RunResult result;
  try {
    result = co_await run_git({"--version"}, cwd);
  } catch (const proc::SpawnError& e) {
    spawn_failure = e.what();
  }
  if (spawn_failure) throw GitUnusable("Bad git executable: " + *spawn_failure, true);
  if (result.returncode != 0) throw GitUnusable(failure_text("--version", result), false);
}

// The working tree's top folder of the repository that holds `project_root`.
aio::Task<fs::path> repository_top_level(fs::path project_root) {
  proc::RunResult result = co_await run_git({"rev-parse", "--show-toplevel"}, project_root);
  // A failure whose stderr mentions "not a git repository" becomes NotARepository, so the caller
  // can skip quietly. Any other failure is a GitCommandError.
  if (result.returncode != 0) {
    if (result.err.find("not a git repository") != std::string::npos) throw NotARepository(pytext::strip(result.err));
    throw GitCommandError(failure_text("rev-parse --show-toplevel", result));
  }
  // Only trailing line breaks are trimmed, not spaces, so a top folder whose name ends in a space
  // stays intact.
  std::string top = result.out;
  while (!top.empty() && (top.back() == '\n' || top.back() == '\r')) top.pop_back();
  if (top.empty()) throw GitCommandError("'git rev-parse --show-toplevel' gave no folder");
  co_return fs::path(top);
}

// The goal's files that may be committed: a delta's path counts only when the
// goal's tools recorded a change to it and it lies inside the project. Each
// kept path is given relative to the repository's top folder.
struct CommitFile {
  std::string path;  // relative to the repository's top folder
  // The delta's deleted flag decides between git add and git rm, and its filepath and explanation
  // go into the commit message.
  FileDelta delta;
};

// Returns the path relative to top_level, or nothing when the path fails project validation, was
// not recorded by the goal, or falls outside the repository. Both sides of the comparison use the
// normalised form from the same validation.
std::optional<std::string> repository_path(const fs::path& project_root, const fs::path& top_level,
                                           const std::string& filepath, const std::vector<std::string>& recorded) {
  auto checked = checkpoints::_validate_project_filepath(project_root, filepath);
  if (!checked) return std::nullopt;
  if (std::find(recorded.begin(), recorded.end(), checked->normalised) == recorded.end()) {
    log()->warn("Not committing '{}': the goal recorded no change to it", filepath);
    return std::nullopt;
  }
  std::error_code ec;
  // The top folder is made canonical so it compares with the resolved file path; if that fails,
  // the folder is used as given.
  const fs::path top = fs::weakly_canonical(top_level, ec);
  const fs::path relative = checked->resolved.lexically_relative(ec ? top_level : top);
  // An empty result, or one starting with "..", means the file is not below the top folder. For
  // example, top /r and file /other/a.py give "../other/a.py", which is refused.
  if (relative.empty() || *relative.begin() == "..") {
    log()->warn("Not committing '{}': it lies outside the repository", filepath);
    return std::nullopt;
  }
  // generic_string uses forward slashes, the separator git expects in pathspecs.
  return relative.generic_string();
}

std::vector<CommitFile> commit_files(const std::vector<FileDelta>& deltas, const fs::path& project_root,
                                     const fs::path& top_level) {
  // The allowed list is the issue's modified_files, validated the same way as each delta so the
  // normalised forms can be compared.
  std::vector<std::string> recorded;
  for (const auto& path : get_workflow_state().issue.modified_files) {
    if (auto checked = checkpoints::_validate_project_filepath(project_root, path)) {
      recorded.push_back(checked->normalised);
    }
  }
  std::vector<CommitFile> files;
  for (const FileDelta& delta : deltas) {
    auto path = repository_path(project_root, top_level, delta.filepath, recorded);
    if (!path) continue;
    // When several deltas name the same repository path, the first is kept and the later ones are
    // dropped.
    if (std::any_of(files.begin(), files.end(), [&](const CommitFile& f) { return f.path == *path; })) continue;
    // A deletion whose path still exists is skipped rather than unstaged. symlink_status also
    // counts a dangling link as present.
    if (delta.deleted && fs::exists(fs::symlink_status(top_level / *path))) {
      log()->warn("Not removing '{}' from the index: the file is still there", *path);
      continue;
    }
    files.push_back({*path, delta});
  }
  return files;
}

std::vector<std::string> paths_of(const std::vector<CommitFile>& files, bool deleted) {
  std::vector<std::string> paths;
  for (const CommitFile& file : files) {
    if (file.delta.deleted == deleted) paths.push_back(file.path);
  }
  return paths;
}

// Splits git's -z output. Each item must end in a NUL, so "a\0b\0" gives {"a", "b"}, text after
// the last NUL is dropped, and empty input gives no items.
std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    items.push_back(text.substr(start, end - start));
  }
  return items;
}

// The paths among `paths` that the repository's ignore rules exclude (tracked files never are).
aio::Task<std::vector<std::string>> ignored_paths(std::vector<std::string> paths, fs::path top_level) {
  std::string input;
  // Each path is sent on stdin followed by a NUL. Exit 0 means some paths are ignored, exit 1
  // means none are, and any other code raises.
  for (const std::string& path : paths) input += path + '\0';
  proc::RunResult result = co_await run_git({"check-ignore", "-z", "--stdin"}, top_level, std::move(input));
  if (result.returncode != 0 && result.returncode != 1) throw GitCommandError(failure_text("check-ignore", result));
  co_return nul_separated(result.out);
}

// The arguments of a git command on `paths`, taken as file names, not patterns.
std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  // --literal-pathspecs goes before the subcommand as a global option, so names with * or ? are
  // not treated as patterns. "--" stops names that start with "-" from being read as options. For
  // example, {"add"} with {"a"} gives --literal-pathspecs add -- a.
  args.insert(args.begin(), "--literal-pathspecs");
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// The paths among `paths` that the index holds.
aio::Task<std::vector<std::string>> tracked_paths(std::vector<std::string> paths, fs::path top_level) {
  proc::RunResult result =
      co_await git_checked("ls-files", with_paths({"ls-files", "-z", "--cached"}, paths), std::move(top_level));
  co_return nul_separated(result.out);
}

void append_file_lines(std::vector<std::string>& lines, const std::string& title,
                       const std::vector<const FileDelta*>& records) {
  // An empty list adds nothing. Otherwise the title is added, then each file's path, each
  // explanation line indented four spaces, and an empty line. An empty explanation still adds one
  // line of four spaces.
  if (records.empty()) return;
  lines.push_back(title);
  for (const FileDelta* record : records) {
    lines.push_back("  - " + record->filepath);
    std::size_t start = 0;
    while (true) {
      std::size_t end = record->explanation.find('\n', start);
      // When no newline is left, the count npos takes the rest of the explanation.
      lines.push_back("    " + record->explanation.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    lines.push_back("");
  }
}

// The commit message: the headline, an empty line, then the modified and the
// deleted files, each with its explanation indented.
std::string commit_message(const std::string& headline, const std::vector<CommitFile>& files) {
  std::vector<const FileDelta*> modified, deleted;
  // The pointers refer into `files`, which outlives `lines` within this call.
  for (const CommitFile& file : files) (file.delta.deleted ? deleted : modified).push_back(&file.delta);
  std::vector<std::string> lines = {headline, ""};
  append_file_lines(lines, "Modified files:", modified);
  append_file_lines(lines, "Deleted files:", deleted);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  // Stripping drops the empty line after the last file block. For example, headline "Fix x" with
  // modified a.py explained "why" gives "Fix x\n\nModified files:\n  - a.py\n    why". The message
  // shows each delta's filepath, not the repository-relative path.
  return pytext::strip(text);
}

// Stages and commits the goal's files; returns the branch name, or nothing
// when none of the files may be committed. Raises GitCommandError for a git
// command that failed.
aio::Task<std::optional<std::string>> commit_goal_files(std::vector<FileDelta> deltas, fs::path project_root,
                                                        fs::path top_level) {
  std::vector<CommitFile> files = commit_files(deltas, project_root, top_level);
  // Ignored paths are dropped before staging, because git add refuses an ignored path. Only files
  // being added are checked.
  if (std::vector<std::string> added = paths_of(files, false); !added.empty()) {
    const std::vector<std::string> ignored = co_await ignored_paths(added, top_level);
    std::erase_if(files, [&](const CommitFile& file) {
      if (file.delta.deleted || std::find(ignored.begin(), ignored.end(), file.path) == ignored.end()) return false;
      log()->warn("Not committing '{}': git ignores it", file.path);
      return true;
    });
  }
  if (std::vector<std::string> removed = paths_of(files, true); !removed.empty()) {
    // A file made and deleted by the goal was never tracked: nothing to remove.
    const std::vector<std::string> tracked = co_await tracked_paths(removed, top_level);
    std::erase_if(files, [&](const CommitFile& file) {
      return file.delta.deleted && std::find(tracked.begin(), tracked.end(), file.path) == tracked.end();
    });
  }
  if (files.empty()) {
    log()->warn("None of the goal's changed files can be committed");
    co_return std::nullopt;
  }
  // Lists are rebuilt after both filters, so only the surviving files are staged.
  const std::vector<std::string> added = paths_of(files, false);
  const std::vector<std::string> removed = paths_of(files, true);
  // Added files are staged before removed ones are dropped from the index, and both happen before
  // the commit.
  if (!added.empty()) co_await git_checked("add", with_paths({"add"}, added), top_level);
  if (!removed.empty()) {
    co_await git_checked("rm", with_paths({"rm", "--cached", "--quiet"}, removed), top_level);
  }
  // The headline is fetched only after staging, so a staging failure raises before it is
  // requested.
  const std::string headline = co_await headline_objective::headline_objective();
  std::vector<std::string> committed = added;
  committed.insert(committed.end(), removed.begin(), removed.end());
  // The pathspec limits the commit to these files, whatever else is staged.
  co_await git_checked("commit", with_paths({"commit", "--quiet", "--cleanup=verbatim", "-F", "-"}, committed),
                       top_level, commit_message(headline, files));
  proc::RunResult branch = co_await git_checked("branch --show-current", {"branch", "--show-current"}, top_level);
  std::string name = pytext::strip(branch.out);
  // git branch --show-current prints nothing on a detached HEAD, which is then reported as "HEAD".
  co_return name.empty() ? std::string("HEAD") : name;
}

}  // namespace

aio::Task<void> run_repair_checks() {
  // Settings are read before the directives are checked, so a malformed testing section raises
  // even when #no-test is set.
  const Json testing = settings_section("testing");
  std::string command = section_command(testing);
  const bool enabled = section_enabled(testing);
  const Issue& issue = get_workflow_state().issue;
  // The no_test flag wins over every setting. The test flag runs tests even when the settings
  // leave them disabled.
  if (issue.no_test) {
    cout("\n#no-test directive detected; skipping testing.", "yellow");
    co_return;
  }
  if (!enabled && !issue.test) {
    cout("\nTesting not enabled (enable with /testing).", "yellow");
    co_return;
  }
  if (command.empty()) {
    cout("\nTesting command not set (set with /testing); will attempt to discover the command.", "yellow");
    show_activity("Discovering test command");
    std::optional<std::string> found = co_await detect_check_runner::discover_test_command();
    // A discovered command that is empty counts as not found.
    if (!found || found->empty()) {
      cout("\nUnable to find a testing command; skipping testing.", "yellow");
      co_return;
    }
    command = std::move(*found);
  }
  show_activity("Running tests");
  // A failure of the test fixer is logged and swallowed, so the steps after testing still run.
  co_await contained(repair_checks::repair_checks(command), "Test fixer encountered an error");
}

aio::Task<void> run_style_check_source() {
  show_activity("Linting code");
  // A checkpoint is made before linting. If it fails, the failure is logged and linting still
  // runs.
  co_await checkpoint_before("Error creating a checkpoint before running linting");
  co_await contained(style_check_source::style_check_source(), "Linter encountered an error");
}

aio::Task<void> run_compile_workspace() {
  const Json building = settings_section("building");
  const std::string command = section_command(building);
  const bool enabled = section_enabled(building);
  const Issue& issue = get_workflow_state().issue;
  // The no_build flag wins. The build flag runs a build even when building is disabled, but it
  // still needs a command. Otherwise building must be enabled and have a command. Unlike testing,
  // no command is discovered.
  if (issue.no_build) {
    cout("\n#no-build directive detected; skipping build.", "yellow");
    co_return;
  }
  if (issue.build) {
    if (command.empty()) {
      cout("\n#build directive detected but no build command set (set with /building); skipping build.", "yellow");
      co_return;
    }
  } else if (!enabled) {
    cout("\nBuilding not enabled (enable with /building).", "yellow");
    co_return;
  } else if (command.empty()) {
    cout("\nBuild command not set (set with /building); skipping build.", "yellow");
    co_return;
  }
  show_activity("Building project");
  co_await checkpoint_before("Error creating a checkpoint before building");
  co_await contained(compile_workspace::compile_workspace(), "Build encountered an error");
}

aio::Task<void> run_auto_commit() {
  const Issue& issue = get_workflow_state().issue;
  if (issue.no_commit) {
    cout("\nno-commit directive detected, skipping commit.", "yellow");
    co_return;
  }
  ProjectState& project = get_project_state();
  // Uses the loaded project config when there is one; otherwise it loads the config.
  const Json config = project.project_config ? *project.project_config : config::load_project_config();
  // Only a JSON true enables auto-commit; for example, the string "true" does not.
  const bool auto_commit = config.is_object() && config.value("auto_commit", Json(false)) == Json(true);
  if (!issue.commit && !auto_commit) co_return;
  // With no deltas, nothing is committed and nothing is printed.
  if (issue.deltas.empty()) co_return;
  // Copies are taken so the commit works on the deltas and root as they were here, across the
  // awaits below.
  const std::vector<FileDelta> deltas = issue.deltas;
  const fs::path project_root = project.project_root;

  // `failure` is shared by three phases. Each phase returns when it is set, so it is empty when
  // the next phase starts.
  std::optional<std::string> failure;
  bool missing = false;
  try {
    co_await ensure_git_usable(project_root);
  } catch (const GitUnusable& e) {
    failure = e.what();
    missing = e.missing();
  }
  if (failure) {
    if (missing) {
      log()->error("Missing git: {}", *failure);
      cout("\nGit executable missing or not in PATH; unable to commit.", "red");
    } else {
      log()->error("Error loading git: {}", *failure);
      cout("\nError using git; unable to commit.", "red");
    }
    co_return;
  }

  fs::path top_level;
  bool no_repository = false;
  try {
    // Any failure other than NotARepository, including a GitCommandError from rev-parse, takes the
    // "could not initialize" path below.
    top_level = co_await repository_top_level(project_root);
  } catch (const NotARepository&) {
    no_repository = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (no_repository) {
    cout("\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow");
    co_return;
  }
  if (failure) {
    log()->warn("git initialization failed: {}", *failure);
    cout("\nCould not initialize git repository. Is git installed and in your PATH? Skipping commit.", "yellow");
    co_return;
  }

  bool git_failed = false;
  std::optional<std::string> branch;
  try {
    // A GitCommandError is shown in red without being logged, while other errors are logged too.
    // Either way the changes stay on disk uncommitted.
    branch = co_await commit_goal_files(deltas, project_root, top_level);
  } catch (const GitCommandError& e) {
    failure = e.what();
    git_failed = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    if (git_failed) {
      cout("\nAn error occurred while committing: " + *failure, "red");
    } else {
      log()->error("An unexpected error occurred during auto-commit. {}", *failure);
      cout("\nAn unexpected error occurred during auto-commit: " + *failure, "red");
    }
    cout("Your changes have been applied but not committed.", "yellow");
    co_return;
  }
  // No branch means nothing could be committed; commit_goal_files has already logged that warning.
  if (branch) cout("\nChanges committed to branch '" + *branch + "'.", "green");
}

}  // namespace quarvo::objective_pipeline
