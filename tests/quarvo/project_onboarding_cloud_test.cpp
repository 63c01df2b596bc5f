// Project set-up and "/init" against the local cloud: the balance and
// write-permission gates, the .gitignore entry, a failed indexing, and the
// replaceable run held in current_init_task.

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/billing_fixture.hpp"
#include "quarvo/command_handlers/slash_onboard_action.hpp"
#include "quarvo/project_onboarding.hpp"
#include "quarvo/utils.hpp"

namespace {

namespace po = quarvo::project_onboarding;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Answers the Y/N question from the script; "<hold>" keeps the question open
// until the test answers it through held, and "<cancel>" cancels the wait for
// typed patterns.
class HoldingWindow : public quarvo::test_support::TranscriptWindow {
 public:
  using TranscriptWindow::TranscriptWindow;
  // When the next scripted answer is "<cancel>", this consumes it and throws aio::Cancelled in
  // place of waiting. Otherwise the transcript window handles input.
  aio::Task<std::string> wait_for_input() override {
    if (!answers.empty() && answers.front() == "<cancel>") {
      answers.pop_front();
      throw aio::Cancelled{};
    }
    co_return co_await TranscriptWindow::wait_for_input();
  }
  // On "<hold>", this consumes the answer, appends a new future to held and waits until the test
  // sets its result. The concurrent test polls held.size() to know how many questions are waiting.
  aio::Task<std::string> get_choice(std::optional<std::vector<std::string>> keys) override {
    if (!answers.empty() && answers.front() == "<hold>") {
      answers.pop_front();
      held.emplace_back();
      aio::Future<std::string> answer = held.back();
      co_return co_await answer.wait();
    }
    co_return co_await TranscriptWindow::get_choice(std::move(keys));
  }
  // Futures of the held questions in the order they were asked. A deque keeps references to
  // earlier elements valid as more are appended.
  std::deque<aio::Future<std::string>> held;
};

class ProjectOnboardingCloudTest : public quarvo::test_support::BillingTest {
 protected:
  void SetUp() override {
    BillingTest::SetUp();
    // The base window is dropped and a HoldingWindow on the same state takes its place, so
    // onboarding questions reach the scripted answers.
    window_.reset();
    holding_ = std::make_unique<HoldingWindow>(quarvo::get_state());
    // A large balance with auto-charge off passes the balance gate. With auto-charge off, a zero
    // balance reports the auto_charge_disabled top-up failure.
    balance("20000000");
    auto_charge(false);
  }
  void TearDown() override {
    holding_.reset();
    BillingTest::TearDown();
  }
  // Removes every file of the project.
  void clear_project() {
    // Removes every entry under the root, hidden ones included, so each gitignore case starts from
    // an empty project.
    for (const auto& entry : fs::directory_iterator(project_)) fs::remove_all(entry.path());
  }
  // n must not exceed all.size().
  Lines tail_of(const Lines& all, std::size_t n) { return Lines(all.end() - static_cast<long>(n), all.end()); }

