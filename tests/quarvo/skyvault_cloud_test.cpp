// The cloud client against the local test cloud: the identity and document
// emulators and the functions stand-in.

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/aio/aio.hpp"
#include "platform/pytext/json.hpp"
#include "quarvo/env.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/skyvault.hpp"
#include "support/cancel_after.hpp"
#include "support/local_cloud.hpp"
#include "support/scoped_env.hpp"

namespace sv = quarvo::skyvault;
using sv::Json;

namespace {

using aio::run;

// Encodes as URL-safe base64 without padding, the form JWT segments use. sodium_base64_ENCODED_LEN
// counts the terminating NUL, so the string is cut by one afterwards; for example, 3 bytes give a
// length of 5, then 4 characters.
std::string b64url(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

long long now_seconds() {
  // Whole seconds since the Unix epoch on the system clock, the same scale as a token's exp claim.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits until early in a wall-clock second, so that "now" read a moment later is the same second.
void align_to_second() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  auto into = since - duration_cast<seconds>(since);
  // If more than 300 ms of the current second have passed, sleeps to 10 ms past the next boundary;
  // at 700 ms in, for example, it sleeps 310 ms.
  if (into > milliseconds(300)) std::this_thread::sleep_for(seconds(1) - into + milliseconds(10));
}

std::string token_expiring_at(long long exp) {
  // Builds an unsigned JWT: a header with alg none, a payload holding only exp, and an empty
  // signature after the trailing dot.
  return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(R"({"exp":)" + std::to_string(exp) + "}") + ".";
}

using test_support::ScopedEnv;

// Runs an httplib server on 127.0.0.1 for the life of the object.
class LocalServer {
 public:
  // Borrows the server by reference, so the caller's server must outlive this object. The loop
  // waits until it is listening, so requests made right after construction find it ready.
  explicit LocalServer(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() ends listen_after_bind on the worker thread, and the join waits for it, so the borrowed
  // server is idle when this returns.
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

class CloudTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Points at the process-wide peers, which give the hosts of the local emulators.
    peers_ = &test_support::cloud_peers();
  }

  // A new account on the identity emulator, made through our client.
  Json new_account() { return run(sv::auth_sign_up(test_support::unique_email(), "secret123")); }

  const test_support::CloudPeers* peers_ = nullptr;
};

// ---- identity service and token refresh ----

TEST_F(CloudTest, SignUpSignInLookupRefreshAndMessages) {
  // A fresh address per run keeps sign-up from colliding with accounts left by earlier runs.
  const std::string email = test_support::unique_email();
  Json up = run(sv::auth_sign_up(email, "secret123"));
  ASSERT_TRUE(up.contains("idToken"));
  ASSERT_TRUE(up.contains("refreshToken"));

  Json in = run(sv::auth_sign_in(email, "secret123"));
  EXPECT_EQ(in["localId"], up["localId"]);
  EXPECT_EQ(in["registered"], true);

  Json user = run(sv::get_auth_user_data(in["idToken"].get<std::string>()));
  EXPECT_EQ(user["email"], email);
  EXPECT_EQ(user["localId"], up["localId"]);

  Json refreshed = run(sv::refresh_id_token(in["refreshToken"].get<std::string>()));
  // The refresh reply uses user_id and id_token, unlike the camelCase keys of the other calls.
  EXPECT_EQ(refreshed["user_id"], up["localId"]);
  EXPECT_TRUE(refreshed["id_token"].is_string());
  // The new token must outlive the next 3000 seconds, showing it was freshly issued.
  EXPECT_GT(sv::get_token_expiry(refreshed["id_token"].get<std::string>()), now_seconds() + 3000);

  EXPECT_EQ(run(sv::verify_email(in["idToken"].get<std::string>()))["email"], email);
  EXPECT_EQ(run(sv::send_password_reset_email(email))["email"], email);
}

TEST_F(CloudTest, RefusalsAreStatusErrorsCarryingTheReply) {
  const std::string email = test_support::unique_email();
  const std::string uid = run(sv::auth_sign_up(email, "secret123"))["localId"].get<std::string>();
  struct Case {
    const char* name;
    std::function<aio::Task<Json>()> call;
    std::string message;
  };
  // Every call must fail with an http::StatusError whose 400 body carries the emulator's error
  // code.
  const Case cases[] = {
      {"duplicate sign-up", [&] { return sv::auth_sign_up(email, "secret123"); }, "EMAIL_EXISTS"},
      {"wrong password", [&] { return sv::auth_sign_in(email, "wrong-one"); }, "INVALID_PASSWORD"},
      {"empty password", [&] { return sv::auth_sign_in(email, ""); }, "MISSING_PASSWORD"},
      {"bad refresh token", [] { return sv::refresh_id_token("not-a-token"); }, "INVALID_REFRESH_TOKEN"},
      {"expired token", [&] { return sv::get_auth_user_data(test_support::unsigned_id_token(uid, 1000)); },
       "TOKEN_EXPIRED"},
      {"unreadable token", [] { return sv::get_auth_user_data("garbage"); }, "INVALID_ID_TOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // run() rethrows the task's exception here; reaching the next line means no error was
      // raised.
      run(c.call());
      ADD_FAILURE() << "no error";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_NE(e.body().find(c.message), std::string::npos) << e.body();
    }
  }
}

TEST_F(CloudTest, TokenIsRefreshedOnlyWithinThreeHundredSecondsOfExpiry) {
  auto& auth = start_session().auth;
  Json account = new_account();
  const std::string refresh_token = account["refreshToken"].get<std::string>();
  auth.user_id = account["localId"].get<std::string>();
  auth.user_email = "kept@example.com";

  // Kept: exactly 300 seconds left. A refresh would fail on this refresh token and clear the sign-in.
  align_to_second();
  const std::string kept = token_expiring_at(now_seconds() + 300);
  auth.skyvault_id_token = kept;
  auth.skyvault_refresh_token = "refresh-that-would-fail";
  run(sv::ensure_valid_token());
  EXPECT_EQ(auth.skyvault_id_token, kept);
  EXPECT_EQ(auth.skyvault_refresh_token, "refresh-that-would-fail");
  EXPECT_TRUE(lines().empty());

  // Refreshed: 299 seconds left, and a token that cannot be read at all.
  for (std::string stale : {token_expiring_at(now_seconds() + 299), std::string("not.a-token"), std::string("x")}) {
    SCOPED_TRACE(stale);
    auth.skyvault_id_token = stale;
    auth.skyvault_refresh_token = refresh_token;
    run(sv::ensure_valid_token());
    ASSERT_TRUE(auth.skyvault_id_token);
    EXPECT_NE(*auth.skyvault_id_token, stale);
    EXPECT_GT(sv::get_token_expiry(*auth.skyvault_id_token), now_seconds() + 3000);
    EXPECT_TRUE(auth.skyvault_refresh_token && !auth.skyvault_refresh_token->empty());
    // The user id is still the account's, since the refresh reply names the same user.
    EXPECT_EQ(auth.user_id, account["localId"].get<std::string>());
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(CloudTest, RefusedRefreshSignsOutButKeepsTheEmail) {
  auto& auth = start_session().auth;
  // Expired ten seconds ago, with a refresh token the emulator refuses.
  auth.skyvault_id_token = token_expiring_at(now_seconds() - 10);
  auth.skyvault_refresh_token = "refused";
  auth.user_id = "uid";
  auth.user_email = "kept@example.com";
  run(sv::ensure_valid_token());
  // The refusal clears the token, the refresh token and the user id; it prints one red line.
  EXPECT_FALSE(auth.skyvault_id_token);
  EXPECT_FALSE(auth.skyvault_refresh_token);
  EXPECT_FALSE(auth.user_id);
  EXPECT_EQ(auth.user_email, "kept@example.com");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text, "\nToken refresh failed. Please log in again.");
  EXPECT_EQ(lines()[0].style, "red");

  // Signed out now: nothing more happens.
  run(sv::ensure_valid_token());
  EXPECT_EQ(lines().size(), 1u);

  // An expired token without a refresh token is left alone.
  auth.skyvault_id_token = token_expiring_at(1);
  // An empty string is treated as no refresh token, so the line count stays at one.
  auth.skyvault_refresh_token = "";
  run(sv::ensure_valid_token());
  EXPECT_EQ(auth.skyvault_id_token, token_expiring_at(1));
  EXPECT_EQ(lines().size(), 1u);
}

// Forwards token-service requests to the identity emulator, counting them,
// optionally after a delay.
class CountingTokenService {
 public:
  explicit CountingTokenService(std::string upstream) : upstream_(std::move(upstream)) {
    // Every POST is counted, held for the current delay, then forwarded to the same target
    // upstream with its body and content type.
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++count_;
      std::this_thread::sleep_for(delay_.load());
      httplib::Client client("http://" + upstream_);
      auto reply = client.Post(req.target.c_str(), req.body, req.get_header_value("Content-Type").c_str());
      // Answers 502 when the upstream cannot be reached.
      if (!reply) {
        res.status = 502;
        return;
      }
      // Copies the upstream status and body; the content type is always set to JSON.
      res.status = reply->status;
      res.set_content(reply->body, "application/json");
    });
    // Started last, after the route exists. running_ is declared after server_, so it is destroyed
    // first and stops the server while server_ still exists.
    running_ = std::make_unique<LocalServer>(server_);
  }
  std::string host() const { return running_->host(); }
  int count() const { return count_; }
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }

