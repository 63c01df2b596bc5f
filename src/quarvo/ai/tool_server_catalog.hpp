#pragma once

// The MCP tool bridge: the tools of the project's MCP servers as model tools.
//
// Discovery lists each server's tools into the session record's
// mcp_tool_registry under stable aliases ("mcp__" + URL-safe base64 of
// ["server","tool"]). During one model request the model loads registered tools
// into a task-local scope; the provider adapters offer the loaded tools as
// functions whose parameters wrap the tool's input in an envelope with the
// model's rationale, and hand the model's calls to invoke_mcp_tool, which checks
// identity, access policy and schema again, asks for approval, logs the call
// with credentials masked, sends it once under a time-out and answers with text.
//
// The bridge needs no window: without a session record it does nothing and
// returns empty results. Everything runs on the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/tool_server_link.hpp"
#include "quarvo/window.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

namespace tool_server_catalog {

using Json = nlohmann::ordered_json;

// The longest rationale a model may give for an MCP call, in characters.
inline constexpr std::size_t MCP_RATIONALE_MAX_LENGTH = 160;
// The longest approval text before its truncation marker, in characters.
inline constexpr std::size_t INVOCATION_DISPLAY_LIMIT = 4000;

// ---- aliases and bridge access ----

// "mcp__" + unpadded URL-safe base64 of the compact ASCII JSON [server, tool].
std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name);

// The registry's aliases, in order, that are not built-in tool names; empty
// without a session record. Does not wait for discovery.
std::vector<std::string> registered_mcp_tool_aliases();

// Waits until the MCP server file is loaded and the servers are discovered:
// the window's own wait when it offers one, else a shielded wait on the
// configuration task in the session record. At once without a session record.
aio::Task<void> ensure_tool_server_catalog_ready();

// ---- discovery and the registry ----

// Registry entry: {"server_name", "tool_name", "description"[, "read_only_hint"]}
// ("read_only" is added by the tool search).

// Discovers `servers` (names: the keys of a map or the texts of a list) one
// after another. Returns (alias -> entry for every server discovered
// completely, names of the servers that failed).
aio::Task<std::pair<Json, std::vector<std::string>>> discover_tool_server_catalog(Json servers,
                                                                                  SessionLoader load_session);

// Replaces the registry's contents with a fresh discovery of `servers` in one
// step; returns the failed server names.
aio::Task<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers, SessionLoader load_session);

// Drops `server_name`'s entries, then appends a fresh discovery of them. False
// (entries left out) when the server cannot be listed; a null session cannot.
aio::Task<bool> refresh_mcp_server_tools(Json& registry, std::string server_name, ToolServerSessionPtr session);

// Definition records {"description", "parameters"} of the registered `aliases`,
// each server listed once; servers that cannot be reached contribute nothing.
aio::Task<Json> enable_server_capability_definitions(const Json& registry, std::vector<std::string> aliases,
                                                     SessionLoader load_session);

// ---- the loaded-tool scope ----

// Undoes one begin_mcp_tool_scope; usable once, on the task that opened it.
class McpToolScopeToken {
 public:
  McpToolScopeToken() = default;

 private:
  friend McpToolScopeToken begin_mcp_tool_scope();
  friend void end_mcp_tool_scope(McpToolScopeToken token);
  std::shared_ptr<const Json> previous_;
  std::shared_ptr<bool> used_;
  aio::TaskRef task_;
};

// Opens an empty scope for the running task (also inside another scope).
McpToolScopeToken begin_mcp_tool_scope();
// Restores the scope that was current before the matching opening. Throws
// std::logic_error for a used token or one from another task.
void end_mcp_tool_scope(McpToolScopeToken token);

// Loads a registered tool into the current scope after checking it against
// the server's current listing; returns its complete definition (the listed
// tool with "name" and "callable_name" the alias, "server_name", "tool_name",
// "description" and "inputSchema" set).
aio::Task<Json> load_selected_mcp_tool(Json server_name, Json tool_name);

// ---- provider schemas and the argument envelope ----

// (the enabled tool names with registered aliases replaced by the ones loaded
// in the current scope, the loaded tools' function schemas for `provider`:
// "generic" wrapped as {"type": "function", "function": ...}, "gemini" bare,
// anything else flat with "type" first).
aio::Task<std::pair<std::vector<std::string>, Json>> load_provider_tool_server_catalog(
    std::optional<std::vector<std::string>> enabled_tools, std::string provider);

// The tool names of provider function schemas made for `provider`.
std::vector<std::string> schemas_aliases(const Json& schemas, std::string_view provider);

// (arguments, rationale) of a model's envelope {"rationale", "arguments"}.
// Throws std::invalid_argument with the text for the model.
std::pair<Json, std::string> parse_mcp_tool_call(const Json& payload);

