/*
 * Exercises the routing and model-list helpers: which models a purpose and thinking level select,
 * how a preferred family reorders or filters them, how list items and family names are checked,
 * which boost model each model maps to, and how usage records add to session counters. Each test
 * runs on the session fixture, whose records() holds the logged messages; tests that expect no
 * warning end by checking it is empty. Usage tests must call start_session() first, since the
 * counters live on that session.
 */
#include "quarvo/ai/llm.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/engine_routing.hpp"
#include "quarvo/session_fixture.hpp"

namespace quarvo::ai {
namespace {

using M = LlmModel;
using F = LlmFamily;
using json = nlohmann::ordered_json;

// Copies a ModelList into a vector so it can be compared with EXPECT_EQ against the vectors the
// helpers return.
std::vector<M> as_vector(const ModelList& list) { return {list.begin(), list.end()}; }

// Takes its argument by value and sorts the copy, so two selections compare equal when they hold
// the same models with the same counts, in any order.
std::vector<M> sorted(std::vector<M> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every purpose and level the routing table knows, plus a missing level.
const std::vector<std::optional<ThinkingLevel>>& every_level() {
  // Built once and returned by reference, so every range-for over the levels shares one list.
  static const std::vector<std::optional<ThinkingLevel>> levels = {
      std::nullopt, ThinkingLevel::DEFAULT, ThinkingLevel::MORE, ThinkingLevel::FAST, ThinkingLevel::MAX};
  return levels;
}

class LlmModels : public test_support::SessionTest {};

TEST_F(LlmModels, SelectionFallsBackFromLevelToDefaultToDefaultModels) {
  for (LlmPurpose purpose : enum_members<LlmPurpose>()) {
    const auto& levels = PURPOSE_THINKING_ENGINE_ROUTING.at(purpose);
    for (const auto& level : every_level()) {
      // A missing level never matches a cell, so it falls through to the DEFAULT row just as an
      // absent level does.
      const auto cell = level ? levels.find(*level) : levels.end();
      // Relies on every purpose in the table having a DEFAULT row; at() would throw otherwise.
      const ModelList& expected = cell != levels.end() ? cell->second : levels.at(ThinkingLevel::DEFAULT);
      // The streamed purpose and level name the failing pair, since the loop checks every
      // combination.
      EXPECT_EQ(get_engine_catalog(purpose, level), as_vector(expected))
          << enum_name(purpose) << " " << (level ? enum_name(*level) : "none");
    }
  }
  // Spot checks of the table's shape: DEFAULT only, and DEFAULT with MAX.
  const auto& summaries = PURPOSE_THINKING_ENGINE_ROUTING.at(LlmPurpose::SUMMARIES);
  // SUMMARIES has no MAX row, so MAX resolves to its DEFAULT models.
  EXPECT_EQ(get_engine_catalog(LlmPurpose::SUMMARIES, ThinkingLevel::MAX),
            as_vector(summaries.at(ThinkingLevel::DEFAULT)));
  const auto& epic = PURPOSE_THINKING_ENGINE_ROUTING.at(LlmPurpose::EPIC_GOALS);
  EXPECT_EQ(get_engine_catalog(LlmPurpose::EPIC_GOALS, ThinkingLevel::MAX), as_vector(epic.at(ThinkingLevel::MAX)));
  EXPECT_EQ(get_engine_catalog(LlmPurpose::EPIC_GOALS, ThinkingLevel::FAST),
            as_vector(epic.at(ThinkingLevel::DEFAULT)));
  // Without this, the MAX check above could pass even if MAX fell back to DEFAULT.
  EXPECT_NE(epic.at(ThinkingLevel::MAX), epic.at(ThinkingLevel::DEFAULT));
  // A purpose the table does not hold.
  for (const auto& level : every_level()) {
    // Purpose value 0 is absent from the table, so every level, including none, yields
    // DEFAULT_MODELS.
    EXPECT_EQ(get_engine_catalog(static_cast<LlmPurpose>(0), level), as_vector(DEFAULT_MODELS));
  }
}

TEST_F(LlmModels, PreferredFamilyMovesItsModelsAndReplicasFirst) {
  // The table order is GPT, OR_GPT, OR_CLAUDE, CLAUDE, GEMINI, OR_GEMINI, GROK, OR_GROK; the two
  // Gemini entries move to the front and everything else keeps its relative order.
  const std::vector<M> gemini_first = {M::GEMINI_3_5_FLASH_LITE_HIGH,
                                       M::OR_GEMINI_3_5_FLASH_LITE_HIGH,
                                       M::GPT_6_LUNA_HIGH,
                                       M::OR_GPT_6_LUNA_HIGH,
                                       M::OR_CLAUDE_HAIKU_5_5,
                                       M::CLAUDE_HAIKU_5_5,
                                       M::GROK_4_3_HIGH,
                                       M::OR_GROK_4_3_HIGH};
  const auto table = get_engine_catalog(static_cast<LlmPurpose>(0));
  ASSERT_EQ(table, as_vector(DEFAULT_MODELS));
  EXPECT_EQ(get_engine_catalog(static_cast<LlmPurpose>(0), ThinkingLevel::DEFAULT, F::GEMINI), gemini_first);
  // The family may be given as text; surrounding blanks, including a tab and U+3000, are trimmed
  // and case is ignored.
  EXPECT_EQ(get_engine_catalog(static_cast<LlmPurpose>(0), ThinkingLevel::DEFAULT, " gemini "), gemini_first);
  EXPECT_EQ(get_engine_catalog(static_cast<LlmPurpose>(0), ThinkingLevel::DEFAULT, "\u3000Gemini\t"), gemini_first);
  for (const std::optional<FamilyName>& unchanged :
       {std::optional<FamilyName>(), std::optional<FamilyName>(""), std::optional<FamilyName>("  "),
        std::optional<FamilyName>("mistral"), std::optional<FamilyName>(F::QWEN)}) {
    // No family, blank text, an unknown name and a family with no models in this table all leave
    // the order untouched.
    EXPECT_EQ(get_engine_catalog(static_cast<LlmPurpose>(0), ThinkingLevel::DEFAULT, unchanged), table);
  }
  EXPECT_TRUE(records().empty());

  // Whatever the family, the selection holds exactly the table's models.
  for (LlmPurpose purpose : enum_members<LlmPurpose>()) {
    for (const auto& level : every_level()) {
      const auto plain = get_engine_catalog(purpose, level);
      for (F f : enum_members<LlmFamily>()) {
        // For every purpose, level and family, reordering only permutes the selection; it never
        // drops or adds a model.
        EXPECT_EQ(sorted(get_engine_catalog(purpose, level, f)), sorted(plain));
      }
    }
  }
}

TEST_F(LlmModels, ReorderingFollowsTheWorkedExample) {
  struct Case {
    const char* what;
    ItemList priority;
    // Whether OR_ replicas of a preferred family's models move together with them.
    bool replicas;
    std::vector<M> expected;
  };
  // Moved models keep table order, not priority order: with {"xai", OPENAI} and no replicas,
  // GPT_6_LUNA_HIGH still precedes GROK_4_3_HIGH. Without replicas, OR_CLAUDE_HAIKU_5_5 stays in
  // its slot. Items that are not families, such as a number, null or a model, are ignored rather
  // than refused.
  const Case cases[] = {
      {"anthropic with replicas",
       {F::ANTHROPIC},
       true,
       {M::OR_CLAUDE_HAIKU_5_5, M::CLAUDE_HAIKU_5_5, M::GPT_6_LUNA_HIGH, M::OR_GPT_6_LUNA_HIGH,
        M::GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GEMINI_3_5_FLASH_LITE_HIGH, M::GROK_4_3_HIGH, M::OR_GROK_4_3_HIGH}},
      {"ANTHROPIC text with replicas",
       {"aNtHrOpIc"},
       true,
       {M::OR_CLAUDE_HAIKU_5_5, M::CLAUDE_HAIKU_5_5, M::GPT_6_LUNA_HIGH, M::OR_GPT_6_LUNA_HIGH,
        M::GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GEMINI_3_5_FLASH_LITE_HIGH, M::GROK_4_3_HIGH, M::OR_GROK_4_3_HIGH}},
      {"anthropic without replicas",
       {F::ANTHROPIC},
       false,
       {M::CLAUDE_HAIKU_5_5, M::GPT_6_LUNA_HIGH, M::OR_GPT_6_LUNA_HIGH, M::OR_CLAUDE_HAIKU_5_5,
        M::GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GEMINI_3_5_FLASH_LITE_HIGH, M::GROK_4_3_HIGH, M::OR_GROK_4_3_HIGH}},
      {"openrouter",
       {F::OPENROUTER},
       true,
       {M::OR_GPT_6_LUNA_HIGH, M::OR_CLAUDE_HAIKU_5_5, M::OR_GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GROK_4_3_HIGH,
        M::GPT_6_LUNA_HIGH, M::CLAUDE_HAIKU_5_5, M::GEMINI_3_5_FLASH_LITE_HIGH, M::GROK_4_3_HIGH}},
      {"two families, mixed forms",
       {"xai", F::OPENAI},
       false,
       {M::GPT_6_LUNA_HIGH, M::GROK_4_3_HIGH, M::OR_GPT_6_LUNA_HIGH, M::OR_CLAUDE_HAIKU_5_5, M::CLAUDE_HAIKU_5_5,
        M::GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GROK_4_3_HIGH}},
      {"nothing usable", {"nope", 3, nullptr, M::GROK_4_3_HIGH}, true, as_vector(DEFAULT_MODELS)},
      {"empty", {}, true, as_vector(DEFAULT_MODELS)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reorder_models_by_family(DEFAULT_MODELS, c.priority, c.replicas), c.expected) << c.what;
  }
  EXPECT_EQ(reorder_models_by_family(DEFAULT_MODELS, std::nullopt, true), as_vector(DEFAULT_MODELS));

  // Duplicates keep their count; a model without a replica stays where it is.
  const std::vector<M> with_twins = {M::OR_MIMO_2_6_PRO, M::GROK_4_3_HIGH, M::OR_MIMO_2_6_PRO, M::OR_GROK_4_3_LOW,
                                     M::GROK_4_3_HIGH};
  // The XAI models and the replica OR_GROK_4_3_LOW move in their original order with both GROK
  // copies kept, while OR_MIMO_2_6_PRO, which replicates nothing, stays behind.
  EXPECT_EQ(
      reorder_models_by_family(with_twins, ItemList{F::XAI}, true),
      (std::vector<M>{M::GROK_4_3_HIGH, M::OR_GROK_4_3_LOW, M::GROK_4_3_HIGH, M::OR_MIMO_2_6_PRO, M::OR_MIMO_2_6_PRO}));
  EXPECT_TRUE(records().empty());
}

TEST_F(LlmModels, FilterJudgesEachModelByItsOwnFamily) {
  // Filtering checks each model's own family, so OR_CLAUDE_HAIKU_5_5 belongs to OPENROUTER and is
  // dropped here.
  EXPECT_EQ(filter_models_by_family(DEFAULT_MODELS, ItemList{F::ANTHROPIC}), std::vector<M>{M::CLAUDE_HAIKU_5_5});
  EXPECT_EQ(filter_models_by_family(DEFAULT_MODELS, ItemList{" openrouter", "gemini"}),
            (std::vector<M>{M::OR_GPT_6_LUNA_HIGH, M::OR_CLAUDE_HAIKU_5_5, M::GEMINI_3_5_FLASH_LITE_HIGH,
                            M::OR_GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GROK_4_3_HIGH}));
  // A non-empty list naming no known family keeps nothing, while no list or an empty list (below)
  // keeps everything.
  EXPECT_EQ(filter_models_by_family(DEFAULT_MODELS, ItemList{"nope", 1.5}), std::vector<M>{});
  EXPECT_EQ(filter_models_by_family(DEFAULT_MODELS, std::nullopt), as_vector(DEFAULT_MODELS));
  EXPECT_EQ(filter_models_by_family(DEFAULT_MODELS, ItemList{}), as_vector(DEFAULT_MODELS));
}

TEST_F(LlmModels, ListsThatHoldOtherThingsThanModelsAreRefused) {
  struct Case {
    ListItem bad;
    std::string described;
  };
  const Case cases[] = {
      {"CLAUDE_HAIKU_5_5", "<class 'str'> at index 2: 'CLAUDE_HAIKU_5_5'"},
      {nullptr, "<class 'NoneType'> at index 2: None"},
      {7, "<class 'int'> at index 2: 7"},
      {true, "<class 'bool'> at index 2: True"},
      {F::XAI, "<enum 'LlmFamily'> at index 2: <LlmFamily.XAI: 'XAI'>"},
      {json::array({1, "a"}), "<class 'list'> at index 2: [1, 'a']"},
  };
  for (const auto& c : cases) {
    // The bad item sits at index 2, which every expected message names.
    const ItemList list = {M::GPT_6_LUNA_HIGH, M::OR_GPT_6_LUNA_HIGH, c.bad, M::CLAUDE_HAIKU_5_5};
    const std::string expected = "All items in model_list must be LlmModel; found " + c.described;
    // Validation fails even with no families or an empty list, so it runs before any shortcut that
    // would return the list unchanged.
    for (const std::optional<ItemList>& families :
         {std::optional<ItemList>(), std::optional<ItemList>(ItemList{}), std::optional<ItemList>(ItemList{F::XAI})}) {
      try {
        reorder_models_by_family(list, families, true);
        // Reached only if no exception was thrown; the expected text is printed as the failure
        // message.
        ADD_FAILURE() << expected;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expected);
      }
      try {
        filter_models_by_family(list, families);
        ADD_FAILURE() << expected;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
  const ItemList good = {M::CLAUDE_HAIKU_5_5, M::GROK_4_3_HIGH};
  // reorder_models_by_family is called without the replicas argument here, using its default.
  EXPECT_EQ(reorder_models_by_family(good, ItemList{"xai"}), (std::vector<M>{M::GROK_4_3_HIGH, M::CLAUDE_HAIKU_5_5}));
  EXPECT_EQ(filter_models_by_family(good, ItemList{"xai"}), std::vector<M>{M::GROK_4_3_HIGH});
  EXPECT_NO_THROW(detail::_validate_model_list({}));
}

TEST_F(LlmModels, FamilyNamesAreTrimmedAndUpperCased) {
  // Enum members pass through, text is trimmed and upper-cased, and unknown names, numbers, models
  // and null are dropped; a set removes duplicates such as "Gemini" and F::GEMINI.
  EXPECT_EQ(detail::_normalize_family_list(ItemList{F::XAI, "openai ", "nobody", 3}), (std::set<F>{F::XAI, F::OPENAI}));
  EXPECT_EQ(detail::_normalize_family_list(ItemList{"\u2003qwen\n", "Gemini", F::GEMINI, M::GROK_4_3_HIGH, nullptr}),
            (std::set<F>{F::QWEN, F::GEMINI}));
  EXPECT_TRUE(detail::_normalize_family_list(std::nullopt).empty());
  EXPECT_TRUE(detail::_normalize_family_list(ItemList{}).empty());
  // Python's upper() is Unicode: the dotless i becomes an ASCII I.
  EXPECT_EQ(detail::_normalize_family_list(ItemList{"xaı"}), std::set<F>{F::XAI});
}

TEST_F(LlmModels, BoostModelDependsOnTheFamilyOnly) {
  const std::pair<M, M> examples[] = {
      {M::GROK_4_3_HIGH, M::GROK_4_6_MEDIUM},
      {M::GPT_6_1_SOL_XHIGH, M::GPT_6_1_SOL_MEDIUM},
      {M::GPT_6_LUNA_LOW, M::GPT_6_1_SOL_MEDIUM},
      {M::CLAUDE_OPUS_5_5, M::CLAUDE_SONNET_5_5},
      {M::CLAUDE_SONNET_5_5, M::CLAUDE_SONNET_5_5},
      {M::GEMINI_3_1_FLASH_LITE, M::GEMINI_3_8_FLASH_MEDIUM},
      {M::OR_GROK_4_3_HIGH, M::OR_GROK_4_6_MEDIUM},
      {M::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST, M::OR_GEMINI_3_8_FLASH_MEDIUM},
      {M::OR_CLAUDE_HAIKU_5_5, M::OR_CLAUDE_SONNET_5_5},
      {M::OR_GPT_6_1_SOL_MEDIUM, M::OR_GPT_6_1_SOL_MEDIUM},
      {M::OR_MIMO_2_6_PRO, M::OR_MIMO_2_6_PRO},  // replicates nothing
  };
  // Every GPT model maps to GPT_6_1_SOL_MEDIUM, so the boost depends on family alone;
  // CLAUDE_SONNET_5_5 maps to itself.
  for (const auto& [model, boost] : examples) {
    EXPECT_EQ(get_boost_model(model), boost) << name(model);
  }
  EXPECT_EQ(get_openrouter_boost_model(M::OR_MIMO_2_6_PRO), M::OR_MIMO_2_6_PRO);
  for (M model : llm_models()) {
    const M boost = get_boost_model(model);
    EXPECT_EQ(family(boost), family(model)) << name(model);
    // For a replica, the boost is the OR_ form of its original's boost: OR_CLAUDE_HAIKU_5_5 gives
    // OR_CLAUDE_SONNET_5_5 from CLAUDE_SONNET_5_5.
    if (const auto& original = replica_of(model)) {
      EXPECT_EQ(boost, get_openrouter_boost_model(model));
      EXPECT_EQ(name(boost), "OR_" + std::string(name(get_boost_model(llm_model_by_name(*original))))) << name(model);
    }
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(LlmModels, UsageRecordsAddToTheSessionCounters) {
  auto& usage = start_session().usage;
  update_usage_if_available(json{{"input_tokens", 100}, {"output_tokens", 20}, {"cost", 0.0125}});
  // Key order does not matter, and an extra "model" key is ignored.
  update_usage_if_available(json{{"cost", 0.0125}, {"output_tokens", 20}, {"input_tokens", 100}, {"model", "x"}});
  EXPECT_EQ(usage.input_tokens, 200);
  EXPECT_EQ(usage.output_tokens, 40);
  // Exact equality holds because doubling 0.0125 is exact in binary floating point, giving the
  // same double as 0.025.
  EXPECT_EQ(usage.session_cost, 0.025);
  // The integral float 2.0 is accepted as a token count, and an integer cost of 0 adds nothing.
  update_session_usage(json{{"input_tokens", 1}, {"output_tokens", 2.0}, {"cost", 0}});
  EXPECT_EQ(usage.input_tokens, 201);
  EXPECT_EQ(usage.output_tokens, 42);
  EXPECT_EQ(usage.session_cost, 0.025);

  update_usage_if_available(json(nullptr));
  // A null record logs one warning, in the form level|message, and leaves every counter unchanged.
  EXPECT_EQ(records(), std::vector<std::string>{"warning|LLM call succeeded but returned no usage info."});
  EXPECT_EQ(usage.input_tokens, 201);
  EXPECT_EQ(usage.output_tokens, 42);
  EXPECT_EQ(usage.session_cost, 0.025);
}

TEST_F(LlmModels, BadUsageRecordsFailAfterTheAdditionsBeforeThem) {
  auto& usage = start_session().usage;
  struct Case {
    const char* what;
    json record;
    bool missing_key;
    long long input_growth;
    long long output_growth;
  };
  // Fields are checked in the order input, output, cost, and each addition is kept before the next
  // field fails. A missing key raises out_of_range and a wrong type raises invalid_argument. The
  // cost never grows, because every case fails at or before it. For example, "fractional tokens"
  // adds 5 input tokens, then rejects 2.5.
  const Case cases[] = {
      {"empty", json::object(), true, 0, 0},
      {"no cost", {{"input_tokens", 5}, {"output_tokens", 3}}, true, 5, 3},
      {"no output", {{"input_tokens", 5}, {"cost", 1.0}}, true, 5, 0},
      {"text tokens", {{"input_tokens", "5"}, {"output_tokens", 3}, {"cost", 1.0}}, false, 0, 0},
      {"null cost", {{"input_tokens", 5}, {"output_tokens", 3}, {"cost", nullptr}}, false, 5, 3},
      {"fractional tokens", {{"input_tokens", 5}, {"output_tokens", 2.5}, {"cost", 1.0}}, false, 5, 0},
      {"not a map", json::array({1, 2, 3}), false, 0, 0},
  };
  for (const auto& c : cases) {
    // A snapshot taken before each case, so only that case's growth is measured.
    const auto before = usage;
    try {
      update_usage_if_available(c.record);
      ADD_FAILURE() << c.what;
    } catch (const std::out_of_range&) {
      EXPECT_TRUE(c.missing_key) << c.what;
    } catch (const std::invalid_argument&) {
      EXPECT_FALSE(c.missing_key) << c.what;
    }
    EXPECT_EQ(usage.input_tokens - before.input_tokens, c.input_growth) << c.what;
    EXPECT_EQ(usage.output_tokens - before.output_tokens, c.output_growth) << c.what;
    EXPECT_EQ(usage.session_cost, before.session_cost) << c.what;
  }
  try {
    update_session_usage(json::object());
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    // The message is the quoted key, in the style of a Python KeyError.
    EXPECT_STREQ(e.what(), "'input_tokens'");
  }
}

// Without start_session(), the call throws runtime_error before touching any counter.
TEST_F(LlmModels, UsageWithoutASessionFailsBeforeCounting) {
  try {
    update_session_usage(json{{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Session state has not been initialized.");
  }
}

}  // namespace
}  // namespace quarvo::ai
