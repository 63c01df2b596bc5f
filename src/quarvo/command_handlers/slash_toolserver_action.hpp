#pragma once

// The "/mcp" command: "list" prints every configured MCP server with its
// discovery and connection state and its recorded failure, then the server
// file's diagnostics; "reload" has the window read .quarvo/mcp.json again and
// prints its report. Only prints; the window stays in command input.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Anything but exactly one word "list" or "reload" (any case) prints the
// usage. Failures are told in one red line; cancellation passes through.
aio::Task<void> slash_toolserver_action(HandlerArgument argument);

// Registers slash_toolserver_action as the background handler of "/mcp".
void register_slash_toolserver_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
