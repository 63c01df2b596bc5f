/*
 * Runs the goal file named by the "goal" CLI option as one unattended goal and records how it
 * ended. headless_objective reads and decodes the file and waits for any auto-login task. It then
 * checks the sign-in tokens, starts objective_pipeline as the workflow's current goal task and
 * waits for it. Every path that gets past the option check settles an exit status into one
 * process-wide Outcome. Report lines go either to standard error or into Outcome's kept lines.
 * exit_status and take_report_lines read that shared record under its mutex.
 */
#include "quarvo/headless_objective.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/pytext/pytext.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::headless_objective {

namespace {

// Shared between the goal coroutine and the callers of exit_status and take_report_lines, so every
// access takes mutex. status stays empty until some path calls settle.
struct Outcome {
  std::mutex mutex;
  std::optional<int> status;
  std::vector<std::string> lines;
};

Outcome& outcome() {
  // A function-local static, built on first use, so every caller reaches the same instance without
  // depending on static initialisation order.
  static Outcome value;
  return value;
}

// A later call replaces an earlier status.
void settle(int status) {
  std::lock_guard guard(outcome().mutex);
  outcome().status = status;
}

// One line for standard error: shown in the window and kept for after it,
// or written at once when there is no window.
void report(const std::string& line) {
  // Without a window the line is printed and flushed at once and is not kept, so take_report_lines
  // returns only lines reported while a window existed.
  if (get_state().tui == nullptr) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return;
  }
  cout(line, "default");
  // Only the append is under the lock; cout runs before the lock is taken.
  std::lock_guard guard(outcome().mutex);
  outcome().lines.push_back(line);
}

void exit_application() {
  if (Window* window = get_state().tui) window->exit_application();
}

std::string read_goal_file(const std::string& goal_path) {
  std::ifstream in(goal_path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + goal_path);
  std::ostringstream content;
  content << in.rdbuf();
  // bad() reports only a stream failure, not end of file, so an empty file yields empty text
  // rather than an error.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + goal_path);
  return detail::_decode_goal_text(content.str());
}

bool is_empty(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

namespace detail {

std::string _decode_goal_text(std::string_view bytes) {
  std::string text;
  // Each step covers step.len bytes. A valid sequence is copied and an invalid one is skipped, not
  // replaced.
  for (std::size_t at = 0; at < bytes.size();) {
    pytext::Decoded step = pytext::decode_at(bytes, at);
    if (step.valid) text.append(bytes.substr(at, step.len));
    at += step.len;
  }
  std::string out;
  // Line ends are normalised: "a\r\nb\rc\n" becomes "a\nb\nc\n". In a CR LF pair, the ++i consumes
  // the LF so that only one LF is written.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

void reset_for_tests() {
  std::lock_guard guard(outcome().mutex);
  outcome().status.reset();
  outcome().lines.clear();
}

}  // namespace detail

aio::Task<void> headless_objective() {
  auto log = logger::root();
  const nlohmann::ordered_json& options = get_state().cli_options;
  // With no options object or no truthy "goal", there is nothing to run. The function returns
  // without settling, so exit_status stays empty.
  if (!options.is_object() || !options.contains("goal") || !pytext::truthy(options["goal"])) co_return;
  const std::string goal_path = pytext::py_str(options["goal"]);
  const bool exit_on_complete = options.contains("exit") && pytext::truthy(options["exit"]);

  std::string goal_text;
  std::optional<std::string> read_error;
  try {
    goal_text = read_goal_file(goal_path);
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  // A read failure is shown in red, logged and reported, and ends with status 1. The window closes
  // only when "exit" was given.
  if (read_error) {
    cout("\nFailed to read goal file: " + goal_path, "red");
    log->error("Error reading CLI goal file {}: {}", goal_path, *read_error);
    report("Error: failed to read goal file " + goal_path + ": " + *read_error);
    settle(EXIT_FAILURE_STATUS);
    if (exit_on_complete) exit_application();
    co_return;
  }

  // Waits for the auto-login task when one exists. A std::exception it raised is only logged at
  // debug level, because whether sign-in worked is judged from the auth tokens below.
  if (aio::TaskRef auto_task = get_state().tasks.auto_login_task) {
    co_await auto_task.wait_done();
    if (std::exception_ptr error = auto_task.exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log->debug("auto_login_task raised an exception: {}", e.what());
      }
    }
  }

  const AuthState& auth = get_state().auth;
  // A missing or empty token, either one, counts as a failed sign-in.
  if (is_empty(auth.skyvault_id_token) || is_empty(auth.user_id)) {
    const std::string message = "\nAutomatic login failed; aborting CLI goal: " + goal_path;
    cout(message, "red");
    report(message);
    settle(EXIT_FAILURE_STATUS);
    if (exit_on_complete) exit_application();
    co_return;
  }

  WorkflowState& workflow = get_workflow_state();
  // Cleared before the pipeline starts, so a status left by an earlier goal cannot be read as this
  // run's outcome.
  workflow.goal_status = std::nullopt;
  if (Window* window = get_state().tui) window->disable_input("Running goal from CLI");

  bool cancelled = false;
  bool internal_error = false;
  try {
    workflow.current_goal_task = background_task(objective_pipeline::objective_pipeline(goal_text));
    aio::TaskRef goal = workflow.current_goal_task;
    try {
      co_await goal.wait_done();
      // A cancelled task is turned into aio::Cancelled so it takes the cancellation branch. A
      // std::exception from the task is only logged, and the run is then judged by goal_status
      // like any other end.
      if (goal.cancelled()) throw aio::Cancelled{};
      if (std::exception_ptr error = goal.exception()) std::rethrow_exception(error);
    } catch (const aio::Cancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      log->error("Error while awaiting the CLI goal workflow: {}", e.what());
    }
    if (cancelled) {
      cout("\nCLI goal cancelled by user.", "yellow");
      report("CLI goal cancelled by user.");
      settle(EXIT_FAILURE_STATUS);
    } else {
      const std::optional<std::string> status = workflow.goal_status;
      // Only a goal_status of "success" gives status 0. "failure", "cancelled", no status or any
      // other value gives 1.
      settle(status == std::optional<std::string>("success") ? EXIT_SUCCESS_STATUS : EXIT_FAILURE_STATUS);
      // A "cancelled" status writes no report line and leaves the window open even with "exit".
      // For example, "failure" with "exit" reports "CLI goal failed." and closes the window.
      if (exit_on_complete && status != std::optional<std::string>("cancelled")) {
        report(status == std::optional<std::string>("success")   ? "CLI goal completed successfully."
               : status == std::optional<std::string>("failure") ? "CLI goal failed."
                                                                 : "CLI goal did not complete successfully.");
        exit_application();
      }
    }
  } catch (const aio::Cancelled&) {
    // Cancellation of headless_objective itself propagates without settling any status.
    throw;
  } catch (const std::exception& e) {
    log->error("Error running the CLI goal: {}", e.what());
    internal_error = true;
  }
  // An internal error closes the window whether or not "exit" was given, and settles status 2.
  if (internal_error) {
    report("Error running the CLI goal.");
    settle(EXIT_INTERNAL_ERROR_STATUS);
    exit_application();
  }
}

std::optional<int> exit_status() {
  std::lock_guard guard(outcome().mutex);
  return outcome().status;
}

std::vector<std::string> take_report_lines() {
  std::lock_guard guard(outcome().mutex);
  // exchange leaves the kept list empty, so each line is handed over only once.
  return std::exchange(outcome().lines, {});
}

}  // namespace quarvo::headless_objective
