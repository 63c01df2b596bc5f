/*
 * Handles /mcp as a background task. The argument must be a single word, "list" or "reload", in
 * any case. "list" awaits a health report for the live context and prints each server and the
 * configuration diagnostics. "reload" asks the window for its settings-reload function and prints
 * the lines it returns. A std::exception from either path is caught at the top.
 */
#include "quarvo/command_handlers/slash_toolserver_action.hpp"

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pytext/text.hpp"
#include "quarvo/command_handlers/project_settings.hpp"
#include "quarvo/console.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/state.hpp"
#include "quarvo/tool_server_health.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* TOOL_SERVER_SETTINGS_GUIDANCE = "Edit <project-root>/.quarvo/mcp.json to configure MCP servers.";
constexpr const char* USAGE = "Usage: /mcp <list|reload>. Edit <project-root>/.quarvo/mcp.json to configure servers.";

void print_no_servers() {
  cout(std::string("\nNo MCP servers are configured. ") + TOOL_SERVER_SETTINGS_GUIDANCE, "yellow");
}

// Each diagnostic must be a JSON string; get<std::string> throws otherwise, and the top-level
// catch reports it.
void print_configuration_diagnostics(const Json& diagnostics) {
  for (const Json& line : diagnostics) cout("  Configuration: " + line.get<std::string>(), "yellow");
}

// The report needs "servers" and "diagnostics", and each server needs name, type, discovery and
// connection strings. "error" is optional and is shown only when non-empty. at() throws on any
// missing key.
void print_server_status(const Json& report) {
  const Json& servers = report.at("servers");
  if (servers.empty()) {
    print_no_servers();
  } else {
    cout("\nConfigured MCP servers:", "bold");
    for (const Json& server : servers) {
      cout("\n" + server.at("name").get<std::string>() + " (" + server.at("type").get<std::string>() +
           "): Discovery: " + server.at("discovery").get<std::string>() +
           "; Connection: " + server.at("connection").get<std::string>());
      auto error = server.find("error");
      if (error != server.end() && !error->get<std::string>().empty()) {
        cout("  Status: " + error->get<std::string>(), "yellow");
      }
    }
  }
  print_configuration_diagnostics(report.at("diagnostics"));
}

aio::Task<void> reload_configuration(LiveContext& state) {
  std::function<aio::Task<std::vector<std::string>>()> reload;
  // With no window, or when the window returns an empty function, `reload` stays empty and the red
  // guidance is printed instead.
  if (state.tui != nullptr) reload = state.tui->tool_server_settings_reload();
  if (!reload) {
    cout(std::string("\nUnable to reload MCP configuration. ") + TOOL_SERVER_SETTINGS_GUIDANCE, "red");
    co_return;
  }
  std::vector<std::string> lines;
  bool failed = false;
  // A throwing reload is reported here with its own red line, so it never reaches the outer catch
  // in slash_toolserver_action.
  try {
    lines = co_await reload();
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    cout("\nUnable to apply MCP configuration. Check <project-root>/.quarvo/mcp.json.", "red");
    co_return;
  }
  // Lines starting with "Failure:" show in yellow. The no-servers notice checks state.mcp_servers
  // after the reload has run.
  for (const std::string& line : lines) cout("\n" + line, line.starts_with("Failure:") ? "yellow" : "default");
  if (state.mcp_servers.empty()) print_no_servers();
}

aio::Task<void> run(std::string action) {
  LiveContext& state = get_state();
  if (action == "list") {
    print_server_status(co_await get_tool_server_health_report(state));
  } else {
    co_await reload_configuration(state);
  }
}

}  // namespace

aio::Task<void> slash_toolserver_action(HandlerArgument argument) {
  const std::vector<std::string> params = project_settings::params_of(argument);
  // Zero words or several words leave `action` empty, and an empty action falls through to the
  // usage message.
  const std::string action = params.size() == 1 ? pytext::lower(params[0]) : "";
  if (action != "list" && action != "reload") {
    cout(std::string("\n") + USAGE, "yellow");
    co_return;
  }
  bool failed = false;
  try {
    co_await run(action);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) cout("\nUnable to inspect MCP configuration safely. Check <project-root>/.quarvo/mcp.json.", "red");
}

void register_slash_toolserver_action() {
  register_handler("slash_toolserver_action", BackgroundHandler(slash_toolserver_action));
}

}  // namespace quarvo::command_handlers
