#pragma once

// A session test with the local cloud: the functions stand-in and a scripted
// model behind its three model relays, and a sign-in to the identity emulator.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvo/neighbours.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/local_cloud.hpp"
#include "support/scripted_model.hpp"

namespace quarvo::test_support {

// One analytics event "qc_llm_stats" as a relay schedules it.
struct LlmStatsEvent {
  std::optional<std::string> user_id;
  nlohmann::ordered_json input_tokens, output_tokens;
  long long duration;
  std::optional<std::string> model_name;
  std::string llm_family;
};

class ScriptedCloudTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    saved_analytics_ = neighbours::analytics();
    ::test_support::cloud_peers();
    functions_ = std::make_unique<::test_support::FunctionsStandIn>();
    model_ = std::make_unique<::test_support::ScriptedModel>(*functions_);
  }

  void TearDown() override {
    model_.reset();
    functions_.reset();
    neighbours::analytics() = saved_analytics_;
    SessionTest::TearDown();
  }

  // Keeps the relays' llm-stats events in llm_stats_ instead of sending them.
  void record_llm_stats() {
    neighbours::analytics().track_llm_stats = [this](std::optional<std::string> user_id, nlohmann::ordered_json in,
                                                     nlohmann::ordered_json out, long long duration,
                                                     std::optional<std::string> model_name, std::string family) {
      llm_stats_.push_back(
          {std::move(user_id), std::move(in), std::move(out), duration, std::move(model_name), std::move(family)});
    };
  }

  // Registers a new session signed in as a fresh account of the identity emulator.
  AuthState& sign_in(std::string_view tag = "user") {
    auto& auth = start_session().auth;
    auto account = ::test_support::sign_up(::test_support::unique_email(tag));
    auth.skyvault_id_token = account["idToken"].get<std::string>();
    auth.skyvault_refresh_token = account["refreshToken"].get<std::string>();
    auth.user_id = account["localId"].get<std::string>();
    return auth;
  }

  std::unique_ptr<::test_support::FunctionsStandIn> functions_;
  std::unique_ptr<::test_support::ScriptedModel> model_;
  std::vector<LlmStatsEvent> llm_stats_;

 private:
  neighbours::Analytics saved_analytics_;
};

}  // namespace quarvo::test_support