 private:
  std::string upstream_;
  httplib::Server server_;
  std::unique_ptr<LocalServer> running_;
  // Atomic because the handler runs on server threads while the test reads and sets these.
  std::atomic<int> count_{0};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

TEST_F(CloudTest, CallersRefreshingAtOnceShareOneRequest) {
  auto& auth = start_session().auth;
  Json account = new_account();
  CountingTokenService service(peers_->auth_host);
  ScopedEnv env("FIREBASE_AUTH_EMULATOR_HOST", service.host());
  // 300 ms keeps the first refresh in flight while the other two callers arrive.
  service.set_delay(std::chrono::milliseconds(300));

  // Expired a second ago, so all three callers need a refresh.
  auth.skyvault_id_token = token_expiring_at(now_seconds() - 1);
  auth.skyvault_refresh_token = account["refreshToken"].get<std::string>();
  run([]() -> aio::Task<void> {
    std::vector<aio::Task<void>> refreshes;
    for (int i = 0; i < 3; ++i) refreshes.push_back(sv::ensure_valid_token());
    co_await aio::gather(std::move(refreshes));
  }());
  // One forwarded request means the later callers shared the first refresh and sent none of their
  // own.
  EXPECT_EQ(service.count(), 1);
  EXPECT_GT(sv::get_token_expiry(*auth.skyvault_id_token), now_seconds() + 3000);
  EXPECT_TRUE(lines().empty());
}

TEST_F(CloudTest, CancelledRefreshChangesNothing) {
  auto& auth = start_session().auth;
  Json account = new_account();
  CountingTokenService service(peers_->auth_host);
  ScopedEnv env("FIREBASE_AUTH_EMULATOR_HOST", service.host());
  // The 1500 ms delay outlasts the 200 ms cancel, so the refresh is cut off mid-request.
  service.set_delay(std::chrono::milliseconds(1500));

  const std::string stale = token_expiring_at(now_seconds() - 1);
  auth.skyvault_id_token = stale;
  auth.skyvault_refresh_token = account["refreshToken"].get<std::string>();
  bool cancelled = run(test_support::cancelled_after(sv::ensure_valid_token(), std::chrono::milliseconds(200)));
  EXPECT_TRUE(cancelled);
  // A cancelled refresh writes neither token back.
  EXPECT_EQ(auth.skyvault_id_token, stale);
  EXPECT_EQ(auth.skyvault_refresh_token, account["refreshToken"].get<std::string>());
  EXPECT_TRUE(lines().empty());
}

// ---- cloud functions ----

class FunctionsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    functions_ = std::make_unique<test_support::FunctionsStandIn>();
  }
  void TearDown() override {
    functions_.reset();
    CloudTest::TearDown();
  }
  static std::string header(const test_support::FunctionCall& call, const std::string& name) {
    // Reports a missing header as <absent>, so expectations can name absence as a plain string.
    return call.header(name).value_or("<absent>");
  }
  std::unique_ptr<test_support::FunctionsStandIn> functions_;
};

