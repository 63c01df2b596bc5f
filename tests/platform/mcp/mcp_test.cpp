/*
 * Exercises mcp::ClientSession over two transports against reference servers from test_support.
 * One is a child process spoken to over stdio; the other is a Streamable HTTP endpoint behind a
 * logging proxy that tests steer with control messages. Each test drives a coroutine to completion
 * with aio::run, initializes a session, makes requests, and checks either the results or the kind,
 * RPC code or HTTP status of the mcp::Error raised. Stdio tests cover timeouts, cancellation, a
 * dying server, a command that cannot start and closing the server's whole process tree. HTTP
 * tests read back the proxy's request log.
 */
#include "platform/mcp/mcp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cancel_after.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_peers.hpp"

using namespace std::chrono_literals;
using aio::Task;
using mcp::ErrorKind;
using mcp::Json;
namespace fs = std::filesystem;

namespace {

using test_support::alive;
using test_support::EVERYTHING;
using test_support::EVERYTHING_PAGED;
using test_support::FILESYSTEM;
using test_support::tree_of;

// Every test that talks to a reference server calls this first.
void require_peers() { test_support::require_mcp_peers(); }

// Starts command, node by default, with args. The third field is left empty here, while
// CommandThatCannotStart passes an environment map there.
std::unique_ptr<mcp::ClientSession> stdio_session(std::vector<std::string> args, mcp::SessionOptions options = {},
                                                  std::string command = "node") {
  return std::make_unique<mcp::ClientSession>(
      std::make_unique<mcp::StdioTransport>(mcp::StdioParameters{std::move(command), std::move(args), std::nullopt}),
      std::move(options));
}

// The failure `body` raises; a test failure when it raises none.
template <class T>
Task<mcp::Error> failure_of(Task<T> body) {
  // caught stays empty when body completes, and exceptions other than mcp::Error propagate. A
  // PROTOCOL placeholder is returned after the recorded failure, so that callers can keep going
  // and check its fields.
  std::optional<mcp::Error> caught;
  try {
    co_await std::move(body);
  } catch (const mcp::Error& e) {
    caught = e;
  }
  if (!caught) {
    ADD_FAILURE() << "no mcp::Error was raised";
    caught.emplace(ErrorKind::PROTOCOL, "none");
  }
  co_return *caught;
}

// Arguments for the echo tool, whose reply the tests compare as "Echo: " plus the text.
Json echo_args(const std::string& text) { return Json{{"message", text}}; }
// Arguments that keep the long-running tool busy past the short timeouts and cancel delays used
// below.
Json long_operation() { return Json{{"duration", 6}, {"steps", 6}}; }

TEST(McpStdio, SpeaksToTheReferenceServer) {
  require_peers();
  aio::run([]() -> Task<void> {
    auto notified = std::make_shared<std::vector<std::string>>();
    mcp::SessionOptions options;
    // Records each notification's method. The vector is shared through a pointer, so the callback
    // copied into options can write to it while the test reads it.
    options.on_notification = [notified](const Json& m) { notified->push_back(m["method"]); };
    auto session = stdio_session({EVERYTHING, "stdio"}, options);
    Json init = co_await session->initialize(10s);
    // The version the session settled on during initialize.
    EXPECT_EQ(session->protocol_version(), "2025-06-18");
    EXPECT_EQ(init["serverInfo"]["name"], "mcp-servers/everything");

    Json tools = co_await session->list_tools();
    std::set<std::string> names;
    for (const auto& t : tools["tools"]) names.insert(t["name"]);
    EXPECT_TRUE(names.count("echo") && names.count("trigger-long-running-operation"));

    // Non-ASCII text and quotes must survive the round trip unchanged.
    Json echo = co_await session->call_tool("echo", echo_args("hello é漢 \"q\""));
    EXPECT_EQ(echo["content"][0]["text"], "Echo: hello é漢 \"q\"");
    EXPECT_FALSE(echo.value("isError", false));
    // An unknown tool comes back as a result with isError set, not as an exception, unlike the
    // missing resource below.
    Json unknown = co_await session->call_tool("no-such-tool", Json::object());
    EXPECT_EQ(unknown["isError"], true);

    Json resources = co_await session->list_resources();
    // The first listed resource is read next, so an empty list ends the test here instead of
    // indexing past the end.
    if (resources["resources"].empty()) {
      ADD_FAILURE() << "no resources listed";
      co_return;
    }
    Json doc = co_await session->read_resource(resources["resources"][0]["uri"]);
    EXPECT_TRUE(doc["contents"][0]["text"].is_string());
    Json blob = co_await session->read_resource("demo://resource/dynamic/blob/1");
    EXPECT_FALSE(blob["contents"][0]["blob"].get<std::string>().empty());
    // A resource the server does not know raises REQUEST_FAILED carrying the server's RPC code.
    auto missing = co_await failure_of(session->read_resource("demo://nope"));
    EXPECT_EQ(missing.kind(), ErrorKind::REQUEST_FAILED);
    EXPECT_EQ(missing.rpc_code(), -32602);

    co_await session->ping();
    // By the time ping returns, a tools/list_changed notification must have reached
    // on_notification.
    EXPECT_NE(std::find(notified->begin(), notified->end(), "notifications/tools/list_changed"), notified->end());
    co_await session->close();
    EXPECT_FALSE(session->is_open());
  }());
}

// Follows nextCursor until it is absent, capped at 50 pages. The paged server gives 100 distinct
// resources over 10 pages.
TEST(McpStdio, PagesWithCursors) {
  require_peers();
  aio::run([]() -> Task<void> {
    auto session = stdio_session({EVERYTHING_PAGED, "stdio"});
    co_await session->initialize(10s);
    std::set<std::string> uris;
    int pages = 0;
    std::optional<std::string> cursor;
    do {
      Json page = co_await session->list_resources(cursor);
      ++pages;
      for (const auto& r : page["resources"]) uris.insert(r["uri"]);
      auto next = page.find("nextCursor");
      // A missing or non-string nextCursor ends the loop.
      cursor = next != page.end() && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
    } while (cursor && pages < 50);
    EXPECT_EQ(pages, 10);
    EXPECT_EQ(uris.size(), 100u);

    // The server ignores a tool cursor and answers the whole list; the cursor is sent all the same.
    Json tools = co_await session->list_tools("MTA=");
    EXPECT_FALSE(tools["tools"].empty());
    // An undecodable cursor is refused with the server's own error code, reported as
    // REQUEST_FAILED.
    auto bad = co_await failure_of(session->list_resources("!!not-base64!!"));
    EXPECT_EQ(bad.kind(), ErrorKind::REQUEST_FAILED);
    EXPECT_EQ(bad.rpc_code(), 5);
    co_await session->close();
  }());
}

TEST(McpStdio, FilesystemServerResultsAndRefusals) {
  require_peers();
  // Static, so that the coroutine lambda, which captures nothing, can read it. The process id
  // keeps concurrent runs apart.
  static fs::path root;
  root = fs::temp_directory_path() / ("mcp-fs-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "hello.txt") << "line1\nline2 é\n";
  aio::run([]() -> Task<void> {
    auto session = stdio_session({FILESYSTEM, root.string()});
    co_await session->initialize(10s);
    Json read = co_await session->call_tool("read_text_file", Json{{"path", (root / "hello.txt").string()}});
    EXPECT_EQ(read["content"][0]["text"], "line1\nline2 é\n");
    // A path outside the served root is refused as a tool result with isError, not as an
    // exception.
    Json outside = co_await session->call_tool("read_text_file", Json{{"path", "/etc/hostname"}});
    EXPECT_EQ(outside["isError"], true);
    // This server offers no resources, so listing them fails with method-not-found.
    auto none = co_await failure_of(session->list_resources());
    EXPECT_EQ(none.kind(), ErrorKind::REQUEST_FAILED);
    EXPECT_EQ(none.rpc_code(), -32601);
    co_await session->close();
  }());
  fs::remove_all(root);
}

TEST(McpStdio, TimeOutAndCancelLeaveTheSessionUsable) {
  require_peers();
  aio::run([]() -> Task<void> {
    auto session = stdio_session({EVERYTHING, "stdio"});
    co_await session->initialize(10s);
    auto start = aio::Clock::now();
    // A 300 ms timeout must raise TIMEOUT well before the long operation would finish.
    auto late = co_await failure_of(session->call_tool("trigger-long-running-operation", long_operation(), 300ms));
    EXPECT_EQ(late.kind(), ErrorKind::TIMEOUT);
    EXPECT_LT(aio::Clock::now() - start, 5s);

    EXPECT_TRUE(co_await test_support::cancelled_after(
        session->call_tool("trigger-long-running-operation", long_operation()), 200ms));

    // After both a timeout and a cancel, the same session must still answer a new call.
    Json echo = co_await session->call_tool("echo", echo_args("after"), 5s);
    EXPECT_EQ(echo["content"][0]["text"], "Echo: after");
    co_await session->close();
  }());
}

TEST(McpStdio, ServerExitingMidCallFailsPendingAndLaterRequests) {
  require_peers();
  aio::run([]() -> Task<void> {
    auto session = stdio_session({EVERYTHING, "stdio"});
    co_await session->initialize(10s);
    // The call runs as its own task, and the sleep leaves it in flight when the server is killed.
    auto call = aio::spawn(session->call_tool("trigger-long-running-operation", long_operation()), "call");
    co_await aio::sleep(300ms);
    // stdio_session always builds a StdioTransport, which gives access to the child's pid.
    auto* transport = dynamic_cast<mcp::StdioTransport*>(&session->transport());
    ::kill(transport->process()->pid(), SIGKILL);
    // The pending call fails as a closed stream. The session then counts as closed, later requests
    // fail the same way, and close is still allowed.
    auto lost = co_await failure_of(call.join());
    EXPECT_EQ(lost.kind(), ErrorKind::CLOSED_STREAM);
    EXPECT_FALSE(session->is_open());
    auto after = co_await failure_of(session->ping());
    EXPECT_EQ(after.kind(), ErrorKind::CLOSED_STREAM);
    co_await session->close();
  }());
}

TEST(McpStdio, CommandThatCannotStart) {
  // A loop is in place while the transport is constructed, though nothing is awaited.
  aio::Loop loop;
  // A missing absolute path and a bare name not found on the given PATH must both fail inside the
  // constructor, as START with ENOENT.
  for (std::string command : {"/nonexistent/quarvo-mcp-server", "quarvo-no-such-mcp-server"}) {
    try {
      mcp::StdioTransport transport({command, {}, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}});
      ADD_FAILURE() << command << " started";
    } catch (const mcp::Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::START) << command;
      EXPECT_EQ(e.os_error(), ENOENT) << command;
    }
  }
}

