#pragma once

// The "/logout" command: forgets the signed-in user and the saved login token.

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Clears the sign-in and the saved token, then confirms in green. Failures
// pass to the caller, and nothing is confirmed then.
void slash_signout_action();

// Registers slash_signout_action as the direct handler of "/logout".
void register_slash_signout_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