TEST_F(FunctionsTest, ProvisioningSendsASealedBodyWithTheGivenToken) {
  start_session();  // no stored sign-in: the explicit token is used as it is
  Json account = new_account();
  const std::string token = account["idToken"].get<std::string>();
  EXPECT_TRUE(run(sv::ensure_user_account(token)));

  auto calls = functions_->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.function, "ensure_user_account");
  // The function name is sent with a versioned prefix in the path.
  EXPECT_TRUE(call.target.ends_with("/v1_19_ensure_user_account")) << call.target;
  // The build's auth key travels in its own header, and the given token goes as the bearer.
  EXPECT_EQ(header(call, "X-Quarvo-Auth-Key"), std::string(quarvo::env::ENCRYPTED_AUTH_KEY));
  EXPECT_EQ(header(call, "Authorization"), "Bearer " + token);
  EXPECT_EQ(header(call, "X-Quarvo-Encrypted"), "true");
  // A sealed body carries the encryption marker and no Content-Type.
  EXPECT_EQ(header(call, "Content-Type"), "<absent>");
  EXPECT_TRUE(call.sealed);
  EXPECT_EQ(call.plain_text, "{}");
  EXPECT_EQ(call.user_id, account["localId"].get<std::string>());
  EXPECT_EQ(call.body.size(), 68u);
}