// One server exits when its input ends, the other keeps running; a shell
// leaves a background child in the tree of each.
TEST(McpStdio, CloseEndsTheServersWholeTree) {
  require_peers();
  for (const std::string& server : {EVERYTHING, EVERYTHING_PAGED}) {
    // Static so that the captureless coroutine can read it. sh starts a background sleep and then
    // execs the server, so the tree holds at least the server and the sleep.
    static std::string script;
    script = "sleep 300 & exec node " + server + " stdio";
    aio::run([]() -> Task<void> {
      auto session = stdio_session({"-c", script}, {}, "/bin/sh");
      co_await session->initialize(10s);
      auto* transport = dynamic_cast<mcp::StdioTransport*>(&session->transport());
      // The tree is taken before close, because afterwards process() is null and the pids would be
      // gone.
      auto tree = tree_of(transport->process()->pid());
      EXPECT_GE(tree.size(), 2u) << script;
      co_await session->close();
      // Every process of the tree, the background sleep included, must be dead once close returns.
      for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << script << ": process " << pid << " is left";
      EXPECT_EQ(transport->process(), nullptr);
    }());
  }
}

// ---------------------------------------------------------------------------
// Streamable HTTP, through a logging proxy in front of the reference server.

class McpHttp : public ::testing::Test {
 public:
  // One proxy serves the whole suite. It is started before the first test and stopped after the
  // last.
  static void SetUpTestSuite() { peer_.start(); }
  static void TearDownTestSuite() { peer_.stop(); }
  void SetUp() override {
    require_peers();
    proxy_port_ = peer_.port();
    ASSERT_GT(proxy_port_, 0) << "the proxy did not start";
    // Clears the log and turns off session expiry, which SessionEndedByTheServer turns on, so each
    // test starts from the same proxy state.
    aio::run(control(Json{{"clear_log", true}, {"expire", false}}));
  }

