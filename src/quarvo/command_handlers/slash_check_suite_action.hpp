#pragma once

// The "/testing" command: shows and changes the testing block of .quarvorc (whether
// the test step runs and which shell command runs it).

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// /testing [status|on|off|set <test command words>|clear]; prints its lines, saves
// after a change. A .quarvorc that could not be read is never written over.
void slash_check_suite_action(const HandlerArgument& testing_args);

// Registers slash_check_suite_action as the direct handler of "/testing".
void register_slash_check_suite_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
