// The browser sign-in's local server and flow over real HTTP on loopback.

#include "quarvo/skyvault_browser_signin.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/signin_fixture.hpp"

namespace sbs = quarvo::skyvault_browser_signin;
using Json = nlohmann::ordered_json;
using namespace signin_test;

namespace {

// Restores the page setup after a test changes it.
class SigninTest : public ::testing::Test {
 protected:
  // Saves the process-wide page setup and swaps the browser command for true, which exits at once,
  // so no test here opens a real browser.
  void SetUp() override {
    saved_ = sbs::detail::page_setup();
    sbs::detail::page_setup().browser_command = {"true"};
  }
  // Restores the whole setup, undoing any settings or URLs a test changed.
  void TearDown() override { sbs::detail::page_setup() = saved_; }
  sbs::detail::PageSetup saved_;
  LogCapture log_;
};

// Builds the record the page would post, carrying the given nonce. ordered_json keeps insertion
// order, so the dumped text is predictable.
std::string record_with(const std::string& nonce) {
  return Json{{"user_id", "u1"},
              {"email", "a@example.com"},
              {"id_token", "tok-1"},
              {"refresh_token", nullptr},
              {"nonce", nonce}}
      .dump();
}

// PENDING means the server's future stayed undone, RESULT that it completed with a value, and
// FAILURE that it completed with an exception.
enum class Outcome { PENDING, RESULT, FAILURE };

struct Case {
  std::string name;
  // Builds the raw request text from the bound port and the nonce that the page for that port
  // carries.
  std::function<std::string(int port, const std::string& nonce)> request;
  int status;
  // An empty body_has matches any body, since finding an empty string returns 0.
  std::string body_has;
  Outcome outcome;
  std::string outcome_text;  // the result's JSON, or the start of the failure's text
  std::string log_has = {};
};

struct Observed {
  RawResponse response;
  bool done = false;
  std::string result;
  std::string failure;
};

// Starts a server, reads the nonce from its own page, sends one raw request, and reports the
// response along with what became of the future.
aio::Task<Observed> serve_one(std::function<std::string(int, const std::string&)> request) {
  aio::Future<Json> future;
  auto server = co_await sbs::start_local_server(future);
  const int port = sbs::server_port(*server);
  Observed seen;
  seen.response = raw_http(port, request(port, page_nonce(port)));
  // Five yields give the server side room to settle the future after the response has been read.
  for (int i = 0; i < 5; ++i) co_await aio::yield_now();
  seen.done = future.done();
  if (seen.done) {
    // result() rethrows a stored failure, and its text is kept so the case can check how it
    // starts.
    try {
      seen.result = future.result().dump();
    } catch (const std::exception& e) {
      seen.failure = e.what();
    }
  }
  co_return seen;
}

std::string post_body(int port, const std::string& body) { return callback_post(port, body); }

TEST_F(SigninTest, HandlerAnswersAndDeliversByRequest) {
  const std::string accepted = R"({"status": "success"})";
  // The delivered result is the posted record minus its nonce; by the same rule, a post of only
  // the nonce delivers {}.
  const std::string four = R"({"user_id":"u1","email":"a@example.com","id_token":"tok-1","refresh_token":null})";
  const std::vector<Case> cases = {
      {"page", [](int p, const std::string&) { return get_request(p, "/"); }, 200, "Please Sign In", Outcome::PENDING,
       ""},
      {"favicon", [](int p, const std::string&) { return get_request(p, "/favicon.ico"); }, 204, "", Outcome::PENDING,
       "", "HTTP Server: "},
      {"query on the page", [](int p, const std::string&) { return get_request(p, "/?x=1"); }, 404,
       "File not found: /?x=1", Outcome::PENDING, "", "HTTP Server Error: "},
      {"other file", [](int p, const std::string&) { return get_request(p, "/index.html"); }, 404,
       "File not found: /index.html", Outcome::PENDING, ""},
      {"HEAD",
       [](int p, const std::string&) { return "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(p) + "\r\n\r\n"; },
       501, "", Outcome::PENDING, ""},
      {"PUT",
       [](int p, const std::string& n) {
         // Turns a valid callback POST into PUT by dropping the four letters POST and keeping the
         // rest from the space on.
         std::string r = callback_post(p, record_with(n));
         return "PUT" + r.substr(4);
       },
       501, "", Outcome::PENDING, ""},
      {"POST elsewhere",
       [](int p, const std::string&) {
         std::string r = callback_post(p, "{}");
         // Adds a slash after the nine-character /callback, so the path no longer matches exactly.
         return r.replace(r.find("/callback"), 9, "/callback/");
       },
       404, "File not found: /callback/", Outcome::PENDING, ""},
      {"record", [](int p, const std::string& n) { return post_body(p, record_with(n)); }, 200, accepted,
       Outcome::RESULT, four,
       "Received auth data from browser: ['user_id', 'email', 'id_token', 'refresh_token', 'nonce']"},
      {"only the nonce", [](int p, const std::string& n) { return post_body(p, Json{{"nonce", n}}.dump()); }, 200,
       accepted, Outcome::RESULT, "{}", "Received incomplete auth data structure"},
      {"plain words", [](int p, const std::string&) { return post_body(p, "hello there"); }, 400,
       R"({"status": "error", "message": "Invalid JSON format"})", Outcome::FAILURE, "Invalid JSON received: "},
      {"cut-off record", [](int p, const std::string&) { return post_body(p, R"({"id_token": "tok-1)"); }, 400,
       "Invalid JSON format", Outcome::FAILURE, "Invalid JSON received: "},
      {"empty body", [](int p, const std::string&) { return post_body(p, ""); }, 400, "Invalid JSON format",
       Outcome::FAILURE, "Invalid JSON received: "},
      {"JSON list", [](int p, const std::string&) { return post_body(p, "[1, 2]"); }, 500, R"("status": "error")",
       Outcome::FAILURE, "expected a JSON object"},
      {"not UTF-8", [](int p, const std::string&) { return post_body(p, "{\"user_id\": \"\xff\"}"); }, 500,
       "not valid UTF-8", Outcome::FAILURE, "the request body is not valid UTF-8"},
      {"no Content-Length (refused by the server itself)",
       [](int p, const std::string&) {
         // With no Content-Length, the HTTP layer itself answers 400 and the future stays pending.
         return "POST /callback HTTP/1.1\r\nHost: localhost:" + std::to_string(p) +
                "\r\nContent-Type: application/json\r\n\r\n";
       },
       400, "", Outcome::PENDING, ""},
      {"chunked body",
       [](int p, const std::string&) {
         // A chunked body carries no Content-Length. Here the handler answers 500 and fails the
         // future.
         return "POST /callback HTTP/1.1\r\nHost: localhost:" + std::to_string(p) +
                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
       },
       500, "Content-Length", Outcome::FAILURE, "invalid Content-Length"},
      {"too large",
       [](int p, const std::string& n) {
         Json big = Json::parse(record_with(n));
         // 70 KiB of padding makes the body too large. It gets 413, and the wait goes on.
         big["padding"] = std::string(70 * 1024, 'x');
         return post_body(p, big.dump());
       },
       413, "", Outcome::PENDING, ""},
      // Refusals: 403, and the wait goes on.
      {"foreign Host",
       [](int p, const std::string&) {
         return "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n\r\n";
       },
       403, "Host", Outcome::PENDING, ""},
      {"foreign Host on the callback",
       [](int p, const std::string& n) {
         std::string r = callback_post(p, record_with(n));
         // Replaces the first nine-character localhost in the request with another name, keeping
         // the port.
         return r.replace(r.find("localhost"), 9, "rebound.example");
       },
       403, "Host", Outcome::PENDING, ""},
      {"foreign Origin",
       [](int p, const std::string& n) { return callback_post(p, record_with(n), "Origin: http://evil.example\r\n"); },
       403, "did not come from the sign-in page", Outcome::PENDING, ""},
      {"text/plain",
       [](int p, const std::string& n) {
         std::string r = callback_post(p, record_with(n));
         // Replaces the sixteen-character content type with text/plain, which is refused.
         return r.replace(r.find("application/json"), 16, "text/plain");
       },
       403, "application/json", Outcome::PENDING, ""},
      {"wrong nonce", [](int p, const std::string&) { return post_body(p, record_with("0123")); }, 403,
       "does not belong to this sign-in", Outcome::PENDING, ""},
      {"no nonce",
       [](int p, const std::string&) { return post_body(p, R"({"user_id":"u","email":"e","id_token":"t"})"); }, 403,
       "does not belong to this sign-in", Outcome::PENDING, ""},
      {"null id_token",
       [](int p, const std::string& n) {
         // A valid nonce with a null ID token is refused, as is an empty one below, and neither
         // ends the wait.
         return post_body(p, Json{{"user_id", "u"}, {"email", "e"}, {"id_token", nullptr}, {"nonce", n}}.dump());
       },
       403, "no ID token", Outcome::PENDING, ""},
      {"empty id_token",
       [](int p, const std::string& n) {
         return post_body(p, Json{{"user_id", "u"}, {"email", "e"}, {"id_token", ""}, {"nonce", n}}.dump());
       },
       403, "no ID token", Outcome::PENDING, ""},
      // Accepted senders: the page's own Origin, the bound address as Host.
      {"own Origin",
       [](int p, const std::string& n) {
         // An Origin naming the page's own localhost address and port is accepted.
         return callback_post(p, record_with(n), "Origin: http://localhost:" + std::to_string(p) + "\r\n");
       },
       200, accepted, Outcome::RESULT, four},
      {"numeric Host",
       [](int p, const std::string& n) {
         std::string r = callback_post(p, record_with(n));
         return r.replace(r.find("localhost"), 9, "127.0.0.1");
       },
       200, accepted, Outcome::RESULT, four},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observed seen = aio::run(serve_one(c.request));
    // The head is printed with the body to show which layer answered.
    EXPECT_EQ(seen.response.status, c.status) << seen.response.head << "\n" << seen.response.body;
    EXPECT_NE(seen.response.body.find(c.body_has), std::string::npos) << seen.response.body;
    switch (c.outcome) {
      case Outcome::PENDING:
        EXPECT_FALSE(seen.done);
        break;
      case Outcome::RESULT:
        EXPECT_EQ(seen.result, c.outcome_text);
        break;
      case Outcome::FAILURE:
        // rfind at position 0 returning 0 is a starts-with test on the failure text.
        EXPECT_EQ(seen.failure.rfind(c.outcome_text, 0), 0u) << seen.failure;
        break;
    }
    if (!c.log_has.empty()) EXPECT_TRUE(log_.has(c.log_has)) << log_.joined();
  }
  // Across every case, no ID token may reach the log, including the key list logged for an
  // accepted record.
  EXPECT_FALSE(log_.has("tok-1")) << "a token reached the log";
}

TEST_F(SigninTest, PageCarriesSettingsNonceAndAddresses) {
  auto& setup = sbs::detail::page_setup();
  setup.sdk_app_url = "http://127.0.0.1:1/app.js";
  setup.widget_style_url = "http://127.0.0.1:1/ui.css";
  // render_page fills the template from the given setup and nonce. The checks read the settings,
  // the nonce as a JavaScript string, and both asset URLs back out.
  std::string page = sbs::detail::render_page(setup, "abc123");
  EXPECT_NE(page.find("const skyvaultSettings = {\"apiKey\": "), std::string::npos);
  EXPECT_NE(page.find("const signinNonce = \"abc123\";"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"http://127.0.0.1:1/app.js\">"), std::string::npos);
  EXPECT_NE(page.find("href=\"http://127.0.0.1:1/ui.css\""), std::string::npos);
  // No text ending in _placeholder} may remain after filling.
  EXPECT_EQ(page.find("_placeholder}"), std::string::npos);
  setup.settings = Json::object();
  // Empty settings are written as an empty object literal.
  EXPECT_NE(sbs::detail::render_page(setup, "n").find("const skyvaultSettings = {};"), std::string::npos);
  // The template starts with a newline ahead of the doctype.
  EXPECT_EQ(sbs::HTML_TEMPLATE.rfind("\n<!DOCTYPE html>", 0), 0u);
}

aio::Task<std::vector<int>> second_post_and_ipv6() {
  aio::Future<Json> future;
  auto server = co_await sbs::start_local_server(future);
  const int port = sbs::server_port(*server);
  const std::string nonce = page_nonce(port);
  std::vector<int> statuses;
  // The first post with the right nonce is accepted and completes the future with u1.
  statuses.push_back(raw_http(port, callback_post(port, record_with(nonce))).status);
  co_await aio::yield_now();
  Json other = Json::parse(record_with(nonce));
  other["user_id"] = "u2";
  // A second valid post still gets 200, but the future keeps the first record and the server logs
  // that it was already done.
  statuses.push_back(raw_http(port, callback_post(port, other.dump())).status);
  for (int i = 0; i < 5; ++i) co_await aio::yield_now();
  // This slot holds a flag, 1 when the first record was kept; it is not an HTTP status.
  statuses.push_back(future.result()["user_id"] == "u1" ? 1 : 0);
  // A GET with an IPv6 loopback Host, sent with raw_http's extra flag set; the test reads a 200
  // here as an answer on ::1.
  statuses.push_back(raw_http(port, "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n", true).status);
  co_return statuses;
}

TEST_F(SigninTest, SecondPostKeepsTheFirstRecordAndIpv6Serves) {
  auto statuses = aio::run(second_post_and_ipv6());
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  EXPECT_EQ(statuses[2], 1);
  EXPECT_EQ(statuses[3], 200) << "no answer on ::1";
  EXPECT_TRUE(log_.has("Future was already done when POST callback received."));
}

// The flow, with the page's post made by the test once the port is known.
struct FlowRun {
  Json result;
  int reported_port = 0;
  std::string reported_url;
  std::vector<int> statuses;
};

aio::Task<void> post_as_page(int port, bool refused_first, std::vector<int>* statuses) {
  // Yields before posting so the flow's port callback, which spawned this task, can return first.
  co_await aio::yield_now();
  const std::string nonce = page_nonce(port);
  // A record carrying a wrong nonce is posted first; it should be refused with 403 without ending
  // the wait.
  if (refused_first) statuses->push_back(raw_http(port, callback_post(port, record_with("forged"))).status);
  statuses->push_back(raw_http(port, callback_post(port, record_with(nonce))).status);
}

aio::Task<FlowRun> run_flow(bool post, double timeout) {
  FlowRun run;
  std::vector<aio::Handle<void>> posters;
  run.result = co_await sbs::authenticate_via_browser(
      [&](int port, std::string url) {
        run.reported_port = port;
        run.reported_url = url;
        if (post) posters.push_back(aio::spawn(post_as_page(port, true, &run.statuses), "page"));
      },
      timeout);
  // Joining the posters after the flow returns ensures both statuses are recorded before the
  // checks.
  for (auto& p : posters) co_await p.join();
  co_return run;
}

TEST_F(SigninTest, FlowReturnsThePostedRecordAfterARefusal) {
  FlowRun run = aio::run(run_flow(true, 60));
  EXPECT_EQ(run.result["credentials"].dump(),
            R"({"user_id":"u1","email":"a@example.com","id_token":"tok-1","refresh_token":null})");
  EXPECT_EQ(run.result["port"], run.reported_port);
  EXPECT_EQ(run.reported_url, "http://localhost:" + std::to_string(run.reported_port));
  // 403 then 200: the refusal did not end the wait, and the second post did.
  EXPECT_EQ(run.statuses, (std::vector<int>{403, 200}));
  EXPECT_TRUE(log_.has("Authentication successful!"));
  EXPECT_FALSE(log_.has("Login server did not respond"));
  EXPECT_FALSE(log_.has("tok-1"));
}

TEST_F(SigninTest, FlowTimesOutWithThePortAndGoesOnWithoutABrowser) {
  // A launcher that does not exist makes the flow fall back to printing the URL.
  sbs::detail::page_setup().browser_command = {"/nonexistent/browser-launcher"};
  // Nobody posts, so the 0.3-second timeout ends the flow with null credentials, though the port
  // is still reported.
  FlowRun run = aio::run(run_flow(false, 0.3));
  EXPECT_TRUE(run.result["credentials"].is_null());
  EXPECT_EQ(run.result["port"], run.reported_port);
  EXPECT_GT(run.reported_port, 0);
  EXPECT_TRUE(
      log_.has("Warning: Could not automatically open browser. Please manually navigate to: http://localhost:"));
  EXPECT_TRUE(log_.has("Authentication timed out. No login detected within the time limit."));
}

aio::Task<Json> cancel_flow_while_waiting(const LogCapture* log) {
  auto flow = aio::spawn(sbs::authenticate_via_browser({}, 60), "flow");
  // Polls the log every 10 ms until the flow says it is waiting, so the cancel lands during the
  // wait and not during setup.
  while (!log->has("Waiting for user login in browser (Timeout: 60 seconds)...")) {
    co_await aio::sleep(std::chrono::milliseconds(10));
  }
  flow.cancel();
  // Even after cancellation, join yields the flow's result as a value for the checks.
  co_return co_await flow.join();
}

TEST_F(SigninTest, CancellingTheWaitEndsInAResult) {
  Json result = aio::run(cancel_flow_while_waiting(&log_));
  EXPECT_TRUE(result["credentials"].is_null());
  EXPECT_TRUE(result["port"].is_number_integer());
  EXPECT_TRUE(log_.has("Authentication task was cancelled."));
}

TEST_F(SigninTest, ConfigurationErrorStartsNothing) {
  // Each entry is a key setting the flow treats as a configuration error: empty, missing, or
  // holding placeholder text.
  const std::vector<std::pair<std::string, Json>> settings = {
      {"empty key", Json{{"apiKey", ""}}},
      {"no key", Json{{"authDomain", "x"}}},
      {"placeholder inside", Json{{"apiKey", "abcYOUR_API_KEYdef"}}},
      {"test placeholder", Json{{"apiKey", "TEST_KEY_REPLACE_ME"}}},
  };
  for (const auto& [name, value] : settings) {
    SCOPED_TRACE(name);
    sbs::detail::page_setup().settings = value;
    // A capture per case, so the four-line count sees only this case's output.
    LogCapture log;
    FlowRun run = aio::run(run_flow(true, 5));
    // Both fields are null and the port callback never ran.
    EXPECT_EQ(run.result.dump(), R"({"credentials":null,"port":null})");
    EXPECT_EQ(run.reported_port, 0);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u) << log.joined();
    EXPECT_EQ(lines[0], "error \n--- Skyvault Configuration Error ---");
    // The closing line is 36 dashes followed by a newline.
    EXPECT_EQ(lines[3], "error " + std::string(36, '-') + "\n");
  }
}

}  // namespace
