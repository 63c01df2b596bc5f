// "/feedback" writing its document to the Firestore emulator of the local
// cloud, with the text answered by a recording window.

#include "quarvo/command_handlers/slash_remarks_action.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/aio/aio.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/cancel_after.hpp"
#include "support/local_cloud.hpp"
#include "support/recording_window.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace ch = quarvo::command_handlers;
using nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// printed() renders each line as style, a bar and the text, so these constants carry the style
// before the leading newline.
const std::string PROMPT = "default|\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)";
const std::string THANKS = "green|\nThank you! Your feedback has been recorded.";

// The "feedback" documents whose user_id is `user_id`, read with administrator rights.
std::vector<ordered_json> feedback_of(const std::string& user_id) {
  const auto& peers = test_support::cloud_peers();
  httplib::Client client("http://" + peers.firestore_host);
  ordered_json query = {
      {"structuredQuery",
       {{"from", {{{"collectionId", "feedback"}}}},
        {"where",
         {{"fieldFilter",
           {{"field", {{"fieldPath", "user_id"}}}, {"op", "EQUAL"}, {"value", {{"stringValue", user_id}}}}}}}}}};
  auto res = client.Post("/v1/projects/" + peers.project_id + "/databases/(default)/documents:runQuery",
                         {{"Authorization", "Bearer owner"}}, query.dump(), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("runQuery failed");
  std::vector<ordered_json> found;
  // runQuery answers with an array of rows, and rows without a "document" key are skipped. Only
  // each document's fields object is kept.
  for (const auto& row : ordered_json::parse(res->body)) {
    if (row.contains("document")) found.push_back(row["document"]["fields"]);
  }
  return found;
}

// Waits for text that never comes.
class WaitingWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // The event is never set, so the task stays suspended until its caller cancels it; the co_return
  // is never reached.
  aio::Task<std::string> wait_for_input() override {
    aio::Event never;
    co_await never.wait();
    co_return std::string();
  }
};

class FeedbackTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    test_support::cloud_peers();
    // A freshly started emulator answers its first writes slowly; the
    // product's client gives up after 5 s of silence.
    test_support::write_document("warm-up/" + test_support::unique_id(), {{"n", {{"integerValue", "1"}}}});
    // The previous recorder is kept and put back in TearDown so later tests see the original. Each
    // event is recorded as name, user or "None", and the dumped payload.
    previous_recorder_ = quarvo::analytics::detail::set_event_recorder(
        [this](const std::string& name, const std::optional<std::string>& user, const ordered_json& p) {
          events_.push_back(name + " " + user.value_or("None") + " " + p.dump());
        });
  }
  void TearDown() override {
    quarvo::analytics::detail::set_event_recorder(std::move(previous_recorder_));
    SessionTest::TearDown();
  }

  // A session signed in as a fresh account of the identity emulator.
  quarvo::LiveContext& signed_in_session() {
    quarvo::LiveContext& ctx = start_session();
    // A unique address per call gives a new account, so documents queried by its user_id come only
    // from this test.
    const std::string email = test_support::unique_email("feedback");
    ordered_json account = test_support::sign_up(email);
    ctx.auth.user_id = account["localId"].get<std::string>();
    ctx.auth.user_email = email;
    ctx.auth.skyvault_id_token = account["idToken"].get<std::string>();
    ctx.auth.skyvault_refresh_token = account["refreshToken"].get<std::string>();
    return ctx;
  }

  // from lets a case see only the lines printed since it started.
  Lines printed(std::size_t from = 0) const {
    Lines out;
    const auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].style + "|" + all[i].text);
    return out;
  }

  Lines events_;
  quarvo::analytics::detail::EventRecorder previous_recorder_;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(FeedbackTest, StoresTheTrimmedTextCutToTheLimitWithTheUserAndTheTime) {
  quarvo::LiveContext& ctx = signed_in_session();
  quarvo::test_support::RecordingWindow window(ctx);
  const std::string user = *ctx.auth.user_id;
  // 5000 two-byte characters are stored unchanged, so the limit counts characters, not bytes.
  const std::string exact = repeat("é", 5000);
  // 5004 characters; the cut ends in the two blanks.
  const std::string over = repeat("é", 4998) + "  tail";
  struct Case {
    std::string typed;
    std::string stored;
  } cases[] = {
      {" \n Line one\n\tline two \n", "Line one\n\tline two"},
      {exact, exact},
      {over, repeat("é", 4998) + "  "},
  };
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    window.answers.push_back(c.typed);
    // Cleared for each case so each run's disable and command-input calls are checked on their
    // own.
    window.input_calls.clear();
    const std::size_t from = lines().size();
    aio::run(ch::slash_remarks_action({}));
    EXPECT_EQ(printed(from), (Lines{PROMPT, THANKS}));
    EXPECT_EQ(window.input_calls, (Lines{"disable: Submitting feedback", "command input"}));
    EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
    stored.push_back(c.stored);
  }
  EXPECT_EQ(events_, Lines(3, "qc_feedback_success " + user + " {}"));

  std::vector<ordered_json> docs = feedback_of(user);
  ASSERT_EQ(docs.size(), 3u);
  std::vector<std::string> texts;
  for (const ordered_json& fields : docs) {
    texts.push_back(fields["feedback"]["stringValue"].get<std::string>());
    EXPECT_EQ(fields["email"]["stringValue"], *ctx.auth.user_email);
    EXPECT_EQ(fields["read"]["booleanValue"], false);
    EXPECT_EQ(fields["follow_up"]["booleanValue"], false);
    EXPECT_TRUE(fields["created_at"].contains("timestampValue")) << fields.dump();
  }
  // Both lists are sorted because the query's order is not tied to the order of the writes.
  std::sort(texts.begin(), texts.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(texts, stored);
}