  // The host is a parameter so that RedirectsStayOnTheirOrigin can name "localhost", a different
  // origin on the same port.
  static std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/mcp") {
    return peer_.url(host, path);
  }
  static Task<void> control(Json change) { return peer_.control(std::move(change)); }
  static Task<Json> log() { return peer_.log(); }
  // The logged bodies, parsed, of the requests that sent JSON.
  static Task<std::vector<Json>> logged_messages() {
    std::vector<Json> out;
    for (const auto& entry : co_await log()) {
      // Parsing without exceptions yields a discarded value for bodies that are not JSON, such as
      // an empty DELETE, and those are skipped.
      Json body = Json::parse(entry["body"].get<std::string>(), nullptr, false);
      if (!body.is_discarded()) out.push_back(body);
    }
    co_return out;
  }
  // Waits (at most 10 s) until a logged message satisfies `match`.
  static Task<bool> eventually_logged(std::function<bool(const Json&)> match) {
    // 100 tries at 100 ms each make up the 10 s limit.
    for (int i = 0; i < 100; ++i) {
      for (const auto& m : co_await logged_messages()) {
        if (match(m)) co_return true;
      }
      co_await aio::sleep(100ms);
    }
    co_return false;
  }
  static std::unique_ptr<mcp::ClientSession> session(http::Client& client, mcp::SessionOptions options = {},
                                                     std::string address = url()) {
    mcp::HttpOptions http_options;
    // Every request of these sessions carries this header, which SessionHeadersAndDeleteOnClose
    // checks on each logged entry.
    http_options.headers = {{"X-Api-Key", "secret-value"}};
    return std::make_unique<mcp::ClientSession>(
        std::make_unique<mcp::HttpTransport>(std::move(address), client, http_options), std::move(options));
  }

  static inline test_support::EverythingOverHttp peer_;
  static inline int proxy_port_ = 0;
};

