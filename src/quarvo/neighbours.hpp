#pragma once

// Services that the model request path uses from the MCP tool bridge, built
// as a module of its own. That module installs its entries when it loads;
// tests install doubles. While an entry is unset the request path behaves as
// it does when no MCP tool is loaded.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/enums.hpp"

namespace quarvo::neighbours {

using Json = nlohmann::ordered_json;

struct McpBridge {
  // Opens a fresh loaded-tool scope for one request; the token undoes it.
  std::function<std::any()> begin_mcp_tool_scope;
  std::function<void(std::any token)> end_mcp_tool_scope;
  // The tool names of a turn and the provider-form declarations of the MCP
  // tools loaded in the current scope ("gemini" or "generic").
  std::function<aio::Task<std::pair<std::vector<std::string>, Json>>(std::optional<std::vector<std::string>> tool_names,
                                                                     std::string provider)>
      load_provider_tool_server_catalog;
  // (arguments, rationale) of a model's call of an MCP tool alias.
  std::function<std::pair<Json, std::string>(const Json& payload)> parse_mcp_tool_call;
  // Runs the MCP tool that `alias` names; returns the text for the model.
  std::function<aio::Task<Json>(std::string alias, Json arguments, std::string rationale,
                                MCPAccessPolicy mcp_access_policy)>
      invoke_mcp_tool;
};

McpBridge& mcp_bridge();

// ---- calls with the behaviour of an unset entry ----

std::any begin_mcp_tool_scope();
void end_mcp_tool_scope(std::any token);
// Unset: the asked names without repeats, in first-seen order, and no declarations.
aio::Task<std::pair<std::vector<std::string>, Json>> load_provider_tool_server_catalog(
    std::optional<std::vector<std::string>> tool_names, std::string provider);
// Unset: std::runtime_error "MCP tools are not available."
std::pair<Json, std::string> parse_mcp_tool_call(const Json& payload);
aio::Task<Json> invoke_mcp_tool(std::string alias, Json arguments, std::string rationale,
                                MCPAccessPolicy mcp_access_policy);

}  // namespace quarvo::neighbours
