/*
 * Exercises http::Client against a local python3 server process started once per suite, running
 * each request coroutine to completion through run. HttpTest clears proxy variables and starts the
 * plain server. HttpsTest adds a one-day self-signed certificate and a second server speaking TLS,
 * and tears both down in reverse order. The tests cover request encoding and the refusal of
 * malformed input before sending. They also cover status handling, redirects, total, idle and
 * connect time-outs, streaming callbacks, body caps, cancellation, proxies, and the redaction of
 * secret query values in error texts.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/loopback_port.hpp"

using namespace std::chrono_literals;
using aio::Task;
namespace fs = std::filesystem;

namespace {

// The loopback test server (test_server.py), started for the suite.
class Server {
 public:
  // Appends the extra arguments and reads the child's standard output one byte at a time up to the
  // first newline, which must hold the listening port. The constructor therefore blocks until the
  // server is ready. End of output before any byte throws, and a non-numeric line makes std::stoi
  // throw.
  explicit Server(std::vector<std::string> extra = {}) {
    int out = -1;
    std::vector<std::string> args{"python3", HTTP_TEST_SERVER};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = test_support::start_child(std::move(args), {}, &out);
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.empty()) throw std::runtime_error("test server did not start");
    port_ = std::stoi(line);
  }
  // SIGKILL followed by waitpid, so the killed child is reaped and leaves no zombie behind.
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Builds a fresh loop for each call and returns the coroutine's value or rethrows its exception,
// so a test can catch http errors with an ordinary try block.
template <class T>
T run(Task<T> main) {
  aio::Loop loop(2);
  return aio::run(loop, std::move(main));
}

double seconds_since(aio::Clock::time_point t0) {
  return std::chrono::duration<double>(aio::Clock::now() - t0).count();
}

// A loopback port nothing listens on.
int closed_port() { return test_support::free_loopback_port(); }

class HttpTest : public ::testing::Test {
 protected:
  // Proxy variables are removed first because the client honours http_proxy (see
  // ProxyVariableIsHonoured), and a leftover setting could send requests to a proxy instead of
  // straight to the loopback server.
  static void SetUpTestSuite() {
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    plain_ = new Server();
  }
  static void TearDownTestSuite() {
    delete plain_;
    plain_ = nullptr;
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_->port()) + path;
  }
  // Created once per suite and shared by every test here and in HttpsTest. url builds addresses
  // from its port.
  static Server* plain_;
};
Server* HttpTest::plain_ = nullptr;

// ---------------------------------------------------------------------------
// Requests

TEST_F(HttpTest, MethodsBodiesAndHeadersReachTheServer) {
  struct Case {
    std::string method;
    http::Options opts;
    std::string body;
    std::string content_type;
  };
  // Each case pairs a method and body option with the body and Content-Type the echo reply must
  // report. JSON is serialized compactly and keeps é as UTF-8. Form fields are percent-encoded,
  // with %20 for space and %26 for the ampersand. Raw data keeps the caller's type or gets none.
  std::vector<Case> cases;
  cases.push_back({"GET", {}, "", ""});
  {
    http::Options o;
    o.json = nlohmann::json{{"a", 1}, {"b", "é"}};
    cases.push_back({"POST", std::move(o), R"({"a":1,"b":"é"})", "application/json"});
  }
  {
    http::Options o;
    o.form = http::Headers{{"q", "a b&c"}, {"x", "1"}};
    cases.push_back({"PUT", std::move(o), "q=a%20b%26c&x=1", "application/x-www-form-urlencoded"});
  }
  {
    http::Options o;
    o.data = "raw\nbytes";
    o.headers = {{"Content-Type", "text/plain"}};
    cases.push_back({"PATCH", std::move(o), "raw\nbytes", "text/plain"});
  }
  {
    http::Options o;
    o.data = "untyped";  // raw bytes without a content type keep none
    cases.push_back({"POST", std::move(o), "untyped", ""});
  }
  cases.push_back({"DELETE", {}, "", ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Every case also sends a custom header. The echoed header names come back in lower case,
    // hence the x-custom lookup.
    c.opts.headers.emplace_back("X-Custom", "v1");
    // Arguments are taken by value so the coroutine frame owns them rather than referring into the
    // loop's case.
    auto r = run([](std::string m, std::string u, http::Options o) -> Task<http::Response> {
      http::Client client;
      co_return co_await client.request(m, u, std::move(o));
    }(c.method, url("/echo?k=v"), std::move(c.opts)));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    auto j = r.json();
    EXPECT_EQ(j["method"], c.method);
    EXPECT_EQ(j["path"], "/echo?k=v");
    EXPECT_EQ(j["body"], c.body);
    EXPECT_EQ(j["headers"]["x-custom"], "v1");
    EXPECT_EQ(j["headers"].value("content-type", ""), c.content_type);
    // No Expect header reaches the server, so bodies go out without waiting for a 100 Continue.
    EXPECT_FALSE(j["headers"].contains("expect"));
  }
}

// The lower-case method name head is accepted. The reply carries Content-Length, yet the client
// reads no body.
TEST_F(HttpTest, HeadHasNoBody) {
  auto r = run([]() -> Task<http::Response> {
    http::Client client;
    co_return co_await client.request("head", url("/echo"));
  }());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.header("Content-Length").has_value());
}

// Each case must raise http::Error: setting both json and data, a header value holding CR LF, and
// a file: URL.
TEST_F(HttpTest, BadRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string url;
    http::Options opts;
  };
  std::vector<Case> cases;
  cases.push_back({"two bodies", url("/echo"), {}});
  cases.back().opts.json = 1;
  cases.back().opts.data = "x";
  cases.push_back({"header injection", url("/echo"), {}});
  cases.back().opts.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  cases.push_back({"not http", "file:///etc/passwd", {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(run([](std::string u, http::Options opts) -> Task<http::Response> {
                   http::Client client;
                   co_return co_await client.get(u, std::move(opts));
                 }(c.url, std::move(c.opts))),
                 http::Error);
  }
}

TEST_F(HttpTest, MalformedMethodsAndHeadersAreRefusedBeforeSending) {
  // Nothing listens on the port: a request that went out would fail to connect instead.
  const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  struct Case {
    std::string method;
    http::Headers headers;
  };
  // Methods must be non-empty strings of token characters, so CR, LF, space, tab, NUL and
  // non-ASCII bytes are each refused. Header names must be non-empty tokens, and header values may
  // hold no CR, LF or NUL. The NUL cases are built with explicit lengths because a C string would
  // end at the NUL.
  const std::vector<Case> cases = {
      {"GET\r\nX-Injected: 1", {}},
      {"GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET", {}},
      {"GET\n", {}},
      {"GE T", {}},
      {"G\tET", {}},
      {std::string("GE\0T", 4), {}},
      {"P\xc3\x96ST", {}},
      {"", {}},
      {"GET", {{"X A", "1"}}},
      {"GET", {{"X\r\nY", "1"}}},
      {"GET", {{"", "1"}}},
      {"GET", {{"X-A", "1\rX-B: 2"}}},
      {"GET", {{"X-A", "1\nX-B: 2"}}},
      {"GET", {{"X-A", std::string("1\0002", 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.method) + " " +
                 (c.headers.empty() ? "" : testing::PrintToString(c.headers[0])));
    // Success or a ConnectError would both mean the request got as far as connecting, so each
    // counts as a failure. Only an http::Error whose text starts with the expected prefix and
    // holds no CR or LF passes, so the error text stays on one line.
    try {
      run([](std::string m, std::string u, http::Headers h) -> Task<http::Response> {
        http::Client client;
        http::Options o;
        o.headers = std::move(h);
        co_return co_await client.request(std::move(m), std::move(u), std::move(o));
      }(c.method, target, c.headers));
      ADD_FAILURE() << "sent";
    } catch (const http::ConnectError& e) {
      ADD_FAILURE() << "sent: " << e.what();
    } catch (const http::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.headers.empty() ? "invalid HTTP method" : "invalid header"))
          << e.what();
      EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string::npos) << e.what();
    }
  }
  // Every token character is allowed in a method (the server knows no such method).
  auto r = run([]() -> Task<http::Response> {
    http::Client client;
    co_return co_await client.request("X-Custom.Verb_1!#$%&'*+^`|~", url("/echo"));
  }());
  // The 501 shows that the unusual method reached the server and was answered rather than refused
  // by the client.
  EXPECT_EQ(r.status, 501);
}

// ---------------------------------------------------------------------------
// Status and redirects

TEST_F(HttpTest, ErrorStatusIsReturnedOrRaisedWithTheReply) {
  // Without raise_for_status, an error status comes back as an ordinary Response with its body.
  auto plain = run([]() -> Task<http::Response> {
    http::Client client;
    co_return co_await client.get(url("/status/404"));
  }());
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, "status 404");

  // The error reply's body is kept for the error even when the body streams.
  for (auto [code, streamed] : {std::pair{404, false}, std::pair{503, true}}) {
    // With raise_for_status, the call throws StatusError carrying the status, the body and the
    // reply's headers. In the 503 case on_chunk is set but must never be called, so an error body
    // is buffered instead of streamed.
    try {
      run([](int c, bool stream) -> Task<http::Response> {
        http::Client client;
        http::Options o;
        o.raise_for_status = true;
        if (stream) o.on_chunk = [](std::string_view) { ADD_FAILURE() << "error body streamed"; };
        co_return co_await client.get(url("/status/" + std::to_string(c)), std::move(o));
      }(code, streamed));
      ADD_FAILURE() << "no StatusError for " << code;
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status(), code);
      EXPECT_EQ(e.body(), "status " + std::to_string(code));
      EXPECT_EQ(e.response().header("X-Status").value_or(""), std::to_string(code));
    }
  }

  // Success statuses never raise.
  auto created = run([]() -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.raise_for_status = true;
    co_return co_await client.get(url("/status/201"), std::move(o));
  }());
  EXPECT_EQ(created.status, 201);
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
  // The first request uses default options and must return the 302 itself. The second, with
  // follow_redirects, ends at /echo, and its url names the final address.
  auto [held, followed] = run([]() -> Task<std::pair<http::Response, http::Response>> {
    http::Client client;
    auto a = co_await client.get(url("/redirect"));
    http::Options o;
    o.follow_redirects = true;
    auto b = co_await client.get(url("/redirect"), std::move(o));
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(held.status, 302);
  EXPECT_EQ(held.header("Location").value_or(""), "/echo");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.url, url("/echo"));
  EXPECT_FALSE(followed.header("Location").has_value());  // headers of the last reply only
  // A GET answered with 302 is followed with GET.
  EXPECT_EQ(followed.json()["method"], "GET");
}

// ---------------------------------------------------------------------------
// Failures and time-outs

TEST_F(HttpTest, RefusedConnectionIsAConnectError) {
  // A loopback port with no listener refuses the connection at once, which must surface as
  // ConnectError rather than a time-out.
  int port = closed_port();
  EXPECT_THROW(run([](int p) -> Task<http::Response> {
                 http::Client client;
                 co_return co_await client.get("http://127.0.0.1:" + std::to_string(p) + "/");
               }(port)),
               http::ConnectError);
}

TEST_F(HttpTest, TotalAndIdleTimeOutsRaiseTimeoutError) {
  struct Case {
    const char* name;
    std::optional<http::Duration> total, idle;
  };
  // Each case sets only one limit: the total one through timeout, or the idle one through
  // idle_timeout. /stall never finishes, so either limit alone must raise TimeoutError. The bounds
  // of 0.35 s to 2 s show it was the 400 ms limit that ended the call.
  for (const Case& c : {Case{"total", 400ms, std::nullopt}, Case{"idle", std::nullopt, 400ms}}) {
    SCOPED_TRACE(c.name);
    auto t0 = aio::Clock::now();
    try {
      run([](Case cs) -> Task<http::Response> {
        http::Client client;
        http::Options o;
        if (cs.total) o.timeout = *cs.total;
        o.idle_timeout = cs.idle;
        co_return co_await client.get(url("/stall"), std::move(o));
      }(c));
      ADD_FAILURE() << "no time-out";
    } catch (const http::TimeoutError&) {
    }
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 2.0);
  }
}

TEST_F(HttpTest, TotalDeadlineCutsOffATrickle) {
  // Every transfer has a deadline, with or without an idle limit.
  EXPECT_EQ(http::Options{}.timeout, std::chrono::seconds(120));
  EXPECT_EQ(http::DEFAULT_TIMEOUT, std::chrono::seconds(120));

  // One byte every 100 ms keeps an idle limit of 500 ms satisfied for ever.
  auto t0 = aio::Clock::now();
  EXPECT_THROW(run([]() -> Task<http::Response> {
                 http::Client client;
                 http::Options o;
                 o.idle_timeout = 500ms;
                 o.timeout = 1s;
                 co_return co_await client.get(url("/trickle?n=300&gap_ms=100"), std::move(o));
               }()),
               http::TimeoutError);
  // Three hundred bytes at 100 ms gaps would take about 30 s and never trip the 500 ms idle limit.
  // Ending after at least 0.9 s therefore shows the 1 s total deadline fired.
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 10.0);
}

TEST_F(HttpTest, ConnectTimeOutRaisesTimeoutError) {
  // A listener that never accepts, its queue filled: further handshakes get no answer.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The connects are non-blocking, so they return at once instead of stalling the test against the
  // full queue.
  ASSERT_EQ(::listen(s, 0), 0);
  // bind used port 0, so getsockname reads back the port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  auto t0 = aio::Clock::now();
  EXPECT_THROW(run([](int p) -> Task<http::Response> {
                 http::Client client;
                 http::Options o;
                 o.connect_timeout = 300ms;
                 co_return co_await client.get("http://127.0.0.1:" + std::to_string(p) + "/", std::move(o));
               }(ntohs(a.sin_port))),
               http::TimeoutError);
  EXPECT_LT(seconds_since(t0), 2.0);
  for (int c : fillers) ::close(c);
  ::close(s);
}

// Six 10-byte chunks 150 ms apart take about 750 ms, longer than the 400 ms idle limit. Yet no
// single gap exceeds the limit, so all 60 bytes arrive.
TEST_F(HttpTest, IdleTimeOutAllowsASlowSteadyStream) {
  auto r = run([]() -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.idle_timeout = 400ms;
    co_return co_await client.get(url("/stream?n=6&gap_ms=150&size=10"), std::move(o));
  }());
  EXPECT_EQ(r.body.size(), 60u);
}

// aio::wait_for imposes the limit from outside the client. It raises aio::TimeoutError rather than
// http::TimeoutError and must end the stalled transfer promptly.
TEST_F(HttpTest, CallerSideTimeLimitCancelsTheTransfer) {
  auto t0 = aio::Clock::now();
  EXPECT_THROW(run([]() -> Task<http::Response> {
                 http::Client client;
                 co_return co_await aio::wait_for(client.get(url("/stall")), 300ms);
               }()),
               aio::TimeoutError);
  EXPECT_LT(seconds_since(t0), 2.0);
}

// ---------------------------------------------------------------------------
// Streaming and cancellation

TEST_F(HttpTest, BodyStreamsChunkByChunk) {
  // With on_chunk set, the body goes to the callback and Response::body stays empty. The chunks
  // joined must equal four 1000-byte runs of a, b, c and d.
  std::vector<std::string> chunks;
  auto r = run([](std::vector<std::string>* out) -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.on_chunk = [out](std::string_view c) { out->emplace_back(c); };
    co_return co_await client.get(url("/stream?n=4&gap_ms=50&size=1000"), std::move(o));
  }(&chunks));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  ASSERT_GE(chunks.size(), 4u);  // the gaps keep the server's chunks apart
  std::string all;
  for (auto& c : chunks) all += c;
  EXPECT_EQ(all, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c') + std::string(1000, 'd'));
}

// Twenty one-million-byte chunks lettered a to t must arrive buffered in full. That is 20 MB,
// under the default 64 MiB cap.
TEST_F(HttpTest, LargeBodyArrivesWhole) {
  auto r = run([]() -> Task<http::Response> {
    http::Client client;
    co_return co_await client.get(url("/stream?n=20&size=1000000"));
  }());
  ASSERT_EQ(r.body.size(), 20'000'000u);
  EXPECT_EQ(r.body[0], 'a');
  EXPECT_EQ(r.body[19'999'999], 't');
}

TEST_F(HttpTest, BodiesBeyondTheCapAreRefused) {
  EXPECT_EQ(http::Options{}.max_body_size, std::size_t{64} << 20);
  EXPECT_EQ(http::DEFAULT_MAX_BODY_SIZE, std::size_t{64} << 20);

  struct Case {
    const char* name;
    std::string path;
    std::size_t cap;
    bool streamed;
    const char* failure;  // the error text's end, or none when the body fits
  };
  // The cap counts buffered and streamed bytes alike. A cap of whole mebibytes is printed as MiB,
  // so 1 << 20 gives "1 MiB". The 10-byte body of the 500 reply over a 5-byte cap yields
  // BodyTooLargeError, not StatusError. A body of exactly the cap passes.
  const std::vector<Case> cases = {
      {"buffered, over", "/stream?n=10&size=1000", 5000, false, "Response body exceeds 5000 bytes"},
      {"streamed, over", "/stream?n=10&size=1000", 5000, true, "Response body exceeds 5000 bytes"},
      {"whole mebibytes", "/stream?n=3&size=1000000", 1 << 20, false, "Response body exceeds 1 MiB"},
      {"error reply, over", "/status/500", 5, false, "Response body exceeds 5 bytes"},
      {"exactly the cap", "/stream?n=10&size=1000", 10000, false, nullptr},
      {"streamed, exactly the cap", "/stream?n=10&size=1000", 10000, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t streamed = 0;
    try {
      auto r = run([](Case cs, std::size_t* got) -> Task<http::Response> {
        http::Client client;
        http::Options o;
        o.max_body_size = cs.cap;
        o.raise_for_status = true;
        if (cs.streamed) o.on_chunk = [got](std::string_view chunk) { *got += chunk.size(); };
        co_return co_await client.get(url(cs.path), std::move(o));
      }(c, &streamed));
      EXPECT_EQ(c.failure, nullptr) << "no error";
      EXPECT_EQ(r.body.size() + streamed, c.cap);
    } catch (const http::BodyTooLargeError& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(c.failure)) << e.what();
      // Even on failure, no more than the cap was handed to on_chunk, so an over-size chunk is
      // refused rather than delivered.
      EXPECT_LE(streamed, c.cap);
    }
  }
}

// Any exception from on_chunk other than StopReading ends the transfer and reaches the caller
// unchanged, well before /stall would ever finish.
TEST_F(HttpTest, FailureInChunkCallbackAbortsAndReachesTheCaller) {
  auto t0 = aio::Clock::now();
  try {
    run([]() -> Task<http::Response> {
      http::Client client;
      http::Options o;
      o.on_chunk = [](std::string_view) { throw std::runtime_error("consumer failed"); };
      co_return co_await client.get(url("/stall"), std::move(o));
    }());
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "consumer failed");
  }
  EXPECT_LT(seconds_since(t0), 2.0);
}

// Throwing StopReading from on_chunk is not an error: the call returns the reply received so far,
// with its status.
TEST_F(HttpTest, StopReadingEndsTheTransferWithTheReplySoFar) {
  // /stall sends headers and one chunk, then nothing: stopping must not wait for more.
  auto t0 = aio::Clock::now();
  std::size_t seen = 0;
  auto r = run([](std::size_t* got) -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.on_chunk = [got](std::string_view chunk) {
      *got += chunk.size();
      throw http::StopReading();
    };
    co_return co_await client.get(url("/stall"), std::move(o));
  }(&seen));
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seconds_since(t0), 2.0);
}

// before_body sees the status and headers before any body byte arrives. Throwing StopReading there
// returns the 404 reply with an empty body and no on_chunk call. Names are matched with iequals,
// so their case does not matter.
TEST_F(HttpTest, BeforeBodySeesTheReplyAndMaySkipItsBody) {
  long status = 0;
  std::size_t body = 0;
  auto r = run([](long* seen, std::size_t* got) -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.before_body = [seen](long s, const http::Headers& headers) {
      *seen = s;
      for (const auto& [k, v] : headers) {
        if (http::iequals(k, "X-Status") && v == "404") throw http::StopReading();
      }
    };
    o.on_chunk = [got](std::string_view chunk) { *got += chunk.size(); };
    co_return co_await client.get(url("/status/404"), std::move(o));
  }(&status, &body));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body, 0u);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpTest, PinnedAddressReplacesNameResolution) {
  const std::string port = std::to_string(plain_->port());
  auto r = run([](std::string p) -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.resolve = {"pinned.invalid:" + p + ":127.0.0.1"};
    co_return co_await client.get("http://pinned.invalid:" + p + "/echo", std::move(o));
  }(port));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["headers"]["host"], "pinned.invalid:" + port);
}

// The stalled get runs as a spawned task, and the loop polls every 10 ms until a first chunk shows
// the transfer is under way. Then it cancels the task. join must raise aio::Cancelled within 200
// ms, and the same client must then complete a new request.
TEST_F(HttpTest, CancellingTheAwaiterAbortsAtOnceAndTheClientStaysUsable) {
  auto [cancelled, took, after] = run([]() -> Task<std::tuple<bool, double, long>> {
    http::Client client;
    bool got_chunk = false;
    http::Options o;
    o.on_chunk = [&got_chunk](std::string_view) { got_chunk = true; };
    auto h = aio::spawn(client.get(url("/stall"), std::move(o)), "stalled");
    while (!got_chunk) co_await aio::sleep(10ms);
    auto t0 = aio::Clock::now();
    h.cancel();
    bool was_cancelled = false;
    try {
      co_await h.join();
    } catch (const aio::Cancelled&) {
      was_cancelled = true;
    }
    double dt = seconds_since(t0);
    auto next = co_await client.get(url("/echo"));
    co_return std::tuple{was_cancelled, dt, next.status};
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_LT(took, 0.2);
  EXPECT_EQ(after, 200);
}

// All eight transfers are spawned before any is joined, so they overlap. Transfer i sends three
// chunks of i*1000 bytes, and the results are checked by position.
TEST_F(HttpTest, ManyTransfersRunAtOnce) {
  auto sizes = run([]() -> Task<std::vector<std::size_t>> {
    http::Client client;
    std::vector<aio::Handle<http::Response>> hs;
    for (int i = 1; i <= 8; ++i) {
      hs.push_back(aio::spawn(client.get(url("/stream?n=3&gap_ms=100&size=" + std::to_string(i * 1000))), "get"));
    }
    std::vector<std::size_t> out;
    for (auto& h : hs) out.push_back((co_await h.join()).body.size());
    co_return out;
  }());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 3 * (i + 1) * 1000);
}

// The check runs inside on_chunk, while the client's connection is open. It walks /proc/self/fd
// and counts every socket the process holds, plus those lacking FD_CLOEXEC.
TEST_F(HttpTest, SocketsAreCloseOnExec) {
  int checked = 0;
  int inheritable = 0;
  run([](int* n, int* bad) -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.on_chunk = [n, bad](std::string_view) {
      for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
          ++*n;
          if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++*bad;
        }
      }
    };
    co_return co_await client.get(url("/stream?n=1"), std::move(o));
  }(&checked, &inheritable));
  EXPECT_GT(checked, 0);
  EXPECT_EQ(inheritable, 0);
}

// http_proxy points at the plain server, so the request for the .invalid host goes there. The
// echoed path is the absolute URL, as a proxy receives it.
TEST_F(HttpTest, ProxyVariableIsHonoured) {
  ::setenv("http_proxy", url("").c_str(), 1);
  auto r = run([]() -> Task<http::Response> {
    http::Client client;
    co_return co_await client.get("http://quarvo.invalid/echo");
  }());
  ::unsetenv("http_proxy");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["path"], "http://quarvo.invalid/echo");
}

// ---------------------------------------------------------------------------
// Redaction

TEST(RedactUrl, SecretQueryValuesAreReplaced) {
  // Values are replaced for names such as key, token, secret, or names ending in _key or _token,
  // matched case-insensitively and after percent-decoding. A value holding an encoded ampersand is
  // replaced whole. Paths and fragments are left alone, as are near-miss names, empty values and
  // bare names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/p?key=abc&x=1", "https://h/p?key=REDACTED&x=1"},
      {"https://h/p?x=1&KEY=abc", "https://h/p?x=1&KEY=REDACTED"},
      {"https://h/p?token=t&auth=a&sig=s&signature=s2",
       "https://h/p?token=REDACTED&auth=REDACTED&sig=REDACTED&signature=REDACTED"},
      {"https://h/p?access_token=1&id_token=2&refresh_token=3",
       "https://h/p?access_token=REDACTED&id_token=REDACTED&refresh_token=REDACTED"},
      {"https://h/p?api_key=1&apikey=2&Password=3&secret=4",
       "https://h/p?api_key=REDACTED&apikey=REDACTED&Password=REDACTED&secret=REDACTED"},
      {"https://h/p?session_token=1&client_key=2&X_Key=3",
       "https://h/p?session_token=REDACTED&client_key=REDACTED&X_Key=REDACTED"},
      {"https://h/p?api%5Fkey=1&%6Bey=2", "https://h/p?api%5Fkey=REDACTED&%6Bey=REDACTED"},
      {"https://h/p?key=a%26b=c&x=1#key=frag", "https://h/p?key=REDACTED&x=1#key=frag"},
      // Names that only resemble secret ones, empty values and bare names stay.
      {"https://h/p?keys=1&monkey=2&token_type=3&keyring=4", "https://h/p?keys=1&monkey=2&token_type=3&keyring=4"},
      {"https://h/p?key=&x=1&token", "https://h/p?key=&x=1&token"},
      {"https://h/p/key=abc", "https://h/p/key=abc"},
      {"https://h/p#frag?key=abc", "https://h/p#frag?key=abc"},
      {"https://h/v1/token?key=AIzaX", "https://h/v1/token?key=REDACTED"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::redact_url(in), out) << in;
}

// The StatusError text carries the redacted URL while Response::url keeps the real one. The
// ConnectError and TimeoutError texts must not contain the secret value either.
TEST_F(HttpTest, ErrorTextsRedactSecretQueryValues) {
  try {
    run([]() -> Task<http::Response> {
      http::Client client;
      http::Options o;
      o.raise_for_status = true;
      co_return co_await client.get(url("/status/403?key=AIzaSECRET&x=1"), std::move(o));
    }());
    ADD_FAILURE() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 403 from " + url("/status/403?key=REDACTED&x=1"));
    EXPECT_EQ(e.response().url, url("/status/403?key=AIzaSECRET&x=1"));  // the reply keeps the real address
  }

  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1?access_token=SECRET";
  try {
    run([](std::string u) -> Task<http::Response> {
      http::Client client;
      co_return co_await client.get(u);
    }(refused));
    ADD_FAILURE() << "no ConnectError";
  } catch (const http::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("access_token=REDACTED"), std::string::npos) << e.what();
  }

  try {
    run([]() -> Task<http::Response> {
      http::Client client;
      http::Options o;
      o.idle_timeout = 300ms;
      co_return co_await client.get(url("/stall?api_key=SECRET"), std::move(o));
    }());
    ADD_FAILURE() << "no TimeoutError";
  } catch (const http::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("api_key=REDACTED"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// TLS

class HttpsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    HttpTest::SetUpTestSuite();
    dir_ = new fs::path(fs::temp_directory_path() / ("http_test_tls_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (*dir_ / "key.pem").string() + "' -out '" + (*dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tls_ = new Server({(*dir_ / "cert.pem").string(), (*dir_ / "key.pem").string()});
  }
  // Stops the TLS server before removing its files, and tears down the base suite last, reversing
  // the setup order.
  static void TearDownTestSuite() {
    delete tls_;
    fs::remove_all(*dir_);
    delete dir_;
    HttpTest::TearDownTestSuite();
  }
  static std::string tls_url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(tls_->port()) + path;
  }
  static Server* tls_;
  static fs::path* dir_;
};
Server* HttpsTest::tls_ = nullptr;
fs::path* HttpsTest::dir_ = nullptr;

// Without ca_file the self-signed certificate is not trusted, and the failure must be an
// http::Error naming a certificate, not a time-out or connect error. With the certificate given as
// ca_file, a JSON POST succeeds.
TEST_F(HttpsTest, UntrustedCertificateFailsAndTrustedOneWorks) {
  try {
    run([]() -> Task<http::Response> {
      http::Client client;
      co_return co_await client.get(tls_url("/echo"));
    }());
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const http::TimeoutError&) {
    ADD_FAILURE() << "time-out instead of a verification failure";
  } catch (const http::ConnectError&) {
    ADD_FAILURE() << "connect error instead of a verification failure";
  } catch (const http::Error& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }

  auto r = run([](std::string ca) -> Task<http::Response> {
    http::Client client;
    http::Options o;
    o.ca_file = ca;
    o.json = nlohmann::json{{"secure", true}};
    co_return co_await client.post(tls_url("/echo"), std::move(o));
  }((*dir_ / "cert.pem").string()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["body"], R"({"secure":true})");
}

}  // namespace
