// The MCP status report and the /mcp command: servers as the session record
// and the link manager show them (one of them a real server-everything over
// stdio), the wait for a running configuration load, and the command's lines.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/command_handlers/slash_toolserver_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/tool_server_health.hpp"
#include "support/recording_window.hpp"

namespace quarvo {
namespace {

using namespace std::chrono_literals;
using aio::Task;
using Json = nlohmann::ordered_json;
using Line = ConsoleCapture::Line;
using command_handlers::WordList;

// Entry script of the reference server that "b" runs through node; MCP_PEERS_DIR is supplied at
// build time.
const std::string EVERYTHING = std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string DECLINED = "Not started: the project's .quarvo/mcp.json has not been approved.";

// Fixture with a session whose record holds four servers in mixed states plus two diagnostics,
// shared by the report and /mcp tests.
class ToolServerStatusTest : public test_support::SessionTest {
 protected:
  // Four servers in the order b, a, c, d: b connected, a pending, c failed
  // discovery, d declined; and two diagnostics.
  LiveContext& configured_session() {
    LiveContext& state = start_session();
    // Order b, a, c, d is deliberate: the output must follow record order, not sort by name. "c"
    // has no type, so it shows as unknown.
    state.mcp_servers = {{"b", {{"type", "stdio"}, {"command", "node"}, {"args", {EVERYTHING, "stdio"}}}},
                         {"a", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", Json::object()}}},
                         {"c", {{"command", "node"}}},
                         {"d", {{"type", "stdio"}, {"command", "node"}, {"args", Json::array()}}}};
    // "b" has an empty error, which the report and listing must treat as no error at all.
    state.mcp_server_status["b"] = {{"connection", "connected"}, {"discovery", "discovered"}, {"error", ""}};
    state.mcp_server_status["a"] = {{"connection", "pending"}, {"discovery", "pending"}};
    state.mcp_server_status["c"] = {
        {"connection", "connecting"}, {"discovery", "failed"}, {"error", "Unable to discover tools from this server."}};
    state.mcp_server_status["d"] = {{"connection", "disconnected"}, {"error", DECLINED}};
    state.mcp_diagnostics = {"MCP server 'x' has no command.", "Unknown root field: extra."};
    return state;
  }

  // Opens a live session to "b" before the command so "b" appears connected; both steps run inside
  // one aio::run loop.
  static void run_command(LiveContext& state, command_handlers::HandlerArgument argument) {
    aio::run([](LiveContext& state, command_handlers::HandlerArgument argument) -> Task<void> {
      co_await state.tool_server_link_manager.get_session("b", state.mcp_servers["b"]);
      co_await command_handlers::slash_toolserver_action(std::move(argument));
    }(state, std::move(argument)));
  }
};

TEST_F(ToolServerStatusTest, ReportShowsEachServerInOrderWithoutItsDefinition) {
  // Stops the test early when the reference servers are not installed, since "b" needs a real
  // process.
  ASSERT_TRUE(std::filesystem::exists(EVERYTHING)) << "scripts/setup.sh --tests installs the MCP reference servers";
  LiveContext& state = configured_session();
  Json report = aio::run([](LiveContext& state) -> Task<Json> {
    co_await state.tool_server_link_manager.get_session("b", state.mcp_servers["b"]);
    co_return co_await get_tool_server_health_report(state);
  }(state));
  // Definitions are left out: only name, type, discovery, connection and a non-empty error are
  // kept. c's "connecting" and d's "disconnected" both come out as "not connected", d's missing
  // discovery as "not started", while a keeps "pending".
  EXPECT_EQ(report,
            (Json{{"servers",
                   {{{"name", "b"}, {"type", "stdio"}, {"discovery", "discovered"}, {"connection", "connected"}},
                    {{"name", "a"}, {"type", "http"}, {"discovery", "pending"}, {"connection", "pending"}},
                    {{"name", "c"},
                     {"type", "unknown"},
                     {"discovery", "failed"},
                     {"connection", "not connected"},
                     {"error", "Unable to discover tools from this server."}},
                    {{"name", "d"},
                     {"type", "stdio"},
                     {"discovery", "not started"},
                     {"connection", "not connected"},
                     {"error", DECLINED}}}},
                  {"diagnostics", {"MCP server 'x' has no command.", "Unknown root field: extra."}}}));
  // Clearing the report's diagnostics leaves the session's two entries in place, so the report
  // does not share that list.
  report["diagnostics"].clear();
  EXPECT_EQ(state.mcp_diagnostics.size(), 2u);
}

TEST_F(ToolServerStatusTest, ReportWaitsForTheRunningLoadAndTakesItsOutcome) {
  LiveContext& state = start_session();
  aio::run([](LiveContext& state) -> Task<void> {
    // With no load task running, the report returns at once with two empty arrays.
    EXPECT_EQ(co_await get_tool_server_health_report(state),
              (Json{{"servers", Json::array()}, {"diagnostics", Json::array()}}));
    // A load that finishes only after 200ms, giving a window in which reports must wait for it.
    state.tasks.current_tool_server_settings_task = aio::spawn(
        [](LiveContext& state) -> Task<void> {
          co_await aio::sleep(200ms);
          state.mcp_servers = {{"late", {{"type", "stdio"}}}};
          // Asked from within the load itself, the report does not wait.
          Json own = co_await get_tool_server_health_report(state);
          // The load sees the one server it has just stored.
          EXPECT_EQ(own["servers"].size(), 1u);
        }(state),
        "load");
    // A cancelled report leaves the load running.
    auto early = aio::spawn(get_tool_server_health_report(state), "early");
    co_await aio::sleep(20ms);
    // Cancelling the report 20ms in, while the load still sleeps, must not reach the load it was
    // waiting on.
    early.cancel();
    co_await early.wait_done();
    EXPECT_TRUE(early.cancelled());
    EXPECT_FALSE(state.tasks.current_tool_server_settings_task.done());
    // This report waits out the rest of the load and reflects its result, the single "late"
    // server.
    Json report = co_await get_tool_server_health_report(state);
    EXPECT_EQ(report["servers"].size(), 1u);
    EXPECT_EQ(report["servers"].at(0)["name"], "late");

    state.tasks.current_tool_server_settings_task = aio::spawn(
        []() -> Task<void> {
          throw std::runtime_error("load failed");
          // The unreachable co_return makes the lambda a coroutine, so the throw happens inside
          // the task and not when it is created.
          co_return;
        }(),
        "failing");
    // The /mcp listing tells a failed report in one red line.
    co_await command_handlers::slash_toolserver_action(WordList{{"list"}});
  }(state));
  // The whole run prints only this line: reports print nothing, and the failed load turns the
  // listing into one red message.
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {"\nUnable to inspect MCP configuration safely. Check <project-root>/.quarvo/mcp.json.", "red"}}));
}

