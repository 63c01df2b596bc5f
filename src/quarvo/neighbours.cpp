#include "quarvo/neighbours.hpp"

#include <set>
#include <stdexcept>

namespace quarvo::neighbours {

McpBridge& mcp_bridge() {
  static McpBridge services;
  return services;
}

std::any begin_mcp_tool_scope() {
  if (auto& f = mcp_bridge().begin_mcp_tool_scope) return f();
  return {};
}

void end_mcp_tool_scope(std::any token) {
  if (auto& f = mcp_bridge().end_mcp_tool_scope) f(std::move(token));
}

aio::Task<std::pair<std::vector<std::string>, Json>> load_provider_tool_server_catalog(
    std::optional<std::vector<std::string>> tool_names, std::string provider) {
  if (auto& f = mcp_bridge().load_provider_tool_server_catalog) {
    co_return co_await f(std::move(tool_names), std::move(provider));
  }
  std::vector<std::string> names;
  if (tool_names) {
    std::set<std::string> seen;
    for (auto& name : *tool_names) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  co_return std::pair{std::move(names), Json::array()};
}

std::pair<Json, std::string> parse_mcp_tool_call(const Json& payload) {
  if (auto& f = mcp_bridge().parse_mcp_tool_call) return f(payload);
  throw std::runtime_error("MCP tools are not available.");
}

aio::Task<Json> invoke_mcp_tool(std::string alias, Json arguments, std::string rationale,
                                MCPAccessPolicy mcp_access_policy) {
  if (auto& f = mcp_bridge().invoke_mcp_tool) {
    co_return co_await f(std::move(alias), std::move(arguments), std::move(rationale), mcp_access_policy);
  }
  throw std::runtime_error("MCP tools are not available.");
}

}  // namespace quarvo::neighbours
