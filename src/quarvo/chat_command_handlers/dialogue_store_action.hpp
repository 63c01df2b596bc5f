#pragma once

// The "/save" chat command: write the chat's visible history as a transcript.

#include <optional>
#include <string>
#include <string_view>

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// Checks the name (none or empty: the writer's default name), refuses an
// empty history, and starts the transcript writer in the background on a copy
// of the visible history; returns at once. Refusals are one red or yellow line.
void dialogue_store_action(std::optional<std::string> filename = std::nullopt);

namespace detail {
// One path component of ASCII letters, digits, "_", "-" and ".", not "." or "..".
bool is_valid_filename(std::string_view filename);
}  // namespace detail

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
