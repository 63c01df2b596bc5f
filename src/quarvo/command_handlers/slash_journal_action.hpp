#pragma once

// The "/logging" command: switches the tool-call log (the user setting
// "logging") and shows whether it is on.

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// /logging [on|off|status]. "on" and "off" set the setting in the session's
// user settings, save them and start or stop the log of the running session.
void slash_journal_action(const HandlerArgument& logging_args);

// Registers slash_journal_action as the direct handler of "/logging".
void register_slash_journal_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
