/*
 * Checks the model catalog from several sides: llm_models() lists each LlmModel in declaration
 * order, each name round-trips, and no two records are equal. Every record is compared row by row
 * with a golden JSON table. OPENROUTER members are checked against the direct member declared just
 * before them. Id and name lookups are checked for their matches and their failures, and the
 * per-field accessors and a sample of context sizes are checked as well.
 */
#include "quarvo/engine_catalog.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvo {
namespace {

TEST(EngineCatalog, MembersInDeclarationOrderWithDistinctRecords) {
  auto all = llm_models();
  // 55 = 27 direct members + 27 OPENROUTER twins + OR_MIMO_2_6_PRO, as the twin test counts.
  ASSERT_EQ(all.size(), 55u);
  EXPECT_EQ(all.front(), LlmModel::GPT_6_1_SOL_XHIGH);
  EXPECT_EQ(all.back(), LlmModel::OR_MIMO_2_6_PRO);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Each member's numeric value equals its position, so values run 0 to 54 without gaps.
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(llm_model_from_name(name(all[i])), all[i]);
    // Compares every pair once, 55 × 54 / 2 = 1485 comparisons, so no two members share an
    // identical record.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(value(all[i]) == value(all[j])) << name(all[i]) << " equals " << name(all[j]);
    }
  }
}

template <class E>
nlohmann::json name_or_null(const std::optional<E>& v) {
  // An empty optional becomes JSON null, matching the null cells of the golden rows.
  return v ? nlohmann::json(enum_name(*v)) : nlohmann::json();
}

TEST(EngineCatalog, EveryRecordMatchesTheGoldenTable) {
  // QUARVO_TEST_SOURCE_DIR must be defined by the build. The golden file holds one row per member,
  // in catalog order.
  std::ifstream in(std::filesystem::path(QUARVO_TEST_SOURCE_DIR) / "golden" / "engine_catalog.json");
  auto golden = nlohmann::json::parse(in);
  ASSERT_EQ(golden.size(), llm_models().size());
  for (std::size_t i = 0; i < golden.size(); ++i) {
    LlmModel m = llm_models()[i];
    const auto& r = value(m);
    // Nine cells in this fixed order; each golden row must list them the same way for the
    // comparison to match.
    nlohmann::json row = {name(m),
                          r.id,
                          enum_name(r.family),
                          r.replica_of ? nlohmann::json(*r.replica_of) : nlohmann::json(),
                          name_or_null(r.openai_reasoning_effort),
                          name_or_null(r.openai_service_tier),
                          name_or_null(r.gemini_thinking_level),
                          name_or_null(r.gemini_service_tier),
                          *r.context_size};
    EXPECT_EQ(row, golden[i]);
  }
}

TEST(EngineCatalog, TwinsMirrorTheMemberBeforeThem) {
  auto all = llm_models();
  int direct = 0, twins = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    LlmModel m = all[i];
    const auto& r = value(m);
    EXPECT_TRUE(r.reasoning);
    // No record sets a temperature, a verbosity, a thinking budget or a provider.
    EXPECT_FALSE(r.temperature || r.openai_verbosity || r.gemini_thinking_budget || r.openrouter_provider);
    ASSERT_TRUE(r.context_size.has_value()) << name(m);
    if (r.family != LlmFamily::OPENROUTER) {
      ++direct;
      EXPECT_FALSE(r.replica_of);
      EXPECT_NE(r.family, LlmFamily::QWEN);
      continue;
    }
    // OR_MIMO_2_6_PRO is the one OPENROUTER member with no direct counterpart.
    if (m == LlmModel::OR_MIMO_2_6_PRO) {
      EXPECT_FALSE(r.replica_of);
      continue;
    }
    ++twins;
    ASSERT_TRUE(r.replica_of) << name(m);
    auto base = llm_model_from_name(*r.replica_of);
    ASSERT_TRUE(base);
    ASSERT_GT(i, 0u);
    // A twin's replica_of must name the member declared immediately before it, e.g.
    // OR_GROK_4_3_LOW after GROK_4_3_LOW.
    EXPECT_EQ(*base, all[i - 1]);
    EXPECT_EQ(name(m), "OR_" + std::string(name(*base)));
    const auto& b = value(*base);
    EXPECT_NE(b.family, LlmFamily::OPENROUTER);
    EXPECT_EQ(r.context_size, b.context_size);
    EXPECT_EQ(r.openai_reasoning_effort, b.openai_reasoning_effort);
    EXPECT_EQ(r.openai_service_tier, b.openai_service_tier);
    EXPECT_EQ(r.gemini_thinking_level, b.gemini_thinking_level);
    EXPECT_EQ(r.gemini_service_tier, b.gemini_service_tier);
    // The id prefix follows the base member's family; any family other than the three named gets
    // "anthropic/".
    const char* prefix = b.family == LlmFamily::OPENAI   ? "openai/"
                         : b.family == LlmFamily::GEMINI ? "google/"
                         : b.family == LlmFamily::XAI    ? "x-ai/"
                                                         : "anthropic/";
    std::string expected = prefix + b.id;
    // The single exception: CLAUDE_HAIKU_5_5 has the id "claude-haiku-5-5", but its twin uses the
    // dotted "anthropic/claude-haiku-5.5".
    if (m == LlmModel::OR_CLAUDE_HAIKU_5_5) {
      expected = "anthropic/claude-haiku-5.5";
    }
    EXPECT_EQ(r.id, expected);
  }
  EXPECT_EQ(direct, 27);
  EXPECT_EQ(twins, 27);
}

