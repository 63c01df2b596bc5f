// The Ctrl+R abort against real tasks on the loop and a recording window: which
// slots it cancels and clears, how it withdraws a waiting prompt, what it logs
// for tasks that do not stop cleanly, and the chat path.

#include "quarvo/job_supervisor.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/console.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/state.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace {

using namespace std::chrono_literals;
using quarvo::InputMode;
namespace js = quarvo::job_supervisor;

// The line the abort prints, in yellow, after a reset.
const std::string RESET_LINE = "\nQuarvo has been reset, enter a command to continue.";

// A window that keeps its pending answer and its disabled state.
class PromptWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // Exposing the window's own future lets the abort find a pending answer and cancel it; each case
  // sets or clears it.
  std::optional<aio::Future<std::string>>* pending_answer() override { return &future; }
  bool input_disabled() const override { return disabled; }
  std::optional<aio::Future<std::string>> future;
  bool disabled = false;
};

// Runs until cancelled.
aio::Task<void> run_until_cancelled() { co_await aio::sleep(3600s); }

// Takes `linger` to stop after its cancellation, then ends with `error` when set.
aio::Task<void> stop_slowly(std::chrono::milliseconds linger, bool error) {
  bool cancelled = false;
  try {
    co_await aio::sleep(3600s);
  } catch (const aio::Cancelled&) {
    cancelled = true;
  }
  // The linger is shielded so the cancellation already delivered cannot cut it short, letting the
  // task outlive the supervisor's wait. The error is thrown after the linger.
  if (cancelled && linger.count() > 0) co_await aio::shield(aio::sleep(linger));
  if (error) throw std::runtime_error("index store closed");
}

// Fresh global state, live context and prompt window for each test. The log and console captures
// are optionals so TearDown can drop them, in reverse order, before the state is reset.
class JobSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quarvo::detail::reset_state_for_tests();
    context_ = std::make_shared<quarvo::LiveContext>();
    quarvo::init_state(context_);
    window_ = std::make_unique<PromptWindow>(*context_);
    log_.emplace(quarvo::logger::get("quarvo.job_supervisor"));
    console_.emplace();
  }
  void TearDown() override {
    console_.reset();
    log_.reset();
    window_.reset();
    quarvo::detail::reset_state_for_tests();
  }
  std::size_t command_inputs() const {
    return static_cast<std::size_t>(
        std::count(window_->input_calls.begin(), window_->input_calls.end(), "command input"));
  }
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    for (const auto& line : console_->lines()) out.push_back(line.style + "|" + line.text);
    return out;
  }

  std::shared_ptr<quarvo::LiveContext> context_;
  std::unique_ptr<PromptWindow> window_;
  std::optional<::test_support::LogCapture> log_;
  std::optional<quarvo::ConsoleCapture> console_;
};

using Slot = aio::TaskRef* (*)();
struct SlotCase {
  const char* name;
  Slot slot;
  bool cleared;  // the abort empties the slot after cancelling its task
};
// Rows marked true expect the abort to empty the slot after cancelling; the goal, set-up and
// reindex slots keep their cancelled task.
const SlotCase SLOTS[] = {
    {"goal", [] { return &quarvo::get_workflow_state().current_goal_task; }, false},
    {"goal-set run", [] { return &quarvo::get_workflow_state().current_goals_iteration_task; }, true},
    {"goal-file load", [] { return &quarvo::get_workflow_state().current_import_objectives_task; }, true},
    {"project set-up", [] { return &quarvo::get_state().tasks.current_init_task; }, false},
    {"reindex", [] { return &quarvo::get_state().tasks.current_reindex_task; }, false},
    {"MCP configuration", [] { return &quarvo::get_state().tasks.current_tool_server_settings_task; }, true},
};