// ---- display and invocation ----

// The approval text: server, tool, arguments as one line of JSON and the
// reason, all with credentials masked, cut at INVOCATION_DISPLAY_LIMIT.
std::string format_mcp_invocation(std::string_view server_name, std::string_view tool_name, const Json& arguments,
                                  std::string_view rationale = "");

// Runs one call of a loaded tool. Returns the result text, or the text of a
// refusal (policy, user); raises std::runtime_error naming tool and server for
// every failure after the argument checks, with the caught error nested.
aio::Task<std::string> invoke_mcp_tool(std::string alias, Json arguments, std::string rationale,
                                       MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace detail {

std::optional<std::pair<std::string, std::string>> _decode_mcp_alias(std::string_view alias);
std::pair<std::string, std::string> _tool_identity(std::string_view alias, const Json* loaded, const Json* metadata);

struct SessionContext {
  LiveContext* state = nullptr;
  SessionLoader loader;  // empty when the window offers no sessions
};
SessionContext _session_context();

// The field `name` of a map, or null.
Json _field(const Json& value, std::string_view name);

aio::Task<Json> _all_server_tools(ToolServerSession& session);
aio::Task<Json> _discover_server_tools(std::string server_name, ToolServerSessionPtr session);
void _remove_server_tools(Json& registry, std::string_view server_name);

Json _definition_record(const Json& tool);
Json _complete_tool_definition(const Json& tool, std::string_view server_name, std::string_view tool_name,
                               std::string_view alias);
// Throws std::invalid_argument "MCP tool '…' on server '…' has a malformed input schema; …".
void _validate_input_schema(const Json* schema, std::string_view server_name, std::string_view tool_name);

// The current scope's loaded-tool map, or null outside a scope.
std::shared_ptr<const Json> _loaded_tools();
aio::Task<Json> _find_server_tool(ToolServerSession& session, std::string server_name, std::string tool_name);
aio::Task<void> _verify_loaded_schema(ToolServerSession& session, Json loaded, std::string server_name,
                                      std::string tool_name);
// JSON equality with numbers compared by value (1 equals 1.0).
bool _json_equal(const Json& a, const Json& b);

Json _provider_arguments_schema(const Json& input_schema);
Json _rationale_schema();
// The rationale unchanged; throws std::invalid_argument for one that is not
// text, blank, or longer than MCP_RATIONALE_MAX_LENGTH.
std::string _validate_mcp_rationale(const Json& rationale);

Json _sanitize_invocation_value(const Json& value, std::string_view key = "");
std::string _bounded_rationale_display(std::string_view rationale);
void _log_mcp_tool_call(std::string_view server_name, std::string_view tool_name, const Json& arguments);
// The "[TOOL] server.tool(name=value, ...)" line that _log_mcp_tool_call writes.
std::string _tool_call_log_line(std::string_view server_name, std::string_view tool_name, const Json& arguments);
std::tuple<std::string, std::string, std::string> _mcp_invocation_signature(std::string_view server_name,
                                                                            std::string_view tool_name,
                                                                            const Json& arguments);

std::string _tool_result_text(const Json& result, std::string_view server_name, std::string_view tool_name);

// None when the call may run, else the denial text.
aio::Task<std::optional<std::string>> _authorize_mcp_invocation(LiveContext& state, Json metadata, Json arguments,
                                                                std::string rationale);

std::runtime_error _invocation_error(std::string_view server_name, std::string_view tool_name, std::string_view detail);
bool _registry_matches_identity(const Json* metadata, std::string_view server_name, std::string_view tool_name);

}  // namespace detail

}  // namespace tool_server_catalog

using tool_server_catalog::begin_mcp_tool_scope;
using tool_server_catalog::discover_tool_server_catalog;
using tool_server_catalog::enable_server_capability_definitions;
using tool_server_catalog::end_mcp_tool_scope;
using tool_server_catalog::ensure_tool_server_catalog_ready;
using tool_server_catalog::format_mcp_invocation;
using tool_server_catalog::invoke_mcp_tool;
using tool_server_catalog::load_provider_tool_server_catalog;
using tool_server_catalog::load_selected_mcp_tool;
using tool_server_catalog::mcp_tool_alias;
using tool_server_catalog::McpToolScopeToken;
using tool_server_catalog::parse_mcp_tool_call;
using tool_server_catalog::refresh_mcp_server_tools;
using tool_server_catalog::refresh_mcp_tool_registry;
using tool_server_catalog::registered_mcp_tool_aliases;
using tool_server_catalog::schemas_aliases;

}  // namespace quarvo::ai

QUARVO_EXPORT_END
