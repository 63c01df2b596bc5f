#pragma once

// A signed-in session against the local cloud for the billing code: the
// billing document in the Firestore emulator, the payment functions of the
// functions stand-in, a window whose styled entries land in the console
// capture (style "styled") in print order, and the analytics events recorded.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/richtext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/console.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "support/recording_window.hpp"

namespace quarvo::test_support {

class TranscriptWindow : public RecordingWindow {
 public:
  using RecordingWindow::print;
  using RecordingWindow::RecordingWindow;
  void print(const richtext::Text& text, std::string_view) override { cout(text.plain(), "styled"); }
};

class BillingTest : public ScriptedCloudTest {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    ScriptedCloudTest::SetUp();
    auth_ = &sign_in("billing");
    uid_ = *auth_->user_id;
    window_ = std::make_unique<TranscriptWindow>(get_state());
    saved_recorder_ = analytics::detail::set_event_recorder(
        [this](const std::string& name, const std::optional<std::string>& user, const Json& params) {
          if (name == "qc_command") return;
          std::string event = name;
          if (params.contains("amount")) event += " " + params["amount"].dump();
          if (params.contains("reason")) event += " " + params["reason"].get<std::string>();
          if (user != uid_) event += " (for " + user.value_or("nobody") + ")";
          events_.push_back(event);
        });
  }
  void TearDown() override {
    analytics::detail::set_event_recorder(saved_recorder_);
    window_.reset();
    ScriptedCloudTest::TearDown();
  }

  // Replaces the billing document's fields.
  void billing(Json fields) { ::test_support::write_document("billing/" + uid_, fields); }
  void balance(const char* micros, const char* card = nullptr) {
    billing(Json{{"balance_musd", {{"integerValue", micros}}}});
    if (card) functions_->save_card(uid_, card);
  }
  void auto_charge(bool on, double charge = 10.0, double trigger = 2.0) {
    get_state().user_settings["balance"] =
        Json{{"auto_charge", on}, {"charge_amount", charge}, {"trigger_balance", trigger}};
  }
  // The console transcript as "style|text" lines, and then cleared.
  std::vector<std::string> take_lines() {
    std::vector<std::string> out;
    auto all = lines();
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].style + "|" + all[i].text);
    seen_ = all.size();
    return out;
  }
  std::vector<std::string> take_events() { return std::exchange(events_, {}); }
  std::vector<double> charged_amounts() const {
    std::vector<double> out;
    for (const auto& call : functions_->calls("take_payment")) out.push_back(call.payload["amount"].get<double>());
    return out;
  }

  AuthState* auth_ = nullptr;
  std::string uid_;
  std::unique_ptr<TranscriptWindow> window_;
  std::vector<std::string> events_;
  std::size_t seen_ = 0;

 private:
  analytics::detail::EventRecorder saved_recorder_;
};

}  // namespace quarvo::test_support
