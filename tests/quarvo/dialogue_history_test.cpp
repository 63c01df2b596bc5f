// The chat's system message, the start of a fresh conversation and the
// compaction of the model history against the scripted model.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/dialogue_pipeline.hpp"
#include "quarvo/project_inventory.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"

namespace {

namespace dp = quarvo::dialogue_pipeline;
using Json = nlohmann::ordered_json;
using dp::Messages;
using test_support::ScriptedTurn;

Json msg(const std::string& role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// About `tokens` tokens of text.
std::string bulk(int tokens, const std::string& word = " apple") {
  std::string out;
  // Repeats `word` once per token, so bulk(3) is " apple apple apple"; a count of zero or less
  // gives no text.
  for (int i = 0; i < tokens; ++i) out += word;
  return out;
}

// A system message, the greeting, then user and assistant messages taking
// turns, the last one the pending user message: `length` messages in all.
Messages conversation(std::size_t length, int tokens_each) {
  // Index 0 is the system message and index 1 the greeting. From index 2, even indices are user
  // and odd ones assistant, each tagged "m<index>", so conversation(23, n) ends with user "m22"
  // and conversation(10, n) ends with assistant "m9".
  Messages h{msg("system", "sys"), msg("assistant", "How can I help?")};
  while (h.size() < length) {
    h.push_back(msg(h.size() % 2 == 0 ? "user" : "assistant", "m" + std::to_string(h.size()) + bulk(tokens_each)));
  }
  return h;
}

class DialogueHistoryTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    sign_in("chat");
    // Keeps info-level logs so that the compaction notice can be checked later through
    // logged("info", ...).
    record_info_logs();
  }
  // Summarization requests are told apart from other model traffic by the phrase in their prompt.
  // An empty result therefore shows that compaction never called the model.
  std::vector<std::string> summary_requests() const {
    std::vector<std::string> out;
    for (const auto& call : model_->requests()) {
      std::string text = call.payload.dump();
      if (text.find("concise bulleted summary") != std::string::npos) out.push_back(text);
    }
    return out;
  }
};

TEST_F(DialogueHistoryTest, SystemMessageFramesTheListingOfTheCurrentFiles) {
  auto& project = quarvo::get_project_state();
  project.project_files = {"src/app.py"};
  quarvo::test_support::store_summary_rows(project_, {{"src/app.py", R"({"summary": "The app."})", "App entry."}});
  std::string first = aio::run(dp::build_chat_system_message());
  std::string listing = aio::run(quarvo::project_inventory::project_inventory({"src/app.py"}));
  // The message opens with the CHAT_INSTRUCTIONS marker, which the pipeline tests use to pick chat
  // requests out of the model's traffic. It closes with the inventory listing followed by two
  // newlines.
  EXPECT_TRUE(first.starts_with("\n==QUA==CHAT_INSTRUCTIONS==RVO==\n\n\nYou might be asked questions"));
  EXPECT_TRUE(first.ends_with(
      "the `page_download` tool.\n\n\n\nHere's the codebase structure to help you answer questions regarding the "
      "codebase:\n\n" +
      listing + "\n\n"));
  // The listing puts the summary row's short description next to the file name.
  EXPECT_NE(first.find("app.py: App entry."), std::string::npos);

  // The message is rebuilt from project_files on each call, so a file added afterwards shows up
  // only in the second message.
  project.project_files.push_back("src/new.py");
  std::string second = aio::run(dp::build_chat_system_message());
  EXPECT_EQ(first.find("new.py"), std::string::npos);
  EXPECT_NE(second.find("new.py"), std::string::npos);
}

TEST_F(DialogueHistoryTest, PrepChatStartsAFreshConversation) {
  auto& chat = quarvo::get_chat_state();
  chat.dialogue_memory = {msg("system", "old"), msg("user", "old question")};
  chat.visible_dialogue_memory = {msg("user", "old question")};
  chat.thinking_level = quarvo::ThinkingLevel::MAX;
  // prep_chat throws away the old histories and resets the thinking level. The model history
  // becomes the current system message plus the greeting, and the visible history becomes the
  // greeting alone.
  aio::run(dp::prep_chat());
  ASSERT_EQ(chat.dialogue_memory.size(), 2u);
  EXPECT_EQ(chat.dialogue_memory[0]["role"], "system");
  EXPECT_EQ(chat.dialogue_memory[0]["content"], aio::run(dp::build_chat_system_message()));
  EXPECT_EQ(chat.dialogue_memory[1], msg("assistant", "How can I help?"));
  EXPECT_EQ(chat.visible_dialogue_memory, Messages{msg("assistant", "How can I help?")});
  EXPECT_EQ(chat.thinking_level, quarvo::ThinkingLevel::DEFAULT);
}

TEST_F(DialogueHistoryTest, BlockSelection) {
  struct Case {
    const char* name;
    Messages history;
    long long target;
    std::optional<std::pair<std::size_t, std::size_t>> expected;
  };
  Messages users_only{msg("system", "s"), msg("user", "a"), msg("user", "b"), msg("user", "c"), msg("user", "d")};
  Messages no_system{msg("user", "a"), msg("assistant", "b"), msg("user", "c"), msg("assistant", "d"),
                     msg("user", "e")};
  // With 23 messages and target 5, the block is indices 10 to 15 inclusive: user "m10" through
  // assistant "m15", the same six messages the compaction test summarizes. Only user messages, or
  // nothing before the pending message, gives no block. With no system message, the block is user
  // "c" and assistant "d".
  std::vector<Case> cases = {
      {"the alternating example", conversation(23, 1), 5, std::pair<std::size_t, std::size_t>{10, 15}},
      {"only user messages", users_only, 1, std::nullopt},
      {"no system message", no_system, 1, std::pair<std::size_t, std::size_t>{2, 3}},
      {"too short", {msg("system", "s"), msg("user", "pending")}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dp::detail::_select_compaction_block(c.history, c.target), c.expected) << c.name;
  }
}

