#pragma once

// The "/auto-commit" command: shows and switches auto_commit of .quarvorc,
// the commit at the end of a goal.

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// /auto-commit [on|off|status]; the word is lower-cased, not trimmed. Prints
// its lines, saves after a change. A .quarvorc that could not be read is never
// written over.
void slash_autosave_vcs_action(const HandlerArgument& params);

// Registers slash_autosave_vcs_action as the direct handler of "/auto-commit".
void register_slash_autosave_vcs_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
