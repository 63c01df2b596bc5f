/*
 * Runs "/reindex": it refuses while a refresh still runs, then walks the project files on a worker
 * thread and runs make_project_digests as a background task stored in current_reindex_task. The
 * slot stays empty during the walk and cannot identify a run, so the counter latest_run decides
 * which run clears the slot and returns command input.
 */
#include "quarvo/command_handlers/slash_rescan_action.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quarvo/codebase.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_project_digests.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

// Counts the runs that got past the refusal; the latest one owns the slot and
// the hand-back of the input. Loop thread only.
std::uint64_t latest_run = 0;

void finish(std::uint64_t run) {
  // Older runs stop here; for example, run 1 finishing after run 2 started leaves run 2's slot and
  // input alone.
  if (run != latest_run) return;
  get_state().tasks.current_reindex_task = {};
  receive_command();
}

}  // namespace

aio::Task<void> slash_rescan_action(HandlerArgument /*argument*/) {
  LiveContext& state = get_state();
  TaskState& tasks = state.tasks;
  if (tasks.current_reindex_task && !tasks.current_reindex_task.done()) {
    cout("\nCodebase index update already in progress.", "yellow");
    co_return;
  }
  // A finished task left in the slot is dropped here.
  tasks.current_reindex_task = {};
  const std::uint64_t run = ++latest_run;
  if (Window* window = state.tui) window->disable_input("Updating codebase index");

  auto log = logger::root();
  std::optional<std::string> failure;
  try {
    co_await aio::to_thread([] { codebase::set_project_files(); });
    auto refresh = background_task(make_project_digests::make_project_digests(), "reindex");
    tasks.current_reindex_task = refresh;
    co_await refresh.join();
    cout("\nCodebase index is up-to-date.", "green");
  } catch (const aio::Cancelled&) {
    log->debug("slash_rescan_action was cancelled.");
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    // An exception of any other type still lets this run do its end bookkeeping before it passes
    // on.
    finish(run);
    throw;
  }
  if (failure) {
    cout("\nAn error occurred while updating the codebase index.", "red");
    log->error("Error during /reindex command: {}", *failure);
  }
  finish(run);
}

void register_slash_rescan_action() {
  register_handler("slash_rescan_action", BackgroundHandler([](HandlerArgument argument) {
                     return slash_rescan_action(std::move(argument));
                   }));
}

}  // namespace quarvo::command_handlers
