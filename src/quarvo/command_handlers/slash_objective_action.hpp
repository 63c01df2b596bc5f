#pragma once

// The "/goal [continue]" command: asks for a goal's text at the goal prompt
// and runs the goal workflow on it as a task of its own, held in the
// workflow record's current_goal_task. In epic mode (used by "/epic") it asks
// for an epic and runs the workflow's epic split instead.

#include <optional>
#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// `params` are the words typed after the command: none, or the one word
// "continue" in any letter case (the goal then builds on the previous goal's
// context). Other words get a red usage line and nothing else happens.
// Otherwise a goal task still running is asked to cancel, the goal prompt is
// shown, and a non-empty submitted text is kept as last_goal and run through
// the workflow; the handler waits for the workflow task. A cancellation is
// only logged; another error gets one red line. At the end the slot is
// cleared while it still holds this run's task, and the window returns to
// command input unless "/epic" owns that hand-back or a later run has taken
// the slot meanwhile.
aio::Task<void> slash_objective_action(WordList params, bool epic = false);

// Registers slash_objective_action as the background handler of "/goal".
void register_slash_objective_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
