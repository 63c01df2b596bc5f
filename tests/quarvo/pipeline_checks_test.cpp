// The goal's closing steps against real shell scripts, real git repositories
// and the scripted model: which of the test, lint and build steps run, how a
// failing repair is contained, and what the automatic commit stages.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/proc/process.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/scoped_env.hpp"

namespace op = quarvo::objective_pipeline;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quarvo::test_support::RecordingWindow;

namespace {

// Fixture for the closing steps, with a recording window and a capture of the pipeline logger.
class PipelineChecksTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    // Info logs are recorded and the builtin tools registered so the repair and commit steps can
    // reach the scripted model.
    record_info_logs();
    sign_in();
    quarvo::ai::tools::register_builtin_tools();
    window_.emplace(quarvo::get_state());
    // This capture feeds `steps_logged`, which the tests use to see errors that the steps swallow.
    steps_log_.emplace(quarvo::logger::get("quarvo.objective_pipeline"));
    // Both scripts append one "ran" line to ran.txt, so the file's presence and line count show
    // how many commands ran. fail.sh also writes to stderr and exits with 1.
    write(project_ / "pass.sh", "echo ran >> ran.txt\nexit 0\n");
    write(project_ / "fail.sh", "echo ran >> ran.txt\necho 'test_calc.sh failed' >&2\nexit 1\n");
  }
  void TearDown() override {
    // The fixture's own captures are released in the reverse of their SetUp order, before the base
    // fixture is torn down.
    steps_log_.reset();
    window_.reset();
    ScriptedCloudTest::TearDown();
  }

  // The texts this test printed in `style`, from line `from` on.
  std::vector<std::string> printed(const std::string& style, std::size_t from = 0) const {
    std::vector<std::string> out;
    auto all = lines();
    // The scan starts at `from`, so each case sees only the lines it produced.
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].style == style) out.push_back(all[i].text);
    }
    return out;
  }

  // Clears what the last case left; returns the first console line of the next.
  std::size_t start_case() {
    // Removing ran.txt makes the "did a command run" check see only this case.
    fs::remove(project_ / "ran.txt");
    window_->input_calls.clear();
    return lines().size();
  }

  // Runs git in `cwd` and returns its standard output; a failure fails the test.
  static std::string git(const fs::path& cwd, std::vector<std::string> args) {
    // "git" is prepended as the program name, so callers pass only its arguments.
    args.insert(args.begin(), "git");
    proc::RunOptions options;
    options.cwd = cwd.string();
    aio::Loop loop(1);
    // Each call runs on its own one-thread loop and returns stdout. A non-zero exit is reported
    // with git's stderr but does not stop the test.
    proc::RunResult result = aio::run(loop, proc::run(std::move(args), std::move(options)));
    EXPECT_EQ(result.returncode, 0) << result.err;
    return result.out;
  }

  // A repository in `top` with one commit of `files` on branch "main".
  static void make_repository(const fs::path& top, const std::vector<std::pair<std::string, std::string>>& files) {
    // A local user name and email let the commit succeed without any global git setup.
    git(top, {"init", "--quiet", "--initial-branch=main"});
    git(top, {"config", "user.name", "Quarvo Test"});
    git(top, {"config", "user.email", "test@example.invalid"});
    for (const auto& [path, text] : files) {
      fs::create_directories((top / path).parent_path());
      write(top / path, text);
      git(top, {"add", "--", path});
    }
    git(top, {"commit", "--quiet", "-m", "Start"});
  }

  // The stored message of the last commit, byte for byte.
  static std::string last_message(const fs::path& top) {
    // `cat-file` prints the commit's headers, a blank line, then the stored message. Everything
    // after the first blank line is the message exactly as committed.
    std::string raw = git(top, {"cat-file", "commit", "HEAD"});
    return raw.substr(raw.find("\n\n") + 2);
  }

  // The count keeps git's trailing newline, for example "1\n", and is only compared as a string.
  static std::string commit_count(const fs::path& top) { return git(top, {"rev-list", "--count", "HEAD"}); }

  static void run(aio::Task<void> step) {
    // The steps run on a two-thread loop.
    aio::Loop loop(2);
    aio::run(loop, std::move(step));
  }

  // Whether the steps logged a record at `level` that contains `text`.
  bool steps_logged(const std::string& level, const std::string& text) const {
    for (const auto& line : steps_log_->lines()) {
      // Records start with the level and a space, so "error" does not match a longer level name.
      if (line.starts_with(level + " ") && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<RecordingWindow> window_;
  std::optional<test_support::LogCapture> steps_log_;
};

// Which directive or setting wins in the test step, and what it shows.
TEST_F(PipelineChecksTest, TestStepFollowsDirectivesThenSettings) {
  struct Case {
    const char* name;
    bool no_test, test;
    Json testing;
    std::vector<std::string> yellow;
    std::vector<std::string> input_calls;
    bool ran;
  };
  // The cases cover precedence: #no-test beats #test and the setting, and #test runs the
  // configured command even with testing off. A whitespace-only command counts as unset and starts
  // discovery.
  const Case cases[] = {
      {"#no-test wins over #test and the setting",
       true,
       true,
       {{"enabled", true}, {"command", "sh pass.sh"}},
       {"\n#no-test directive detected; skipping testing."},
       {},
       false},
      {"switched off without a directive",
       false,
       false,
       {{"enabled", false}, {"command", "sh pass.sh"}},
       {"\nTesting not enabled (enable with /testing)."},
       {},
       false},
      {"no testing settings at all",
       false,
       false,
       nullptr,
       {"\nTesting not enabled (enable with /testing)."},
       {},
       false},
      {"#test runs the configured command with the setting off",
       false,
       true,
       {{"enabled", false}, {"command", "sh pass.sh"}},
       {},
       {"disable: Running tests"},
       true},
      {"enabled, the command trimmed",
       false,
       false,
       {{"enabled", true}, {"command", "  sh pass.sh \n"}},
       {},
       {"disable: Running tests"},
       true},
      {"a blank command starts discovery, which finds nothing",
       false,
       false,
       {{"enabled", true}, {"command", "   "}},
       {"\nTesting command not set (set with /testing); will attempt to discover the command.",
        "\nUnable to find a testing command; skipping testing."},
       {"disable: Discovering test command"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = start_case();
    Json config = Json::object();
    // A null `testing` leaves the key out entirely, which is treated the same as testing switched
    // off.
    if (!c.testing.is_null()) config["testing"] = c.testing;
    quarvo::get_project_state().project_config = config;
    quarvo::get_workflow_state().issue = {.goal = "Fix calc", .test = c.test, .no_test = c.no_test};
    // Only the discovery case needs a model reply. "NONE" is taken as no command found, so nothing
    // runs.
    if (c.input_calls == std::vector<std::string>{"disable: Discovering test command"}) {
      model_->push({.text = "NONE"});
    }
    run(op::run_repair_checks());
    EXPECT_EQ(printed("yellow", from), c.yellow);
    EXPECT_EQ(window_->input_calls, c.input_calls);
    // The enabled case's "  sh pass.sh \n" still runs, showing the command is trimmed before use.
    EXPECT_EQ(fs::exists(project_ / "ran.txt"), c.ran);
  }
  // pass.sh exits 0 in every case that runs it, so the repair path never reports an error.
  EXPECT_FALSE(steps_logged("error", "Test fixer encountered an error"));
}

// Which directive or setting wins in the build step: a build shows the
// activity and takes a fresh checkpoint first; a skip does neither.
TEST_F(PipelineChecksTest, BuildStepFollowsDirectivesThenSettings) {
  struct Case {
    const char* name;
    bool no_build, build;
    Json building;
    std::optional<std::string> skip;  // none: the build runs
  };
  const Json on_with_command = {{"enabled", true}, {"command", "sh pass.sh"}};
  const Json off_with_command = {{"enabled", false}, {"command", "sh pass.sh"}};
  // #build runs even with building off. #build with a blank command is skipped with its own
  // message, and a missing "command" key counts as unset.
  const Case cases[] = {
      {"#no-build wins", true, true, on_with_command, "\n#no-build directive detected; skipping build."},
      {"#build without a command",
       false,
       true,
       {{"enabled", true}, {"command", "  "}},
       "\n#build directive detected but no build command set (set with /building); skipping build."},
      {"#build with building off", false, true, off_with_command, std::nullopt},
      {"off without a directive", false, false, off_with_command, "\nBuilding not enabled (enable with /building)."},
      {"no building settings", false, false, nullptr, "\nBuilding not enabled (enable with /building)."},
      {"on without a command",
       false,
       false,
       {{"enabled", true}},
       "\nBuild command not set (set with /building); skipping build."},
      {"on with a command", false, false, on_with_command, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = start_case();
    Json config = Json::object();
    if (!c.building.is_null()) config["building"] = c.building;
    quarvo::get_project_state().project_config = config;
    quarvo::get_workflow_state().issue = {.goal = "Build it", .build = c.build, .no_build = c.no_build};
    run(op::run_compile_workspace());
    const auto& issue = quarvo::get_workflow_state().issue;
    if (c.skip) {
      EXPECT_EQ(printed("yellow", from), std::vector<std::string>{*c.skip});
      EXPECT_TRUE(window_->input_calls.empty());
      // A skipped build takes no checkpoint, so none is recorded on the issue.
      EXPECT_FALSE(issue.checkpoint_id.has_value());
      EXPECT_FALSE(fs::exists(project_ / "ran.txt"));
    } else {
      EXPECT_TRUE(printed("yellow", from).empty());
      EXPECT_EQ(window_->input_calls, std::vector<std::string>{"disable: Building project"});
      // A build that runs first records a checkpoint id on the issue.
      EXPECT_TRUE(issue.checkpoint_id.has_value());
      EXPECT_EQ(read(project_ / "ran.txt"), "ran\n");
      EXPECT_EQ(printed("green", from), std::vector<std::string>{"\nProject build succeeded!"});
    }
  }
}

// Failures of the repair services and of the checkpoints are logged, and each
// next step still runs: tests and build fail and no model answers.
TEST_F(PipelineChecksTest, FailingRepairsAreLoggedAndTheNextStepsRun) {
  // Tests and build both run fail.sh, while linting is off.
  quarvo::get_project_state().project_config = Json{{"testing", {{"enabled", true}, {"command", "sh fail.sh"}}},
                                                    {"building", {{"enabled", true}, {"command", "sh fail.sh"}}},
                                                    {"linting", {{"enabled", false}}}};
  quarvo::get_workflow_state().issue = {.goal = "Fix calc"};
  // The checkpoint store cannot be made while a file holds its place.
  write(project_ / ".quarvo", "not a folder");

  // The failing test run leads to a repair attempt. With no model turn queued it errors, and the
  // error is only logged.
  run(op::run_repair_checks());
  EXPECT_TRUE(steps_logged("error", "Test fixer encountered an error"));
  run(op::run_style_check_source());
  // Even with linting off, the lint step first tries a checkpoint. That fails because of the file
  // written above, is logged, and then the not-enabled notice follows.
  EXPECT_TRUE(steps_logged("error", "Error creating a checkpoint before running linting"));
  EXPECT_EQ(printed("yellow").back(), "\nLinting not enabled (enable with /linting).");
  run(op::run_compile_workspace());
  EXPECT_TRUE(steps_logged("error", "Error creating a checkpoint before building"));
  EXPECT_TRUE(steps_logged("error", "Build encountered an error"));
  // Two "ran" lines: the test step and the build each ran fail.sh once, and linting ran nothing.
  EXPECT_EQ(read(project_ / "ran.txt"), "ran\nran\n");
  // All three steps disable input under their own label, including the lint step that did not
  // lint.
  EXPECT_EQ(window_->input_calls,
            (std::vector<std::string>{"disable: Running tests", "disable: Linting code", "disable: Building project"}));
  // After all these failures, the commit step must still return normally.
  run(op::run_auto_commit());
}

// When the commit step acts at all, and the exact message of a commit.
TEST_F(PipelineChecksTest, CommitFollowsDirectivesSettingAndChanges) {
  make_repository(project_, {{"a.txt", "old\n"}});
  const std::vector<quarvo::FileDelta> one_change = {{.filepath = "a.txt", .explanation = "Fix X"}};
  struct Case {
    const char* name;
    bool no_commit, commit;
    std::optional<bool> auto_commit;  // none: no settings loaded, .quarvorc says true
    std::vector<quarvo::FileDelta> deltas;
    std::vector<std::string> yellow;
    bool commits;
  };
  // #no-commit beats #commit and the setting. Without notes there is nothing to commit, whichever
  // of #commit or the setting asks. The last case has no loaded config, and the setting comes from
  // a staged .quarvorc file.
  const Case cases[] = {
      {"#no-commit wins", true, true, true, one_change, {"\nno-commit directive detected, skipping commit."}, false},
      {"neither directive nor setting", false, false, false, one_change, {}, false},
      {"#commit without changes", false, true, false, {}, {}, false},
      {"setting without changes", false, false, true, {}, {}, false},
      {"#commit", false, true, false, one_change, {}, true},
      {"the setting, loaded from the settings file", false, false, std::nullopt, one_change, {}, true},
  };
  // Each case writes new content to a.txt ("new 1\n", "new 2\n" and so on), so there is always a
  // real change to commit.
  int generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(project_ / "a.txt", "new " + std::to_string(++generation) + "\n");
    const std::string before = commit_count(project_);
    const std::size_t from = lines().size();
    auto& project = quarvo::get_project_state();
    if (c.auto_commit) {
      project.project_config = Json{{"auto_commit", *c.auto_commit}};
    } else {
      // Clearing the loaded config makes the step read .quarvorc. The file is staged so the last
      // check can show it stayed out of the commit.
      project.project_config.reset();
      write(project_ / ".quarvorc", R"({"auto_commit": true})");
      git(project_, {"add", "--", ".quarvorc"});
    }
    quarvo::get_workflow_state().issue = {
        .goal = "Fix X", .modified_files = {"a.txt"}, .deltas = c.deltas, .commit = c.commit, .no_commit = c.no_commit};
    // A commit message is asked of the model only when a commit is expected, and the turn supplies
    // its title.
    if (c.commits) model_->push({.text = "Fix the a file"});
    run(op::run_auto_commit());
    EXPECT_EQ(printed("yellow", from), c.yellow);
    EXPECT_EQ(commit_count(project_) != before, c.commits);
    if (c.commits) {
      EXPECT_EQ(printed("green", from), std::vector<std::string>{"\nChanges committed to branch 'main'."});
      // The message is the model's title, a blank line, "Modified files:", then each path indented
      // two spaces with its note indented four.
      EXPECT_EQ(last_message(project_), "Fix the a file\n\nModified files:\n  - a.txt\n    Fix X");
      // The commit holds a.txt alone, even though .quarvorc was staged in the last case.
      EXPECT_EQ(git(project_, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
    }
  }
  // The settings file staged above was never part of a goal's commit.
  EXPECT_EQ(git(project_, {"diff", "--cached", "--name-only"}), ".quarvorc\n");
}

// A project in a sub-folder of its repository: only the goal's recorded files
// inside the project are committed, named from the repository's top folder,
// with nothing else that was staged and no ignored file.
TEST_F(PipelineChecksTest, CommitInParentRepositoryTakesOnlyTheGoalsFiles) {
  // The repository sits at root_, and the project is its "project" sub-folder.
  const fs::path top = root_;
  write(top / ".gitignore", "home/\n");
  make_repository(top, {{".gitignore", "home/\n"},
                        {"project/.gitignore", "secret.env\n"},
                        {"project/keep.txt", "keep\n"},
                        {"project/old.txt", "old\n"},
                        {"project/notes.txt", "notes\n"},
                        {"other.txt", "other\n"}});
  // The changes to commit: a.txt is new, keep.txt is edited and old.txt is deleted. The decoys:
  // secret.env is ignored by project/.gitignore, notes.txt is edited but not recorded, other.txt
  // lies outside the project, and staged.txt is staged by hand.
  write(project_ / "a.txt", "hello\n");
  write(project_ / "keep.txt", "kept and fixed\n");
  fs::remove(project_ / "old.txt");
  write(project_ / "secret.env", "TOKEN=1\n");
  write(project_ / "notes.txt", "edited by hand\n");
  write(top / "other.txt", "edited outside\n");
  write(project_ / "staged.txt", "unrelated\n");
  git(top, {"add", "--", "project/staged.txt"});

  // The setting is off, so the #commit directive on the issue is what makes the step commit.
  quarvo::get_project_state().project_config = Json{{"auto_commit", false}};
  quarvo::get_workflow_state().issue = {
      .goal = "Greet",
      .modified_files = {"a.txt", "./keep.txt", "old.txt", "secret.env", "../other.txt", "made_and_gone.txt"},
      .deltas = {{.filepath = "a.txt", .explanation = "Add greeting\nin two lines"},
                 {.filepath = "keep.txt", .explanation = "Fix X\n"},
                 {.filepath = "old.txt", .deleted = true, .explanation = "Remove old"},
                 {.filepath = "secret.env", .explanation = "Store the token"},
                 {.filepath = "../other.txt", .explanation = "Outside"},
                 {.filepath = "notes.txt", .explanation = "Not recorded as changed"},
                 {.filepath = "made_and_gone.txt", .deleted = true, .explanation = "Made, then deleted"}},
      .commit = true};
  model_->push({.text = "Add a greeting"});
  run(op::run_auto_commit());

  EXPECT_EQ(printed("green"), std::vector<std::string>{"\nChanges committed to branch 'main'."});
  // Only the recorded files inside the project reach the commit. secret.env is ignored,
  // ../other.txt is outside, made_and_gone.txt has nothing to stage, and notes.txt was never
  // recorded.
  EXPECT_EQ(git(top, {"show", "--name-status", "--format=", "HEAD"}),
            "A\tproject/a.txt\nM\tproject/keep.txt\nD\tproject/old.txt\n");
  // Each explanation line is indented by four spaces, so "Fix X\n" leaves a line of four spaces.
  // Deleted files get their own section, and notes for uncommitted files are left out.
  EXPECT_EQ(last_message(top),
            "Add a greeting\n\nModified files:\n  - a.txt\n    Add greeting\n    in two lines\n\n  - keep.txt\n    "
            "Fix X\n    \n\nDeleted files:\n  - old.txt\n    Remove old");
  // The hand-staged file stays staged but is not part of the goal's commit.
  EXPECT_EQ(git(top, {"diff", "--cached", "--name-only"}), "project/staged.txt\n");
  EXPECT_EQ(git(top, {"ls-files", "--", "project/secret.env"}), "");
  EXPECT_EQ(git(top, {"status", "--porcelain", "--", "other.txt", "project/notes.txt"}),
            " M other.txt\n M project/notes.txt\n");
}

// git problems are reported in one line each; the step returns normally.
TEST_F(PipelineChecksTest, GitProblemsAreReportedAndTheStepReturns) {
  struct Case {
    const char* name;
    bool repository, git_on_path, failing_hook;
    std::string style, message;
  };
  // Each problem shows exactly one line: yellow when there is no repository, red when git is
  // missing or the commit fails.
  const Case cases[] = {
      {"outside any repository", false, true, false, "yellow",
       "\n#commit directive found, but this is not a git repository. Skipping commit."},
      {"git missing from PATH", true, false, false, "red",
       "\nGit executable missing or not in PATH; unable to commit."},
      {"a commit hook refuses", true, true, true, "red", "\nAn error occurred while committing: 'git commit' failed"},
  };
  // A ceiling keeps git from finding a repository above the project.
  test_support::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root_.string());
  // An empty folder used as PATH makes the git executable unfindable.
  const fs::path empty_bin = root_ / "empty-bin";
  fs::create_directories(empty_bin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // .git is removed before each case, so the first case has no repository at all.
    fs::remove_all(project_ / ".git");
    if (c.repository) make_repository(project_, {{"a.txt", "old\n"}});
    if (c.failing_hook) {
      // The pre-commit hook exits with 1 after printing "refused". The model turn is pushed
      // because the message is requested before the commit runs.
      write(project_ / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho refused >&2\nexit 1\n");
      fs::permissions(project_ / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
      model_->push({.text = "Fix the a file"});
    }
    write(project_ / "a.txt", "new\n");
    const std::size_t from = lines().size();
    quarvo::get_project_state().project_config = Json{{"auto_commit", true}};
    quarvo::get_workflow_state().issue = {
        .goal = "Fix X", .modified_files = {"a.txt"}, .deltas = {{.filepath = "a.txt", .explanation = "Fix X"}}};
    {
      // The PATH override lives only for the step's run, so the helper's own git calls afterwards
      // still find git.
      std::optional<test_support::ScopedEnv> path;
      if (!c.git_on_path) path.emplace("PATH", empty_bin.string());
      run(op::run_auto_commit());
    }
    auto shown = printed(c.style, from);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.front().starts_with(c.message)) << shown.front();
    if (c.failing_hook) {
      EXPECT_NE(shown.front().find("refused"), std::string::npos);
      EXPECT_EQ(printed("yellow", from), std::vector<std::string>{"Your changes have been applied but not committed."});
      // A refused commit leaves only the initial commit, and the changes stay in the working tree.
      EXPECT_EQ(commit_count(project_), "1\n");
    }
  }
  // The missing-git case is also logged as an error, besides the red line it shows.
  EXPECT_TRUE(steps_logged("error", "Missing git"));
}

}  // namespace
