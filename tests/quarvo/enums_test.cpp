/*
 * Checks the quarvo enum helpers through a few groups of enums. Text-member enums compare directly
 * with strings and go in and out of nlohmann JSON. Other enums are reached only through
 * enum_value, to_string and lookups that return std::nullopt on a miss. Counted enums are numbered
 * from one. The LlmEngineRouting record is checked for its defaults, its equality and its const
 * fields. Two template helpers walk enum_members<E>(), so the rules are checked for every member
 * without listing the members.
 */
#include "quarvo/enums.hpp"

#include <cctype>
#include <functional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace quarvo;

// Writing to JSON gives the value text. Reading back accepts only a value text, so anything else
// is refused with std::invalid_argument.
TEST(EnumsTest, TextMemberEnumsEqualTheirValueTextAndWriteItToJson) {
  EXPECT_TRUE(MCPAccessPolicy::READ_ONLY == "read_only");
  EXPECT_TRUE(MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION == std::string("mutating_with_authorization"));
  EXPECT_FALSE(MCPAccessPolicy::READ_ONLY == "mutating_with_authorization");
  EXPECT_TRUE(EpicIterationStatus::SUCCESS == "success");
  EXPECT_TRUE(EpicIterationStatus::CANCELLED == "cancelled");

  nlohmann::ordered_json j = {{"policy", MCPAccessPolicy::READ_ONLY}, {"status", EpicIterationStatus::STOPPED}};
  EXPECT_EQ(j.dump(), R"({"policy":"read_only","status":"stopped"})");
  EXPECT_EQ(j["policy"].get<MCPAccessPolicy>(), MCPAccessPolicy::READ_ONLY);
  // The member name in capitals is not the value text, so reading it fails just as reading a
  // number does.
  EXPECT_THROW(nlohmann::ordered_json("READ_ONLY").get<MCPAccessPolicy>(), std::invalid_argument);
  EXPECT_THROW(nlohmann::json(3).get<EpicIterationStatus>(), std::invalid_argument);
}

// These enums hold a value text but are not themselves comparable with text. Lookups by value or
// name are exact and case-sensitive, and answer std::nullopt when no member matches.
TEST(EnumsTest, OtherTextEnumsCompareOnlyThroughTheirValue) {
  // SkyvaultFunction::TAKE_PAYMENT is not a text; its value is.
  static_assert(!std::is_invocable_v<std::equal_to<>, SkyvaultFunction, std::string_view>);
  EXPECT_EQ(enum_value(SkyvaultFunction::TAKE_PAYMENT), "take_payment");
  EXPECT_EQ(to_string(SkyvaultFunction::GENERIC_RELAY), "generic_relay");
  EXPECT_EQ(enum_from_value<LlmFamily>("GEMINI"), LlmFamily::GEMINI);
  EXPECT_EQ(enum_from_name<LlmFamily>("OPENROUTER"), LlmFamily::OPENROUTER);
  // LlmFamily values are upper case, so the lower-case text finds no member.
  EXPECT_EQ(enum_from_value<LlmFamily>("gemini"), std::nullopt);
  EXPECT_EQ(from_string<OpenAIServiceTier>("ultrafast"), OpenAIServiceTier::ULTRAFAST);
  EXPECT_EQ(from_string<OpenAIServiceTier>("ULTRAFAST"), std::nullopt);
}

