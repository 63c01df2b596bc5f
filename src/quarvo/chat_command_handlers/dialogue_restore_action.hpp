#pragma once

// The "/load" chat command: replaces the running chat's conversation with one
// read back from a transcript in the project's .quarvo folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// Loads .quarvo/<filename> (or <filename>.md when the name has no extension
// and only that file exists). The name must be one that "/save" accepts. On
// success the model history becomes a freshly built system message followed
// by the transcript's messages and the visible history those messages; every
// outcome is one printed line, and on any failure both histories stay as they
// were. Cancellation passes through.
aio::Task<void> dialogue_restore_action(std::optional<std::string> filename);

// Registers dialogue_restore_action as the chat router's "/load" handler.
void register_dialogue_restore_action();

namespace detail {
// The user and assistant messages of a transcript: each "### User", "### Quarvo"
// or "### Assistant" heading line (any letter case) opens a message that runs
// to the next such line; text before the first heading and blocks that are
// empty once stripped are dropped. Other headings stay in the block's text.
std::vector<nlohmann::ordered_json> _parse_transcript(std::string_view content);
}  // namespace detail

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
