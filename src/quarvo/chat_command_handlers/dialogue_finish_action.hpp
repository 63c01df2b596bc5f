#pragma once

// The "/end" chat command (also "/quit" and "/exit" inside a chat): leave chat mode.

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// In chat input: input mode COMMAND, thinking level DEFAULT, a yellow
// "Chat session ended." line, then command input again. In any other input
// mode it does nothing. The chat histories are kept for "/chat continue".
void dialogue_finish_action();

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
