#pragma once

// The "/clear" command: empties the window's output area.

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Removes every line of the output area ("#output-area") of the session's
// application window; later output is appended to the empty area. Nothing
// else of the session changes. Raises when no application window runs.
void slash_wipe_action();

// Registers slash_wipe_action as the direct handler of "/clear".
void register_slash_wipe_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