TEST_F(FeedbackTest, TheTimeCarriesMillisecondsAndAZ) {
  using namespace std::chrono;
  const sys_days day = year{2025} / 3 / 4;
  // Sub-millisecond time is dropped, not rounded: 89 ms plus 999 µs gives .089.
  EXPECT_EQ(ch::detail::feedback_timestamp(day + 5h + 6min + 7s + 89ms + 999us), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(ch::detail::feedback_timestamp(day + 23h + 59min + 59s), "2025-03-04T23:59:59.000Z");
}

TEST_F(FeedbackTest, EveryOtherEndReturnsToCommandInputAndWritesNothing) {
  quarvo::LiveContext& ctx = signed_in_session();
  const std::string user = *ctx.auth.user_id;
  {
    quarvo::test_support::RecordingWindow window(ctx);
    // The ideographic space U+3000 counts as a blank too, so the text is empty after trimming; the
    // input is never disabled and nothing is sent.
    window.answers.push_back(" \n\u3000 ");
    aio::run(ch::slash_remarks_action({}));
    EXPECT_EQ(printed(), (Lines{PROMPT, "yellow|\nFeedback submission cancelled or empty."}));
    EXPECT_EQ(window.input_calls, Lines{"command input"});
    EXPECT_TRUE(events_.empty());
  }
  {
    quarvo::test_support::RecordingWindow window(ctx);
    window.answers.push_back("unsent");
    // Nothing listens on loopback port 1, so the write fails. ScopedEnv restores the variable when
    // the block ends, and the failure event carries no user.
    test_support::ScopedEnv closed("FIRESTORE_EMULATOR_HOST", "127.0.0.1:1");
    const std::size_t from = lines().size();
    aio::run(ch::slash_remarks_action({}));
    EXPECT_EQ(printed(from), (Lines{PROMPT, "red|\nThere was an error recording your feedback."}));
    EXPECT_EQ(window.input_calls, (Lines{"disable: Submitting feedback", "command input"}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_TRUE(events_[0].starts_with("qc_feedback_fail None {\"reason\":")) << events_[0];
  }
  {
    WaitingWindow window(ctx);
    const auto level = quarvo::logger::root()->level();
    // Debug level is needed for the cancellation message to be logged; the old level is restored
    // before that message is checked.
    quarvo::logger::root()->set_level(spdlog::level::debug);
    const std::size_t from = lines().size();
    // The action is cancelled after 50 ms while it waits for text, and the run is expected to
    // yield false. Input mode must still return to command input.
    EXPECT_FALSE(aio::run(test_support::cancelled_after(ch::slash_remarks_action({}), std::chrono::milliseconds(50))));
    EXPECT_EQ(printed(from), Lines{PROMPT});
    EXPECT_EQ(window.input_calls, Lines{"command input"});
    EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
    quarvo::logger::root()->set_level(level);
    EXPECT_TRUE(logged("debug", "slash_remarks_action was cancelled by user"));
  }
  // None of the three ends reached Firestore, and the failed write's event is the only one
  // recorded.
  EXPECT_TRUE(feedback_of(user).empty());
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(FeedbackTest, WithNobodySignedInOnlyTheRedLine) {
  quarvo::LiveContext& ctx = start_session();
  quarvo::test_support::RecordingWindow window(ctx);
  quarvo::get_workflow_state().input_mode = quarvo::InputMode::COMMAND;
  aio::run(ch::slash_remarks_action({}));
  EXPECT_EQ(printed(), Lines{"red|\nYou need to be logged in to provide feedback."});
  // With no user the action stops before prompting or touching the window, so it makes no input
  // calls and records no event.
  EXPECT_TRUE(window.input_calls.empty());
  EXPECT_TRUE(events_.empty());
}

}  // namespace
