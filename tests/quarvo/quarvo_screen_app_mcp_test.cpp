// The window's MCP parts on a headless terminal with the npm reference
// servers: the trust prompt for the project's server file, the load and
// discovery, sessions on demand, the reload and the approval prompt.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/tui/app_harness.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/mcp_peers.hpp"

namespace quarvo {

// Gives these tests read and write access to the window's private map of MCP sessions, keyed by
// server name, so they can compare the session recorded at start-up with what acquire_mcp_session
// hands out later.
struct detail::WindowTestAccess {
  static std::map<std::string, ToolServerSessionPtr>& sessions(QuarvoScreenApp& app) { return app.mcp_server_sessions; }
};

namespace {

using App = QuarvoScreenApp;
using AppAccess = detail::WindowTestAccess;
using Json = nlohmann::ordered_json;
using tui_test::drive;
using tui_test::type;
namespace fs = std::filesystem;

// Every test here launches the npm reference servers, so SetUp runs the session set-up first and
// then require_mcp_peers before any test body starts.
class WindowMcpTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ::test_support::require_mcp_peers();
  }
};

// Writes the project's .quarvo/mcp.json as {"mcpServers": servers}, indented by two, and creates
// the directory when it is missing. The temporary ofstream closes at the end of the statement, so
// the file is complete before the next reload reads it.
void write_servers(const fs::path& project, const Json& servers) {
  fs::create_directories(project / ".quarvo");
  std::ofstream(project / ".quarvo" / "mcp.json") << Json{{"mcpServers", servers}}.dump(2);
}
// A stdio entry that runs the "everything" reference server under node.
Json everything() { return {{"command", "node"}, {"args", {::test_support::EVERYTHING}}}; }
// A stdio entry for the filesystem reference server, with root passed as its only extra argument.
Json filesystem(const fs::path& root) {
  return {{"command", "node"}, {"args", {::test_support::FILESYSTEM, root.string()}}};
}

// Takes the window's output log to be the screen's first child; the dynamic_cast to a reference
// throws std::bad_cast if that child is not a RichLog.
std::vector<std::string> plain_lines(App* app) {
  std::vector<std::string> out;
  for (const auto& l : dynamic_cast<tui::RichLog&>(*app->screen().children().at(0)).lines()) out.push_back(l.plain());
  return out;
}

