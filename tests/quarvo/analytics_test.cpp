#include "quarvo/analytics.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/env.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/utils.hpp"
#include "support/local_cloud.hpp"

namespace an = quarvo::analytics;
using Json = an::Json;
using std::nullopt;

namespace {

struct Event {
  std::string name;
  std::optional<std::string> user_id;
  Json params;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) {
  *os << e.name << " user=" << e.user_id.value_or("<none>") << " params=" << e.params.dump();
}

class RecordedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = an::detail::set_event_recorder([this](const std::string& name, const std::optional<std::string>& user,
                                                   const Json& params) { events_.push_back({name, user, params}); });
  }
  void TearDown() override { an::detail::set_event_recorder(saved_); }

  std::vector<Event> events_;
  an::detail::EventRecorder saved_;
};

TEST_F(RecordedEvents, EachTrackFunctionGivesItsEvent) {
  struct Case {
    std::function<void()> call;
    Event expected;
  };
  const std::vector<Case> cases = {
      {[] { an::track_startup(); }, {"qc_startup", nullopt, Json::object()}},
      {[] { an::track_command("/add-funds", "u1"); }, {"qc_cmd_add_funds", "u1", Json::object()}},
      {[] { an::track_command("/help", nullopt); }, {"qc_cmd_help", nullopt, Json::object()}},
      {[] { an::track_command("/help", ""); }, {"qc_cmd_help", "", Json::object()}},
      {[] { an::track_login_success("u1"); }, {"qc_login_success", "u1", Json::object()}},
      {[] { an::track_login_failure("Unable to login"); },
       {"qc_login_fail", nullopt, Json{{"reason", "Unable to login"}}}},
      {[] { an::track_add_funds_success("u1", 25); }, {"qc_add_funds_success", "u1", Json{{"amount", 25}}}},
      {[] { an::track_add_funds_failure("u1", nullptr, "card_error"); },
       {"qc_add_funds_fail", "u1", Json{{"amount", nullptr}, {"reason", "card_error"}}}},
      {[] { an::track_add_funds_failure("u1", 5.5, nullopt); },
       {"qc_add_funds_fail", "u1", Json{{"amount", 5.5}, {"reason", nullptr}}}},
      {[] { an::track_auto_topup_success("u1", nullptr); }, {"qc_auto_top_up_success", "u1", Json::object()}},
      {[] { an::track_auto_topup_success("u1", 10); }, {"qc_auto_top_up_success", "u1", Json{{"amount", 10}}}},
      {[] { an::track_auto_topup_failure("u1", nullptr, nullopt); }, {"qc_auto_top_up_failure", "u1", Json::object()}},
      {[] { an::track_auto_topup_failure("u1", nullptr, "auto_charge_disabled"); },
       {"qc_auto_top_up_failure", "u1", Json{{"reason", "auto_charge_disabled"}}}},
      {[] { an::track_auto_topup_failure("u1", 20, "missing_payment_method"); },
       {"qc_auto_top_up_failure", "u1", Json{{"amount", 20}, {"reason", "missing_payment_method"}}}},
      {[] { an::track_payment_details_success("u1"); }, {"qc_payment_details_success", "u1", Json::object()}},
      {[] { an::track_payment_details_failure("u1", "No session URL"); },
       {"qc_payment_details_fail", "u1", Json{{"reason", "No session URL"}}}},
      {[] { an::track_feedback_success("u1"); }, {"qc_feedback_success", "u1", Json::object()}},
      {[] { an::track_feedback_failure("disk full"); }, {"qc_feedback_fail", nullopt, Json{{"reason", "disk full"}}}},
      {[] { an::track_init_success("u1"); }, {"qc_init_success", "u1", Json::object()}},
      {[] { an::track_init_failure("u1", "boom"); }, {"qc_init_fail", "u1", Json{{"reason", "boom"}}}},
      {[] { an::track_goal_success(nullopt); }, {"qc_goal_success", nullopt, Json::object()}},
      {[] { an::track_goal_failure("u1", "bad"); }, {"qc_goal_fail", "u1", Json{{"reason", "bad"}}}},
      {[] { an::track_low_balance("u1"); }, {"qc_low_balance", "u1", Json::object()}},
      {[] { an::track_dev_rate_update("u1", 12.345); }, {"qc_dev_rate_update", "u1", Json{{"dev_rate", 12.35}}}},
      {[] { an::track_dev_rate_update("u1", " 0.125 "); }, {"qc_dev_rate_update", "u1", Json{{"dev_rate", 0.12}}}},
      {[] { an::track_dev_rate_update("u1", 80); }, {"qc_dev_rate_update", "u1", Json{{"dev_rate", 80.0}}}},
      {[] { an::track_model_failover("u1", "GPT_X", "OPENAI", 2); },
       {"qc_model_failover", "u1", Json{{"model_name", "GPT_X"}, {"model_family", "OPENAI"}, {"fail_count", 2}}}},
      {[] { an::track_all_models_fail("u1"); }, {"qc_all_models_fail", "u1", Json::object()}},
      {[] { an::track_llm_stats("u1", 12, 3, 1, "GEMINI_Y", "GEMINI"); },
       {"qc_llm_stats", "u1",
        Json{{"input_tokens", 12},
             {"output_tokens", 3},
             {"duration", 1},
             {"model_name", "GEMINI_Y"},
             {"llm_family", "GEMINI"}}}},
  };
  for (const auto& c : cases) {
    events_.clear();
    c.call();
    ASSERT_EQ(events_.size(), 1u) << c.expected.name;
    EXPECT_EQ(events_[0], c.expected);
    // Key order is part of the payload.
    EXPECT_EQ(events_[0].params.dump(), c.expected.params.dump()) << c.expected.name;
  }
}

