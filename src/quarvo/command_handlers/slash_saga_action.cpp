/*
 * Runs "/epic": it resets the previous split's outcome, awaits the goal command in epic mode, then
 * reads goal_status and epic to find the goal-set file. After an optional Y/N it imports the file
 * and runs cycle_objectives as a background task stored in current_goals_iteration_task. Setting
 * epic_input_restoration_owned first keeps the goal command from returning the input. This handler
 * then hands it back once at the end, and only while it still holds that flag.
 */
#include "quarvo/command_handlers/slash_saga_action.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvo/command_handlers/slash_objective_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/cycle_objectives.hpp"
#include "quarvo/import_objectives.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

logger::Logger log() { return logger::get("quarvo.command_handlers.slash_saga_action"); }

// The goal-set file of a successful split, or none when the record lacks it.
std::optional<std::filesystem::path> goal_set_file(const WorkflowState& workflow) {
  // All of these must hold: goal_status is "success", and epic is an object with a "goals" key and
  // a string "file". A failed or withdrawn split yields no path.
  if (workflow.goal_status != "success" || !workflow.epic || !workflow.epic->is_object()) return std::nullopt;
  const auto& epic = *workflow.epic;
  if (!epic.contains("goals") || !epic.contains("file") || !epic["file"].is_string()) return std::nullopt;
  return std::filesystem::path(epic["file"].get<std::string>());
}

Window& window() {
  Window* window = get_state().tui;
  // This is called inside the handler's try, so a missing window becomes the red error line.
  if (window == nullptr) throw std::logic_error("No window is running to ask about the goals.");
  return *window;
}

}  // namespace

aio::Task<void> slash_saga_action(WordList params) {
  if (params && !params->empty()) {
    cout("\nError: /epic does not accept parameters. Usage: /epic", "red");
    // The input is handed back here because no prompt was shown and the ownership flag was never
    // set.
    receive_command();
    co_return;
  }
  WorkflowState& workflow = get_workflow_state();
  workflow.epic_input_restoration_owned = true;
  aio::TaskRef iteration;
  std::optional<std::string> failure;
  try {
    // Judged by this run's own split only: a blank or withdrawn epic text
    // never reaches the workflow, so an earlier outcome must not count.
    workflow.goal_status = std::nullopt;
    workflow.epic = std::nullopt;
    co_await slash_objective_action(WordList(std::vector<std::string>{}), true);
    std::optional<std::filesystem::path> file = goal_set_file(workflow);
    bool go = file.has_value();
    // With the issue's full_auto set, the goals start without asking.
    if (go && !workflow.issue.full_auto) {
      cout("\nWould you like to start working on the newly created goals?");
      cout("  (Y) Start working on these goals", "green");
      cout("  (N) Return to command input", "red");
      // Only "y" proceeds; "n" leaves go false and leads straight to the hand-back.
      go = co_await window().get_choice(std::vector<std::string>{"y", "n"}) == "y";
      if (go) window().disable_input("Working on goals");
    }
    if (go) {
      auto goals = std::make_shared<import_objectives::Json>(import_objectives::import_objectives(*file));
      aio::Handle<EpicIterationStatus> run = background_task(cycle_objectives::cycle_objectives(goals, *file), "goals");
      iteration = run;
      workflow.current_goals_iteration_task = run;
      co_await run.join();
    }
  } catch (const aio::Cancelled&) {
    log()->debug("Epic goal iteration was cancelled by the user.");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    cout("\nAn error occurred during epic goal iteration.", "red");
    log()->error("Unexpected error during epic goal iteration: {}", *failure);
  }
  // Clears the slot only when this run started a task and that task is still the one stored there.
  if (iteration && workflow.current_goals_iteration_task == iteration) workflow.current_goals_iteration_task = {};
  if (workflow.epic_input_restoration_owned) {
    workflow.epic_input_restoration_owned = false;
    receive_command();
  }
}

void register_slash_saga_action() {
  register_handler("slash_saga_action", BackgroundHandler([](HandlerArgument argument) {
                     auto* words = std::get_if<WordList>(&argument);
                     return slash_saga_action(words ? std::move(*words) : WordList{});
                   }));
}

}  // namespace quarvo::command_handlers
