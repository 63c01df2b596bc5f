// The goal commands of the quarvo program in a real terminal against
// quarvo-localcloud with a scripted model: /help, /goal to success, /epic
// split into a goal-set file that is then run and ticked goal by goal,
// /load-goals on a hand-written CRLF file with Ctrl+R stopping the set, and
// the unattended goal file of --goal with --exit and its exit status.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "goal_fixture.hpp"

namespace {

using namespace goal_fixture;
using namespace std::chrono_literals;

// Counts non-overlapping matches, since each search resumes just past the previous match; for
// example, "aaaa" with "aa" gives 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A command runs at command input: /usage answers.
void expect_command_input(const test_support::TmuxSession& t) {
  // Sends /usage up to 10 times, waiting 6s for the balance line after each, because a command
  // typed before the input is ready gets no answer.
  bool answered = false;
  for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
    command(t, "/usage");
    answered = t.wait_for("Current Balance: $", 6s);
  }
  EXPECT_TRUE(answered) << t.screen();
}

TEST(GoalCommandsTmux, HelpShowsTheReferenceAndAGoalRunsToSuccessAndGivesTheInputBack) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());
  Json script = planning_rules();
  // A single author turn both writes greet.py and patches app.py, followed by a closing reply that
  // names greet.py.
  add_author_rules(script, Json::array({write_greet()[0], call_greet()[0]}), {"greet.py"});
  add_summary_rules(script);
  Cloud cloud(t, script);
  ASSERT_NO_FATAL_FAILURE(start_quarvo(t, cloud));

  command(t, "/help");
  ASSERT_TRUE(t.wait_for("/load-goals <file> to work on goals from a file.", 30s)) << t.screen();
  EXPECT_NE(t.screen().find("/epic to break an epic into smaller goals."), std::string::npos) << t.screen();

  command(t, "/goal");
  ASSERT_TRUE(t.wait_for("Please enter your goal.", 30s)) << t.screen();
  // `#no-clarify` skips the clarifying questions, so the script holds no REFINE_OBJECTIVE rules
  // and the next prompt is the proposal.
  say(t, "Add a greeting #no-clarify");
  ASSERT_TRUE(t.wait_for("Do you accept the proposal?", 120s)) << t.screen();
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Task completed! Quarv on!", 120s)) << t.screen();
  EXPECT_EQ(read(t.project() / "greet.py"), "print('hello')\n");
  EXPECT_EQ(read(t.project() / "app.py"), "import greet\nprint('app')\n");
  expect_command_input(t);
}

TEST(GoalCommandsTmux, AnEpicIsSplitSavedAfterYesAndItsGoalsRunAndAreTickedOneByOne) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());
  Json script = planning_rules();
  // The decomposition answer gives the slug "greeting", which becomes the saved file
  // `.quarvo/greeting.md`, and two goals whose short descriptions are listed for the user to
  // accept.
  script.push_back(
      rule("DECOMPOSE_EPIC_TO_GOALS",
           closing({{"slug", "greeting"},
                    {"goals",
                     {{{"short_desc", "Greeting module"}, {"text", "Create greet.py saying hello."}, {"dev_time", 2}},
                      {{"short_desc", "Call it"}, {"text", "Import greet from app.py."}, {"dev_time", 1}}}}})));
  // Two author rule pairs, each pushed with a use limit of 1 by `add_author_rules`: one pair for
  // each goal of the epic.
  add_author_rules(script, write_greet(), {"greet.py"});
  add_author_rules(script, call_greet(), {"app.py"});
  add_summary_rules(script);
  Cloud cloud(t, script);
  ASSERT_NO_FATAL_FAILURE(start_quarvo(t, cloud));

  command(t, "/epic");
  ASSERT_TRUE(t.wait_for("Please enter your epic.", 30s)) << t.screen();
  say(t, "Greet the user #no-clarify");
  ASSERT_TRUE(t.wait_for("Do you accept the generated goals?", 120s)) << t.screen();
  EXPECT_NE(t.screen().find("2. Call it"), std::string::npos) << t.screen();
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Enter directives to apply to every goal", 30s)) << t.screen();
  say(t, "#full-auto #no-test");
  ASSERT_TRUE(t.wait_for("Would you like to start working on the newly created goals?", 30s)) << t.screen();
  const fs::path file = t.project() / ".quarvo" / "greeting.md";
  const std::string saved = read(file);
  // Before the set runs, both goals carry an unticked box.
  EXPECT_EQ(count(saved, "- [ ] **Complete**"), 2u) << saved;
  EXPECT_NE(saved.find("Import greet from app.py.\n\n#full-auto\n#no-test"), std::string::npos) << saved;

  t.send_keys("y");
  // Both goals run and each is ticked in the file as it succeeds.
  const bool ticked = eventually([&] { return count(read(file), "[X] **Complete**") == 2; }, 240s);
  ASSERT_TRUE(ticked) << read(file) << "\n" << t.screen();
  EXPECT_EQ(count(read(file), "- [ ] **Complete**"), 0u);
  EXPECT_EQ(read(t.project() / "greet.py"), "print('hello')\n");
  EXPECT_EQ(read(t.project() / "app.py"), "import greet\nprint('app')\n");
  expect_command_input(t);
}