TEST_F(McpHttp, SessionHeadersAndDeleteOnClose) {
  aio::run([]() -> Task<void> {
    http::Client client;
    auto s = session(client);
    co_await s->initialize(10s);
    auto& transport = dynamic_cast<mcp::HttpTransport&>(s->transport());
    std::string id = transport.session_id();
    EXPECT_FALSE(id.empty());
    Json echo = co_await s->call_tool("echo", echo_args("über http"), 10s);
    EXPECT_EQ(echo["content"][0]["text"], "Echo: über http");
    Json resources = co_await s->list_resources();
    EXPECT_FALSE(resources["resources"].empty());
    co_await s->close();

    Json entries = co_await log();
    // Initialize, the initialized notification, echo, the listing and DELETE make at least four
    // entries. The guard protects the index 1 below.
    if (entries.size() < 4) {
      ADD_FAILURE() << "only " << entries.size() << " requests logged";
      co_return;
    }
    for (const auto& e : entries) EXPECT_EQ(e["headers"].value("x-api-key", ""), "secret-value");
    // The first entry is initialize, whose reply supplies the session id, so only later requests
    // can carry the id and the protocol version.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["headers"].value("mcp-session-id", ""), id);
      EXPECT_EQ(entries[i]["headers"].value("mcp-protocol-version", ""), "2025-06-18");
    }
    EXPECT_EQ(Json::parse(entries[1]["body"].get<std::string>())["method"], "notifications/initialized");
    // Closing the session sends DELETE as its last request.
    EXPECT_EQ(entries.back()["method"], "DELETE");
  }());
}

TEST_F(McpHttp, ErrorStatusThenANewSessionWorks) {
  aio::run([]() -> Task<void> {
    // The proxy fails the first session's initialize with status 500. A second session on the same
    // client must then work normally.
    co_await control(Json{{"fail", {500}}});
    http::Client client;
    auto first = session(client);
    auto failed = co_await failure_of(first->initialize(10s));
    EXPECT_EQ(failed.kind(), ErrorKind::STATUS);
    EXPECT_EQ(failed.status_code(), 500);
    auto second = session(client);
    co_await second->initialize(10s);
    co_await second->ping(10s);
    co_await second->close();
  }());
}

