#pragma once

// The unattended run of a goal file named on the command line ("goal" of
// cli_options): waits for the automatic sign-in, runs the file's text as one
// goal in WorkflowState current_goal_task and, with the "exit" option, ends
// the program after it. The program's exit status tells the outcome.

#include <optional>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::headless_objective {

// Exit statuses of a program that ran an unattended goal.
inline constexpr int EXIT_SUCCESS_STATUS = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;  // the goal failed, was cancelled or could not start
inline constexpr int EXIT_INTERNAL_ERROR_STATUS = 2;

aio::Task<void> headless_objective();


// The exit status the run settled on, or none while no run has ended.
std::optional<int> exit_status();

// The report lines meant for standard error. While a window is open they are
// shown in its output area and kept here; take_report_lines hands them over
// (once) for writing after the window is gone. Without a window they go to
// standard error at once.
std::vector<std::string> take_report_lines();

namespace detail {
// The goal file's text: undecodable bytes dropped, CR LF and CR read as LF.
std::string _decode_goal_text(std::string_view bytes);
// Forgets the exit status and the kept lines.
void reset_for_tests();
}  // namespace detail

}  // namespace quarvo::headless_objective

QUARVO_EXPORT_END
