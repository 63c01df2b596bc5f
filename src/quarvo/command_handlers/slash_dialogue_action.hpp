#pragma once

// The "/chat" command: sets the project up when it never was, then runs the chat.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// No words start a fresh chat; the one word "continue" (any letter case)
// resumes the conversation held. Other words give a red usage line and no
// chat. A project never set up is set up first; a failure there is logged and
// reported, and the chat starts anyway. Failures of the chat pass through.
aio::Task<void> slash_dialogue_action(WordList command_parts = std::nullopt);

// Registers slash_dialogue_action as the background handler of "/chat".
void register_slash_dialogue_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
