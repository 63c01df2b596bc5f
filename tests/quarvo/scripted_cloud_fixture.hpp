#pragma once

// A session test with the local cloud: the functions stand-in and a scripted
// model behind its three model relays, and a sign-in to the identity emulator.

#include <memory>
#include <string>
#include <string_view>

#include "quarvo/session_fixture.hpp"
#include "support/local_cloud.hpp"
#include "support/scripted_model.hpp"

namespace quarvo::test_support {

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
    SessionTest::TearDown();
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
};

}  // namespace quarvo::test_support
