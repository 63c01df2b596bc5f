// "/login" with scripted browser sign-in results, finishing against the local
// cloud (account set-up at the functions stand-in, analytics events there too).

#include "quarvo/command_handlers/slash_signin_action.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/login.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/cancel_after.hpp"
#include "support/local_cloud.hpp"
#include "support/recording_window.hpp"

namespace {

using nlohmann::ordered_json;
using quarvo::LiveContext;
namespace ch = quarvo::command_handlers;

// Tests "/login" (slash_signin_action) with the browser sign-in step swapped through
// detail::set_browser_sign_in. The replacement reports the page address and returns a scripted
// result. A real account is signed up at the local cloud so the successful case can complete, and
// the functions service records calls to ensure_user_account and analytics. A sink added to the
// handler's logger counts failure records, and the window records printed text and input calls.
// Per case, the tests check console lines, the address line, the input sequence, auth state and
// the failure-log count; analytics reasons are checked at the end.
const std::string MODULE = "quarvo.command_handlers.slash_signin_action";
const std::string PAGE = "http://localhost:8123";
const std::string ADDRESS_LINE = "\nIf the login page did not automatically open, visit: " + PAGE;
const std::string RETRY_LINE = "red|\nUnable to complete login. Please try logging in again.";

// The scripted browser sign-in: announces the page, then yields `result`, or raises when it is null.
ordered_json scripted_result;
// Calls on_port_ready before looking at the result, so the address line is printed even in the
// case that then throws.
aio::Task<ordered_json> scripted_sign_in(std::function<void(int, std::string)> on_port_ready) {
  on_port_ready(8123, PAGE);
  if (scripted_result.is_null()) throw std::runtime_error("The sign-in server failed.");
  co_return scripted_result;
}

aio::Task<ordered_json> endless_sign_in(std::function<void(int, std::string)>) {
  // An event nobody sets keeps this sign-in waiting until it is cancelled.
  aio::Event never;
  co_await never.wait();
  co_return ordered_json();
}

class SigninTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    test_support::cloud_peers();
    functions_ = std::make_unique<test_support::FunctionsStandIn>();
    // The previous sign-in is kept and put back in TearDown so later tests get the usual one.
    previous_ = ch::detail::set_browser_sign_in(scripted_sign_in);
    module_log_ = std::make_shared<quarvo::test_support::RecordSink>();
    // The named logger outlives the test, so the sink is added here and erased by value in
    // TearDown.
    quarvo::logger::get(MODULE)->sinks().push_back(module_log_);
  }
  void TearDown() override {
    std::erase(quarvo::logger::get(MODULE)->sinks(), module_log_);
    ch::detail::set_browser_sign_in(std::move(previous_));
    functions_.reset();
    SessionTest::TearDown();
  }

  std::vector<std::string> console_lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.style + "|" + l.text);
    return out;
  }
  int failure_logs() const {
    int n = 0;
    // Matches by prefix so any detail after the message does not affect the count.
    for (const auto& r : module_log_->records()) n += r.starts_with("error|Login failed before completion.");
    return n;
  }

  std::unique_ptr<test_support::FunctionsStandIn> functions_;
  ch::detail::BrowserSignIn previous_;
  std::shared_ptr<quarvo::test_support::RecordSink> module_log_;
};

// Runs /login, then waits on the same loop until the stand-in has answered
// `count` analytics calls (the events are sent by background tasks).
aio::Task<void> login_then_analytics(const test_support::FunctionsStandIn* functions, std::size_t count) {
  co_await ch::slash_signin_action(ch::WordList(std::vector<std::string>{"/login"}));
  // Polls every 10 ms for at most 1000 rounds, about 10 seconds, until `count` analytics calls
  // exist, since background tasks may send them after the handler returns.
  for (int i = 0; i < 1000 && functions->calls("analytics").size() < count; ++i) {
    co_await aio::sleep(std::chrono::milliseconds(10));
  }
}