  std::unique_ptr<HoldingWindow> holding_;
};

// A zero balance stops the run with top-up failure and low-balance events. A root that reports
// itself unwritable stops the run at the permission check with no event. Both runs disable input
// under the same label and write nothing.
TEST_F(ProjectOnboardingCloudTest, TheBalanceAndPermissionGatesEndTheRunBeforeAnyFileIsWritten) {
  balance("0");
  aio::run(po::project_onboarding());
  EXPECT_EQ(tail_of(take_lines(), 1), Lines{"red|\nInsufficient balance, unable to continue."});
  EXPECT_EQ(take_events(), (Lines{"qc_auto_top_up_failure auto_charge_disabled", "qc_low_balance"}));
  EXPECT_TRUE(fs::is_empty(project_));

  balance("20000000");
  const fs::path root = project_;
  // The previous check is kept and restored right after the run, so later runs see the normal
  // write test.
  auto previous = po::set_write_access_test([root](const fs::path& p) { return p != root; });
  aio::run(po::project_onboarding());
  po::set_write_access_test(previous);
  EXPECT_EQ(take_lines(), (Lines{"red|\nPermission errors detected:",
                                 "red|  - Project root directory is not writable: " + root.string()}));
  EXPECT_EQ(take_events(), Lines{});
  EXPECT_TRUE(fs::is_empty(project_));
  EXPECT_EQ(holding_->input_calls, (Lines{"disable: Initialising codebase", "disable: Initialising codebase"}));
}

// Each case is a whole run with indexing off and "y" at the question.
TEST_F(ProjectOnboardingCloudTest, AnExistingGitignoreGetsTheEntryOnceOnItsOwnLine) {
  // Skipping indexing keeps each run short. .quarvoignore and .quarvorc are still created.
  quarvo::get_state().cli_options["no_index"] = true;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no .gitignore
    std::optional<std::string> after;
    bool read_only;
    Lines lines;  // printed between the ignore file's creation and the review
  };
  const std::string path = (project_ / ".gitignore").string();
  // Text that already contains ".quarvo/", even inside a comment, stays as it was, but ".quarvo"
  // without the slash does not count. A missing .gitignore is never created, a missing final break
  // is added before the entry, and a file reported unwritable gets a yellow warning.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, false, {}},
      {"no final break", "node_modules", "node_modules\n.quarvo/\n", false, {"default|\nAdded .quarvo/ to .gitignore"}},
      {"empty", "", ".quarvo/\n", false, {"default|\nAdded .quarvo/ to .gitignore"}},
      {"only without the slash", ".quarvo\n", ".quarvo\n.quarvo/\n", false, {"default|\nAdded .quarvo/ to .gitignore"}},
      {"mentioned in a comment", "# keep .quarvo/ out\n", "# keep .quarvo/ out\n", false, {}},
      {"read-only", "dist\n", "dist\n", true, {"yellow|\nWarning: " + path + " is not writable. Skipping update."}},
  };
  for (const auto& c : cases) {
    clear_project();
    write(project_ / "main.py", "print(1)\n");
    if (c.before) write(project_ / ".gitignore", *c.before);
    auto previous =
        po::set_write_access_test([&](const fs::path& p) { return !(c.read_only && p == project_ / ".gitignore"); });
    holding_->answers = {"y"};
    aio::run(po::project_onboarding());
    po::set_write_access_test(previous);

    EXPECT_EQ(fs::exists(project_ / ".gitignore"), c.after.has_value()) << c.name;
    if (c.after) EXPECT_EQ(read(project_ / ".gitignore"), *c.after) << c.name;
    Lines all = take_lines();
    // The span between the green .quarvoignore line and the first blue review line is where the
    // .gitignore message goes. It is empty when the file is left alone.
    auto created = std::find(all.begin(), all.end(), "green|\nCreated " + (project_ / ".quarvoignore").string());
    auto review = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("blue|"); });
    ASSERT_NE(created, all.end()) << c.name;
    EXPECT_EQ(Lines(created + 1, review), c.lines) << c.name;
    EXPECT_EQ(tail_of(all, 2), (Lines{"yellow|\nSkipping codebase indexing due to --no-index flag.",
                                      "green|\nCodebase initialised successfully!"}))
        << c.name;
    EXPECT_EQ(take_events(), Lines{"qc_init_success"}) << c.name;
    EXPECT_TRUE(fs::exists(project_ / ".quarvorc")) << c.name;
  }
}

// A file standing where the private folder belongs makes the indexing fail:
// the reviewed list stays, one red line, the failure event with the error's
// text; a second run does not add the .gitignore entry again.
TEST_F(ProjectOnboardingCloudTest, AFailedIndexingIsReportedOnceAndKeepsTheReviewedFiles) {
  write(project_ / "main.py", "print(1)\n");
  write(project_ / ".gitignore", "build/\n");
  // A plain file named .quarvo sits where the private folder belongs, so summary generation fails.
  write(project_ / ".quarvo", "");
  holding_->answers = {"y"};
  aio::run(po::project_onboarding());
  Lines all = take_lines();
  EXPECT_EQ(all.back(), "red|\nError initialising codebase.");
  Lines events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("qc_init_fail Problem generating summaries: ")) << events[0];
  EXPECT_TRUE(logged("error", "Error during codebase initialisation: Problem generating summaries: "));
  // The reviewed list survives the failure and includes the .quarvo file. It is sorted in place
  // because only its contents are checked.
  auto& files = quarvo::get_project_state().project_files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", ".quarvo", "main.py"}));
  EXPECT_EQ(holding_->input_calls.back(), "disable: Analysing codebase");

  // Without indexing the stray .quarvo file no longer matters. The entry from the first run is
  // found, so the .gitignore still holds it once.
  quarvo::get_state().cli_options["no_index"] = true;
  holding_->answers = {"y"};
  aio::run(po::project_onboarding());
  EXPECT_EQ(read(project_ / ".gitignore"), "build/\n.quarvo/\n");
  EXPECT_EQ(take_lines().back(), "green|\nCodebase initialised successfully!");
}

