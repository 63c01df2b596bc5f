/*
 * Checks the model routing tables: the five named ModelLists, PURPOSE_THINKING_ENGINE_ROUTING
 * (purpose to thinking level to list) and THINKING_BOOST_ENGINE_ROUTING. Every list's names are
 * compared with a golden JSON file. Each list is checked to be four adjacent pairs, each a direct
 * model plus its OPENROUTER twin whose replica_of names the direct model, one pair per family.
 * Other tests pin which levels each purpose offers, the coding purposes' reuse of the CODING
 * lists, selected cells, models left out of every list, and that boost targets keep their family.
 */
#include "quarvo/ai/engine_routing.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvo::ai {
namespace {

using M = LlmModel;

// Collects the five named lists and then every cell of the purpose table, so one list can appear
// more than once. Callers only check each entry or take the union, so the repeats do no harm.
std::vector<const ModelList*> every_list() {
  std::vector<const ModelList*> out = {&DEFAULT_MODELS, &CODING_DEFAULT, &CODING_FAST, &CODING_MORE, &CODING_MAX};
  for (const auto& [purpose, levels] : PURPOSE_THINKING_ENGINE_ROUTING) {
    for (const auto& [level, list] : levels) {
      out.push_back(&list);
    }
  }
  return out;
}

// Turns a list into the text names the golden file uses.
std::vector<std::string> names(const ModelList& list) {
  std::vector<std::string> out;
  for (LlmModel m : list) out.emplace_back(name(m));
  return out;
}

TEST(EngineRouting, TablesMatchTheGoldenText) {
  std::ifstream in(std::filesystem::path(QUARVO_TEST_SOURCE_DIR) / "golden" / "engine_routing.json");
  auto golden = nlohmann::json::parse(in);
  const std::pair<const char*, const ModelList*> named[] = {{"DEFAULT_MODELS", &DEFAULT_MODELS},
                                                            {"CODING_DEFAULT", &CODING_DEFAULT},
                                                            {"CODING_FAST", &CODING_FAST},
                                                            {"CODING_MORE", &CODING_MORE},
                                                            {"CODING_MAX", &CODING_MAX}};
  for (const auto& [key, list] : named) {
    EXPECT_EQ(names(*list), golden["lists"][key].get<std::vector<std::string>>()) << key;
  }
  // Counts every purpose and level cell, pinning the total across the table.
  std::size_t cells = 0;
  for (const auto& [purpose, levels] : PURPOSE_THINKING_ENGINE_ROUTING) {
    // at() throws if the golden file has no entry for a purpose the table holds, which fails the
    // test.
    const auto& expected = golden["purposes"].at(std::string(enum_name(purpose)));
    EXPECT_EQ(levels.size(), expected.size()) << enum_name(purpose);
    for (const auto& [level, list] : levels) {
      EXPECT_EQ(names(list), expected.at(std::string(enum_name(level))).get<std::vector<std::string>>())
          << enum_name(purpose) << " " << enum_name(level);
      ++cells;
    }
  }
  EXPECT_EQ(cells, 37u);
}

TEST(EngineRouting, EveryListHoldsFourDirectModelsNextToTheirTwins) {
  for (const ModelList* list : every_list()) {
    // Eight distinct values rule out a repeated model among the entries; the loop below reads only
    // the first eight.
    std::set<M> distinct(list->begin(), list->end());
    EXPECT_EQ(distinct.size(), 8u);
    std::set<LlmFamily> families;
    for (std::size_t i = 0; i < 8; i += 2) {
      M a = (*list)[i], b = (*list)[i + 1];
      // Pair order varies, so the direct member is whichever is not OPENROUTER. For the Anthropic
      // pair at indices 2 and 3 the twin comes first, so direct is b.
      M direct = family(a) == LlmFamily::OPENROUTER ? b : a;
      M twin = direct == a ? b : a;
      EXPECT_EQ(family(twin), LlmFamily::OPENROUTER);
      // The twin's replica_of must equal the direct model's name as text.
      EXPECT_EQ(replica_of(twin), std::optional<std::string>(std::string(name(direct))));
      families.insert(family(direct));
    }
    EXPECT_EQ(families,
              (std::set<LlmFamily>{LlmFamily::OPENAI, LlmFamily::ANTHROPIC, LlmFamily::GEMINI, LlmFamily::XAI}));
    EXPECT_EQ(family((*list)[0]), LlmFamily::OPENAI);     // OpenAI pair first, direct first
    EXPECT_EQ(family((*list)[3]), LlmFamily::ANTHROPIC);  // Anthropic pair twin first
  }
}

TEST(EngineRouting, PurposeTableLevels) {
  // enum_members walks every LlmPurpose, so each purpose must have a row, and the table must hold
  // 17 rows.
  ASSERT_EQ(PURPOSE_THINKING_ENGINE_ROUTING.size(), 17u);
  using L = ThinkingLevel;
  // Three allowed level sets; the switch gives each purpose one, and default covers every purpose
  // not listed.
  const std::set<L> only_default{L::DEFAULT}, default_max{L::DEFAULT, L::MAX},
      all{L::DEFAULT, L::MORE, L::FAST, L::MAX};
  for (LlmPurpose p : enum_members<LlmPurpose>()) {
    ASSERT_TRUE(PURPOSE_THINKING_ENGINE_ROUTING.contains(p)) << enum_name(p);
    std::set<L> levels;
    for (const auto& [level, list] : PURPOSE_THINKING_ENGINE_ROUTING.at(p)) levels.insert(level);
    switch (p) {
      case LlmPurpose::EPIC_GOALS:
      case LlmPurpose::SPLIT_INTO_STEPS:
        EXPECT_EQ(levels, default_max) << enum_name(p);
        break;
      case LlmPurpose::SUGGEST_APPROACH:
      case LlmPurpose::CHAT:
      case LlmPurpose::AUTHOR_SOURCE:
      case LlmPurpose::STYLE_CHECK_SOURCE:
      case LlmPurpose::REPAIR_CHECKS:
      case LlmPurpose::COMPILE_WORKSPACE:
        EXPECT_EQ(levels, all) << enum_name(p);
        break;
      default:
        EXPECT_EQ(levels, only_default) << enum_name(p);
    }
  }
}

TEST(EngineRouting, CodingPurposesShareTheCodingLists) {
  // The plain default list and the coding default compare equal.
  EXPECT_EQ(DEFAULT_MODELS, CODING_DEFAULT);
  for (LlmPurpose p : {LlmPurpose::AUTHOR_SOURCE, LlmPurpose::STYLE_CHECK_SOURCE, LlmPurpose::REPAIR_CHECKS,
                       LlmPurpose::COMPILE_WORKSPACE}) {
    const auto& levels = PURPOSE_THINKING_ENGINE_ROUTING.at(p);
    EXPECT_EQ(levels.at(ThinkingLevel::DEFAULT), CODING_DEFAULT);
    EXPECT_EQ(levels.at(ThinkingLevel::MORE), CODING_MORE);
    EXPECT_EQ(levels.at(ThinkingLevel::FAST), CODING_FAST);
    EXPECT_EQ(levels.at(ThinkingLevel::MAX), CODING_MAX);
  }
}

TEST(EngineRouting, SelectedCells) {
  const auto& table = PURPOSE_THINKING_ENGINE_ROUTING;
  const auto& suggest = table.at(LlmPurpose::SUGGEST_APPROACH);
  EXPECT_EQ(suggest.at(ThinkingLevel::FAST), CODING_FAST);
  EXPECT_EQ(suggest.at(ThinkingLevel::MAX), CODING_MAX);
  // SUGGEST_APPROACH at MORE is not one of the CODING lists, so it is spelled out here, with the
  // Anthropic pair twin-first as in every list.
  EXPECT_EQ(suggest.at(ThinkingLevel::MORE),
            (ModelList{M::GPT_6_1_SOL_MEDIUM, M::OR_GPT_6_1_SOL_MEDIUM, M::OR_CLAUDE_SONNET_5_5, M::CLAUDE_SONNET_5_5,
                       M::GEMINI_3_8_FLASH_MEDIUM, M::OR_GEMINI_3_8_FLASH_MEDIUM, M::GROK_4_6_MEDIUM,
                       M::OR_GROK_4_6_MEDIUM}));
  EXPECT_EQ(table.at(LlmPurpose::CHAT).at(ThinkingLevel::MAX),
            (ModelList{M::GPT_6_1_SOL_XHIGH, M::OR_GPT_6_1_SOL_XHIGH, M::OR_CLAUDE_OPUS_5_5, M::CLAUDE_OPUS_5_5,
                       M::OR_GEMINI_3_8_FLASH_HIGH, M::GEMINI_3_8_FLASH_HIGH, M::GROK_4_6_HIGH, M::OR_GROK_4_6_HIGH}));
  EXPECT_EQ(table.at(LlmPurpose::EPIC_GOALS).at(ThinkingLevel::MAX), CODING_MAX);
  EXPECT_EQ(table.at(LlmPurpose::DISCOVER_TESTS).at(ThinkingLevel::DEFAULT),
            (ModelList{M::GPT_6_LUNA_MEDIUM, M::OR_GPT_6_LUNA_MEDIUM, M::OR_CLAUDE_HAIKU_5_5, M::CLAUDE_HAIKU_5_5,
                       M::GEMINI_3_1_FLASH_LITE, M::OR_GEMINI_3_1_FLASH_LITE, M::GROK_4_3_LOW, M::OR_GROK_4_3_LOW}));
  // Index 4 is the first entry of the Gemini pair.
  EXPECT_EQ(table.at(LlmPurpose::CHAT).at(ThinkingLevel::FAST)[4], M::GEMINI_3_5_FLASH_LITE_LOW_FAST);

  // Members no list names.
  std::set<M> named;
  // The union of all lists; whatever llm_models() returns outside it must be exactly the seven
  // models below.
  for (const ModelList* list : every_list()) named.insert(list->begin(), list->end());
  std::set<M> unnamed;
  for (M m : llm_models()) {
    if (!named.contains(m)) unnamed.insert(m);
  }
  EXPECT_EQ(unnamed,
            (std::set<M>{M::GPT_6_LUNA_MAX, M::OR_GPT_6_LUNA_MAX, M::GEMINI_3_7_FLASH_HIGH, M::OR_GEMINI_3_7_FLASH_HIGH,
                         M::GEMINI_3_7_FLASH_MEDIUM, M::OR_GEMINI_3_7_FLASH_MEDIUM, M::OR_MIMO_2_6_PRO}));
}

TEST(EngineRouting, BoostTableKeepsTheFamily) {
  // Five families have boost targets; QWEN has none.
  EXPECT_EQ(THINKING_BOOST_ENGINE_ROUTING.size(), 5u);
  EXPECT_FALSE(THINKING_BOOST_ENGINE_ROUTING.contains(LlmFamily::QWEN));
  for (const auto& [fam, target] : THINKING_BOOST_ENGINE_ROUTING) {
    if (fam == LlmFamily::OPENROUTER) {
      // For OPENROUTER the value is a nested map from base family to twin rather than one model.
      // Each twin must replicate exactly the model that is its base family's own boost target.
      const auto& nested = std::get<std::map<LlmFamily, LlmModel>>(target);
      EXPECT_EQ(nested.size(), 4u);
      for (const auto& [base_family, twin] : nested) {
        EXPECT_EQ(family(twin), LlmFamily::OPENROUTER);
        // The replicated name is mapped back to a model; the ASSERT stops this check if no model
        // has that name.
        auto base = llm_model_from_name(*replica_of(twin));
        ASSERT_TRUE(base);
        EXPECT_EQ(family(*base), base_family);
        EXPECT_EQ(std::get<LlmModel>(THINKING_BOOST_ENGINE_ROUTING.at(base_family)), *base);
      }
    } else {
      EXPECT_EQ(family(std::get<LlmModel>(target)), fam);
    }
  }
  EXPECT_EQ(std::get<LlmModel>(THINKING_BOOST_ENGINE_ROUTING.at(LlmFamily::OPENAI)), M::GPT_6_1_SOL_MEDIUM);
}

}  // namespace
}  // namespace quarvo::ai
