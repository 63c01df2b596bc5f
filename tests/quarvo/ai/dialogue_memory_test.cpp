/*
 * Tests how a stored chat history becomes the message list sent to a provider.
 * copy_canonical_history reduces each message to role then content, in that order.
 * build_provider_history validates the history, copies it, and appends the user prompt unless the
 * last message is already that exact user prompt. A bad list or element shape raises
 * std::invalid_argument; a message whose role or content is not allowed raises std::domain_error.
 */
#include "quarvo/ai/dialogue_memory.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvo::ai {
namespace {

using json = nlohmann::ordered_json;

// Puts role before content, the member order the copy produces, so results can be compared
// directly with built messages.
json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

TEST(DialogueMemory, CopyKeepsOnlyRoleAndContentInOrder) {
  json history = json::array({
      {{"content", "be brief"}, {"role", "system"}},
      {{"role", "user"}, {"name", "ann"}, {"content", "hi"}},
      {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({1})}},
  });
  const json copy = copy_canonical_history(history);
  ASSERT_EQ(copy.size(), 3u);
  // The input had content before role; the dump comparison checks both the reordering and the
  // dropping of name and tool_calls.
  EXPECT_EQ(copy[0].dump(), R"({"role":"system","content":"be brief"})");
  EXPECT_EQ(copy[1].dump(), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(copy[2].dump(), R"({"role":"assistant","content":""})");
  // An absent history and a JSON null both give an empty array.
  EXPECT_EQ(copy_canonical_history(std::nullopt), json::array());
  EXPECT_EQ(copy_canonical_history(json(nullptr)), json::array());
}

TEST(DialogueMemory, PromptClosesTheHistoryExactlyOnce) {
  struct Case {
    const char* what;
    std::optional<json> history;
    json expected;
  };
  const json hi = msg("user", "hi");
  // The rule the cases trace: "hi" is appended unless the last message is a user message whose
  // content is "hi". Extra keys on that last message are stripped and it still counts. The same
  // text under another role does not count, nor does an earlier matching message.
  const Case cases[] = {
      {"none", std::nullopt, json::array({hi})},
      {"null", json(nullptr), json::array({hi})},
      {"empty", json::array(), json::array({hi})},
      {"ends with the prompt", json::array({msg("system", "s"), hi}), json::array({msg("system", "s"), hi})},
      {"ends with the prompt plus extra keys", json::array({{{"role", "user"}, {"content", "hi"}, {"name", "x"}}}),
       json::array({hi})},
      {"ends with other user text", json::array({msg("user", "hello")}), json::array({msg("user", "hello"), hi})},
      {"ends with an assistant", json::array({msg("assistant", "hi")}), json::array({msg("assistant", "hi"), hi})},
      {"ends with a system prompt text", json::array({msg("system", "hi")}), json::array({msg("system", "hi"), hi})},
      {"prompt earlier only", json::array({hi, msg("assistant", "yes")}),
       json::array({hi, msg("assistant", "yes"), hi})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_provider_history(c.history, "hi"), c.expected) << c.what;
  }
}

TEST(DialogueMemory, MalformedHistoriesFailWithTheirErrors) {
  // The shared message of every domain_error case below.
  const std::string value_text = "history messages must contain only text system, user, or assistant messages";
  struct Case {
    const char* what;
    json history;
    bool type_error;
    std::string message;
  };
  // type_error true expects std::invalid_argument; false expects std::domain_error. Roles are
  // case-sensitive, so "User" fails. Content must be a plain string, so a list of parts or null is
  // refused.
  const Case cases[] = {
      {"a single map", msg("user", "hi"), true, "messages must be a list of message dictionaries"},
      {"text", "hi", true, "messages must be a list of message dictionaries"},
      {"a number", 3, true, "messages must be a list of message dictionaries"},
      {"a null element", json::array({msg("user", "a"), nullptr}), true, "every history message must be a dictionary"},
      {"a text element", json::array({"hi"}), true, "every history message must be a dictionary"},
      {"role tool", json::array({msg("tool", "x")}), false, value_text},
      {"role User", json::array({msg("User", "x")}), false, value_text},
      {"no role", json::array({{{"content", "x"}}}), false, value_text},
      {"role not text", json::array({{{"role", 1}, {"content", "x"}}}), false, value_text},
      {"content parts", json::array({{{"role", "user"}, {"content", json::array({{{"text", "x"}}})}}}), false,
       value_text},
      {"no content", json::array({{{"role", "user"}}}), false, value_text},
      {"null content", json::array({{{"role", "user"}, {"content", nullptr}}}), false, value_text},
  };
  // Any exception other than these two types leaves the loop and fails the test directly.
  for (const auto& c : cases) {
    try {
      build_provider_history(c.history, "hi");
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.type_error) << c.what;
      EXPECT_EQ(e.what(), c.message) << c.what;
    } catch (const std::domain_error& e) {
      EXPECT_FALSE(c.type_error) << c.what;
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(DialogueMemory, ResultSharesNothingWithTheInput) {
  json history = json::array({msg("user", "hi")});
  const json before = history;
  json result = build_provider_history(history, "next");
  // Appending to the result and changing a message's content must leave the input equal to its
  // saved copy.
  result.push_back(msg("assistant", "tool turn"));
  result[0]["content"] = "changed";
  EXPECT_EQ(history, before);
}

}  // namespace
}  // namespace quarvo::ai
