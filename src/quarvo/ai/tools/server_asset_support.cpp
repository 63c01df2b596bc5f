/*
 * Turns a configured MCP server name into a live session, gathers a server's whole resource list
 * across cursor pages, and reads fields from MCP replies that may spell a key in more than one
 * way. resource_metadata builds on copy_response_field, which builds on response_field;
 * all_server_resources also reads its page fields through response_field. The only shared state is
 * the global context that configured_mcp_session reads for the server map and the window's session
 * loader.
 */
#include "quarvo/ai/tools/server_asset_support.hpp"

#include <set>
#include <string>
#include <utility>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/state.hpp"
#include "quarvo/tool_server_link.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

aio::Task<ToolServerSessionPtr> configured_mcp_session(Json server) {
  if (!server.is_string() || server.get_ref<const std::string&>().empty()) throw UnconfiguredMCPServerError();
  const std::string name = server.get<std::string>();
  LiveContext& state = get_state();
  auto entry = state.mcp_servers.find(name);
  if (entry == state.mcp_servers.end() || !entry->is_object()) throw UnconfiguredMCPServerError();
  // Without a window the loader stays empty, so the next line raises MCPServerError instead of
  // calling an empty function.
  SessionLoader loader = state.tui != nullptr ? state.tui->mcp_session_loader() : SessionLoader{};
  if (!loader) throw MCPServerError("MCP server '" + name + "' is unavailable.");
  co_return co_await loader(name);
}

aio::Task<Json> all_server_resources(ToolServerSessionPtr session) {
  Json resources = Json::array();
  std::optional<std::string> cursor;
  // Cursors already sent in this listing; a server that hands back an earlier cursor would
  // otherwise keep the loop going forever.
  std::set<std::string> seen;
  while (true) {
    Json page = co_await session->list_resources(cursor);
    Json items = response_field(page, {"resources"});
    if (!items.is_array()) throw std::invalid_argument("MCP resource response is malformed.");
    for (auto& item : items) resources.push_back(std::move(item));
    Json next = response_field(page, {"nextCursor", "next_cursor"});
    // A cursor that is not truthy, such as the null that a missing field gives, ends the listing
    // with every page gathered so far.
    if (!pytext::truthy(next)) co_return resources;
    if (!next.is_string() || !seen.insert(next.get<std::string>()).second) {
      throw std::invalid_argument("MCP resource pagination is invalid.");
    }
    cursor = next.get<std::string>();
  }
}

Json response_field(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return nullptr;
  for (std::string_view name : names) {
    auto found = value.find(name);
    // A null under an earlier name falls through to the next one, so {"nextCursor": null,
    // "next_cursor": "a"} yields "a".
    if (found != value.end() && !found->is_null()) return *found;
  }
  return nullptr;
}

void copy_response_field(Json& record, const Json& source, std::string_view key,
                         std::initializer_list<std::string_view> names) {
  Json value = response_field(source, names);
  if (!value.is_null()) record[std::string(key)] = std::move(value);
}

Json resource_metadata(const Json& resource) {
  Json record = Json::object();
  for (std::string_view key : {"name", "uri", "title", "description"})
    copy_response_field(record, resource, key, {key});
  copy_response_field(record, resource, "mimeType", {"mimeType", "mime_type"});
  copy_response_field(record, resource, "size", {"size"});
  return record;
}

std::string mcp_json_text(const nlohmann::ordered_json& value) {
  pytext::DumpOptions options;
  options.ensure_ascii = false;
  return pytext::json_dumps(value, options);
}

}  // namespace quarvo::ai::tools