TEST_F(FunctionsTest, PayloadsAreOpenedIntact) {
  start_session();
  Json payload = Json::object();
  // UTF-8 text with a two-byte, a four-byte and a three-byte character.
  payload["text"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad";
  payload["n"] = 3;
  payload["list"] = Json::array({nullptr, false, 1.5});
  functions_->on("echo",
                 [](const test_support::FunctionCall& call) { return test_support::json_reply(200, call.payload); });
  Json reply = run(sv::trigger_function("echo", payload));
  EXPECT_EQ(reply, payload);
  ASSERT_EQ(functions_->calls().size(), 1u);
  // The sent plaintext escapes every non-ASCII character, the four-byte one as a surrogate pair.
  EXPECT_EQ(functions_->calls()[0].plain_text,
            R"({"text":"caf\u00e9 \ud83d\ude00 \u4e2d","n":3,"list":[null,false,1.5]})");
}

TEST_F(FunctionsTest, HeaderRules) {
  auto& auth = start_session().auth;
  Json account = new_account();
  auth.skyvault_id_token = account["idToken"].get<std::string>();
  auth.skyvault_refresh_token = account["refreshToken"].get<std::string>();
  functions_->on("any",
                 [](const test_support::FunctionCall&) { return test_support::json_reply(200, Json{{"ok", true}}); });

  struct Case {
    const char* name;
    sv::TriggerOptions options;
    std::string credential, authorization, encrypted, content_type;
  };
  const std::string key(quarvo::env::ENCRYPTED_AUTH_KEY);
  std::vector<Case> cases;
  // An explicit token without use_auth_token sends no Authorization.
  cases.push_back({"token given but not asked for",
                   {.use_auth_token = false, .id_token = "explicit"},
                   key,
                   "<absent>",
                   "true",
                   "<absent>"});
  cases.push_back(
      {"explicit token", {.use_auth_token = true, .id_token = "explicit"}, key, "Bearer explicit", "true", "<absent>"});
  // With use_auth_token and no explicit token, the stored token becomes the bearer.
  cases.push_back(
      {"stored token", {.use_auth_token = true}, key, "Bearer " + *auth.skyvault_id_token, "true", "<absent>"});
  // Extra headers override both the auth key and the bearer.
  cases.push_back({"extra headers replace credential and bearer",
                   {.use_auth_token = true,
                    .id_token = "explicit",
                    .additional_headers = http::Headers{{"X-Quarvo-Auth-Key", "mine"}, {"Authorization", "Basic x"}}},
                   "mine",
                   "Basic x",
                   "true",
                   "<absent>"});
  // The marker stays a single header valued true, even when extra headers supply two spellings of
  // it.
  cases.push_back({"encryption marker cannot be replaced",
                   {.additional_headers = http::Headers{{"X-Quarvo-Encrypted", "false"}, {"x-quarvo-encrypted", "no"}}},
                   key,
                   "<absent>",
                   "true",
                   "<absent>"});
  // Without encryption the body goes as plain JSON, with no marker.
  cases.push_back({"plain JSON", {.encrypt = false}, key, "<absent>", "<absent>", "application/json"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = functions_->calls().size();
    Json payload = Json{{"k", "v"}};
    try {
      EXPECT_EQ(run(sv::trigger_function("any", payload, c.options)), Json({{"ok", true}}));
    } catch (const http::StatusError& e) {
      // The stand-in refuses a credential other than the build's, or a forged bearer.
      EXPECT_TRUE(c.credential != key || c.authorization == "Bearer explicit") << e.status();
    }
    auto calls = functions_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(header(call, "X-Quarvo-Auth-Key"), c.credential);
    EXPECT_EQ(header(call, "Authorization"), c.authorization);
    // header_count shows the marker appears once, not merely that some copy holds true.
    EXPECT_EQ(call.header_count("X-Quarvo-Encrypted"), c.encrypted == "<absent>" ? 0u : 1u);
    EXPECT_EQ(header(call, "X-Quarvo-Encrypted"), c.encrypted);
    EXPECT_EQ(header(call, "Content-Type"), c.content_type);
    // The payload is compared only for calls sent with the build's key.
    if (c.credential == key) EXPECT_EQ(call.payload, payload);
  }
}

TEST_F(FunctionsTest, MissingTokenSendsNothing) {
  auto& auth = start_session().auth;
  // Each attempt must fail with sv::Error carrying this exact text.
  auto expect_missing = [&] {
    try {
      run(sv::trigger_function("any", Json::object(), {.use_auth_token = true}));
      ADD_FAILURE() << "no error";
    } catch (const sv::Error& e) {
      EXPECT_STREQ(e.what(), "Authentication token requested but not available.");
    }
  };
  expect_missing();  // never signed in
  auth.skyvault_id_token = "";
  expect_missing();  // empty token
  // A stored token whose refresh is refused: the sign-in is cleared, nothing is sent.
  auth.skyvault_id_token = token_expiring_at(now_seconds() - 5);
  auth.skyvault_refresh_token = "refused";
  expect_missing();
  EXPECT_FALSE(auth.skyvault_id_token);
  EXPECT_TRUE(functions_->calls().empty());
}

TEST_F(FunctionsTest, ErrorRepliesAndTimeOutsReachTheCaller) {
  start_session();
  // A 402 reply must reach the caller as a StatusError carrying the reply body.
  functions_->on("pay", [](const test_support::FunctionCall&) {
    return test_support::json_reply(402, Json{{"error", "insufficient funds"}});
  });
  functions_->on("slow", [](const test_support::FunctionCall&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return test_support::FunctionReply{};
  });
  try {
    run(sv::trigger_function("pay", Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 402);
    EXPECT_EQ(Json::parse(e.body())["error"], "insufficient funds");
  }
  // The slow function takes 1.5 s, beyond a 0.4-second timeout and within a 5-second one.
  EXPECT_THROW(run(sv::trigger_function("slow", Json::object(), {.timeout_seconds = 0.4})), http::TimeoutError);
  EXPECT_NO_THROW(run(sv::trigger_function("slow", Json::object(), {.timeout_seconds = 5})));
}

// A functions host that answers with raw replies the stand-in does not make.
TEST_F(CloudTest, RedirectsAndBodiesThatAreNotJsonAreErrors) {
  start_session();
  httplib::Server raw;
  // A 301 whose Location must not be followed; /elsewhere would answer {} if it were.
  raw.Post(R"(/.*/v1_19_moved)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/elsewhere");
  });
  raw.Post(R"(/.*/v1_19_text)",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("not json", "text/plain"); });
  raw.Post(R"(/.*/v1_19_empty)",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/json"); });
  // 20000 nested brackets, which the client must refuse with a depth error.
  raw.Post(R"(/.*/v1_19_deep)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, '[') + std::string(20000, ']'), "application/json");
  });
  raw.Post(R"(/.*/elsewhere)",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  {
    // Scoped inside the block so the server stops before raw is destroyed at the end of the test.
    LocalServer running(raw);
    // Points the client's function calls at this raw host.
    ScopedEnv env("FUNCTIONS_EMULATOR_HOST", running.host());
    try {
      run(sv::trigger_function("moved", Json::object()));
      ADD_FAILURE() << "the redirect was followed";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status(), 301);
    }
    // A plain-text body and an empty body both fail JSON parsing.
    for (const char* name : {"text", "empty"}) {
      EXPECT_THROW(run(sv::trigger_function(name, Json::object())), nlohmann::json::parse_error) << name;
    }
    EXPECT_THROW(run(sv::trigger_function("deep", Json::object())), pytext::JsonDepthError);
  }
}