TEST_F(RecordedEvents, DevRateThatIsNoNumberRecordsNothing) {
  for (const Json& rate : {Json(nullptr), Json("abc"), Json(""), Json("nan"), Json("inf"), Json::array()}) {
    an::track_dev_rate_update("u1", rate);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(RecordedEvents, ReasonsAreRedactedAndCut) {
  an::track_goal_failure("u1", "call failed: Authorization: Bearer abc.def-123== while key sk-abcdefgh12345678 used");
  an::track_init_failure("u1", std::string(600, 'x'));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].params["reason"], "call failed: Authorization: [REDACTED] [REDACTED] while key [REDACTED] used");
  EXPECT_EQ(events_[1].params["reason"], std::string(500, 'x'));
}

TEST_F(RecordedEvents, RoutedCommandsAreRecordedUnderTheirSanitisedName) {
  an::track_command("/dev-rate", "u9");
  EXPECT_EQ(events_, (std::vector<Event>{{"qc_cmd_dev_rate", "u9", Json::object()}}));
}

TEST(Analytics, SanitiseCommand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/add-funds", "add_funds"}, {"//Add-Funds", "dd_unds"}, {"/", ""},
      {"/model2", "model2"},       {"/a.b c", "abc"},          {"/caf\xc3\xa9", "caf"},
  };
  for (const auto& [command, word] : cases) EXPECT_EQ(an::sanitise_command(command), word) << command;
}

TEST(Analytics, RoundsLikePython) {
  // Values from python3: round(x, 2).
  const std::vector<std::pair<double, double>> cases = {
      {12.345, 12.35}, {0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67},  {1.005, 1.0},
      {-0.125, -0.12}, {0.005, 0.01}, {2.5, 2.5},    {1e300, 1e300},
  };
  for (const auto& [value, rounded] : cases) EXPECT_EQ(an::detail::round2(value), rounded) << value;
}

