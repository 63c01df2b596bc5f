/*
 * Tests of the manager that starts MCP servers on demand and hands out one session proxy per
 * server name, either as a stdio child process or over streamable HTTP. Concurrent callers share a
 * single start, and each server's status moves between "not connected", "connecting", "connected"
 * and "disconnected". Failures reach callers as MCPServerError texts that hold only the server
 * name and a fixed phrase. The stdio tests drive real servers and kill processes to check that
 * whole process trees end. The HTTP tests steer a fault-injecting proxy through JSON control
 * messages, and the last group feeds hand-made exceptions to the manager's static classification
 * helpers.
 */
#include "quarvo/tool_server_link.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "quarvo/logger.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peers.hpp"

using namespace std::chrono_literals;
using aio::Task;
using mcp::Json;
using quarvo::MCPServerError;
using quarvo::SafeSession;
using quarvo::ToolServerLinkManager;
using Manager = ToolServerLinkManager;
namespace fs = std::filesystem;

namespace {

// Path of a helper server script in the test source tree, used by the shutdown test.
const std::string STUBBORN_SERVER = std::string(QUARVO_TEST_SOURCE_DIR) + "/stubborn_mcp_server.py";

// A stdio definition with "node" as the default command; callers pass "/bin/sh" or "python3"
// instead where needed.
Json stdio_server(std::vector<std::string> args, std::string command = "node") {
  return Json{{"type", "stdio"}, {"command", std::move(command)}, {"args", std::move(args)}};
}

Json everything_stdio() { return stdio_server({test_support::EVERYTHING, "stdio"}); }

// A server started through a shell that writes the shell's pid (the server's,
// after exec) to `pidfile` first; `before` runs in the shell before that.
Json server_with_pidfile(const fs::path& pidfile, const std::string& before = "") {
  // `$$` is the shell's pid, and exec replaces the shell with node, so the pid written to the file
  // is the server's own. Whatever `before` starts in the background stays a child of that same
  // process.
  std::string script = before + "echo $$ > " + pidfile.string() + "; exec node " + test_support::EVERYTHING + " stdio";
  return stdio_server({"-c", script}, "/bin/sh");
}

// Gives 0 when the file is missing or holds no number, which the callers' checks turn into
// failures.
pid_t read_pid(const fs::path& pidfile) {
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  return pid;
}

// The test process's pid is part of the name, so concurrent runs do not share files.
fs::path scratch_file(const std::string& name) {
  return fs::temp_directory_path() / ("tsl-" + std::to_string(::getpid()) + "-" + name);
}

Json echo_args(const std::string& text) { return Json{{"message", text}}; }

// The text of the MCPServerError `body` raises; a test failure when it raises another or none.
template <class T>
Task<std::string> failure_text(Task<T> body) {
  // settle keeps the outcome instead of throwing, so the error can be inspected here.
  auto out = co_await aio::settle(std::move(body));
  std::string text;
  // If nothing failed, the empty text also fails the caller's comparison with the expected
  // message.
  if (!out.failed()) {
    ADD_FAILURE() << "no failure was raised";
    co_return text;
  }
  // Rethrowing is the way to match the stored exception by its type.
  try {
    std::rethrow_exception(out.error());
  } catch (const MCPServerError& e) {
    text = e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an MCPServerError: " << e.what();
  }
  co_return text;
}

// Collects the records of the manager's logger while it lives.
class ManagerLog : public test_support::LogCapture {
 public:
  // Records are captured from the logger named "quarvo.tool_server_link".
  ManagerLog() : LogCapture(quarvo::logger::get("quarvo.tool_server_link")) {}
};

// Waits (at most 10 s) until the server's status is `status`.
Task<bool> status_becomes(const Manager& manager, const std::string& name, const std::string& status) {
  // 200 checks 50 ms apart, which is 10 s at most; the final comparison reports whether the status
  // was reached.
  for (int i = 0; i < 200 && manager.get_server_status(name) != status; ++i) co_await aio::sleep(50ms);
  co_return manager.get_server_status(name) == status;
}

TEST(ToolServerLink, SharesOneStartAndHandsOutOneProxy) {
  test_support::require_mcp_peers();
  aio::run([]() -> Task<void> {
    Manager manager;
    // An unknown name reports "not connected", and closing a server that was never started does
    // nothing.
    EXPECT_EQ(manager.get_server_status("everything"), "not connected");
    co_await manager.close_server("never used");
    auto first = aio::spawn(manager.get_session("everything", everything_stdio()), "first");
    auto second = aio::spawn(manager.get_session("everything", everything_stdio()), "second");
    // Two yields let both spawned calls start and wait on the same start, so the status can be
    // checked while it is "connecting".
    co_await aio::yield_now();
    co_await aio::yield_now();
    EXPECT_EQ(manager.get_server_status("everything"), "connecting");
    auto a = co_await first.join();
    auto b = co_await second.join();
    // Both callers get the same proxy, which shows that a single start served them both.
    EXPECT_EQ(a, b);
    EXPECT_EQ(manager.get_server_status("everything"), "connected");
    // A running server is reused whatever definition comes with the request.
    EXPECT_EQ(co_await manager.get_session("everything", std::nullopt), a);

    // The protocol version negotiated in the handshake is checked against a fixed value.
    EXPECT_EQ(a->protocol_version(), "2025-06-18");
    Json echo = co_await a->call_tool("echo", echo_args("hello é"));
    EXPECT_EQ(echo["content"][0]["text"], "Echo: hello é");
    Json tools = co_await a->list_tools();
    EXPECT_FALSE(tools["tools"].empty());
    Json resources = co_await a->list_resources();
    // A resource is only read when the server lists one.
    if (!resources["resources"].empty()) {
      Json doc = co_await a->read_resource(resources["resources"][0]["uri"]);
      EXPECT_FALSE(doc["contents"].empty());
    }
    // A refusal by the server keeps the session.
    EXPECT_EQ(co_await failure_text(a->read_resource("demo://nope")),
              "MCP server 'everything' failed to complete an operation.");
    EXPECT_EQ(manager.get_server_status("everything"), "connected");
    co_await a->ping();

    // Once aclose has run, the manager refuses every name, including ones it never saw, and
    // inserts the name verbatim, quotes included.
    co_await manager.aclose();
    EXPECT_EQ(manager.get_server_status("everything"), "not connected");
    for (std::string name : {"everything", "never used 'x'"}) {
      EXPECT_EQ(co_await failure_text(manager.get_session(name, everything_stdio())),
                "MCP server '" + name + "' manager is closed.");
    }
    // The old proxy fails like any closed session, and safely.
    EXPECT_EQ(co_await failure_text(a->ping()),
              "MCP server 'everything' disconnected during an operation; completion is unknown.");
  }());
}

TEST(ToolServerLink, FilesystemServerThroughTheProxy) {
  test_support::require_mcp_peers();
  // Kept static so the captureless coroutine lambda can reach it.
  static fs::path root;
  root = scratch_file("fs");
  fs::create_directories(root);
  std::ofstream(root / "hello.txt") << "line1\n";
  aio::run([]() -> Task<void> {
    Manager manager;
    auto s = co_await manager.get_session("files", stdio_server({test_support::FILESYSTEM, root.string()}));
    Json read = co_await s->call_tool("read_text_file", Json{{"path", (root / "hello.txt").string()}});
    EXPECT_EQ(read["content"][0]["text"], "line1\n");
    // A path outside the served root comes back as a tool result with isError true, not as an
    // exception.
    Json outside = co_await s->call_tool("read_text_file", Json{{"path", "/etc/hostname"}});
    EXPECT_EQ(outside["isError"], true);
    // The failure of list_resources on this server surfaces as the generic operation text.
    EXPECT_EQ(co_await failure_text(s->list_resources()), "MCP server 'files' failed to complete an operation.");
    EXPECT_EQ(co_await manager.get_session("files", std::nullopt), s);
    co_await manager.aclose();
  }());
  fs::remove_all(root);
}

TEST(ToolServerLink, ServerExitingMidCallIsDiscardedAndStartedAfresh) {
  test_support::require_mcp_peers();
  static fs::path pidfile;
  pidfile = scratch_file("pid");
  aio::run([]() -> Task<void> {
    Manager manager;
    auto s = co_await manager.get_session("srv", server_with_pidfile(pidfile));
    pid_t pid = read_pid(pidfile);
    EXPECT_GT(pid, 0);
    // The operation is meant to run 6 s in 6 steps; the server is killed 300 ms in, while the call
    // is still pending.
    auto call = aio::spawn(
        failure_text(s->call_tool("trigger-long-running-operation", Json{{"duration", 6}, {"steps", 6}})), "call");
    co_await aio::sleep(300ms);
    ::kill(pid, SIGKILL);
    // The pending call fails with the "completion is unknown" text, and by the time the caller
    // resumes the server has already been discarded.
    EXPECT_EQ(co_await call.join(), "MCP server 'srv' disconnected during an operation; completion is unknown.");
    // Discarded before the caller heard of it.
    EXPECT_EQ(manager.get_server_status("srv"), "not connected");
    // A fresh start with the same pidfile gives a new proxy, not the dead one.
    auto fresh = co_await manager.get_session("srv", server_with_pidfile(pidfile));
    EXPECT_NE(fresh, s);
    Json echo = co_await fresh->call_tool("echo", echo_args("again"));
    EXPECT_EQ(echo["content"][0]["text"], "Echo: again");
    co_await manager.aclose();
  }());
  fs::remove(pidfile);
}

TEST(ToolServerLink, DefinitionsAndStartsThatFail) {
  struct Case {
    const char* what;
    std::optional<Json> definition;
    const char* tail;
  };
  // The type is matched with case, so "STDIO" is invalid. Two different wordings of the
  // configuration message appear, depending on which check refuses the definition. A bare command
  // name and an absolute path that is missing both give "not found", and "/bin/true" exiting
  // before the handshake gives "failed to initialize".
  static const std::vector<Case> cases{
      {"no definition", std::nullopt, "' is not configured."},
      {"type in other case", Json{{"type", "STDIO"}, {"command", "node"}}, "' has an invalid configuration."},
      {"no type", Json{{"command", "node"}}, "' has an invalid configuration."},
      {"stdio without command", Json{{"type", "stdio"}}, "' has an invalid configuration."},
      {"command a list", Json{{"type", "stdio"}, {"command", {"node"}}}, "' has an invalid configuration."},
      {"http url a number", Json{{"type", "http"}, {"url", 5}}, "' has an invalid configuration."},
      {"http headers null", Json{{"type", "http"}, {"url", "http://127.0.0.1:1/"}, {"headers", nullptr}},
       "' has an invalid configuration."},
      {"http header a number", Json{{"type", "http"}, {"url", "http://127.0.0.1:1/"}, {"headers", {{"A", 1}}}},
       "' has an invalid configuration."},
      {"env null", Json{{"type", "stdio"}, {"command", "node"}, {"env", nullptr}}, "' has invalid configuration."},
      {"args not a list", Json{{"type", "stdio"}, {"command", "node"}, {"args", "x"}}, "' has invalid configuration."},
      {"missing executable",
       Json{{"type", "stdio"}, {"command", "quarvo-no-such-mcp-server"}, {"env", {{"API_TOKEN", "secret-env-value"}}}},
       "' executable was not found."},
      {"executable path missing", Json{{"type", "stdio"}, {"command", "/nonexistent/mcp-server"}},
       "' executable was not found."},
      {"exits at once", stdio_server({}, "/bin/true"), "' failed to initialize."},
  };
  // The log is captured for the whole run, so records from every case are counted below.
  ManagerLog log;
  aio::run([]() -> Task<void> {
    Manager manager;
    for (const auto& c : cases) {
      // Each name holds quotes: the error text shows it inside single quotes, while the log shows
      // it inside double quotes.
      std::string name = std::string("my server '") + c.what + "'";
      EXPECT_EQ(co_await failure_text(manager.get_session(name, c.definition)), "MCP server '" + name + c.tail)
          << c.what;
      // A failed start leaves no entry behind; the status is back to "not connected".
      EXPECT_EQ(manager.get_server_status(name), "not connected") << c.what;
    }
    co_await manager.aclose();
  }());
  EXPECT_EQ(log.count("MCP server \"my server 'missing executable'\" failed to start: executable not found."), 1u);
  EXPECT_EQ(log.count("failed to start"), 5u);
  // Environment values from a definition must not appear in any log record.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Stopping one server ends its whole tree, the background child of its shell included.
TEST(ToolServerLink, StoppingAServerLeavesNoProcessOfItsTree) {
  test_support::require_mcp_peers();
  static fs::path pidfile;
  pidfile = scratch_file("tree");
  aio::run([]() -> Task<void> {
    Manager manager;
    // "sleep 300 &" runs before the exec, so the server has a background child of its own.
    auto s = co_await manager.get_session("tree", server_with_pidfile(pidfile, "sleep 300 & "));
    auto tree = test_support::tree_of(read_pid(pidfile));
    // The tree holds at least the server and its sleeping child.
    EXPECT_GE(tree.size(), 2u);
    co_await manager.close_server("tree");
    EXPECT_EQ(manager.get_server_status("tree"), "not connected");
    // Every process of the tree, not only the server, must be gone after close_server.
    for (pid_t pid : tree) EXPECT_FALSE(test_support::alive(pid)) << "process " << pid << " is left";
    // A second close of an already stopped server does nothing, and the next request starts a new
    // process.
    co_await manager.close_server("tree");
    EXPECT_NE(co_await manager.get_session("tree", server_with_pidfile(pidfile)), s);
    co_await manager.aclose();
  }());
  fs::remove(pidfile);
}

// A server that ignores SIGTERM and its input's end, with a child that ignores
// SIGTERM too: shutdown kills the tree within its deadline. With no time left,
// the deadline has passed at once: the tree is killed and the miss is logged.
TEST(ToolServerLink, ShutdownEndsAStubbornServerWithinItsDeadline) {
  struct Case {
    std::optional<double> timeout;
    bool deadline_missed;
  };
  // With the default timeout the tree ends without logging a missed deadline. A timeout of 0
  // counts as already passed, so the tree is killed at once and the miss is logged exactly once.
  for (const Case c : {Case{std::nullopt, false}, Case{0.0, true}}) {
    // Static so the captureless coroutine can read them; they are reassigned on every pass.
    static fs::path pidfile;
    static Case current;
    pidfile = scratch_file("stubborn");
    current = c;
    ManagerLog log;
    aio::run([]() -> Task<void> {
      Manager manager;
      auto s = co_await manager.get_session("stubborn", stdio_server({STUBBORN_SERVER, pidfile.string()}, "python3"));
      co_await s->ping();
      std::set<pid_t> tree;
      // Polls for up to 2 s, 20 ms apart, until both the server and its child appear in the tree.
      for (int i = 0; i < 100 && tree.size() < 2; ++i) {
        tree = test_support::tree_of(read_pid(pidfile));
        co_await aio::sleep(20ms);
      }
      EXPECT_EQ(tree.size(), 2u);
      auto start = aio::Clock::now();
      co_await manager.aclose(current.timeout);
      // Even a server that ignores SIGTERM and its input's end must be gone well within 8 s.
      EXPECT_LT(aio::Clock::now() - start, 8s);
      // A killed process may take a moment to be gone.
      for (int i = 0; i < 100; ++i) {
        if (std::none_of(tree.begin(), tree.end(), test_support::alive)) break;
        co_await aio::sleep(50ms);
      }
      for (pid_t pid : tree) EXPECT_FALSE(test_support::alive(pid)) << "process " << pid << " is left";
    }());
    EXPECT_EQ(log.count("MCP shutdown reached its overall cleanup deadline."), c.deadline_missed ? 1u : 0u);
    fs::remove(pidfile);
  }
}

// ---------------------------------------------------------------------------
// Streamable HTTP, behind the fault-injecting proxy.

class ToolServerLinkHttp : public ::testing::Test {
 public:
  // One proxy process serves the whole suite; it is started once and stopped once.
  static void SetUpTestSuite() { peer_.start(); }
  static void TearDownTestSuite() { peer_.stop(); }
  // Each test clears the proxy's request log and turns off session expiry, so state from an
  // earlier test does not leak.
  void SetUp() override {
    test_support::require_mcp_peers();
    ASSERT_GT(peer_.port(), 0) << "the proxy did not start";
    aio::run(peer_.control(Json{{"clear_log", true}, {"expire", false}}));
  }
  // The header value is one the HTTP tests check never reaches the log.
  static Json definition() {
    return Json{{"type", "http"}, {"url", peer_.url()}, {"headers", {{"X-Api-Key", "secret-value"}}}};
  }
  // How many "initialize" requests the proxy has seen since its log was cleared.
  static Task<int> initialize_requests() {
    int n = 0;
    for (const auto& entry : co_await peer_.log()) {
      // Bodies that are not JSON are parsed without throwing and skipped.
      Json body = Json::parse(entry["body"].get<std::string>(), nullptr, false);
      if (!body.is_discarded() && body.value("method", "") == "initialize") ++n;
    }
    co_return n;
  }

  static inline test_support::EverythingOverHttp peer_;
};

TEST_F(ToolServerLinkHttp, StartRetriesTransientStatusesOnly) {
  struct Case {
    std::vector<int> fail;
    const char* tail;  // null: the start succeeds
    int attempts;
  };
  // The fail list gives the statuses the proxy returns to successive initialize requests. One 500
  // costs one retry (2 attempts), 503 then 429 costs two (3 attempts), and three 500s exhaust all
  // 3 attempts and are reported. 401 and 404 are not retried, so 1 attempt.
  static const std::vector<Case> cases{
      {{}, nullptr, 1},
      {{500}, nullptr, 2},
      {{503, 429}, nullptr, 3},
      {{500, 500, 500}, "' returned an HTTP error.", 3},
      {{401}, "' rejected authentication.", 1},
      {{404}, "' returned an HTTP error.", 1},
  };
  ManagerLog log;
  aio::run([]() -> Task<void> {
    Manager manager;
    for (const auto& c : cases) {
      // The log is cleared per case so that only that case's initialize requests are counted.
      co_await peer_.control(Json{{"clear_log", true}, {"fail", c.fail}});
      std::string what = "fail " + Json(c.fail).dump();
      if (c.tail) {
        EXPECT_EQ(co_await failure_text(manager.get_session("web", definition())),
                  std::string("MCP server 'web") + c.tail)
            << what;
      } else {
        auto s = co_await manager.get_session("web", definition());
        Json echo = co_await s->call_tool("echo", echo_args("über http"));
        EXPECT_EQ(echo["content"][0]["text"], "Echo: über http") << what;
      }
      EXPECT_EQ(co_await initialize_requests(), c.attempts) << what;
      // The server is closed after each case so that the next case has to start it again.
      co_await manager.close_server("web");
    }
    co_await manager.aclose();
  }());
  // The API key from the headers must not appear in any log record.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
}

// The server ends the session (404 on its id): the owner sees the session end,
// and the next request starts a new one.
TEST_F(ToolServerLinkHttp, SessionLostToA404IsStartedAfresh) {
  aio::run([]() -> Task<void> {
    Manager manager;
    auto s = co_await manager.get_session("web", definition());
    co_await s->ping();
    // From here the proxy answers 404 on the session id, as if the server had ended the session.
    co_await peer_.control(Json{{"expire", true}});
    EXPECT_EQ(co_await failure_text(s->call_tool("echo", echo_args("x"))), "MCP server 'web' returned an HTTP error.");
    // The status reaches "disconnected" only after the failed call, so it is polled rather than
    // read once.
    EXPECT_TRUE(co_await status_becomes(manager, "web", "disconnected"));
    co_await peer_.control(Json{{"expire", false}});
    auto fresh = co_await manager.get_session("web", definition());
    // The next request starts a new session, so the proxy differs from the lost one.
    EXPECT_NE(fresh, s);
    Json echo = co_await fresh->call_tool("echo", echo_args("back"));
    EXPECT_EQ(echo["content"][0]["text"], "Echo: back");
    co_await manager.aclose();
  }());
}

TEST_F(ToolServerLinkHttp, UnreachableServerIsRetriedThenReported) {
  aio::run([]() -> Task<void> {
    Manager manager;
    // The port comes from free_loopback_port, so nothing should be listening on it.
    Json def{{"type", "http"},
             {"url", "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/mcp"}};
    auto start = aio::Clock::now();
    EXPECT_EQ(co_await failure_text(manager.get_session("gone", def)), "MCP server 'gone' could not be reached.");
    // Two back-offs: 0.25 s and 0.5 s.
    EXPECT_GE(aio::Clock::now() - start, 700ms);
    co_await manager.aclose();
  }());
}

// ---------------------------------------------------------------------------
// Classification of failures that are hard to produce for real.

template <class E>
std::exception_ptr error(E e) {
  return std::make_exception_ptr(std::move(e));
}

// A status error that carries only its status code.
std::exception_ptr status_error(long status) {
  http::Response response;
  response.status = status;
  return error(http::StatusError(response));
}

// Wraps a cause as a handshake failure, which failure_details reports with the "initialize" phase.
std::exception_ptr in_handshake(std::exception_ptr cause) { return error(Manager::InitializationFailure(cause)); }

TEST(ToolServerLinkClassification, SafeTextsAndRetries) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    const char* phase;
    bool retryable;
    const char* tail;
  };
  using mcp::ErrorKind;
  // The same status is classified differently by phase: 503 gives an HTTP error while starting but
  // "completion is unknown" during an operation. 600 and 429 are retried while 499, 404, 401 and
  // 403 are not. A protocol error gives "malformed response" only inside the handshake wrapper and
  // "failed to start" without it. A refused connection is retried yet reported as a failed start,
  // and any other exception also falls to "failed to start".
  const std::vector<Case> cases{
      {"handshake deadline", in_handshake(error(aio::TimeoutError())), "connect", true, "' connection timed out."},
      {"request time-out", error(mcp::Error(ErrorKind::TIMEOUT, "t")), "operation", true,
       "' disconnected during an operation; completion is unknown."},
      {"401 during an operation", error(mcp::Error::status(401, "s")), "operation", false,
       "' rejected authentication."},
      {"403 while starting", error(mcp::Error::status(403, "s")), "connect", false, "' rejected authentication."},
      {"404", error(mcp::Error::status(404, "s")), "connect", false, "' returned an HTTP error."},
      {"503 while starting", error(mcp::Error::status(503, "s")), "connect", true, "' returned an HTTP error."},
      {"503 during an operation", error(mcp::Error::status(503, "s")), "operation", true,
       "' disconnected during an operation; completion is unknown."},
      {"600", error(mcp::Error::status(600, "s")), "connect", true, "' returned an HTTP error."},
      {"499", error(mcp::Error::status(499, "s")), "connect", false, "' returned an HTTP error."},
      {"HTTP connect failure", error(mcp::Error(ErrorKind::NETWORK, "n")), "connect", true, "' could not be reached."},
      {"HTTP client failure", error(http::Error("h")), "initialize", false, "' could not be reached."},
      {"HTTP status error", status_error(429), "connect", true, "' returned an HTTP error."},
      {"connection refused", error(std::system_error(ECONNREFUSED, std::generic_category())), "connect", true,
       "' failed to start."},
      {"lost session by its text", error(mcp::Error::request_failed(-32000, "Connection CLOSED")), "operation", true,
       "' disconnected during an operation; completion is unknown."},
      {"request refused", error(mcp::Error::request_failed(-32602, "bad params")), "operation", false,
       "' failed to complete an operation."},
      {"closed stream", error(mcp::Error(ErrorKind::CLOSED_STREAM, "any")), "initialize", true,
       "' failed to initialize."},
      {"reply of the wrong shape in the handshake", in_handshake(error(mcp::Error(ErrorKind::PROTOCOL, "p"))),
       "connect", false, "' returned a malformed response."},
      {"reply of the wrong shape while connecting", error(mcp::Error(ErrorKind::PROTOCOL, "p")), "connect", false,
       "' failed to start."},
      {"value of the wrong type", error(std::invalid_argument("v")), "operation", false,
       "' returned a malformed response."},
      {"file not found", error(std::system_error(ENOENT, std::generic_category())), "connect", false,
       "' failed to start."},
      {"anything else", error(std::runtime_error("x")), "elsewhere", false, "' failed to start."},
  };
  for (const auto& c : cases) {
    // failure_details unwraps the handshake wrapper; only when it names the "initialize" phase
    // does that phase replace the case's own.
    auto details = Manager::failure_details(c.error);
    // A handshake failure brings its own phase.
    std::string phase = details.phase == "initialize" ? "initialize" : c.phase;
    EXPECT_EQ(Manager::is_retryable(details.cause), c.retryable) << c.what;
    // The name is inserted verbatim between single quotes, even though it holds quotes itself.
    EXPECT_EQ(Manager::safe_failure("a 'b' c", details.cause, phase).what(),
              std::string("MCP server 'a 'b' c") + c.tail)
        << c.what;
  }
  // The lost-session match does not depend on letter case, but "closed" on its own is not enough,
  // while "Connection CLOSED" above was enough.
  EXPECT_TRUE(Manager::is_lost_session_error(error(mcp::Error::request_failed(1, "unexpected END OF STREAM"))));
  EXPECT_FALSE(Manager::is_lost_session_error(error(mcp::Error::request_failed(1, "closed"))));
  // A real parse error from the JSON library, captured so it can be checked as a malformed reply.
  std::exception_ptr parse_failure;
  try {
    (void)Json::parse("{");
  } catch (const Json::parse_error&) {
    parse_failure = std::current_exception();
  }
  EXPECT_TRUE(Manager::malformed_response(parse_failure));
  EXPECT_EQ(Manager::missing_executable("x").what(), std::string("MCP server 'x' executable was not found."));
  EXPECT_EQ(Manager::startup_cancelled("x").what(), std::string("MCP server 'x' startup was cancelled."));
  // Starts at 0.25 s, doubles with each attempt and is capped at 1 s: attempt 0 gives 0.25, 1
  // gives 0.5, 2 gives 1.0 and 5 still gives 1.0.
  for (auto [attempt, seconds] : {std::pair{0, 0.25}, {1, 0.5}, {2, 1.0}, {5, 1.0}}) {
    EXPECT_EQ(Manager::backoff_seconds(attempt), seconds) << attempt;
  }
}