// Whole-line match on plain text, so the expected text must match indentation and quoting exactly.
bool has_line(App* app, const std::string& text) {
  auto lines = plain_lines(app);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Waits (10 s at most) until the window asks for a choice, then presses `key`.
aio::Task<bool> answer(App* app, tui::HeadlessTerminal* t, std::string key) {
  // Polls every 10 ms, at most 1000 times, for picker_keys, which is only set while the window
  // waits for a choice.
  for (int i = 0; i < 1000 && !app->picker_keys; ++i) co_await aio::sleep(std::chrono::milliseconds(10));
  // Returning false instead of typing lets the caller's EXPECT_TRUE report a prompt that never
  // came, rather than sending the key to some other input.
  if (!app->picker_keys) co_return false;
  co_await type(app, t, key);
  co_return true;
}

// Adding the bool comparison adds 0 or 1 per entry. An entry without server_name compares as "",
// so it never counts for a named server.
std::size_t tools_of(const LiveContext& c, const std::string& server) {
  std::size_t n = 0;
  for (const auto& [alias, entry] : c.mcp_tool_registry.items()) n += entry.value("server_name", "") == server;
  return n;
}

// "<no record>" and "<absent>" let a test tell a missing server record from a missing key, and
// both from a key whose value is empty.
std::string status(const LiveContext& c, const std::string& server, const std::string& key) {
  auto record = c.mcp_server_status.find(server);
  if (record == c.mcp_server_status.end()) return "<no record>";
  auto value = record->second.find(key);
  return value == record->second.end() ? "<absent>" : value->second;
}

TEST_F(WindowMcpTest, TheServerFileIsTrustedBeforeAnyServerStartsAndAskedAgainWhenItChanges) {
  fs::create_directories(project_ / "shared");
  write_servers(project_, {{"everything", everything()}, {"files", filesystem(project_ / "shared")}});
  // The file names two servers, everything and files, and the window asks about it at mount,
  // before either can start.
  LiveContext& ctx = start_session();
  App app(ctx);
  // A 400-column terminal keeps each long command line of the prompt on a single log line, so
  // has_line can match it whole.
  drive(app, {400, 80}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    LiveContext& c = a->live_context;
    const fs::path project = c.project.project_root;
    // Declined: nothing starts, the records say why, nothing is remembered.
    EXPECT_TRUE(co_await answer(a, t, "n"));
    // Waits for the settings task started at mount to finish, so the records checked below are
    // final.
    co_await c.tasks.current_tool_server_settings_task.wait_done();
    // The prompt lists each server as its name followed by its command and arguments, each in
    // single quotes.
    EXPECT_TRUE(has_line(a, "  everything: 'node' '" + ::test_support::EVERYTHING + "'"));
    EXPECT_TRUE(
        has_line(a, "  files: 'node' '" + ::test_support::FILESYSTEM + "' '" + (project / "shared").string() + "'"));
    EXPECT_TRUE(c.mcp_servers.empty());
    EXPECT_TRUE(c.mcp_tool_registry.empty());
    EXPECT_EQ(status(c, "files", "connection"), "not connected");
    EXPECT_EQ(status(c, "files", "error"), App::MCP_SERVERS_DECLINED);
    // The link manager keeps its own status, separate from mcp_server_status, and it too shows
    // nothing started.
    EXPECT_EQ(c.tool_server_link_manager.get_server_status("everything"), "not connected");
    bool refused = false;
    try {
      // After a decline, acquiring a session throws MCPServerError instead of launching the
      // server.
      co_await a->acquire_mcp_session("everything");
    } catch (const MCPServerError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(c.tool_server_link_manager.get_server_status("everything"), "not connected");
    EXPECT_FALSE(c.user_settings.contains("approved_mcp_files"));

    // Asked again at the reload; approved, the servers are added and connect when tools are needed.
    auto reload = aio::spawn(a->reload_tool_server_settings());
    EXPECT_TRUE(co_await answer(a, t, "y"));
    auto report = co_await reload.join();
    // Index 1 is the Added line; index 0 is the "MCP configuration reloaded." header.
    EXPECT_EQ(report.at(1), "Added: everything, files");
    // Right after approval the servers are only pending; they connect and list their tools once
    // ensure_tool_server_catalog_ready runs.
    EXPECT_EQ(status(c, "files", "discovery"), "pending");
    co_await ai::ensure_tool_server_catalog_ready();
    for (const char* server : {"everything", "files"}) {
      EXPECT_EQ(status(c, server, "connection"), "connected") << server;
      EXPECT_EQ(status(c, server, "discovery"), "discovered") << server;
      EXPECT_GT(tools_of(c, server), 0u) << server;
    }
    // The approval is stored under the project root path.
    EXPECT_TRUE(c.user_settings["approved_mcp_files"].contains(c.project.project_root.string()));

    // Unchanged content is not asked about again.
    report = co_await a->reload_tool_server_settings();
    EXPECT_EQ(report, (std::vector<std::string>{"MCP configuration reloaded.", "Added: none", "Removed: none",
                                                "Changed: none"}));

    // A changed file is; declining it stops and drops every server of it.
    write_servers(project, {{"everything", everything()}});
    reload = aio::spawn(a->reload_tool_server_settings());
    EXPECT_TRUE(co_await answer(a, t, "n"));
    report = co_await reload.join();
    // The decline removes both servers, not only the one dropped from the file, and the report
    // ends with the declined message as a Failure line.
    EXPECT_EQ(report,
              (std::vector<std::string>{"MCP configuration reloaded.", "Added: none", "Removed: everything, files",
                                        "Changed: none", "Failure: " + std::string(App::MCP_SERVERS_DECLINED)}));
    EXPECT_TRUE(c.mcp_tool_registry.empty());
    // "everything" is still in the file, so it keeps a record marked declined; "files" is gone
    // from the file and has no record at all.
    EXPECT_EQ(status(c, "everything", "discovery"), "declined");
    EXPECT_EQ(status(c, "files", "discovery"), "<no record>");
    EXPECT_NE(c.tool_server_link_manager.get_server_status("everything"), "connected");
  });
  // The approval is kept in the user settings file.
  std::ifstream saved(home_ / ".quarvo.json");
  // Read after drive returns, once the window has shut down and the settings have been written.
  Json settings = Json::parse(saved);
  // Exactly one entry remains for the single project root, after one approval and the later
  // decline.
  EXPECT_EQ(settings["approved_mcp_files"].size(), 1u);
}

TEST_F(WindowMcpTest, StartUpDiscoversApprovedServersAndSessionsFollowReconnectsAndFailures) {
  fs::create_directories(project_ / "shared");
  ::test_support::EverythingOverHttp http;
  http.start();
  ASSERT_NE(http.port(), 0) << "server-everything over HTTP did not start";
  // Five entries: two stdio reference servers, one HTTP server, one whose program does not exist,
  // and one stdio entry carrying a field that stdio entries do not accept.
  write_servers(project_, {{"everything", everything()},
                           {"files", filesystem(project_ / "shared")},
                           {"web", {{"url", http.url()}}},
                           {"broken", {{"command", "quarvo-no-such-program"}}},
                           {"bad", {{"command", "x"}, {"timeout", 1}}}});
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {400, 80}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    LiveContext& c = a->live_context;
    const fs::path project = c.project.project_root;
    EXPECT_TRUE(co_await answer(a, t, "y"));
    co_await ai::ensure_tool_server_catalog_ready();
    // Only the invalid entry produces a diagnostic. The missing program is a runtime failure and
    // shows up in its status record instead.
    EXPECT_EQ(c.mcp_diagnostics, std::vector<std::string>{"MCP server 'bad' is invalid: unsupported field(s) for "
                                                          "stdio: timeout."});
    EXPECT_EQ(status(c, "everything", "connection"), "connected");
    EXPECT_EQ(status(c, "everything", "discovery"), "discovered");
    EXPECT_EQ(status(c, "everything", "error"), "");
    EXPECT_EQ(status(c, "broken", "connection"), "disconnected");
    EXPECT_EQ(status(c, "broken", "discovery"), "failed");
    EXPECT_TRUE(status(c, "broken", "error").starts_with("MCP server 'broken'")) << status(c, "broken", "error");
    // An entry rejected as invalid never gets a status record.
    EXPECT_EQ(status(c, "bad", "connection"), "<no record>");
    std::size_t everything_tools = tools_of(c, "everything");
    EXPECT_GT(everything_tools, 0u);
    EXPECT_EQ(status(c, "web", "connection"), "connected");
    EXPECT_EQ(status(c, "web", "discovery"), "discovered");
    EXPECT_EQ(tools_of(c, "web"), everything_tools);  // the same server over streamable HTTP

    // The session recorded at start-up is handed out as it is.
    auto recorded = AppAccess::sessions(*a).at("everything");
    // Equal pointers show that a live session is handed out as recorded, not reopened.
    EXPECT_EQ(co_await a->acquire_mcp_session("everything"), recorded);

    // After a reconnect the new session's tools are listed again.
    c.mcp_tool_registry.erase(c.mcp_tool_registry.begin().key());
    // Closing through the link manager leaves the recorded session stale, so the next acquire has
    // to open a new one.
    co_await c.tool_server_link_manager.close_server("everything");
    auto fresh = co_await a->acquire_mcp_session("everything");
    EXPECT_NE(fresh, recorded);
    EXPECT_EQ(AppAccess::sessions(*a).at("everything"), fresh);
    EXPECT_EQ(tools_of(c, "everything"), everything_tools);
    EXPECT_EQ(status(c, "everything", "connection"), "connected");

    // A server that cannot be opened any more loses its tools, and the error reaches the caller.
    c.mcp_servers["files"]["command"] = "quarvo-no-such-program";
    co_await c.tool_server_link_manager.close_server("files");
    bool failed = false;
    try {
      co_await a->acquire_mcp_session("files");
    } catch (const MCPServerError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(tools_of(c, "files"), 0u);
    // The failed server's entry is dropped from the session map along with its tools.
    EXPECT_EQ(AppAccess::sessions(*a).count("files"), 0u);
    EXPECT_EQ(status(c, "files", "connection"), "disconnected");
    EXPECT_EQ(status(c, "files", "discovery"), "failed");

    // The bridge reaches these through the window's services.
    EXPECT_TRUE(a->mcp_session_loader());
    EXPECT_TRUE(a->tool_server_catalog_readiness());
    EXPECT_TRUE(a->mcp_tool_approval_prompt());
  });
  // Stopped only after drive returns, so the HTTP server outlives the window's shutdown.
  http.stop();
}

