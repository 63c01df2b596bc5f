/*
 * Runs "/goal", and the epic prompt in epic mode. It checks the words, cancels a goal task still
 * running, shows the goal prompt, waits for the text and runs the objective pipeline as a
 * background task stored in the workflow record's current_goal_task. The TaskRef held in own lets
 * the end of a run tell whether a later run replaced its task. epic_input_restoration_owned
 * decides whether this handler or "/epic" hands the input back.
 */
#include "quarvo/command_handlers/slash_objective_action.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pytext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

logger::Logger log() { return logger::get("quarvo.command_handlers.slash_objective_action"); }

// True for "continue", false for no words; none after printing the usage error.
std::optional<bool> _get_continue_flag(const WordList& params, const std::string& label) {
  // A null or empty word list means a plain new goal, not an error.
  if (!params || params->empty()) return false;
  if (params->size() == 1) {
    if (pytext::lower(params->front()) == "continue") return true;
    cout("\nError: Unsupported subcommand. Usage: /" + label + " [continue]", "red");
    return std::nullopt;
  }
  // Two or more words always fail, even when the first one is "continue".
  cout("\nError: Invalid command format. Usage: /" + label + " [continue]", "red");
  return std::nullopt;
}

void _prepare_goal_input(const std::string& label, bool epic) {
  cout("\nPlease enter your " + label + ".", "green");
  cout("\nUp-Arrow for the last goal/epic", "white");
  cout("\nCtrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "white");
  if (!epic) cout("\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.", "white");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  if (Window* window = get_state().tui)
    window->offer_input("Enter your " + label + " here (Ctrl+S/Ctrl+Enter to submit)");
}

Window& window() {
  Window* window = get_state().tui;
  // This is called inside the handler's try, so a missing window becomes the red error line rather
  // than escaping.
  if (window == nullptr) throw std::logic_error("No window is running to take the goal's text.");
  return *window;
}

}  // namespace

aio::Task<void> slash_objective_action(WordList params, bool epic) {
  const std::string label = epic ? "epic" : "goal";
  std::optional<bool> continue_previous = _get_continue_flag(params, label);
  if (!continue_previous) co_return;
  WorkflowState& workflow = get_workflow_state();
  if (workflow.current_goal_task && !workflow.current_goal_task.done()) {
    log()->warn("Cancelling the previous goal task before starting another.");
    workflow.current_goal_task.cancel();
  }
  // The slot is cleared before the wait, so until a goal is submitted it is empty and still equals
  // the empty own.
  workflow.current_goal_task = {};
  _prepare_goal_input(label, epic);

  aio::TaskRef own;
  std::optional<std::string> failure;
  try {
    std::string goal_text = pytext::strip(co_await window().wait_for_input());
    if (goal_text.empty()) {
      std::string name = label;
      // Upper-cases the first letter by its ASCII offset: "goal" becomes "Goal" and "epic" becomes
      // "Epic".
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      cout("\n" + name + " input cancelled or empty.", "yellow");
    } else {
      workflow.last_goal = goal_text;
      aio::Handle<void> goal =
          background_task(objective_pipeline::objective_pipeline(goal_text, *continue_previous, epic), "goal");
      workflow.current_goal_task = goal;
      own = goal;
      co_await goal.join();
    }
  } catch (const aio::Cancelled&) {
    log()->debug("Goal command was cancelled by the user.");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    cout("\nAn error occurred during " + label + " processing.", "red");
    log()->error("Error in goal command execution: {}", *failure);
  }
  // A later "/goal" that replaced this run's task owns the slot and the input now.
  if (workflow.current_goal_task != own) co_return;
  workflow.current_goal_task = {};
  // When "/epic" owns the hand-back, it calls receive_command itself after its follow-up, so the
  // input is not returned twice.
  if (!workflow.epic_input_restoration_owned) receive_command();
}

void register_slash_objective_action() {
  register_handler("slash_objective_action", BackgroundHandler([](HandlerArgument argument) {
                     auto* words = std::get_if<WordList>(&argument);
                     return slash_objective_action(words ? std::move(*words) : WordList{});
                   }));
}

}  // namespace quarvo::command_handlers