TEST_F(DialogueHistoryTest, OverTheThresholdOneBlockBecomesOneSummary) {
  auto& chat = quarvo::get_chat_state();
  chat.dialogue_memory = conversation(23, 5000);
  // A tool exchange inside the conversation is dropped first.
  chat.dialogue_memory.insert(chat.dialogue_memory.begin() + 3,
                              Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({{"id", "1"}})}});
  chat.dialogue_memory.insert(chat.dialogue_memory.begin() + 4, msg("tool", "result"));
  // `before` is the same conversation without the tool exchange, which is the shape expected once
  // that exchange is dropped.
  Messages before = conversation(23, 5000);
  // The visible history is the 22 messages without the system message, and compaction must leave
  // it as it is.
  chat.visible_dialogue_memory = Messages(before.begin() + 1, before.end());
  model_->push(ScriptedTurn{.text = "- they talked"});

  aio::run(dp::compact_dialogue_memory_if_needed());

  Messages& h = chat.dialogue_memory;
  // The 25 messages lose the two tool messages, leaving 23; then indices 10 to 15 collapse into
  // one summary: 23 - 6 + 1 = 18.
  ASSERT_EQ(h.size(), 18u);
  EXPECT_EQ(h[10], msg("assistant", "### Conversation Summary (6 messages summarized)\n\n- they talked"));
  EXPECT_EQ(Messages(h.begin(), h.begin() + 10), Messages(before.begin(), before.begin() + 10));
  // After the summary at index 10, index 11 holds what was index 16, the first message after the
  // block.
  EXPECT_EQ(Messages(h.begin() + 11, h.end()), Messages(before.begin() + 16, before.end()));
  EXPECT_EQ(chat.visible_dialogue_memory.size(), 22u);
  auto requests = summary_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request labels each summarized message by its role in capitals and stops before m16.
  EXPECT_NE(requests[0].find("USER: m10"), std::string::npos);
  EXPECT_NE(requests[0].find("ASSISTANT: m15"), std::string::npos);
  EXPECT_EQ(requests[0].find("m16"), std::string::npos);
  EXPECT_TRUE(logged("info", "Compacting chat history due to token limit exceedance."));
}

TEST_F(DialogueHistoryTest, NoSummaryWhenTheHistoryNeedsNoneOrAllowsNone) {
  Json tool_call = Json{{"role", "assistant"}, {"content", bulk(30000)}, {"tool_calls", Json::array({{"id", "1"}})}};
  Json empty_calls = Json{{"role", "assistant"}, {"content", "kept"}, {"tool_calls", Json::array()}};
  struct Case {
    const char* name;
    Messages history;
    Messages expected;
  };
  // The 23 messages hold about 69,000 tokens of bulk, and the tool exchange appended below adds
  // about 40,000 more.
  Messages big_tools = conversation(23, 3000);
  big_tools.push_back(tool_call);
  big_tools.push_back(msg("tool", bulk(10000)));
  // An assistant message whose tool_calls array is empty is kept, as big_tools_after shows; the
  // one with a call is dropped along with its tool reply.
  big_tools.push_back(empty_calls);
  Messages big_tools_after = conversation(23, 3000);
  big_tools_after.push_back(empty_calls);
  Messages nine = conversation(10, 20000);
  // The system message plus nine chat messages, then a tool message. The expected result drops the
  // tool message and requests no summary.
  nine.push_back(msg("tool", "x"));
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"under the threshold", conversation(23, 100), conversation(23, 100)},
      {"the tool messages were the excess", big_tools, big_tools_after},
      {"nine chat messages", nine, conversation(10, 20000)},
  };
  for (const auto& c : cases) {
    quarvo::get_chat_state().dialogue_memory = c.history;
    aio::run(dp::compact_dialogue_memory_if_needed());
    EXPECT_EQ(quarvo::get_chat_state().dialogue_memory, c.expected) << c.name;
  }
  // Across all four cases, no summarization request is sent and the compaction notice is never
  // logged.
  EXPECT_TRUE(summary_requests().empty());
  EXPECT_FALSE(logged("info", "Compacting chat history"));
}

TEST_F(DialogueHistoryTest, FailedOrEmptySummaryKeepsTheHistory) {
  // One pass uses a failed reply (status 500), the other an empty summary text; in both the
  // history must come back unchanged.
  for (ScriptedTurn turn : {ScriptedTurn{.status = 500}, ScriptedTurn{.text = ""}}) {
    quarvo::get_chat_state().dialogue_memory = conversation(23, 5000);
    // Four copies are queued so that the summary request, and any further request made in the same
    // compaction, all get this turn.
    for (int i = 0; i < 4; ++i) model_->push(turn);
    aio::run(dp::compact_dialogue_memory_if_needed());
    EXPECT_EQ(quarvo::get_chat_state().dialogue_memory, conversation(23, 5000));
  }
  EXPECT_TRUE(logged("error", "Error generating compaction summary: "));
}

}  // namespace
