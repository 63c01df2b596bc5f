/*
 * Lets the chat model hand a proposed goal to the goal pipeline. spawn_objective checks and notes
 * the proposal, starts _handle_spawn_objective as a background task and throws QuarvoAbortChat so
 * the chat stops. The handler prefills the window's input with the proposal and runs whatever the
 * user submits through objective_pipeline. It then writes the outcome into both chat histories and
 * restarts dialogue_pipeline. Shared state is the chat state's two histories and the workflow
 * state's input mode, last goal, goal status and current goal task; a handler that ends without
 * resuming the chat returns the user to command input.
 */
#include "quarvo/ai/tools/spawn_objective.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/assemble_ticket.hpp"
#include "quarvo/console.hpp"
#include "quarvo/dialogue_pipeline.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::ai::tools {

namespace {

using Json = nlohmann::ordered_json;

logger::Logger log() { return logger::get("quarvo.ai.tools.spawn_objective"); }

// Appends the same assistant note to the model's history and to the visible one; the first push
// copies, so the second can take the object by move.
void note_in_chat(const std::string& content) {
  ChatState& chat = get_chat_state();
  Json note = Json{{"role", "assistant"}, {"content", content}};
  chat.dialogue_memory.push_back(note);
  chat.visible_dialogue_memory.push_back(std::move(note));
}

std::string without_directives(std::string_view text) {
  return assemble_ticket::strip_all_directives(text, env::GOAL_DIRECTIVE_REGEX.rows);
}

// Looks the window up on each call; with none running it throws std::logic_error, which the
// handler's catch turns into the red error path.
Window& window() {
  Window* window = get_state().tui;
  if (window == nullptr) throw std::logic_error("No window is running to take the goal's text.");
  return *window;
}

}  // namespace

aio::Task<Json> spawn_objective(Json args) {
  check_tool_arguments(args, "spawn_objective", {"goal"});
  const Json& value = args.at("goal");
  // A non-string goal is kept as its JSON text, so an object such as {"a":1} becomes the goal text
  // {"a":1}.
  std::string goal = value.is_string() ? value.get<std::string>() : value.dump();
  // A blank goal is answered as an ordinary tool result: nothing is noted and no launch starts.
  if (pytext::strip(goal).empty()) co_return Json(EMPTY_GOAL_REPLY);
  note_in_chat("Launching the goal process with this proposed goal:\n\n" + goal);
  // The launch runs as a separate background task; the throw below is what ends the chat request.
  background_task(detail::_handle_spawn_objective(std::move(goal)), "goal launch");
  throw QuarvoAbortChat();
}

namespace detail {

aio::Task<void> _handle_spawn_objective(std::string goal) {
  bool chat_resumed = false;
  bool cancelled = false;
  std::optional<std::string> failure;
  WorkflowState& workflow = get_workflow_state();
  try {
    cout("\nExiting chat and launching a goal.", "yellow");
    cout("\nPlease review the proposed goal below; you may modify it before submitting. (Ctrl+S/Ctrl+Enter to submit)",
         "default");
    // The model's proposal carries no directives of its own into the goal.
    std::string prefill = without_directives(goal) + "\n\n#no-clarify";
    workflow.input_mode = InputMode::WAITING_FOR_GOAL;
    window().enable_input("Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    // Zero-length sleeps yield to the event loop once between the window calls, before the wait
    // for input starts.
    co_await aio::sleep(std::chrono::milliseconds(0));
    window().set_input_text(prefill);
    co_await aio::sleep(std::chrono::milliseconds(0));
    std::string goal_text = pytext::strip(co_await window().wait_for_input());
    if (goal_text.empty()) {
      cout("\nGoal input cancelled or empty.", "yellow");
      // chat_resumed is set before the pipeline is awaited, so a failure or cancellation inside
      // the resumed chat does not also trigger receive_command at the end.
      chat_resumed = true;
      co_await dialogue_pipeline::dialogue_pipeline(true);
    } else {
      workflow.last_goal = goal_text;
      // Clearing goal_status means a status left from an earlier goal cannot count as this run's
      // success.
      workflow.goal_status = std::nullopt;
      aio::Handle<void> run = background_task(objective_pipeline::objective_pipeline(goal_text), "goal");
      workflow.current_goal_task = run;
      // Waits for the goal run to finish before its status is read.
      co_await run.join();
      chat_resumed = _append_goal_completion_to_chat(workflow, goal_text);
      if (!chat_resumed) {
        _append_goal_failure_to_chat();
        chat_resumed = true;
      }
      co_await dialogue_pipeline::dialogue_pipeline(true);
    }
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (cancelled) log()->debug("Goal launch was cancelled by the user.");
  if (failure) {
    cout("\nAn error occurred during goal processing.", "red");
    log()->error("Error in goal launch execution: {}", *failure);
  }
  // Runs after success, cancellation and caught errors alike, so a finished run does not stay
  // recorded as the current goal task.
  workflow.current_goal_task = {};
  if (!chat_resumed) receive_command();
}

bool _append_goal_completion_to_chat(WorkflowState& workflow_state, const std::string& submitted_goal) {
  // goal_status is compared as an optional, so an unset status counts as not successful.
  if (workflow_state.goal_status != "success") return false;
  Json note = _build_goal_completion_message(workflow_state.issue, submitted_goal);
  note_in_chat(note.at("content").get<std::string>());
  workflow_state.current_goal_task = {};
  return true;
}

void _append_goal_failure_to_chat() { note_in_chat("The goal workflow did not complete successfully."); }

Json _build_goal_completion_message(const Issue& issue, const std::string& submitted_goal) {
  std::string changes;
  // Joins one formatted line per delta with newlines; two deltas give "- `a.py`: x" and "- `b.py`
  // (DELETED): y" on separate lines.
  for (const auto& delta : issue.deltas) {
    if (!changes.empty()) changes += "\n";
    changes += _format_goal_delta(delta);
  }
  if (issue.deltas.empty()) changes = "No code changes were generated.";
  return Json{{"role", "assistant"},
              {"content", "Goal completed.\n\nFinal goal: " + _get_final_goal(issue, submitted_goal) +
                              "\n\nChanges made:\n" + changes}};
}

std::string _format_goal_delta(const FileDelta& delta) {
  return "- `" + delta.filepath + "`" + (delta.deleted ? " (DELETED)" : "") + ": " + delta.explanation;
}

std::string _get_final_goal(const Issue& issue, const std::string& submitted_goal) {
  // Falls back when the clarified goal is absent or empty, then when the issue's goal is empty; no
  // clarified goal and an empty issue goal give the submitted text.
  std::string goal = issue.clarified_goal.value_or("");
  if (goal.empty()) goal = issue.goal;
  if (goal.empty()) goal = submitted_goal;
  return without_directives(goal);
}

}  // namespace detail

}  // namespace quarvo::ai::tools
