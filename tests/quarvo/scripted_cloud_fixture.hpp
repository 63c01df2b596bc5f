#pragma once

// A session test with the local cloud: the functions stand-in and a scripted
// model behind its three model relays, and a sign-in to the identity emulator.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvo/analytics.hpp"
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
    ::test_support::cloud_peers();
    functions_ = std::make_unique<::test_support::FunctionsStandIn>();
    model_ = std::make_unique<::test_support::ScriptedModel>(*functions_);
  }

  void TearDown() override {
    model_.reset();
    functions_.reset();
    if (recording_) analytics::detail::set_event_recorder(saved_recorder_);
    SessionTest::TearDown();
  }

  // Keeps the relays' llm-stats events in llm_stats_ instead of sending them.
  void record_llm_stats() {
    auto previous = analytics::detail::set_event_recorder(
        [this](const std::string& name, const std::optional<std::string>& user_id, const nlohmann::ordered_json& p) {
          if (name != "qc_llm_stats") return;
          const auto& model = p.at("model_name");
          llm_stats_.push_back({user_id, p.at("input_tokens"), p.at("output_tokens"), p.at("duration").get<long long>(),
                                model.is_null() ? std::nullopt : std::optional<std::string>(model.get<std::string>()),
                                p.at("llm_family").get<std::string>()});
        });
    if (!recording_) saved_recorder_ = std::move(previous);
    recording_ = true;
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
  analytics::detail::EventRecorder saved_recorder_;
  bool recording_ = false;
};

}  // namespace quarvo::test_support
