#pragma once

// The "/thinking" chat command: show or set the chat's thinking level.

#include <string>
#include <vector>

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// Without words, shows the current level in green. Otherwise the first word
// (any letter case, whole name only) chooses the level, which is stored and
// confirmed in green; a word that names no level gets a red line listing the
// levels and changes nothing. Further words are ignored.
void dialogue_reasoning_action(const std::vector<std::string>& params);

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
