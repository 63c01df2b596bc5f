#pragma once

// The "/quit" and "/exit" commands: end the program.

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Ends the run of the session's application window, which then goes through
// its shutdown steps; running work is cancelled there, not here. Raises when
// no application window runs.
void slash_exit_action();

// Registers slash_exit_action as the direct handler of "/quit" and "/exit".
void register_slash_exit_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