TEST_F(WindowMcpTest, AReloadAppliesOnlyWhatTheEditChangedAndReportsIt) {
  fs::create_directories(project_ / "shared");
  // Three identical everything entries, so a later edit can keep one, change one and drop one.
  write_servers(project_, {{"keep", everything()}, {"edit", everything()}, {"drop", everything()}});
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {400, 80}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    LiveContext& c = a->live_context;
    const fs::path project = c.project.project_root;
    EXPECT_TRUE(co_await answer(a, t, "y"));
    co_await ai::ensure_tool_server_catalog_ready();
    // Kept to show that the reload leaves an unchanged server's session in place.
    auto kept = AppAccess::sessions(*a).at("keep");

    Json edited = everything();
    // Adding an env entry changes "edit" alone, so it is reported as changed.
    edited["env"] = {{"QUARVO_MARK", "1"}};
    // The new file keeps keep, changes edit, adds a server literally named "Added", drops drop,
    // and adds x with an ftp URL that must be rejected.
    write_servers(project, {{"keep", everything()},
                            {"edit", edited},
                            {"Added", filesystem(project / "shared")},
                            {"x", {{"url", "ftp://nowhere"}}}});
    auto reload = aio::spawn(a->reload_tool_server_settings());
    EXPECT_TRUE(co_await answer(a, t, "y"));
    auto report = co_await reload.join();
    // Report order: header, Added, Removed, Changed, one Failure line per invalid entry, then the
    // notice about pending connections. The server "Added" appears by its name as it stands.
    EXPECT_EQ(report,
              (std::vector<std::string>{"MCP configuration reloaded.", "Added: Added", "Removed: drop", "Changed: edit",
                                        "Failure: MCP server 'x' is invalid: 'url' must be a valid HTTP or HTTPS URL.",
                                        "New and changed servers will connect when MCP tools are next needed."}));
    // Only new and changed servers wait in mcp_pending_servers; the invalid x is not among them.
    EXPECT_EQ(c.mcp_pending_servers, (std::set<std::string>{"Added", "edit"}));
    EXPECT_EQ(tools_of(c, "edit"), 0u);
    EXPECT_EQ(tools_of(c, "drop"), 0u);
    EXPECT_EQ(status(c, "drop", "connection"), "<no record>");
    // The changed server's record carries no error key while it is pending.
    EXPECT_EQ(status(c, "edit", "error"), "<absent>");
    EXPECT_EQ(AppAccess::sessions(*a).at("keep"), kept);
    EXPECT_EQ(c.tool_server_link_manager.get_server_status("keep"), "connected");

    // A second readiness call connects the pending servers and empties the set.
    co_await ai::ensure_tool_server_catalog_ready();
    EXPECT_TRUE(c.mcp_pending_servers.empty());
    EXPECT_EQ(status(c, "Added", "discovery"), "discovered");
    EXPECT_EQ(status(c, "edit", "discovery"), "discovered");
    EXPECT_GT(tools_of(c, "Added"), 0u);

    // A file that cannot be parsed is not applied.
    std::ofstream(c.project.project_root / ".quarvo" / "mcp.json") << "{";
    // No answer is sent, so the reload must finish without a prompt; a file that cannot be parsed
    // is reported before any approval is asked.
    report = co_await a->reload_tool_server_settings();
    EXPECT_EQ(report, (std::vector<std::string>{
                          "Failure: Configuration was not applied because .quarvo/mcp.json could not be read or "
                          "parsed.",
                          ".quarvo/mcp.json contains malformed JSON."}));
    // The previous configuration stays in force, so "Added" is still known.
    EXPECT_TRUE(c.mcp_servers.contains("Added"));
  });
}

