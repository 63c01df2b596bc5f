/*
 * Runs a child to its end: run() spawns it with stdin a pipe only when input is given, drives
 * communicate() on the shared state, and on time-out or cancel ends the child's tree with
 * terminate() before reporting. run_shell() wraps the command in /bin/sh -c.
 */
#include "platform/proc/state.hpp"

namespace proc {

aio::Task<RunResult> run(std::vector<std::string> argv, RunOptions options) {
  co_await aio::checkpoint();
  Options spawn_options;
  spawn_options.cwd = std::move(options.cwd);
  spawn_options.env = std::move(options.env);
  spawn_options.inherit_env = options.inherit_env;
  spawn_options.stdin_mode = options.input ? Stdio::PIPE : Stdio::DEVNULL;
  Process child = spawn(std::move(argv), std::move(spawn_options));
  std::string input = options.input.value_or(std::string());

  RunResult result;
  bool timed_out = false;
  bool cancelled = false;
  try {
    if (options.timeout) {
      // With a time-out the after-exit limit is dropped, because wait_for already bounds the whole
      // run.
      result = co_await aio::wait_for(communicate(child.st_, std::move(input), std::nullopt), *options.timeout);
    } else {
      result = co_await communicate(child.st_, std::move(input), OUTPUT_WAIT_AFTER_EXIT);
    }
  } catch (const aio::TimeoutError&) {
    timed_out = true;
  } catch (const aio::Cancelled&) {
    cancelled = true;
  }
  if (!timed_out && !cancelled) {
    co_return result;
  }
  co_await child.terminate(options.grace);
  if (cancelled) {
    throw aio::Cancelled{};
  }
  // terminate() has reaped the child, so its status is set; output read before the time-out still
  // waits in the readers' buffers.
  result.returncode = *child.returncode();
  take_output(*child.st_, result);
  result.timed_out = true;
  co_return result;
}

aio::Task<RunResult> run_shell(std::string command, RunOptions options) {
  std::vector<std::string> argv = {"/bin/sh", "-c", std::move(command)};
  co_return co_await run(std::move(argv), std::move(options));
}

}  // namespace proc
