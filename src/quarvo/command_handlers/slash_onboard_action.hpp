#pragma once

// The "/init" command: runs project set-up as a task of its own, held in the
// session's current_init_task so that Ctrl+R or a later "/init" can cancel it.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Cancels a set-up still running from an earlier "/init", starts a new one in
// current_init_task and waits for it. An error that escapes the set-up is told
// in one red line; a cancellation is only logged; neither is raised. At the end
// the slot is cleared and the window returns to command input, unless a later
// "/init" has replaced this run meanwhile (its own run then keeps the slot and
// the input). The argument is not read.
aio::Task<void> slash_onboard_action(HandlerArgument argument);

// Registers slash_onboard_action as the background handler of "/init", and
// makes Ctrl+R cancel a running set-up (before what the reset did so far).
void register_slash_onboard_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