// ---- document database ----

// The service orders fields its own way.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Fields in the service's typed-value form, one of each kind the test sends and reads back.
Json typed_fields() {
  Json fields = Json::object();
  fields["title"] = Json{{"stringValue", "caf\xc3\xa9"}};
  // One more than 2^53, too large for a double to hold exactly; sent as a string, it must come
  // back unchanged.
  fields["count"] = Json{{"integerValue", "9007199254740993"}};
  fields["ratio"] = Json{{"doubleValue", 0.25}};
  fields["read"] = Json{{"booleanValue", false}};
  fields["created_at"] = Json{{"timestampValue", "2026-12-15T06:30:01.123Z"}};
  return fields;
}

TEST_F(CloudTest, DocumentsAreCreatedReadUpdatedOverwrittenAndDeleted) {
  const std::string token = "owner";  // the emulator runs without rules
  // The time and the process id make the document id unique per run.
  const std::string id = "doc_" + std::to_string(now_seconds()) + "_" + std::to_string(::getpid());

  Json created = run(sv::create_document("sessions", id, typed_fields(), token));
  EXPECT_TRUE(created["name"].get<std::string>().ends_with("/documents/sessions/" + id));

  Json read = run(sv::get_document("sessions/" + id, token));
  // Compared through unordered because the service returns fields in its own order.
  EXPECT_EQ(unordered(read["fields"]), unordered(typed_fields())) << read.dump();

  Json update = Json::object();
  update["title"] = Json{{"stringValue", "new"}};
  update["extra"] = Json{{"booleanValue", true}};
  // An update merges: title changes, extra is added, and the other fields stay.
  run(sv::update_document("sessions/" + id, update, token));
  read = run(sv::get_document("sessions/" + id, token));
  EXPECT_EQ(read["fields"]["title"]["stringValue"], "new");
  EXPECT_EQ(read["fields"]["extra"]["booleanValue"], true);
  EXPECT_EQ(read["fields"]["count"]["integerValue"], "9007199254740993");  // untouched

  Json replacement = Json{{"only", Json{{"integerValue", "1"}}}};
  // An overwrite replaces every field, leaving only the one given.
  run(sv::overwrite_document("sessions/" + id, replacement, token));
  read = run(sv::get_document("sessions/" + id, token));
  EXPECT_EQ(unordered(read["fields"]), unordered(replacement));

  // Delete answers with an empty object, and a read afterwards gives 404.
  EXPECT_EQ(run(sv::delete_document("sessions/" + id, token)), Json::object());
  try {
    run(sv::get_document("sessions/" + id, token));
    ADD_FAILURE() << "the document is still there";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }

  // An update with no fields is refused with std::invalid_argument.
  EXPECT_THROW(run(sv::update_document("sessions/" + id, Json::object(), token)), std::invalid_argument);
}