TEST_F(SigninTest, EachOutcomePrintsItsLineRecordsItsReasonAndReturnsToCommandInput) {
  LiveContext& ctx = start_session();
  ctx.user_settings = {{"login", {{"auto", true}}}};
  quarvo::test_support::RecordingWindow window(ctx);
  std::string email = test_support::unique_email("login");
  ordered_json account = test_support::sign_up(email);
  ordered_json record = {{"user_id", account["localId"]},
                         {"email", email},
                         {"id_token", account["idToken"]},
                         {"refresh_token", account["refreshToken"]}};
  // A copy with a null id_token: the browser step succeeds but completing the login fails and logs
  // a failure.
  ordered_json no_token_record = record;
  no_token_record["id_token"] = nullptr;

  struct Case {
    const char* name;
    ordered_json result;  // null: the sign-in raises
    std::vector<std::string> console;
    bool signed_in;
    int failure_logs;
  } cases[] = {
      {"credentials", {{"credentials", record}, {"port", 8123}}, {}, true, 0},
      {"no credentials",
       {{"credentials", nullptr}, {"port", 8123}},
       {"red|" + quarvo::login::login_failure_message(8123)},
       false,
       0},
      {"completion fails", {{"credentials", no_token_record}, {"port", 8123}}, {RETRY_LINE}, false, 1},
      {"sign-in raises", nullptr, {RETRY_LINE}, false, 1},
      {"result not a map", ordered_json::array(), {RETRY_LINE}, false, 1},
  };
  std::vector<std::string> reasons;
  int logs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale values are set each round so a failure can be seen to clear user_id and both tokens.
    ctx.auth = {"stale-id", "stale-refresh", "stale-user", std::nullopt};
    scripted_result = c.result;
    window.printed.clear();
    window.input_calls.clear();
    // Lines from earlier cases stay in the capture, so only those after `before` are compared.
    int before = static_cast<int>(lines().size());

    // Each failing case adds one expected analytics reason. The three logged failures give "Unable
    // to initialize user account" and null credentials give "Unable to login". The running count
    // is how many analytics calls to wait for.
    if (!c.signed_in) reasons.push_back(c.failure_logs ? "Unable to initialize user account" : "Unable to login");
    aio::run(login_then_analytics(functions_.get(), reasons.size()));

    std::vector<std::string> all = console_lines();
    std::vector<std::string> printed(all.begin() + before, all.end());
    EXPECT_EQ(printed, c.console);
    // The address line goes to the window, once per case, not to the console capture.
    ASSERT_EQ(window.printed.size(), 1u);
    EXPECT_EQ(window.printed[0].text, ADDRESS_LINE);
    EXPECT_EQ(window.input_calls, (std::vector<std::string>{"disable: Logging you in", "command input"}));
    if (c.signed_in) {
      EXPECT_EQ(ctx.auth.user_id, account["localId"].get<std::string>());
    } else {
      EXPECT_FALSE(ctx.auth.user_id || ctx.auth.skyvault_id_token || ctx.auth.skyvault_refresh_token);
    }
    logs += c.failure_logs;
    EXPECT_EQ(failure_logs(), logs);
  }
  // Across all five cases only the credentials case reaches account set-up, so there is exactly
  // one such call.
  EXPECT_EQ(functions_->calls("ensure_user_account").size(), 1u);
  std::vector<std::string> sent;
  for (const auto& call : functions_->calls("analytics")) {
    const ordered_json& event = call.payload["events"][0];
    EXPECT_EQ(event["name"], "qc_login_fail");
    // Failure events carry no user_id, in line with the cleared auth state.
    EXPECT_FALSE(call.payload.contains("user_id"));
    sent.push_back(event["params"]["reason"].get<std::string>());
  }
  EXPECT_EQ(sent, reasons);
}

TEST_F(SigninTest, CancellationPrintsNothingAndStillReturnsToCommandInput) {
  LiveContext& ctx = start_session();
  quarvo::test_support::RecordingWindow window(ctx);
  ctx.auth.user_id = "kept";
  // Replaces the sign-in set in SetUp for this test only; TearDown still restores the saved one.
  ch::detail::set_browser_sign_in(endless_sign_in);
  bool cancelled =
      aio::run(test_support::cancelled_after(ch::slash_signin_action(ch::WordList()), std::chrono::milliseconds(50)));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(window.input_calls, (std::vector<std::string>{"disable: Logging you in", "command input"}));
  // Unlike a failure, cancellation leaves the auth state as it was and logs no failure.
  EXPECT_EQ(ctx.auth.user_id, "kept");
  EXPECT_EQ(failure_logs(), 0);
}

}  // namespace
