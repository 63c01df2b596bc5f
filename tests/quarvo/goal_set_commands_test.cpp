// "/load-goals" and "/epic" on real goal-set files with a recording window:
// how the argument is resolved inside the project, the messages for files
// that cannot or need not run, the run of a loaded set, and the epic command's
// parameter check and judgement of its own split only.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/command_handlers/slash_batch_objectives_action.hpp"
#include "quarvo/command_handlers/slash_saga_action.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/recording_window.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
namespace ch = command_handlers;
using Lines = std::vector<ConsoleCapture::Line>;
using Words = std::vector<std::string>;

const std::string OPEN_SET = "# ===EPIC===\nShip it\n\n# ===GOAL===\n- [ ] **Complete**\nWrite the parser\n";

class GoalSetCommandsTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    window_ = std::make_unique<test_support::RecordingWindow>(get_state());
    fs::create_directories(project_ / ".quarvo");
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
  }
  void TearDown() override {
    window_.reset();
    SessionTest::TearDown();
  }
  // The lines printed by the command, without the goal workflow's own.
  Lines run_load_goals(ch::WordList params) {
    auto before = lines().size();
    aio::run(ch::slash_batch_objectives_action(std::move(params)));
    Lines all = lines();
    return Lines(all.begin() + static_cast<long>(before), all.end());
  }
  std::unique_ptr<test_support::RecordingWindow> window_;
  fs::path outside_;
};

