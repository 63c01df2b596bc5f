/*
 * Defines the constant model routing tables. For each purpose and thinking level they give the
 * ordered list of catalogue models a request tries. For each family they give the model that the
 * thinking boost switches to. Every list holds eight models in four pairs, a direct model beside
 * its OpenRouter twin, and in every list here the Claude pair names its OpenRouter twin first.
 */
#include "quarvo/ai/engine_routing.hpp"

namespace quarvo::ai {

namespace {

// Lists that several cells hold (each cell keeps a copy of its own).
// clang-format off
constexpr ModelList kLowTier{
    LlmModel::GPT_6_LUNA_LOW,
    LlmModel::OR_GPT_6_LUNA_LOW,
    LlmModel::OR_CLAUDE_HAIKU_5_5,
    LlmModel::CLAUDE_HAIKU_5_5,
    LlmModel::GEMINI_3_1_FLASH_LITE,
    LlmModel::OR_GEMINI_3_1_FLASH_LITE,
    LlmModel::GROK_4_3_LOW,
    LlmModel::OR_GROK_4_3_LOW};

// Same eight models as CODING_MORE but with the Gemini pair ahead of the Grok pair, so the
// planning purposes try Gemini before Grok while the coding purposes' MORE level tries Grok first.
constexpr ModelList kPlanningTier{
    LlmModel::GPT_6_1_SOL_MEDIUM,
    LlmModel::OR_GPT_6_1_SOL_MEDIUM,
    LlmModel::OR_CLAUDE_SONNET_5_5,
    LlmModel::CLAUDE_SONNET_5_5,
    LlmModel::GEMINI_3_8_FLASH_MEDIUM,
    LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM,
    LlmModel::GROK_4_6_MEDIUM,
    LlmModel::OR_GROK_4_6_MEDIUM};

}  // namespace

// Each direct family maps straight to one model, the same direct models as kPlanningTier.
// OPENROUTER instead holds a map keyed by the family an OpenRouter model stands for, so an
// OpenRouter Claude model boosts to OR_CLAUDE_SONNET_5_5.
const std::map<LlmFamily, BoostTarget> THINKING_BOOST_ENGINE_ROUTING = {
    {LlmFamily::OPENAI, LlmModel::GPT_6_1_SOL_MEDIUM},
    {LlmFamily::ANTHROPIC, LlmModel::CLAUDE_SONNET_5_5},
    {LlmFamily::GEMINI, LlmModel::GEMINI_3_8_FLASH_MEDIUM},
    {LlmFamily::XAI, LlmModel::GROK_4_6_MEDIUM},
    {LlmFamily::OPENROUTER,
     std::map<LlmFamily, LlmModel>{
         {LlmFamily::OPENAI, LlmModel::OR_GPT_6_1_SOL_MEDIUM},
         {LlmFamily::ANTHROPIC, LlmModel::OR_CLAUDE_SONNET_5_5},
         {LlmFamily::GEMINI, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM},
         {LlmFamily::XAI, LlmModel::OR_GROK_4_6_MEDIUM},
     }},
};

// AUTHOR_SOURCE, STYLE_CHECK_SOURCE, REPAIR_CHECKS and COMPILE_WORKSPACE share the four CODING
// lists. SUGGEST_APPROACH and CHAT fill all four levels partly with lists of their own, and
// EPIC_GOALS and SPLIT_INTO_STEPS add only MAX. Inline lists are separate values, so editing
// kLowTier changes each purpose that names it but not an inline list that looks like it.
const std::map<LlmPurpose, std::map<ThinkingLevel, ModelList>> PURPOSE_THINKING_ENGINE_ROUTING = {
    {LlmPurpose::SUMMARIES,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }},
    {LlmPurpose::PICK_DOCUMENTS,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }},
    {LlmPurpose::REFINE_OBJECTIVE,
    {
     {ThinkingLevel::DEFAULT, ModelList{LlmModel::GPT_6_LUNA_MEDIUM, LlmModel::OR_GPT_6_LUNA_MEDIUM, LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5, LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::GROK_4_3_MEDIUM, LlmModel::OR_GROK_4_3_MEDIUM}}
    }},
    {LlmPurpose::EPIC_GOALS,
    {
     {ThinkingLevel::DEFAULT, kPlanningTier},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::SUGGEST_APPROACH,
    {
     {ThinkingLevel::DEFAULT, ModelList{LlmModel::GPT_6_LUNA_HIGH, LlmModel::OR_GPT_6_LUNA_HIGH, LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5, LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::GROK_4_3_MEDIUM, LlmModel::OR_GROK_4_3_MEDIUM}},
     {ThinkingLevel::MORE, kPlanningTier},
     {ThinkingLevel::FAST, CODING_FAST},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::SPLIT_INTO_STEPS,
    {
     {ThinkingLevel::DEFAULT, kPlanningTier},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::REWORD_OBJECTIVE,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }},
    {LlmPurpose::ONE_LINE_GOAL,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }},
    {LlmPurpose::AUTHOR_SOURCE,
    {
     {ThinkingLevel::DEFAULT, CODING_DEFAULT},
     {ThinkingLevel::MORE, CODING_MORE},
     {ThinkingLevel::FAST, CODING_FAST},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::STYLE_CHECK_SOURCE,
    {
     {ThinkingLevel::DEFAULT, CODING_DEFAULT},
     {ThinkingLevel::MORE, CODING_MORE},
     {ThinkingLevel::FAST, CODING_FAST},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::FAILING_TESTS,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }},
    {LlmPurpose::DISCOVER_TESTS,
    {
     {ThinkingLevel::DEFAULT, ModelList{LlmModel::GPT_6_LUNA_MEDIUM, LlmModel::OR_GPT_6_LUNA_MEDIUM, LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5, LlmModel::GEMINI_3_1_FLASH_LITE, LlmModel::OR_GEMINI_3_1_FLASH_LITE, LlmModel::GROK_4_3_LOW, LlmModel::OR_GROK_4_3_LOW}}
    }},
    {LlmPurpose::REPAIR_CHECKS,
    {
     {ThinkingLevel::DEFAULT, CODING_DEFAULT},
     {ThinkingLevel::MORE, CODING_MORE},
     {ThinkingLevel::FAST, CODING_FAST},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::COMPILE_WORKSPACE,
    {
     {ThinkingLevel::DEFAULT, CODING_DEFAULT},
     {ThinkingLevel::MORE, CODING_MORE},
     {ThinkingLevel::FAST, CODING_FAST},
     {ThinkingLevel::MAX, CODING_MAX}
    }},
    {LlmPurpose::CHAT,
    {
     {ThinkingLevel::DEFAULT, ModelList{LlmModel::GPT_6_LUNA_MEDIUM, LlmModel::OR_GPT_6_LUNA_MEDIUM, LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5, LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM, LlmModel::GROK_4_3_LOW, LlmModel::OR_GROK_4_3_LOW}},
     {ThinkingLevel::MORE, ModelList{LlmModel::GPT_6_1_SOL_LOW, LlmModel::OR_GPT_6_1_SOL_LOW, LlmModel::OR_CLAUDE_SONNET_5_5, LlmModel::CLAUDE_SONNET_5_5, LlmModel::GEMINI_3_8_FLASH_MEDIUM, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM, LlmModel::GROK_4_6_MEDIUM, LlmModel::OR_GROK_4_6_MEDIUM}},
     {ThinkingLevel::FAST, ModelList{LlmModel::GPT_6_LUNA_LOW_FAST, LlmModel::OR_GPT_6_LUNA_LOW_FAST, LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_HAIKU_5_5, LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST, LlmModel::OR_GEMINI_3_5_FLASH_LITE_LOW_FAST, LlmModel::GROK_4_3_LOW, LlmModel::OR_GROK_4_3_LOW}},
     {ThinkingLevel::MAX, ModelList{LlmModel::GPT_6_1_SOL_XHIGH, LlmModel::OR_GPT_6_1_SOL_XHIGH, LlmModel::OR_CLAUDE_OPUS_5_5, LlmModel::CLAUDE_OPUS_5_5, LlmModel::OR_GEMINI_3_8_FLASH_HIGH, LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::GROK_4_6_HIGH, LlmModel::OR_GROK_4_6_HIGH}}
    }},
    {LlmPurpose::EVALUATE_SUMMARY_UPDATE,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }},
    {LlmPurpose::MCP_SEARCH,
    {
     {ThinkingLevel::DEFAULT, kLowTier}
    }}
};
// clang-format on

}  // namespace quarvo::ai
