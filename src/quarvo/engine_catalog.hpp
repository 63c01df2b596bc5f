#pragma once

// The catalogue of language-model configurations the system can call.
//
// Each member carries one immutable LlmEngineRouting record. Direct members
// (OPENAI, GEMINI, ANTHROPIC, XAI) are each followed by their OpenRouter twin,
// which names the direct member in `replica_of`.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Declaration order is the catalogue order.
enum class LlmModel {
  GPT_6_1_SOL_XHIGH,
  OR_GPT_6_1_SOL_XHIGH,
  GPT_6_1_SOL_MEDIUM,
  OR_GPT_6_1_SOL_MEDIUM,
  GPT_6_1_SOL_LOW,
  OR_GPT_6_1_SOL_LOW,
  GPT_6_LUNA_MAX,
  OR_GPT_6_LUNA_MAX,
  GPT_6_LUNA_HIGH,
  OR_GPT_6_LUNA_HIGH,
  GPT_6_LUNA_MEDIUM_FAST,
  OR_GPT_6_LUNA_MEDIUM_FAST,
  GPT_6_LUNA_MEDIUM,
  OR_GPT_6_LUNA_MEDIUM,
  GPT_6_LUNA_LOW_FAST,
  OR_GPT_6_LUNA_LOW_FAST,
  GPT_6_LUNA_LOW,
  OR_GPT_6_LUNA_LOW,
  GEMINI_3_8_FLASH_HIGH,
  OR_GEMINI_3_8_FLASH_HIGH,
  GEMINI_3_8_FLASH_MEDIUM,
  OR_GEMINI_3_8_FLASH_MEDIUM,
  GEMINI_3_7_FLASH_HIGH,
  OR_GEMINI_3_7_FLASH_HIGH,
  GEMINI_3_7_FLASH_MEDIUM,
  OR_GEMINI_3_7_FLASH_MEDIUM,
  GEMINI_3_5_FLASH_LITE_HIGH,
  OR_GEMINI_3_5_FLASH_LITE_HIGH,
  GEMINI_3_5_FLASH_LITE_MEDIUM,
  OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
  GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
  OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
  GEMINI_3_5_FLASH_LITE_LOW_FAST,
  OR_GEMINI_3_5_FLASH_LITE_LOW_FAST,
  GEMINI_3_1_FLASH_LITE,
  OR_GEMINI_3_1_FLASH_LITE,
  CLAUDE_OPUS_5_5,
  OR_CLAUDE_OPUS_5_5,
  CLAUDE_SONNET_5_5,
  OR_CLAUDE_SONNET_5_5,
  CLAUDE_HAIKU_5_5,
  OR_CLAUDE_HAIKU_5_5,
  GROK_4_7_HIGH,
  OR_GROK_4_7_HIGH,
  GROK_4_6_HIGH,
  OR_GROK_4_6_HIGH,
  GROK_4_6_MEDIUM,
  OR_GROK_4_6_MEDIUM,
  GROK_4_3_HIGH,
  OR_GROK_4_3_HIGH,
  GROK_4_3_MEDIUM,
  OR_GROK_4_3_MEDIUM,
  GROK_4_3_LOW,
  OR_GROK_4_3_LOW,
  OR_MIMO_2_6_PRO,
};

// Every member, in declaration order.
std::span<const LlmModel> llm_models();

// The member's identifier ("GPT_6_1_SOL_XHIGH") and its record.
std::string_view name(LlmModel model);
const LlmEngineRouting& value(LlmModel model);

// The member with exactly that name, or none.
std::optional<LlmModel> llm_model_from_name(std::string_view member_name);

// The member with exactly that name; throws std::out_of_range when none has it.
LlmModel llm_model_by_name(std::string_view member_name);

// The first member, in declaration order, whose provider id equals `model_id`
// exactly; throws std::invalid_argument "Unknown LLM model: <id>" when none does.
LlmModel from_id(std::string_view model_id);

// Read-only accessors of the member's record fields (context_size is read from value()).
const std::string& id(LlmModel model);
LlmFamily family(LlmModel model);
bool reasoning(LlmModel model);
std::optional<double> temperature(LlmModel model);
const std::optional<std::string>& replica_of(LlmModel model);
std::optional<OpenAIReasoningEffort> openai_reasoning_effort(LlmModel model);
std::optional<OpenAIVerbosity> openai_verbosity(LlmModel model);
std::optional<OpenAIServiceTier> openai_service_tier(LlmModel model);
std::optional<GeminiThinkingBudget> gemini_thinking_budget(LlmModel model);
std::optional<GeminiThinkingLevel> gemini_thinking_level(LlmModel model);
std::optional<GeminiServiceTier> gemini_service_tier(LlmModel model);
const std::optional<std::string>& openrouter_provider(LlmModel model);

}  // namespace quarvo

QUARVO_EXPORT_END