// Stopping the review while patterns are typed abandons the run: the yellow
// line, no indexing, no event, and the project file list as it was.
TEST_F(ProjectOnboardingCloudTest, AnAbandonedReviewEndsTheRunWithoutAnEvent) {
  write(project_ / "main.py", "print(1)\n");
  quarvo::get_project_state().project_files = {"earlier.py"};
  // "n" leads to typing ignore patterns, and "<cancel>" aborts that wait. .quarvorc already exists
  // by then, but .quarvo is never created.
  holding_->answers = {"n", "<cancel>"};
  aio::run(po::project_onboarding());
  EXPECT_EQ(take_lines().back(), "yellow|\nInitialisation aborted by user.");
  EXPECT_EQ(take_events(), Lines{});
  EXPECT_EQ(quarvo::get_project_state().project_files, std::vector<std::string>{"earlier.py"});
  EXPECT_FALSE(fs::exists(project_ / ".quarvo"));
  EXPECT_TRUE(fs::exists(project_ / ".quarvorc"));
}

// Polls every 10 ms for at most 1000 tries, about ten seconds. It returns even if the condition
// never held, leaving the caller's checks to catch a timeout.
aio::Task<void> wait_until(std::function<bool()> condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) co_await aio::sleep(std::chrono::milliseconds(10));
}

// A second "/init" while the first waits at the question: the first run is
// cancelled, and its end leaves the second run's slot and the input alone.
aio::Task<void> replace_a_running_init(HoldingWindow* window, std::vector<std::string>* notes) {
  namespace ch = quarvo::command_handlers;
  quarvo::TaskState& tasks = quarvo::get_state().tasks;
  auto first = quarvo::background_task(ch::slash_onboard_action({}));
  co_await wait_until([window] { return window->held.size() == 1; });
  // Read only after the first run is waiting at its question, so the slot holds the first run's
  // set-up.
  aio::TaskRef first_setup = tasks.current_init_task;
  // Starting a second /init cancels the first. Joining the first lets its ending run before the
  // checks, which confirm it touched neither the slot nor command input.
  auto second = quarvo::background_task(ch::slash_onboard_action({}));
  co_await first.join();
  co_await wait_until([window] { return window->held.size() == 2; });
  notes->push_back(std::string("first set-up cancelled: ") + (first_setup.cancelled() ? "yes" : "no"));
  notes->push_back(
      std::string("slot holds the second: ") +
      (tasks.current_init_task && !(tasks.current_init_task == first_setup) && !tasks.current_init_task.done() ? "yes"
                                                                                                               : "no"));
  notes->push_back("command input: " +
                   std::to_string(std::count(window->input_calls.begin(), window->input_calls.end(), "command input")));
  // Answering the second held question lets the second run finish. After that, its slot is cleared
  // and command input is restored exactly once.
  window->held[1].set_result("y");
  co_await second.join();
  notes->push_back(std::string("slot empty: ") + (tasks.current_init_task ? "no" : "yes"));
  notes->push_back("command input: " +
                   std::to_string(std::count(window->input_calls.begin(), window->input_calls.end(), "command input")));
}

// Both answers are held, so each run waits at the question until the coroutine answers. The run
// must end in command mode with no red lines and one success event.
TEST_F(ProjectOnboardingCloudTest, InitRunsTheSetUpInItsSlotAndAReplacedRunLeavesTheNewOneAlone) {
  quarvo::get_state().cli_options["no_index"] = true;
  write(project_ / "main.py", "print(1)\n");
  holding_->answers = {"<hold>", "<hold>"};
  std::vector<std::string> notes;
  aio::run(replace_a_running_init(holding_.get(), &notes));
  EXPECT_EQ(notes, (Lines{"first set-up cancelled: yes", "slot holds the second: yes", "command input: 0",
                          "slot empty: yes", "command input: 1"}));
  EXPECT_TRUE(
      logged("warning", "slash_onboard_action called while a previous init task was active. Cancelling old task."));
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
  Lines all = take_lines();
  EXPECT_EQ(all.back(), "green|\nCodebase initialised successfully!");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("red|\n"); }), 0);
  EXPECT_EQ(take_events(), Lines{"qc_init_success"});
}

}  // namespace
