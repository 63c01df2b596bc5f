/*
 * Builds the MCP status report from a LiveContext. It first waits for any configuration load still
 * in progress, then makes one record per entry of mcp_servers in their stored order, and adds the
 * stored diagnostic lines. Each record combines the stored status map for that server with the
 * link manager's live connection state. Only the definition's type is read, never its command, URL
 * or headers.
 */
#include "quarvo/tool_server_health.hpp"

#include <exception>

#include "platform/pytext/repr.hpp"

namespace quarvo {

using Json = nlohmann::ordered_json;

namespace {

aio::Task<void> wait_for_existing_load(LiveContext& state) {
  aio::TaskRef task = state.tasks.current_tool_server_settings_task;
  // No recorded load means there is nothing to wait for. When the report runs inside the load task
  // itself, waiting on it would never finish.
  if (!task || task == aio::current_task()) co_return;
  // Waiting does not cancel the load, so a cancel of this report leaves it running.
  co_await task.wait_done();
  // A cancelled load cancels the report, and a failed load rethrows its own exception, so no
  // report is built after a broken load.
  if (task.cancelled()) throw aio::Cancelled{};
  if (task.exception()) std::rethrow_exception(task.exception());
}

}  // namespace

aio::Task<Json> get_tool_server_health_report(LiveContext& state) {
  co_await wait_for_existing_load(state);
  Json servers = Json::array();
  for (const auto& [name, definition] : state.mcp_servers.items()) {
    servers.push_back(detail::_server_status(state, name, definition));
  }
  Json diagnostics = Json::array();
  for (const auto& line : state.mcp_diagnostics) diagnostics.push_back(line);
  co_return Json{{"servers", std::move(servers)}, {"diagnostics", std::move(diagnostics)}};
}

namespace detail {

Json _server_status(const LiveContext& state, const std::string& server_name, const Json& definition) {
  // The static empty map lets a server with no stored status use the same lookup, with every field
  // reading as absent.
  static const OrderedMap<std::string> no_entry;
  auto found = state.mcp_server_status.find(server_name);
  const OrderedMap<std::string>& entry = found != state.mcp_server_status.end() ? found->second : no_entry;
  auto field = [&entry](const std::string& key) -> const std::string* {
    auto value = entry.find(key);
    return value != entry.end() ? &value->second : nullptr;
  };
  std::string connection = state.tool_server_link_manager.get_server_status(server_name);
  const std::string* stored_connection = field("connection");
  // The live state wins except in one case. Example: manager "not connected" with stored "pending"
  // gives "pending", but manager "connecting" with stored "pending" gives "connecting".
  if (connection == "not connected" && stored_connection != nullptr && *stored_connection == "pending") {
    connection = "pending";
  }
  // The type is read only from an object definition. py_str renders it, so a non-string type still
  // yields text.
  const Json* type = definition.is_object() && definition.contains("type") ? &definition.at("type") : nullptr;
  const std::string* discovery = field("discovery");
  Json record = {{"name", server_name},
                 {"type", type != nullptr ? pytext::py_str(*type) : "unknown"},
                 {"discovery", discovery != nullptr ? *discovery : "not started"},
                 {"connection", connection}};
  const std::string* error = field("error");
  if (error != nullptr && !error->empty()) record["error"] = *error;
  return record;
}

}  // namespace detail

}  // namespace quarvo
