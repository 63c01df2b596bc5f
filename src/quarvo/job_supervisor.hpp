#pragma once

// The abort behind Ctrl+R: stops the work the user started (goal, goal-set
// run, goal-file load, project set-up, reindex, MCP configuration load, or in
// chat mode only the chat reply), withdraws a pending prompt and hands the
// window back to slash-command input. It reaches running work only through the
// session's task slots and the window's pending answer.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::job_supervisor {

// How long the abort waits for each cancelled task to stop.
inline constexpr double CLEANUP_BOUND_SECONDS = 1.0;

// Prints the reset notice, withdraws the goal's unattended-shell grant and
// cancels what runs, waiting up to CLEANUP_BOUND_SECONDS for each task in slot
// order. A task that outlives the bound is logged and left running.
aio::Task<void> abort_process();


}  // namespace quarvo::job_supervisor

QUARVO_EXPORT_END