TEST_F(McpHttp, SessionEndedByTheServer) {
  aio::run([]() -> Task<void> {
    http::Client client;
    auto s = session(client);
    co_await s->initialize(10s);
    // The server forgets the session, so the next call gets 404, and the session counts as closed
    // afterwards.
    co_await control(Json{{"expire", true}});
    auto lost = co_await failure_of(s->call_tool("echo", echo_args("x"), 10s));
    EXPECT_EQ(lost.kind(), ErrorKind::STATUS);
    EXPECT_EQ(lost.status_code(), 404);
    EXPECT_FALSE(s->is_open());
    auto after = co_await failure_of(s->ping(10s));
    // Once the session is closed, later requests fail locally as a closed stream.
    EXPECT_EQ(after.kind(), ErrorKind::CLOSED_STREAM);
    co_await s->close();
  }());
}

TEST_F(McpHttp, TimeOutAndCancelWithdrawTheRequest) {
  aio::run([]() -> Task<void> {
    http::Client client;
    auto s = session(client);
    co_await s->initialize(10s);
    auto late = co_await failure_of(s->call_tool("trigger-long-running-operation", long_operation(), 300ms));
    EXPECT_EQ(late.kind(), ErrorKind::TIMEOUT);
    EXPECT_TRUE(co_await test_support::cancelled_after(s->call_tool("trigger-long-running-operation", long_operation()),
                                                       300ms));

    // A timeout and a cancel must each send notifications/cancelled naming the withdrawn
    // tools/call id. withdrawn is rebuilt on each poll until both show up, while calls only grows
    // and the set drops duplicates.
    std::set<Json> withdrawn;
    std::set<Json> calls;
    for (int i = 0; i < 100 && withdrawn.size() < 2; ++i) {
      withdrawn.clear();
      for (const auto& m : co_await logged_messages()) {
        if (m.value("method", "") == "notifications/cancelled") withdrawn.insert(m["params"]["requestId"]);
        if (m.value("method", "") == "tools/call") calls.insert(m["id"]);
      }
      co_await aio::sleep(100ms);
    }
    // Exactly the two withdrawn calls were cancelled, nothing else.
    EXPECT_EQ(withdrawn, calls);
    EXPECT_EQ(withdrawn.size(), 2u);

    // Closing the session ends a call whose reply stream is still open.
    auto start = aio::Clock::now();
    // Started as a separate task so that close can run while its reply stream is open.
    auto open_call = aio::spawn(s->call_tool("trigger-long-running-operation", long_operation()), "call");
    co_await aio::sleep(300ms);
    co_await s->close();
    auto closed = co_await failure_of(open_call.join());
    EXPECT_EQ(closed.kind(), ErrorKind::CLOSED_STREAM);
    // close must end the open call promptly, well before the long operation would finish.
    EXPECT_LT(aio::Clock::now() - start, 5s);
  }());
}

