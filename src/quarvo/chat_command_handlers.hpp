#pragma once

// The chat command handler registry. The "/load" handler sits above the chat
// command router (it rebuilds the chat through the chat loop, which uses the
// router), so its module registers it here at start-up and the router finds it
// here when "/load" is typed.

#include <functional>
#include <optional>
#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// The "/load" handler: a task that restores the named transcript (none: no name given).
using LoadHandler = std::function<aio::Task<void>(std::optional<std::string> filename)>;

// Registers (or replaces) the "/load" handler; an empty function unregisters it.
void register_load_handler(LoadHandler handler);

// The registered "/load" handler, or none.
std::optional<LoadHandler> find_load_handler();

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