TEST_F(CloudTest, CreatedDocumentsWithoutAnIdGetOneFromTheService) {
  // Both no id and an empty id let the service choose one.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Json created = run(sv::create_document("feedback", none, typed_fields(), "owner"));
    std::string name = created["name"].get<std::string>();
    std::string id = name.substr(name.rfind('/') + 1);
    // The id the service generates has 20 characters.
    EXPECT_EQ(id.size(), 20u) << name;
    EXPECT_TRUE(name.ends_with("/documents/feedback/" + id));
  }
}

TEST_F(CloudTest, DocumentIdsCannotLeaveTheirSegment) {
  // "../x" stays one odd id instead of folding the address.
  try {
    run(sv::get_document("sessions/..", "owner"));
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    // Any status error other than 200 passes; the call only has to fail.
    EXPECT_NE(e.status(), 200);
  }
}

TEST_F(CloudTest, SilentServiceTimesOutAfterFiveSeconds) {
  httplib::Server silent;
  silent.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    // Sleeps longer than the client's five-second timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    res.set_content("{}", "application/json");
  });
  {
    LocalServer running(silent);
    ScopedEnv env("FIRESTORE_EMULATOR_HOST", running.host());
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(sv::get_document("billing/u1", "t")), http::TimeoutError);
    auto took = std::chrono::steady_clock::now() - start;
    // The timeout must land between 4.9 s and 6.4 s: near five seconds, and before the 6.5-second
    // reply.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(6400));
  }
}

}  // namespace