TEST(EngineCatalog, FromIdTakesTheFirstMatchAndNamesUnknownIds) {
  struct Case {
    const char* id;
    LlmModel expected;
  };
  // from_id returns the first member in declaration order whose id matches, so where variants
  // share an id, only the first is found. Twins are found by their prefixed ids.
  for (const Case& c :
       {Case{"gpt-6-luna", LlmModel::GPT_6_LUNA_MAX}, Case{"openai/gpt-6-luna", LlmModel::OR_GPT_6_LUNA_MAX},
        Case{"gpt-6.1-sol", LlmModel::GPT_6_1_SOL_XHIGH},
        Case{"gemini-3.5-flash-lite", LlmModel::GEMINI_3_5_FLASH_LITE_HIGH}, Case{"grok-4.3", LlmModel::GROK_4_3_HIGH},
        Case{"gemini-3.1-flash-lite", LlmModel::GEMINI_3_1_FLASH_LITE},
        Case{"claude-haiku-5-5", LlmModel::CLAUDE_HAIKU_5_5},
        Case{"anthropic/claude-haiku-5.5", LlmModel::OR_CLAUDE_HAIKU_5_5},
        Case{"xiaomi/mimo-v2.6-pro", LlmModel::OR_MIMO_2_6_PRO}}) {
    EXPECT_EQ(from_id(c.id), c.expected) << c.id;
  }
  // Matching is exact: a twin's id in the undotted form, an enum name, capitals and a leading
  // space all fail.
  for (const char* bad : {"anthropic/claude-haiku-5-5", "GPT_6_LUNA_MAX", "GPT-6-LUNA", " gpt-6-luna", ""}) {
    try {
      from_id(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      // The message appends the id exactly as given.
      EXPECT_EQ(std::string(e.what()), std::string("Unknown LLM model: ") + bad);
    }
  }
}

TEST(EngineCatalog, NameLookupAndAccessors) {
  // llm_model_from_name accepts only exact enum names, so an id or a lower-case name gives
  // nullopt; llm_model_by_name throws std::out_of_range instead.
  EXPECT_EQ(llm_model_from_name("gpt-6-luna"), std::nullopt);
  EXPECT_EQ(llm_model_from_name("gpt_6_luna_max"), std::nullopt);
  EXPECT_THROW(llm_model_by_name("NOPE"), std::out_of_range);
  EXPECT_EQ(llm_model_by_name("GROK_4_6_HIGH"), LlmModel::GROK_4_6_HIGH);

  // Variants that differ only by service tier share an id; the tier is held in its own field.
  EXPECT_EQ(id(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM), id(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST));
  EXPECT_EQ(gemini_service_tier(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM), std::nullopt);
  EXPECT_EQ(gemini_service_tier(LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST), GeminiServiceTier::PRIORITY);
  EXPECT_EQ(openai_service_tier(LlmModel::GPT_6_LUNA_MEDIUM_FAST), OpenAIServiceTier::FAST);
  EXPECT_EQ(openai_service_tier(LlmModel::GPT_6_LUNA_MEDIUM), std::nullopt);
  // Accessors return nullopt for settings that belong to another family, such as a reasoning
  // effort on a CLAUDE member.
  EXPECT_EQ(openai_reasoning_effort(LlmModel::CLAUDE_OPUS_5_5), std::nullopt);
  EXPECT_EQ(openai_reasoning_effort(LlmModel::OR_GROK_4_7_HIGH), OpenAIReasoningEffort::HIGH);
  EXPECT_EQ(gemini_thinking_level(LlmModel::GPT_6_1_SOL_XHIGH), std::nullopt);
  EXPECT_EQ(gemini_thinking_level(LlmModel::GEMINI_3_1_FLASH_LITE), GeminiThinkingLevel::MINIMAL);
  EXPECT_EQ(family(LlmModel::GROK_4_3_LOW), LlmFamily::XAI);
  // replica_of returns the base member's enum name as a string.
  EXPECT_EQ(replica_of(LlmModel::OR_GROK_4_3_LOW), std::optional<std::string>("GROK_4_3_LOW"));
  EXPECT_TRUE(reasoning(LlmModel::CLAUDE_SONNET_5_5));
  EXPECT_EQ(temperature(LlmModel::CLAUDE_SONNET_5_5), std::nullopt);
  EXPECT_EQ(openai_verbosity(LlmModel::GPT_6_LUNA_LOW), std::nullopt);
  EXPECT_EQ(gemini_thinking_budget(LlmModel::GEMINI_3_8_FLASH_HIGH), std::nullopt);
  EXPECT_EQ(openrouter_provider(LlmModel::OR_MIMO_2_6_PRO), std::nullopt);

  struct Size {
    LlmModel m;
    long long size;
  };
  // Spot-checks sizes for direct members and for twins, whose size the twin test ties to their
  // base.
  for (const Size& s : {Size{LlmModel::OR_GPT_6_LUNA_LOW, 1050000}, Size{LlmModel::GEMINI_3_7_FLASH_HIGH, 1048000},
                        Size{LlmModel::CLAUDE_HAIKU_5_5, 1000000}, Size{LlmModel::OR_GROK_4_3_MEDIUM, 1000000},
                        Size{LlmModel::GROK_4_7_HIGH, 500000}, Size{LlmModel::OR_GROK_4_6_MEDIUM, 500000},
                        Size{LlmModel::OR_MIMO_2_6_PRO, 1000000}}) {
    EXPECT_EQ(value(s.m).context_size, s.size) << name(s.m);
  }
}

}  // namespace
}  // namespace quarvo