// For every slot, a running task is cancelled, yolo is switched off, the reset line is printed
// once and command input is requested once, all without logging.
TEST_F(JobSupervisorTest, EachSlotsRunningTaskIsCancelledAndClearedAsItsRowSays) {
  for (const SlotCase& c : SLOTS) {
    SCOPED_TRACE(c.name);
    window_->input_calls.clear();
    console_.emplace();
    quarvo::get_workflow_state().issue.yolo = true;
    bool cancelled = aio::run([](Slot slot) -> aio::Task<bool> {
      auto task = aio::spawn(run_until_cancelled(), "work");
      *slot() = task;
      co_await js::abort_process();
      co_return task.cancelled();
    }(c.slot));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(!*c.slot(), c.cleared);
    *c.slot() = {};
    EXPECT_EQ(printed(), std::vector<std::string>{"yellow|" + RESET_LINE});
    EXPECT_FALSE(quarvo::get_workflow_state().issue.yolo);
    EXPECT_EQ(command_inputs(), 1u);
    EXPECT_TRUE(log_->lines().empty());
  }

  // A finished task is neither cancelled nor taken out of its slot, and an
  // idle, enabled command window is left alone.
  window_->input_calls.clear();
  aio::run([]() -> aio::Task<void> {
    auto finished = aio::spawn([]() -> aio::Task<void> { co_return; }(), "finished");
    co_await finished.wait_done();
    for (const SlotCase& c : SLOTS) *c.slot() = finished;
    co_await js::abort_process();
    for (const SlotCase& c : SLOTS) EXPECT_EQ(*c.slot(), finished) << c.name;
  }());
  // With only finished tasks and an idle, enabled command window, the abort requests no command
  // input.
  EXPECT_EQ(command_inputs(), 0u);
}

// The abort clears a slot only if it still holds the task it cancelled. A successor stored during
// the wait survives and keeps running.
TEST_F(JobSupervisorTest, ASlotGivenANewTaskDuringTheWaitKeepsIt) {
  aio::run([]() -> aio::Task<void> {
    auto& slot = quarvo::get_workflow_state().current_goals_iteration_task;
    auto successor = aio::spawn(run_until_cancelled(), "successor");
    // The cancelled run's own clean-up stores its successor.
    auto run = aio::spawn(
        [](aio::TaskRef* slot, aio::TaskRef next) -> aio::Task<void> {
          bool cancelled = false;
          try {
            co_await aio::sleep(3600s);
          } catch (const aio::Cancelled&) {
            cancelled = true;
          }
          if (cancelled) *slot = next;
        }(&slot, successor),
        "run");
    slot = run;
    // The short sleep lets the run reach its own sleep, so the cancellation lands inside the try
    // and the clean-up runs.
    co_await aio::sleep(20ms);  // the run is under way
    co_await js::abort_process();
    EXPECT_EQ(slot, successor);
    EXPECT_FALSE(successor.done());
    successor.cancel();
    co_await successor.wait_done();
  }());
}