TEST_F(ToolServerStatusTest, ListPrintsServersFailuresThenDiagnostics) {
  LiveContext& state = configured_session();
  // Upper-case "LIST" is accepted, so subcommands match regardless of case.
  run_command(state, WordList{{"LIST"}});
  // A bold header, then one default line per server in record order; a yellow Status line follows
  // only servers with a non-empty error, so b has none. Configuration diagnostics come last.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {"\nConfigured MCP servers:", "bold"},
                         {"\nb (stdio): Discovery: discovered; Connection: connected", "default"},
                         {"\na (http): Discovery: pending; Connection: pending", "default"},
                         {"\nc (unknown): Discovery: failed; Connection: not connected", "default"},
                         {"  Status: Unable to discover tools from this server.", "yellow"},
                         {"\nd (stdio): Discovery: not started; Connection: not connected", "default"},
                         {"  Status: " + DECLINED, "yellow"},
                         {"  Configuration: MCP server 'x' has no command.", "yellow"},
                         {"  Configuration: Unknown root field: extra.", "yellow"},
                     }));
}

TEST_F(ToolServerStatusTest, UsageNoServersAndReload) {
  const Line usage{"\nUsage: /mcp <list|reload>. Edit <project-root>/.quarvo/mcp.json to configure servers.", "yellow"};
  const Line no_servers{
      "\nNo MCP servers are configured. Edit <project-root>/.quarvo/mcp.json to configure MCP servers.", "yellow"};
  LiveContext& state = start_session();
  // The lines that one command prints.
  auto command = [&](command_handlers::HandlerArgument argument) {
    // Only the lines this command adds are returned, so each check ignores earlier output.
    const auto before = lines().size();
    aio::run(command_handlers::slash_toolserver_action(std::move(argument)));
    auto all = lines();
    return std::vector<Line>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  // No words, an empty list, an extra word, an unknown subcommand and an untrimmed " list" all
  // print only the usage line.
  const std::vector<command_handlers::HandlerArgument> wrong = {WordList{}, WordList{std::vector<std::string>{}},
                                                                WordList{{"list", "list"}}, WordList{{"status"}},
                                                                WordList{{" list"}}};
  for (const auto& argument : wrong) EXPECT_EQ(command(argument), std::vector<Line>{usage});

  // With no servers the listing still prints the diagnostics after the no-servers line.
  state.mcp_diagnostics = {"Unknown root field: extra."};
  EXPECT_EQ(command(WordList{{"list"}}),
            (std::vector<Line>{no_servers, {"  Configuration: Unknown root field: extra.", "yellow"}}));

  // Without a window offering the reload.
  EXPECT_EQ(command(WordList{{"reload"}}),
            (std::vector<Line>{
                {"\nUnable to reload MCP configuration. Edit <project-root>/.quarvo/mcp.json to configure MCP servers.",
                 "red"}}));
  test_support::RecordingWindow window(state);
  // A window whose reload has not been set still gives a red first line.
  EXPECT_EQ(command(WordList{{"reload"}}).at(0).style, "red");

  // A reload that throws is reported as a failure to apply, not to reload.
  window.reload = []() -> Task<std::vector<std::string>> {
    throw std::runtime_error("apply broke");
    co_return std::vector<std::string>{};
  };
  EXPECT_EQ(
      command(WordList{{"Reload"}}),
      (std::vector<Line>{{"\nUnable to apply MCP configuration. Check <project-root>/.quarvo/mcp.json.", "red"}}));

  // Each returned message gets its own line; only those starting with capital "Failure:" are
  // yellow. With no servers configured the no-servers line follows.
  window.reload = []() -> Task<std::vector<std::string>> {
    co_return std::vector<std::string>{"Failure: Unable to load .quarvo/mcp.json.", "failure: lower case",
                                       "MCP configuration reloaded."};
  };
  EXPECT_EQ(command(WordList{{"reload"}}), (std::vector<Line>{{"\nFailure: Unable to load .quarvo/mcp.json.", "yellow"},
                                                              {"\nfailure: lower case", "default"},
                                                              {"\nMCP configuration reloaded.", "default"},
                                                              no_servers}));
  state.mcp_servers = {{"kept", {{"type", "stdio"}}}};
  // Once a server is configured the trailing no-servers line is dropped, leaving the three
  // messages.
  EXPECT_EQ(command(WordList{{"reload"}}).size(), 3u);
}

}  // namespace
}  // namespace quarvo
