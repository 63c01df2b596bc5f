#include "quarvo/job_supervisor.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::job_supervisor {

namespace {

logger::Logger log() { return logger::get("quarvo.job_supervisor"); }

constexpr auto CLEANUP_BOUND = std::chrono::duration<double>(CLEANUP_BOUND_SECONDS);

// Waits up to the cleanup bound for a cancelled task and reports how it ended:
// a cancellation or a result says nothing, an error is logged, and a task
// still running is named in a warning.
aio::Task<void> _await_task_cancellation(aio::TaskRef task, std::string task_name) {
  co_await aio::wait({task}, std::chrono::duration_cast<aio::Duration>(CLEANUP_BOUND));
  if (!task.done()) {
    log()->warn("Cancelled {} did not stop within the cleanup bound.", task_name);
    co_return;
  }
  if (std::exception_ptr error = task.exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log()->error("Exception while awaiting cancelled {}: {}", task_name, e.what());
    }
  }
}

// True when `task` was running and has been cancelled (and waited for).
aio::Task<bool> _cancel_task_if_active(aio::TaskRef task, std::string task_name) {
  if (!task || task.done()) co_return false;
  task.cancel();
  co_await _await_task_cancellation(task, std::move(task_name));
  co_return true;
}

// Cancels the task in `*slot` and empties the slot when it still holds that
// task afterwards; true when it was running.
aio::Task<bool> _cancel_and_release(aio::TaskRef* slot, std::string task_name) {
  aio::TaskRef noted = *slot;
  if (!co_await _cancel_task_if_active(noted, std::move(task_name))) co_return false;
  if (*slot == noted) *slot = {};
  co_return true;
}

// The window's pending answer is withdrawn and the input box emptied.
void _cancel_input_future() {
  Window* window = get_state().tui;
  if (window == nullptr) return;
  if (std::optional<aio::Future<std::string>>* pending = window->pending_answer()) {
    if (*pending && !(*pending)->done()) (*pending)->cancel();
  }
  try {
    window->set_input_text("");
  } catch (const std::exception&) {
    // No input box to empty.
  }
}

// True when a prompt was waiting for its answer and has been withdrawn.
bool _cancel_waiting_input() {
  InputMode mode = get_workflow_state().input_mode;
  if (mode != InputMode::WAITING_FOR_GOAL && mode != InputMode::WAITING_FOR_TEXT && mode != InputMode::PICKER) {
    return false;
  }
  Window* window = get_state().tui;
  std::optional<aio::Future<std::string>>* pending = window != nullptr ? window->pending_answer() : nullptr;
  if (pending == nullptr || !*pending || (*pending)->done()) return false;
  (*pending)->cancel();
  return true;
}

aio::Task<void> _cancel_current_chat_task() {
  ChatState& chat = get_state().chat;
  aio::TaskRef task = chat.current_chat_task;
  if (!task) co_return;
  if (!task.done()) {
    task.cancel();
    co_await _await_task_cancellation(task, "chat task");
  }
  chat.current_chat_task = {};
}

aio::Task<void> _abort_chat_reset() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  co_await _cancel_current_chat_task();
  get_state().chat.thinking_level = ThinkingLevel::DEFAULT;
  receive_command();
  _cancel_input_future();
}

aio::Task<bool> _cancel_workflow_tasks() {
  WorkflowState& workflow = get_workflow_state();
  bool aborted = co_await _cancel_task_if_active(workflow.current_goal_task, "current_goal_task");
  aborted |= co_await _cancel_and_release(&workflow.current_goals_iteration_task, "current_goals_iteration_task");
  aborted |= co_await _cancel_and_release(&workflow.current_import_objectives_task, "current_import_objectives_task");
  co_return aborted;
}

aio::Task<bool> _cancel_application_tasks() {
  TaskState& tasks = get_state().tasks;
  bool aborted = co_await _cancel_task_if_active(tasks.current_init_task, "current_init_task");
  aborted |= co_await _cancel_task_if_active(tasks.current_reindex_task, "current_reindex_task");
  aborted |=
      co_await _cancel_and_release(&tasks.current_tool_server_settings_task, "current_tool_server_settings_task");
  co_return aborted;
}

void _restore_command_mode(bool aborted_something) {
  Window* window = get_state().tui;
  if (aborted_something || get_workflow_state().input_mode != InputMode::COMMAND ||
      (window != nullptr && window->input_disabled())) {
    receive_command();
  }
}

}  // namespace

aio::Task<void> abort_process() {
  cout("\nQuarvo has been reset, enter a command to continue.", "yellow");
  WorkflowState& workflow = get_workflow_state();
  workflow.issue.yolo = false;
  if (workflow.input_mode == InputMode::CHAT) {
    co_await _abort_chat_reset();
    co_return;
  }
  bool aborted_something = _cancel_waiting_input();
  aborted_something |= co_await _cancel_workflow_tasks();
  aborted_something |= co_await _cancel_application_tasks();
  _restore_command_mode(aborted_something);
}

}  // namespace quarvo::job_supervisor
