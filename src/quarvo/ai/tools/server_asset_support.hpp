#pragma once

// What the model's MCP resource tools share: the session of a configured
// server, the complete paged resource listing, field reads of MCP replies and
// the short metadata record of one resource. Prints and logs nothing; every
// failure goes to the caller.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/window.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// A resource request for a server that the active configuration does not
// hold. Carries no message; callers tell it apart by its type.
class UnconfiguredMCPServerError : public std::invalid_argument {
 public:
  UnconfiguredMCPServerError() : std::invalid_argument("") {}
};

// The live session of the configured server `server` (compared exactly, not
// trimmed), opened through the window's session loader, which refuses servers
// the user has not approved. UnconfiguredMCPServerError when `server` is not
// non-empty text or names no map entry of mcp_servers; MCPServerError when the
// window offers no sessions; the loader's failures pass unchanged.
aio::Task<ToolServerSessionPtr> configured_mcp_session(nlohmann::ordered_json server);

// Every resource of the session's server, page after page. std::invalid_argument
// "MCP resource response is malformed." for a page whose "resources" is not a
// list, "MCP resource pagination is invalid." for a cursor that is not text or
// repeats one of the same listing.
aio::Task<nlohmann::ordered_json> all_server_resources(ToolServerSessionPtr session);

// The first value other than null under `names`, in order, of a map; null for
// anything else.
nlohmann::ordered_json response_field(const nlohmann::ordered_json& value,
                                      std::initializer_list<std::string_view> names);

// Stores under `key` of `record` the first value other than null under
// `names` of `source`, when there is one.
void copy_response_field(nlohmann::ordered_json& record, const nlohmann::ordered_json& source, std::string_view key,
                         std::initializer_list<std::string_view> names);

// {"name", "uri", "title", "description", "mimeType" (or "mime_type"), "size"},
// each only when the resource holds a value other than null, copied unchanged.
nlohmann::ordered_json resource_metadata(const nlohmann::ordered_json& resource);

// The MCP tools' JSON results: one line with ", " and ": ", characters outside
// ASCII written as themselves.
std::string mcp_json_text(const nlohmann::ordered_json& value);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