TEST(GoalCommandsTmux, LoadGoalsRunsAHandWrittenSetAndCtrlRStopsIt) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());
  Json script = planning_rules();
  add_author_rules(script, write_greet(), {"greet.py"});
  // The second goal's model asks to run a command that needs the user's approval.
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS",
                        Json::array({{{"name", "terminal_unrestricted"},
                                      {"arguments", {{"command", "rm -rf build"}, {"reason", "Clean the build."}}}}})));
  add_summary_rules(script);
  Cloud cloud(t, script);
  // CRLF line ends throughout, and three goals with unticked boxes; the third never runs, because
  // Ctrl+R stops the set during the second.
  const std::string goals =
      "# ===EPIC===\r\n\r\nGreeting\r\n\r\n"
      "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\nCreate greet.py\r\n\r\n#no-clarify #no-test\r\n\r\n"
      "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\nClean the build\r\n\r\n#no-clarify #no-test\r\n\r\n"
      "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\nThe third goal\r\n\r\n#no-clarify\r\n";
  // A bare name is looked up in the private folder, ".md" added.
  const fs::path file = t.project() / ".quarvo" / "goals.md";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << goals;
  ASSERT_NO_FATAL_FAILURE(start_quarvo(t, cloud));

  command(t, "/load-goals goals");
  ASSERT_TRUE(t.wait_for("Do you accept the proposal?", 120s)) << t.screen();
  t.send_keys("y");
  // The second goal's own proposal, below its goal text.
  const bool second_proposal = eventually(
      [&] {
        const std::string screen = t.screen();
        const std::size_t goal = screen.rfind("Clean the build");
        return goal != std::string::npos && screen.find("Press 'Y' or 'G' or 'P'", goal) != std::string::npos;
      },
      120s);
  ASSERT_TRUE(second_proposal) << t.screen();
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Grant permission?", 120s)) << t.screen();
  // Ctrl+R is pressed while the permission prompt waits, which stops the whole goal set, not just
  // the second goal.
  t.send_keys("C-r");
  ASSERT_TRUE(t.wait_for("Quarvo has been reset, enter a command to continue.", 30s)) << t.screen();
  expect_command_input(t);
  // The first goal alone is ticked, in place and with the file's own line ends; the third never starts.
  std::string expected = goals;
  // Expected file: only the first box changes, to " - [X] **Complete**" with a leading space, and
  // every CRLF stays as it was.
  expected.replace(expected.find("- [ ] **Complete**"), std::string("- [ ] **Complete**").size(),
                   " - [X] **Complete**");
  EXPECT_EQ(read(file), expected);
  EXPECT_EQ(read(t.project() / "greet.py"), "print('hello')\n");
  // Waits 2s so that a third goal starting late would have time to show on screen before the
  // check.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(t.screen().find("The third goal"), std::string::npos) << t.screen();
}

TEST(GoalCommandsTmux, AGoalFileRunsUnattendedAndTheExitStatusTellsItsOutcome) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* name;
    bool fails;
    int status;
    const char* report;
  } cases[] = {
      {"success", false, 0, "CLI goal completed successfully."},
      {"a failing model", true, 1, "CLI goal failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TmuxSession t(130, 60);
    make_project(t.project());
    Json script = Json::array();
    // When the case fails, the 500 reply is pushed ahead of the planning rules, so the file
    // selection request meets it first.
    if (c.fails) script.push_back({{"when", "SELECT_FILE_INSTRUCTIONS"}, {"reply", {{"status", 500}}}});
    for (const Json& r : planning_rules()) script.push_back(r);
    add_author_rules(script, Json::array({write_greet()[0], call_greet()[0]}), {"greet.py"});
    add_summary_rules(script);
    Cloud cloud(t, script);
    // The goal file carries `#full-auto`, and no keys are sent during this run.
    std::ofstream(t.project() / "goal.md") << "Add a greeting\n#full-auto\n";
    // stderr goes to a file under the session home so the final report can be read after the
    // program exits.
    t.start(cloud.env + " " + QUARVO_BINARY + " --goal goal.md --exit 2> '" + (t.home() / "stderr").string() + "'");
    // Success exits with 0 and failure with 1; the matching report line is checked in stderr.
    EXPECT_EQ(t.wait_exit(300s), c.status) << t.screen();
    const std::string errors = read(t.home() / "stderr");
    EXPECT_NE(errors.find(c.report), std::string::npos) << errors;
    // greet.py exists only when the goal succeeded.
    EXPECT_EQ(fs::exists(t.project() / "greet.py"), !c.fails);
  }
}

}  // namespace
