/*
 * Runs "/upgrade": it checks that pipx manages the package, disables input, runs the pipx upgrade
 * with a timeout and reports the outcome. upgrade reports its own ordinary failures, so the
 * handler only has to re-enable the input on every exit, a passing cancellation included.
 */
#include "quarvo/command_handlers/slash_selfupdate_action.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/proc/process.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/newer_release_probe.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

constexpr const char* FAILED = "\nUpgrade failed. Please upgrade manually.";

void enable_input() {
  if (Window* window = get_state().tui) window->enable_input();
}

// Runs the upgrade and tells its outcome; ordinary failures are told here.
aio::Task<void> upgrade() {
  auto log = logger::root();
  std::optional<std::string> failure;
  try {
    proc::RunOptions options;
    options.timeout = UPGRADE_TIMEOUT;
    proc::RunResult result = co_await proc::run({"pipx", "upgrade", "quarvo"}, std::move(options));
    // Success needs both a zero exit code and no timeout.
    if (result.returncode == 0 && !result.timed_out) {
      cout("\nUpgrade complete. Please restart Quarvo for changes to take effect.", "green");
      co_return;
    }
    // The child's error output goes to the log as text; the user only sees the short FAILED line.
    log->error("Upgrade failed: {}", pytext::decode_replace(result.err));
    cout(FAILED, "red");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log->error("An unexpected error occurred during upgrade: {}", *failure);
    cout(FAILED, "red");
  }
}

}  // namespace

aio::Task<void> slash_selfupdate_action(HandlerArgument /*argument*/) {
  if (!co_await release_probe::_pipx_manages_package()) {
    cout("\nQuarvo was not installed via pipx and therefore cannot be upgraded using this command.", "yellow");
    co_return;
  }
  if (Window* window = get_state().tui) window->disable_input("Upgrading Quarvo");
  try {
    co_await upgrade();
  } catch (...) {
    // Anything upgrade does not catch, such as a cancellation, re-enables the input before it
    // passes on.
    enable_input();
    throw;
  }
  enable_input();
}

void register_slash_selfupdate_action() {
  register_handler("slash_selfupdate_action", BackgroundHandler([](HandlerArgument argument) {
                     return slash_selfupdate_action(std::move(argument));
                   }));
}

}  // namespace quarvo::command_handlers
