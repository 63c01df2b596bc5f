#pragma once

// The "/help" chat command: the list of chat commands.

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// Prints the fixed listing: a bold heading, one row per command (the command
// in green, its description in white), the keys line and the tip.
void dialogue_guide_action();

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