TEST_F(WindowMcpTest, TheApprovalPromptReturnsEachAnswerAndPutsTheInputStateBack) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {400, 80}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    // Each case gives the keys pressed in order, any reason text typed after R, and the decision
    // and reason expected back.
    struct Case {
      std::string keys;
      std::optional<std::string> typed;
      std::string decision;
      std::optional<std::string> reason;
    };
    // "Y" shows an upper-case key is taken as "y". In "xd" the x is not one of the prompt's keys,
    // so the prompt stays open until d. The reason "  too risky " comes back trimmed, and with R
    // and nothing typed the reason is "" rather than none.
    for (const Case& c : std::vector<Case>{{"Y", std::nullopt, "y", std::nullopt},
                                           {"g", std::nullopt, "g", std::nullopt},
                                           {"xd", std::nullopt, "d", std::nullopt},
                                           {"r", "  too risky ", "r", "too risky"},
                                           {"R", "", "r", ""}}) {
      // Asked while the model works: the spinner runs with its message, action and tip.
      a->disable_input("Thinking");
      a->set_spinner_action("reading");
      auto tip = a->current_tip;
      auto asked = aio::spawn(a->request_mcp_tool_approval("server: s\ntool: t"));
      // Each key gets its own answer call, which waits for the picker to be showing before typing.
      for (char key : c.keys) EXPECT_TRUE(co_await answer(a, t, std::string(1, key)));
      EXPECT_TRUE(has_line(a, "  (R) Deny, and provide a reason."));
      if (c.typed) {
        // After R the window switches to WAITING_FOR_TEXT for the reason; this polls up to 10 s
        // for that switch.
        for (int i = 0; i < 1000 && a->live_context.workflow.input_mode != InputMode::WAITING_FOR_TEXT; ++i) {
          co_await aio::sleep(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(a->input->placeholder(), "Enter a reason for denying this MCP action");
        // With an empty reason nothing is typed and only the submit key is sent.
        if (!c.typed->empty()) co_await type(a, t, *c.typed);
        co_await type(a, t, "\x13");  // Ctrl+S submits typed text
      }
      McpToolApproval got = co_await asked.join();
      EXPECT_EQ(got.decision, c.decision) << c.keys;
      EXPECT_EQ(got.reason, c.reason) << c.keys;
      EXPECT_TRUE(a->input->disabled());
      EXPECT_EQ(a->input->styles().opacity, 0.5);
      EXPECT_TRUE(a->spinner_task && !a->spinner_task.done());
      EXPECT_EQ(a->spinner_message, "Thinking");
      EXPECT_EQ(a->spinner_action, "reading");
      EXPECT_EQ(a->current_tip, tip);
      EXPECT_FALSE(a->picker_keys);
    }

    // Asked while another step waits for typed text: that step gets the next submission.
    a->live_context.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
    a->enable_input("Your goal");
    co_await a->wait_idle();  // the stopped spinner clears the box as it ends
    a->input->set_text("half typed");
    auto waiting = aio::spawn(a->wait_for_input());
    // Lets wait_for_input register its future before the approval prompt takes over the input.
    co_await aio::yield_now();
    auto asked = aio::spawn(a->request_mcp_tool_approval("details"));
    EXPECT_TRUE(co_await answer(a, t, "d"));
    EXPECT_EQ((co_await asked.join()).decision, "d");
    EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::WAITING_FOR_TEXT);
    EXPECT_EQ(a->input->text(), "half typed");
    EXPECT_EQ(a->input->placeholder(), "Your goal");
    EXPECT_TRUE(a->input->has_focus());
    // The d key went to the prompt, so the earlier waiter has received nothing yet.
    EXPECT_FALSE(waiting.done());
    co_await type(a, t, "\x13");
    // The next submission goes to the earlier waiter with the text it had before the prompt.
    EXPECT_EQ(co_await waiting.join(), "half typed");

    // Cancelled while the keys show: the prompt's future is cancelled and the state put back.
    a->return_to_command_input();
    a->live_context.workflow.input_mode = InputMode::COMMAND;
    asked = aio::spawn(a->request_mcp_tool_approval("details"));
    for (int i = 0; i < 1000 && !a->picker_keys; ++i) co_await aio::sleep(std::chrono::milliseconds(10));
    // A copy of the prompt's future, checked after the asking task is cancelled.
    auto prompt_future = a->input_future;
    asked.cancel();
    co_await asked.wait_done();
    EXPECT_TRUE(asked.cancelled());
    // Cancelling the task that asked also cancels the prompt's future, and the mode and enabled
    // box are put back.
    EXPECT_TRUE(prompt_future && prompt_future->cancelled());
    EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(a->input->disabled());
  });
}

}  // namespace
}  // namespace quarvo
