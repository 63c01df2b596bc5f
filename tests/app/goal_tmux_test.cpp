// One goal's road in a real terminal against quarvo-localcloud with a scripted
// model, on a git repository: file selection, one clarification, the
// proposal taken with "y", code written through the file tools, the
// configured test command, the commit, the time-saved line and the
// goal-context file; Ctrl+R during code writing cancels the goal and leaves
// the files as they are; code writing that fails on the first model and
// succeeds on the second leaves the second model's work only.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "goal_fixture.hpp"

namespace {

using namespace goal_fixture;
using namespace std::chrono_literals;

// Starts the goal window on `goal` and takes the proposal with "y".
void run_to_proposal(test_support::TmuxSession& t, const Cloud& cloud, const std::string& goal) {
  // The goal is passed as a single shell word inside single quotes.
  t.start(cloud.env + " " + GOAL_WINDOW + " '" + goal + "'");
  ASSERT_TRUE(t.wait_for("Do you accept the proposal?", 120s)) << t.screen();
  t.send_keys("y");
}

// The `#commit` directive and the scripted single-line summary make the goal end in a commit whose
// headline is "Add a greeting".
TEST(GoalTmux, AGoalRunsFromSelectionToCommitAndLeavesItsContextFile) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());

  Json script = Json::array();
  script.push_back(rule("SELECT_FILE_INSTRUCTIONS", closing({{"files", {"app.py"}}})));
  // The first refine request gets one question (use limit 1); every later one gets an empty list,
  // which ends clarification after the closing Q2.
  script.push_back(rule("REFINE_OBJECTIVE_INSTRUCTIONS", closing({{"questions", {"Which greeting?"}}}), 1));
  script.push_back(rule("REFINE_OBJECTIVE_INSTRUCTIONS", closing({{"questions", Json::array()}})));
  // The reworded goal replaces the typed one before the approach is suggested.
  script.push_back(rule("REWORD_OBJECTIVE", closing({{"clarified_goal", "Add greet.py saying hello and call it"}})));
  script.push_back(
      rule("SUGGEST_APPROACH_INSTRUCTIONS", closing({{"text", "Create greet.py and import it from app.py."},
                                                     {"dev_time", 3},
                                                     {"modify_files", {"greet.py", "app.py"}},
                                                     {"context_files", Json::array()},
                                                     {"remove_documents", Json::array()}})));
  // The first author turn stores greet.py and patches app.py; the closing reply on the next turn
  // names both files.
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS",
                        Json::array({{{"name", "store_document"},
                                      {"arguments", {{"filepath", "greet.py"}, {"contents", "print('hello')\n"}}}},
                                     {{"name", "patch_document"},
                                      {"arguments",
                                       {{"filepath", "app.py"},
                                        {"old_string", "print('app')"},
                                        {"new_string", "import greet\nprint('app')"},
                                        {"expected_replacements", 1}}}}}),
                        1));
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS",
                        closing({{"deltas",
                                  {{{"filepath", "greet.py"}, {"deleted", false}, {"explanation", "New greeting."}},
                                   {{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Calls greet."}}}}})));
  // This reply supplies the commit headline that `expect_greeting_committed` checks.
  script.push_back({{"when", "single-line summary"}, {"reply", {{"text", "Add a greeting"}}}});
  add_summary_rules(script);
  Cloud cloud(t, script);
  ASSERT_FALSE(cloud.env.empty());

  t.start(cloud.env + " " + GOAL_WINDOW + " 'Add a greeting module #commit'");
  ASSERT_TRUE(t.wait_for("Working on the following goal:", 60s)) << t.screen();
  ASSERT_TRUE(t.wait_for("Q1: Which greeting?", 90s)) << t.screen();
  t.type("Say hello");
  t.send_keys("C-s");
  // Q2 is submitted empty with Ctrl+S, which adds nothing and moves on to the proposal.
  ASSERT_TRUE(t.wait_for("Q2: Is there anything else you'd like to add?", 30s)) << t.screen();
  t.send_keys("C-s");
  ASSERT_TRUE(t.wait_for("Do you accept the proposal?", 90s)) << t.screen();
  EXPECT_NE(t.screen().find("Create greet.py and import it from app.py."), std::string::npos) << t.screen();
  t.send_keys("y");
  // `quarvo-goal-window` prints this line when the goal's task ends.
  ASSERT_TRUE(t.wait_for("Goal window: goal_status success", 120s)) << t.screen();
  const std::string end = t.screen();
  EXPECT_NE(end.find("Changes committed to branch 'main'."), std::string::npos) << end;
  EXPECT_NE(end.find("Task completed! Quarv on!"), std::string::npos) << end;
  // The saving is the plan's `dev_time` of 3 hours times the `dev_rate` of 50 from .quarvorc: 3 ×
  // $50 = $150.
  EXPECT_NE(end.find("PS: You saved ~3h 0m of developer time, saving you ~$150 [$50/h]"), std::string::npos) << end;

  expect_greeting_committed(t.project());

  // The context file must hold the goal, the plan and the previous-context sections, and mention
  // greet.py.
  const std::string context = read(t.project() / ".quarvo" / "prev_goal_context.md");
  for (const char* section : {"## Goal\n\n", "## Implementation Plan\n\n", "## Previous Goal Context\n\n"}) {
    EXPECT_NE(context.find(section), std::string::npos) << section << "\n" << context;
  }
  EXPECT_NE(context.find("greet.py"), std::string::npos) << context;
}

TEST(GoalTmux, CodeWritingThatFailsOnTheFirstModelKeepsOnlyTheSecondModelsWork) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());
  Json script = planning_rules();
  // The first model edits two files and then fails; the second writes its own change.
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS",
                        Json::array({store("app.py", "print('first')\n"), store("stray.py", "x = 1\n")}), 1));
  script.push_back({{"when", "AUTHOR_SOURCE_INSTRUCTIONS"}, {"reply", {{"status", 500}}}, {"times", 1}});
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS", Json::array({store("app.py", "print('second')\n")}), 1));
  script.push_back(
      rule("AUTHOR_SOURCE_INSTRUCTIONS",
           closing({{"deltas", {{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Second."}}}}})));
  add_summary_rules(script);
  Cloud cloud(t, script);

  run_to_proposal(t, cloud, "Change the app #no-clarify #no-test");
  ASSERT_TRUE(t.wait_for("Goal window: goal_status success", 120s)) << t.screen();
  // app.py holds only the second model's text and stray.py is gone, so the first model's writes
  // were undone before the second model started.
  EXPECT_EQ(read(t.project() / "app.py"), "print('second')\n");
  EXPECT_FALSE(fs::exists(t.project() / "stray.py"));
  // The first model did write before it failed.
  const std::string log = read(t.project() / "quarvo.log");
  EXPECT_NE(log.find("[TOOL] store_document('stray.py')"), std::string::npos) << log;
  EXPECT_NE(log.find("failed: "), std::string::npos) << log;
  // test.sh keeps the content `make_project` gave it.
  EXPECT_EQ(read(t.project() / "test.sh"), "grep -q hello greet.py && grep -q greet app.py\n");
}

TEST(GoalTmux, CtrlRDuringCodeWritingCancelsTheGoalRevertsNothingAndGivesTheInputBack) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());
  Json script = planning_rules();
  // The model writes a file, then asks to run a command that needs the user's approval.
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS",
                        Json::array({store("app.py", "print('written')\n"),
                                     {{"name", "terminal_unrestricted"},
                                      {"arguments", {{"command", "rm -rf build"}, {"reason", "Clean the build."}}}}}),
                        1));
  add_summary_rules(script);
  Cloud cloud(t, script);

  run_to_proposal(t, cloud, "Change the app #no-clarify");
  ASSERT_TRUE(t.wait_for("Grant permission?", 120s)) << t.screen();
  // Ctrl+R at the permission prompt cancels the goal; the window reports "cancelled" rather than a
  // failure.
  t.send_keys("C-r");
  ASSERT_TRUE(t.wait_for("Goal window: goal_status cancelled", 30s)) << t.screen();
  // The cancelled goal's write stays on disk; nothing is reverted.
  EXPECT_EQ(read(t.project() / "app.py"), "print('written')\n");
  EXPECT_EQ(t.screen().find("Failed to complete goal."), std::string::npos) << t.screen();
  // The input takes a command again after the cancel, and /usage answers.
  t.type("/usage");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("Current Balance: $", 30s)) << t.screen();
}

}  // namespace
