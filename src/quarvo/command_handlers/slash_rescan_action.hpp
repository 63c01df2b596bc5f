#pragma once

// The "/reindex" command: rebuilds the project file list and brings the
// summaries index up to date.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// While the index refresh of an earlier "/reindex" still runs, only says so
// (yellow) and leaves the window as it is. Otherwise disables the input,
// walks the project on a worker thread, runs the index refresh as a task of
// its own held in current_reindex_task (where the abort and the shutdown
// cancel it), awaits it and says the index is up to date (green); a failure
// gives one red line and is logged. A cancellation, of the handler or of the
// refresh, ends it quietly. At the end the slot is cleared and command input
// handed back, unless a later "/reindex" has taken over by then. The argument
// is not read.
aio::Task<void> slash_rescan_action(HandlerArgument argument = {});

// Registers slash_rescan_action as the background handler of "/reindex", and
// makes Ctrl+R cancel a running refresh (waiting up to 5 s for it to stop)
// before the reset work registered earlier.
void register_slash_rescan_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
