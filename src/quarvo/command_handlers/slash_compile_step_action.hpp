#pragma once

// The "/building" command: shows and changes the building block of .quarvorc (whether
// the build step runs and which shell command runs it).

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// /building [status|on|off|set <build command words>|clear]; prints its lines, saves
// after a change. A .quarvorc that could not be read is never written over.
void slash_compile_step_action(const HandlerArgument& building_args);

// Registers slash_compile_step_action as the direct handler of "/building".
void register_slash_compile_step_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