// Values: families upper case, tuning settings their lower-case names.
template <class E>
void expect_value_is_name(bool upper) {
  // Expects each member's value to be its name when upper is true, and the name lower-cased byte
  // by byte otherwise, e.g. a member named LOW would need the value "low".
  for (E m : enum_members<E>()) {
    std::string name(enum_name(m));
    std::string expected = name;
    if (!upper) {
      // The cast to unsigned char keeps std::tolower away from negative char values, which it does
      // not accept.
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(enum_value(m), expected) << name;
  }
}

TEST(EnumsTest, ValueTextsFollowTheNames) {
  expect_value_is_name<LlmFamily>(true);
  expect_value_is_name<OpenAIReasoningEffort>(false);
  expect_value_is_name<OpenAIVerbosity>(false);
  expect_value_is_name<OpenAIServiceTier>(false);
  expect_value_is_name<GeminiThinkingLevel>(false);
  expect_value_is_name<GeminiServiceTier>(false);
  // The counts pin the member lists, so an added or dropped member fails here even when the naming
  // rule still holds.
  EXPECT_EQ(enum_members<OpenAIReasoningEffort>().size(), 7u);
  EXPECT_EQ(enum_members<OpenAIServiceTier>().size(), 7u);
  EXPECT_EQ(enum_members<SkyvaultFunction>().size(), 8u);
}

// Expects exactly count members, numbered 1 to count in member order, e.g. the third member has
// the value 3. Lookup by number and the to_string/from_string round trip must both lead back to
// the same member.
template <class E>
void expect_counted(std::size_t count) {
  auto members = enum_members<E>();
  // ASSERT stops the test before indexing when the count is wrong.
  ASSERT_EQ(members.size(), count);
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(enum_value(members[i]), static_cast<int>(i + 1)) << enum_name(members[i]);
    EXPECT_EQ(enum_from_value<E>(static_cast<int>(i + 1)), members[i]);
    EXPECT_EQ(from_string<E>(to_string(members[i])), members[i]);
  }
}

TEST(EnumsTest, CountedEnumsNumberTheirMembersFromOne) {
  expect_counted<InputMode>(6);
  expect_counted<ThinkingLevel>(4);
  expect_counted<LlmPurpose>(17);
  EXPECT_EQ(enum_name(LlmPurpose::MCP_SEARCH), "MCP_SEARCH");
  EXPECT_EQ(enum_value(LlmPurpose::CHAT), 15);
  // GeminiThinkingBudget is not counted: AUTOMATIC is -1 and DISABLED is 0, so the number 1
  // matches no member.
  EXPECT_EQ(enum_value(GeminiThinkingBudget::AUTOMATIC), -1);
  EXPECT_EQ(enum_value(GeminiThinkingBudget::DISABLED), 0);
  EXPECT_EQ(enum_from_value<GeminiThinkingBudget>(1), std::nullopt);
}

TEST(EnumsTest, EngineRoutingDefaultsEqualityAndImmutability) {
  const LlmEngineRouting plain{.id = "model-a", .family = LlmFamily::OPENAI};
  // reasoning defaults to true, while every optional tuning field defaults to std::nullopt.
  EXPECT_TRUE(plain.reasoning);
  EXPECT_EQ(plain.temperature, std::nullopt);
  EXPECT_EQ(plain.replica_of, std::nullopt);
  EXPECT_EQ(plain.openai_reasoning_effort, std::nullopt);
  EXPECT_EQ(plain.openai_verbosity, std::nullopt);
  EXPECT_EQ(plain.openai_service_tier, std::nullopt);
  EXPECT_EQ(plain.gemini_thinking_budget, std::nullopt);
  EXPECT_EQ(plain.gemini_thinking_level, std::nullopt);
  EXPECT_EQ(plain.gemini_service_tier, std::nullopt);
  EXPECT_EQ(plain.openrouter_provider, std::nullopt);
  EXPECT_EQ(plain.context_size, std::nullopt);

  const LlmEngineRouting tuned{.id = "model-b",
                               .family = LlmFamily::GEMINI,
                               .reasoning = false,
                               .gemini_thinking_budget = GeminiThinkingBudget::AUTOMATIC,
                               .context_size = 1048576};
  EXPECT_EQ(tuned.gemini_thinking_budget, GeminiThinkingBudget::AUTOMATIC);
  // Equality compares the fields, so a separately built record with the same designated fields
  // equals tuned.
  EXPECT_EQ(tuned, (LlmEngineRouting{.id = "model-b",
                                     .family = LlmFamily::GEMINI,
                                     .reasoning = false,
                                     .gemini_thinking_budget = GeminiThinkingBudget::AUTOMATIC,
                                     .context_size = 1048576}));
  EXPECT_NE(tuned, plain);

  LlmEngineRouting copy = tuned;  // copies are allowed, assignment is not
  EXPECT_EQ(copy, tuned);
  // The const fields allow copy construction but rule out both copy and move assignment.
  static_assert(!std::is_copy_assignable_v<LlmEngineRouting>);
  static_assert(!std::is_move_assignable_v<LlmEngineRouting>);
  static_assert(std::is_const_v<decltype(LlmEngineRouting::id)>);
  static_assert(std::is_const_v<decltype(LlmEngineRouting::context_size)>);
}

}  // namespace