// A pending, unanswered prompt is cancelled only outside command mode. Command input is requested
// again when the mode is not command or input is disabled. So a stray future in command mode
// changes nothing.
TEST_F(JobSupervisorTest, AWaitingPromptIsWithdrawnAndCommandInputRestoredWhenNeeded) {
  struct Case {
    const char* name;
    InputMode mode;
    bool pending, done_already, disabled;
    bool withdrawn;
    std::size_t command_inputs;
  } cases[] = {
      {"picker waiting", InputMode::PICKER, true, false, false, true, 1},
      {"goal prompt waiting", InputMode::WAITING_FOR_GOAL, true, false, true, true, 1},
      {"text answered already", InputMode::WAITING_FOR_TEXT, true, true, false, false, 1},
      {"command mode with a stray future", InputMode::COMMAND, true, false, false, false, 0},
      {"command mode, input disabled", InputMode::COMMAND, false, false, true, false, 1},
      {"idle", InputMode::COMMAND, false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->input_calls.clear();
    window_->future.reset();
    if (c.pending) {
      window_->future.emplace();
      if (c.done_already) window_->future->set_result("answer");
    }
    window_->disabled = c.disabled;
    quarvo::get_workflow_state().input_mode = c.mode;
    aio::run(js::abort_process());
    // The `c.pending &&` guard avoids dereferencing the future when no case set one.
    EXPECT_EQ(c.pending && window_->future->cancelled(), c.withdrawn);
    EXPECT_EQ(command_inputs(), c.command_inputs);
    // Command mode is restored for the next case.
    quarvo::get_workflow_state().input_mode = InputMode::COMMAND;
  }
}

// The slow task lingers 3 s and the failing one throws once cancelled. The abort must return while
// the slow task still runs, still clear its slot, and log exactly one line for each task.
TEST_F(JobSupervisorTest, TasksThatStopLateOrFailAreLoggedAndTheAbortGoesOn) {
  const auto start = std::chrono::steady_clock::now();
  aio::run([]() -> aio::Task<void> {
    auto& tasks = quarvo::get_state().tasks;
    auto slow = aio::spawn(stop_slowly(3000ms, false), "slow");
    auto failing = aio::spawn(stop_slowly(0ms, true), "failing");
    tasks.current_tool_server_settings_task = slow;
    tasks.current_reindex_task = failing;
    co_await aio::sleep(20ms);  // both are under way
    co_await js::abort_process();
    EXPECT_FALSE(slow.done()) << "left running";
    EXPECT_FALSE(tasks.current_tool_server_settings_task) << "cleared although still running";
    co_await slow.wait_done();
  }());
  // The bound includes waiting out the 3 s linger, so it only shows that nothing hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(log_->count("Cancelled current_tool_server_settings_task did not stop within the cleanup bound."), 1u);
  EXPECT_EQ(log_->count("Exception while awaiting cancelled current_reindex_task: index store closed"), 1u);
  EXPECT_EQ(log_->lines().size(), 2u);
  EXPECT_EQ(command_inputs(), 1u);
}

// In chat mode only the chat reply is cancelled, and only if it is still running; the reindex task
// keeps going. The mode returns to command, the thinking level to default, the pending prompt is
// cancelled, the typed input is cleared and command input is requested once.
TEST_F(JobSupervisorTest, InChatModeOnlyTheReplyIsResetAndOtherWorkRuns) {
  auto& chat = quarvo::get_state().chat;
  auto& workflow = quarvo::get_workflow_state();
  for (bool reply_running : {true, false}) {
    SCOPED_TRACE(reply_running ? "a reply running" : "a finished reply");
    workflow.input_mode = InputMode::CHAT;
    chat.thinking_level = quarvo::ThinkingLevel::MORE;
    window_->input = "half a question";
    window_->future.emplace();
    window_->input_calls.clear();
    aio::run([](bool reply_running) -> aio::Task<void> {
      auto& chat = quarvo::get_state().chat;
      auto reindex = aio::spawn(run_until_cancelled(), "reindex");
      quarvo::get_state().tasks.current_reindex_task = reindex;
      auto reply =
          aio::spawn(reply_running ? run_until_cancelled() : []() -> aio::Task<void> { co_return; }(), "reply");
      // The finished reply is awaited first so the abort sees it done; its slot is still emptied.
      if (!reply_running) co_await reply.wait_done();
      chat.current_chat_task = reply;
      co_await js::abort_process();
      EXPECT_EQ(reply.cancelled(), reply_running);
      EXPECT_FALSE(reindex.done());
      reindex.cancel();
      co_await reindex.wait_done();
    }(reply_running));
    EXPECT_EQ(workflow.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(chat.current_chat_task);
    EXPECT_EQ(chat.thinking_level, quarvo::ThinkingLevel::DEFAULT);
    EXPECT_TRUE(window_->future->cancelled());
    EXPECT_EQ(window_->input, "");
    EXPECT_EQ(command_inputs(), 1u);
    EXPECT_TRUE(log_->lines().empty());
  }
}

}  // namespace
