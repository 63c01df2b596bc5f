/*
 * Runs "/init": it cancels a set-up still running from an earlier call, starts project_onboarding
 * as a background task stored in current_init_task, and waits for it. Each run remembers its own
 * task, so only the latest run clears the slot and returns the window to command input.
 */
#include "quarvo/command_handlers/slash_onboard_action.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/project_onboarding.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::command_handlers {

aio::Task<void> slash_onboard_action(HandlerArgument /*argument*/) {
  auto log = logger::root();
  TaskState& tasks = get_state().tasks;
  if (tasks.current_init_task && !tasks.current_init_task.done()) {
    log->warn("slash_onboard_action called while a previous init task was active. Cancelling old task.");
    tasks.current_init_task.cancel();
  }
  // If background_task throws, own and the slot both stay empty and compare equal, so this run
  // still clears the slot and hands back the input.
  tasks.current_init_task = {};
  aio::TaskRef own;
  std::optional<std::string> failure;
  try {
    aio::Handle<void> setup = background_task(project_onboarding::project_onboarding());
    tasks.current_init_task = setup;
    own = setup;
    co_await setup.join();
  } catch (const aio::Cancelled&) {
    log->debug("slash_onboard_action was cancelled by user (Ctrl+R or programmatic abort).");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    cout("\nAn error occurred during codebase initialization: " + *failure, "red");
    log->error("Error in slash_onboard_action execution: {}", *failure);
  }
  // A later "/init" that replaced this run owns the slot and the input now.
  if (tasks.current_init_task != own) co_return;
  tasks.current_init_task = {};
  receive_command();
}

void register_slash_onboard_action() {
  register_handler("slash_onboard_action", BackgroundHandler([](HandlerArgument argument) {
                     return slash_onboard_action(std::move(argument));
                   }));
}

}  // namespace quarvo::command_handlers