// The last caller giving up on a start-up stops it; one of two does not.
TEST(ToolServerLink, CancelledWaitersAbandonAStartOnlyWhenNoneIsLeft) {
  aio::run([]() -> Task<void> {
    Manager manager;
    // A shell that only sleeps never answers the handshake, so its start stays "connecting".
    Json slow = stdio_server({"-c", "sleep 300"}, "/bin/sh");
    auto lone = aio::spawn(manager.get_session("slow", slow), "lone");
    co_await aio::sleep(200ms);
    EXPECT_EQ(manager.get_server_status("slow"), "connecting");
    // When the only waiter is cancelled, the start is abandoned and the status is back to "not
    // connected".
    lone.cancel();
    auto out = co_await aio::settle(lone.join());
    EXPECT_TRUE(out.cancelled());
    EXPECT_EQ(manager.get_server_status("slow"), "not connected");

    auto leaving = aio::spawn(manager.get_session("slow", slow), "leaving");
    auto staying = aio::spawn(failure_text(manager.get_session("slow", slow)), "staying");
    co_await aio::sleep(200ms);
    // With one waiter left, cancelling the other leaves the start running.
    leaving.cancel();
    co_await aio::settle(leaving.join());
    EXPECT_EQ(manager.get_server_status("slow"), "connecting");
    // Closing the server during its start makes the remaining waiter fail with the "startup was
    // cancelled" text.
    co_await manager.close_server("slow");
    EXPECT_EQ(co_await staying.join(), "MCP server 'slow' startup was cancelled.");
    co_await manager.aclose();
  }());
}

}  // namespace