TEST_F(GoalSetCommandsTest, LoadGoalsRefusesBadArgumentsAndTellsWhyNothingRuns) {
  write(project_ / ".quarvo" / "done.md",
        "# ===GOAL===\n- [x] **Complete**\nOld\n# ===GOAL===\n - [X] **Complete**\nOlder\n");
  write(project_ / ".quarvo" / "empty.md", "# ===EPIC===\nOnly an epic\n");
  write(project_ / ".quarvo" / "odd.md", "# ===GOAL===\n- [?] **Complete**\nUnsure\n");
  write(project_ / ".quarvo" / "plain.txt.md", OPEN_SET);
  write(project_ / "top.md", OPEN_SET);
  write(outside_ / "away.md", OPEN_SET);
  fs::create_directories(project_ / ".quarvo" / "folder");
  fs::create_symlink(outside_, project_ / "escape");
  const std::string unable = "\nUnable to load goals";
  struct Case {
    ch::WordList params;
    Lines want;
  };
  const Case cases[] = {
      {std::nullopt,
       {{"\nError: /load-goals requires one filename or filepath. Usage: /load-goals <filename-or-path>", "red"}}},
      {Words{"a", "b"},
       {{"\nError: /load-goals requires one filename or filepath. Usage: /load-goals <filename-or-path>", "red"}}},
      {Words{"done"}, {{"\nNo incomplete goals remain in 'done'.", "yellow"}}},
      {Words{"empty.md"}, {{"\nNo goals found in the file", "yellow"}}},
      {Words{"odd"}, {{"\nInvalid goal file", "red"}}},
      {Words{"plain.txt"}, {{unable, "red"}}},  // an extension: no ".md" is added
      {Words{"top"}, {{unable, "red"}}},        // a bare name is looked up in the private folder only
      {Words{"missing"}, {{unable, "red"}}},
      {Words{"folder"}, {{unable, "red"}}},
      {Words{".."}, {{unable, "red"}}},  // the project root itself: a folder
      {Words{(outside_ / "away.md").string()}, {{unable, "red"}}},
      {Words{"C:\\goals\\away.md"}, {{unable, "red"}}},
      {Words{"\\\\server\\share\\away.md"}, {{unable, "red"}}},
      {Words{"../outside/away"}, {{unable, "red"}}},
      {Words{"escape/away.md"}, {{unable, "red"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? (c.params->empty() ? "[]" : c.params->front()) : "none");
    window_->input_calls.clear();
    EXPECT_EQ(run_load_goals(c.params), c.want);
    EXPECT_EQ(window_->input_calls, (Words{"disable: Loading goals", "command input"}));
    EXPECT_FALSE(get_workflow_state().current_import_objectives_task);
    EXPECT_FALSE(get_workflow_state().current_goals_iteration_task);
  }
}

TEST_F(GoalSetCommandsTest, PathRulesOfTheGoalFileArgument) {
  fs::create_symlink(outside_, project_ / "escape");
  fs::path root = fs::weakly_canonical(project_);
  struct Case {
    std::string text;
    bool absolute;
    std::optional<fs::path> resolved;  // none: refused
  };
  const Case cases[] = {
      {"set", false, root / ".quarvo" / "set"},
      {"./set.md", false, root / "set.md"},
      {"plans/set.md", false, root / "plans" / "set.md"},
      {"..", false, root},
      {"../..", false, std::nullopt},
      {"escape/x.md", false, std::nullopt},
      {"/etc/passwd", true, std::nullopt},
      {"c:/x.md", true, std::nullopt},
      {"C:\\x.md", true, std::nullopt},
      {"\\\\srv\\share", true, std::nullopt},
      {"C:x.md", false, root / ".quarvo" / "C:x.md"},  // a drive without a root separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ch::detail::_is_absolute_path(c.text), c.absolute);
    if (c.resolved) {
      EXPECT_EQ(ch::detail::_resolve_goal_file(c.text), *c.resolved);
    } else {
      EXPECT_THROW(ch::detail::_resolve_goal_file(c.text), std::invalid_argument);
    }
  }
}

TEST_F(GoalSetCommandsTest, LoadGoalsRunsTheSetOfABareNameWithMdAddedAndHandsInputBackAtTheEnd) {
  write(project_ / ".quarvo" / "parser.md", OPEN_SET);
  get_state().auth.user_id = "u-1";  // no identity token: the goal stops at the workflow's sign-in check

  Lines printed = run_load_goals(Words{"parser"});

  bool reached_the_goal = false;
  for (const auto& line : printed) reached_the_goal |= line.text == "\nYou must be logged in to use Quarvo.";
  EXPECT_TRUE(reached_the_goal);
  EXPECT_EQ(read(project_ / ".quarvo" / "parser.md"), OPEN_SET);  // a goal that did not succeed is not ticked
  EXPECT_EQ(window_->input_calls.front(), "disable: Loading goals");
  EXPECT_EQ(window_->input_calls.back(), "command input");
  EXPECT_FALSE(get_workflow_state().current_import_objectives_task);
  EXPECT_FALSE(get_workflow_state().current_goals_iteration_task);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(GoalSetCommandsTest, EpicRefusesWordsAndNeverOffersAnEarlierEpicsGoalSet) {
  WorkflowState& wf = get_workflow_state();
  aio::run(ch::slash_saga_action(Words{"now"}));
  EXPECT_EQ(lines().back(), (ConsoleCapture::Line{"\nError: /epic does not accept parameters. Usage: /epic", "red"}));
  EXPECT_EQ(window_->input_calls, (Words{"command input"}));
  EXPECT_FALSE(wf.epic_input_restoration_owned);

  // An earlier epic left a successful split behind; this run's text is blank
  // (the workflow never starts) or stops at the sign-in check.
  write(project_ / ".quarvo" / "earlier.md", OPEN_SET);
  get_state().auth.user_id = "u-1";
  for (std::string typed : {"   ", "Ship the parser"}) {
    SCOPED_TRACE(typed);
    wf.goal_status = "success";
    wf.epic = nlohmann::ordered_json{{"goals", nlohmann::ordered_json::array({"Write the parser"})},
                                     {"file", (project_ / ".quarvo" / "earlier.md").string()}};
    window_->input_calls.clear();
    window_->answers = {typed};
    aio::run(ch::slash_saga_action(Words{}));
    EXPECT_TRUE(window_->asked_keys.empty());
    EXPECT_FALSE(wf.current_goals_iteration_task);
    EXPECT_FALSE(wf.epic_input_restoration_owned);
    EXPECT_NE(wf.goal_status, "success");
    // The window is handed back once, by the epic command.
    EXPECT_EQ(std::count(window_->input_calls.begin(), window_->input_calls.end(), "command input"), 1);
    EXPECT_EQ(window_->input_calls.back(), "command input");
  }
  EXPECT_EQ(read(project_ / ".quarvo" / "earlier.md"), OPEN_SET);
}

}  // namespace
}  // namespace quarvo
