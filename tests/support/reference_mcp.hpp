#pragma once

// The reference MCP server (server-everything over stdio), started through
// the session record's link manager as the window's session loader offers it,
// and the loading of its tools into a request's scope. Tests using it define
// MCP_PEERS_DIR and link richtext, quarvo.state and quarvo.ai.tool_server_catalog.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/state.hpp"
#include "quarvo/tool_server_link.hpp"
#include "support/recording_window.hpp"

namespace quarvo::test_support {

inline const std::string REFERENCE_MCP_SERVER =
    std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";

inline bool reference_mcp_server_installed() { return std::filesystem::exists(REFERENCE_MCP_SERVER); }

// The reference server under the name "everything", started on first use by
// the session record's link manager; any other name fails to connect.
class ReferenceServers {
 public:
  SessionLoader loader() {
    return [this](std::string server_name) { return open(std::move(server_name)); };
  }

 private:
  aio::Task<ToolServerSessionPtr> open(std::string server_name) {
    if (server_name != "everything") throw std::runtime_error("no such server: Bearer sekrit-token");
    co_return co_await get_state().tool_server_link_manager.get_session(
        server_name,
        nlohmann::ordered_json{{"type", "stdio"}, {"command", "node"}, {"args", {REFERENCE_MCP_SERVER, "stdio"}}});
  }
};

// Discovers the reference server into the registry, lets `window` offer its
// sessions, opens a scope for the running task and loads `tools` into it.
inline aio::Task<ai::McpToolScopeToken> load_reference_tools(LiveContext& state, RecordingWindow& window,
                                                             ReferenceServers& servers,
                                                             std::vector<std::string> tools) {
  window.session_loader = servers.loader();
  co_await ai::refresh_mcp_tool_registry(state.mcp_tool_registry, nlohmann::ordered_json{{"everything", nullptr}},
                                         servers.loader());
  auto token = ai::begin_mcp_tool_scope();
  for (const auto& tool : tools) co_await ai::load_selected_mcp_tool("everything", tool);
  co_return token;
}

}  // namespace quarvo::test_support
