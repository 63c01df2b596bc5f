#pragma once

// The "/epic" command: asks for an epic, has the goal workflow split it into a
// goal-set file, and offers to work through the new goals at once.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Takes no words (any word gets a red usage line and the input back). Runs
// the goal command in epic mode while owning the hand-back to command input;
// goal_status and epic are reset first, so only this run's own split counts.
// After a successful split it asks Y/N (not when the epic carried the
// full-auto directive), reads the goal-set file back and runs its goals in a
// task held in current_goals_iteration_task. A cancellation is only logged;
// another error gets one red line. At the end the slot is cleared while it
// still holds this run's task, and the window returns to command input once.
aio::Task<void> slash_saga_action(WordList params);

// Registers slash_saga_action as the background handler of "/epic".
void register_slash_saga_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
