#pragma once

// The status report of the project's MCP servers:
//   {"servers": [{"name", "type", "discovery", "connection"[, "error"]}, ...],
//    "diagnostics": [the server file's diagnostic lines]}
// in the order of mcp_servers. Of a definition only its type is shown, so the
// report can be shown to the user as it stands. Prints and logs nothing.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/live_context.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Waits for a running configuration load first (unless this is that load),
// without cancelling it; the load's failure or cancellation passes on.
aio::Task<nlohmann::ordered_json> get_tool_server_health_report(LiveContext& state);

namespace detail {

// One server record: "type" the definition's type ("unknown" without one),
// "discovery" as stored ("not started" without one), "connection" the link
// manager's state, or "pending" when the manager holds no session and the
// stored connection is "pending"; "error" only when stored and not empty.
nlohmann::ordered_json _server_status(const LiveContext& state, const std::string& server_name,
                                      const nlohmann::ordered_json& definition);

}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