TEST_F(McpHttp, ServerRequestsAndNotificationsAreAnswered) {
  aio::run([]() -> Task<void> {
    auto notified = std::make_shared<std::vector<Json>>();
    mcp::SessionOptions options;
    options.on_notification = [notified](const Json& m) { notified->push_back(m); };
    http::Client client;
    auto s = session(client, options);
    co_await s->initialize(10s);
    // The proxy puts a ping with a string id, a roots/list with id 0 and a log notification before
    // its next reply. The client answers both requests and passes the notification to
    // on_notification.
    co_await control(Json{{"prepend",
                           {{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}},
                            {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "roots/list"}},
                            {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", "hi"}}}}}}});
    Json echo = co_await s->call_tool("echo", echo_args("y"), 10s);
    EXPECT_EQ(echo["content"][0]["text"], "Echo: y");
    // The answers go back to the server as requests, so they appear in the proxy's log, possibly
    // after echo has returned; hence the polling.
    EXPECT_TRUE(co_await eventually_logged(
        [](const Json& m) { return m.value("id", Json()) == "srv-1" && m.contains("result"); }));
    // roots/list is not supported, so its answer is a method-not-found error, and it must still be
    // sent for id 0.
    EXPECT_TRUE(co_await eventually_logged([](const Json& m) {
      return m.value("id", Json()) == 0 && m.contains("error") && m["error"]["code"] == -32601;
    }));
    bool seen = std::any_of(notified->begin(), notified->end(),
                            [](const Json& m) { return m["method"] == "notifications/message"; });
    EXPECT_TRUE(seen);
    co_await s->close();
  }());
}

TEST_F(McpHttp, AnswersOfTheWrongShape) {
  // Each case replaces the next answer with one of a bad shape and names the error kind expected.
  // PROTOCOL is for JSON-RPC content that is unusable, REMOTE_PROTOCOL for content that is not
  // JSON or is empty, CLOSED_STREAM for an event stream ending unanswered, and REQUEST_FAILED for
  // an error answer.
  struct Case {
    const char* what;
    const char* content_type;
    const char* body;
    ErrorKind kind;
  };
  static const std::vector<Case> cases{
      {"tools not a list", "application/json", R"({"jsonrpc":"2.0","id":{id},"result":{"tools":5}})",
       ErrorKind::PROTOCOL},
      {"event not JSON", "text/event-stream", "event: message\ndata: not json\n\n", ErrorKind::PROTOCOL},
      {"JSON not parseable", "application/json", R"({"jsonrpc":)", ErrorKind::PROTOCOL},
      {"neither result nor error", "application/json", R"({"jsonrpc":"2.0","id":{id}})", ErrorKind::PROTOCOL},
      {"stream ends unanswered", "text/event-stream",
       "id: x\ndata: \n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
       ErrorKind::CLOSED_STREAM},
      {"plain text", "text/plain", "hello", ErrorKind::REMOTE_PROTOCOL},
      {"empty answer", "application/json", "", ErrorKind::REMOTE_PROTOCOL},
      {"an error answer", "text/event-stream",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":{id},\"error\":{\"code\":-32603,\"message\":\"Connection "
       "closed\"}}\n\n",
       ErrorKind::REQUEST_FAILED},
  };
  aio::run([]() -> Task<void> {
    http::Client client;
    auto s = session(client);
    co_await s->initialize(10s);
    for (const auto& c : cases) {
      co_await control(Json{{"reply", {{"content_type", c.content_type}, {"body", c.body}}}});
      auto e = co_await failure_of(s->list_tools(std::nullopt, 10s));
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      // An error answer passes the server's message and code through.
      if (c.kind == ErrorKind::REQUEST_FAILED) {
        EXPECT_STREQ(e.what(), "Connection closed");
        EXPECT_EQ(e.rpc_code(), -32603);
      }
    }
    // No bad answer closes the session: it must still ping afterwards.
    EXPECT_TRUE(s->is_open());
    co_await s->ping(10s);
    co_await s->close();

    // A fresh session whose initialize reply names a protocol version the client does not accept
    // must fail as PROTOCOL.
    co_await control(Json{
        {"reply",
         {{"content_type", "application/json"},
          {"body", R"({"jsonrpc":"2.0","id":{id},"result":{"protocolVersion":"1999-01-01","capabilities":{}}})"}}}});
    auto fresh = session(client);
    auto e = co_await failure_of(fresh->initialize(10s));
    EXPECT_EQ(e.kind(), ErrorKind::PROTOCOL);
  }());
}

TEST_F(McpHttp, RedirectsStayOnTheirOrigin) {
  aio::run([]() -> Task<void> {
    http::Client client;
    auto s = session(client);
    co_await s->initialize(10s);
    // A 307 to a path on the same origin is followed, as the last logged path shows.
    co_await control(Json{{"redirect", {{"status", 307}, {"location", "/mcp-moved"}}}});
    co_await s->ping(10s);
    Json entries = co_await log();
    EXPECT_EQ(entries.back()["path"], "/mcp-moved");

    // A redirect to "localhost" is another origin even on the same port, so it is not followed.
    // The 307 surfaces as a status error and only the first request reaches the log.
    co_await control(Json{{"clear_log", true}, {"redirect", {{"status", 307}, {"location", url("localhost")}}}});
    auto e = co_await failure_of(s->ping(10s));
    EXPECT_EQ(e.kind(), ErrorKind::STATUS);
    EXPECT_EQ(e.status_code(), 307);
    entries = co_await log();
    EXPECT_EQ(entries.size(), 1u);
    for (const auto& entry : entries) EXPECT_EQ(entry["host"], "127.0.0.1:" + std::to_string(proxy_port_));
    co_await s->close();
  }());
}

TEST_F(McpHttp, UnreachableServerIsANetworkError) {
  aio::run([]() -> Task<void> {
    http::Client client;
    // A free loopback port has no listener, so connecting fails as NETWORK.
    auto s = session(client, {}, "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/mcp");
    auto e = co_await failure_of(s->initialize(10s));
    EXPECT_EQ(e.kind(), ErrorKind::NETWORK);
  }());
}

}  // namespace
