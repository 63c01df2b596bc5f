#pragma once

// The "/linting" command: shows and changes the linting block of .quarvorc
// (whether the lint step runs, its check command and its fix command).

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// /linting [status|on|off|set "check" ["fix"]|clear]; prints its lines, saves
// after a change. A .quarvorc that could not be read is never written over.
void slash_style_checker_action(const HandlerArgument& linting_args);

// Registers slash_style_checker_action as the direct handler of "/linting".
void register_slash_style_checker_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