TEST(Analytics, RedactsCredentialsOfKnownShapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bearer abc/def+g=", "Bearer [REDACTED]"},
      {"Basic dXNlcjpwYXNz==", "Basic [REDACTED]"},
      {"see https://bob:hunter2@example.com/x", "see https://[REDACTED]@example.com/x"},
      {"password=hunter2, next", "password=[REDACTED], next"},
      {"api-key: 'k123'", "api-key: '[REDACTED]'"},
      {"GET /x?a=1&key=zzz#f", "GET /x?a=1&key=[REDACTED]#f"},
      {"ghp_abcdefgh1234 github_pat_abcdefgh_12 xoxb-12345678-abc", "[REDACTED] [REDACTED] [REDACTED]"},
      {"ya29.abcdefgh_ij AKIAABCDEFGHIJKLMNOP", "[REDACTED] [REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.c2lnbmF0dXJlXzEy end", "jwt [REDACTED] end"},
      {"nothing secret here: keyboard auth key", "nothing secret here: keyboard auth key"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(quarvo::redact_secrets(text), redacted) << text;
}

// ---- the send task against the functions stand-in ----

class SentEvents : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    saved_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::info);
    start_session();
    functions_ = std::make_unique<test_support::FunctionsStandIn>();
  }
  void TearDown() override {
    functions_.reset();
    quarvo::logger::root()->set_level(saved_level_);
    SessionTest::TearDown();
  }

  // Runs the loop until `count` analytics calls were answered (at most 10 s).
  static aio::Task<void> await_calls(const test_support::FunctionsStandIn* functions, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (functions->calls("analytics").size() < count && std::chrono::steady_clock::now() < until) {
      co_await aio::sleep(std::chrono::milliseconds(10));
    }
  }

  std::unique_ptr<test_support::FunctionsStandIn> functions_;
  spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

TEST_F(SentEvents, TrackedEventIsSentSealedWithoutBearerAndLogged) {
  aio::run([](const test_support::FunctionsStandIn* functions) -> aio::Task<void> {
    an::track_command("/add-funds", "u1");
    an::track_startup();
    co_await await_calls(functions, 2);
  }(functions_.get()));

  auto calls = functions_->calls("analytics");
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> bodies;
  for (const auto& call : calls) {
    EXPECT_TRUE(call.sealed);
    EXPECT_FALSE(call.header("Authorization").has_value());
    EXPECT_EQ(call.header("X-Quarvo-Auth-Key"), std::string(quarvo::env::ENCRYPTED_AUTH_KEY));
    bodies.push_back(call.plain_text.value_or(""));
  }
  std::sort(bodies.begin(), bodies.end());  // the two tasks may arrive in either order
  const std::string id(quarvo::env::GA_MEASUREMENT_ID);
  EXPECT_EQ(bodies[0],
            R"({"measurement_id":")" + id +
                R"(","client_id":"quarvo_console","events":[{"name":"qc_cmd_add_funds","params":{}}],"user_id":"u1"})");
  EXPECT_EQ(bodies[1], R"({"measurement_id":")" + id +
                           R"(","client_id":"quarvo_console","events":[{"name":"qc_startup","params":{}}]})");
  EXPECT_TRUE(logged("info", "Sending analytics event 'qc_startup' with payload: {\"measurement_id\""));
}

TEST_F(SentEvents, RefusedEventLeavesOneWarning) {
  functions_->on("analytics", [](const test_support::FunctionCall&) {
    return test_support::json_reply(500, Json{{"error", "down"}});
  });
  aio::run(an::send_to_google_analytics("qc_low_balance", "u1", nullopt));
  int warnings = 0;
  for (const auto& r : records()) {
    if (r.starts_with("warning|")) {
      ++warnings;
      EXPECT_TRUE(r.starts_with("warning|Failed to send analytics event 'qc_low_balance': ")) << r;
    }
  }
  EXPECT_EQ(warnings, 1);
  ASSERT_EQ(functions_->calls("analytics").size(), 1u);
  EXPECT_EQ(functions_->calls("analytics")[0].payload["events"][0]["params"], Json::object());
}

}  // namespace
