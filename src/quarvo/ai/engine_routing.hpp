#pragma once

// Which catalogue models a request tries, per purpose and thinking level, in
// preference order; the fallback list; and the model that replaces one of each
// family when the thinking boost is on. Read-only data.

#include <array>
#include <map>
#include <variant>

#include "platform/visibility.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// Four direct models, one per family, each next to its OpenRouter twin.
using ModelList = std::array<LlmModel, 8>;

inline constexpr ModelList DEFAULT_MODELS{LlmModel::GPT_6_LUNA_HIGH,
                                          LlmModel::OR_GPT_6_LUNA_HIGH,
                                          LlmModel::OR_CLAUDE_HAIKU_5_5,
                                          LlmModel::CLAUDE_HAIKU_5_5,
                                          LlmModel::GEMINI_3_5_FLASH_LITE_HIGH,
                                          LlmModel::OR_GEMINI_3_5_FLASH_LITE_HIGH,
                                          LlmModel::GROK_4_3_HIGH,
                                          LlmModel::OR_GROK_4_3_HIGH};

// The same members as DEFAULT_MODELS, a list of its own.
inline constexpr ModelList CODING_DEFAULT = DEFAULT_MODELS;

inline constexpr ModelList CODING_FAST{LlmModel::GPT_6_LUNA_MEDIUM_FAST,
                                       LlmModel::OR_GPT_6_LUNA_MEDIUM_FAST,
                                       LlmModel::OR_CLAUDE_HAIKU_5_5,
                                       LlmModel::CLAUDE_HAIKU_5_5,
                                       LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
                                       LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
                                       LlmModel::GROK_4_3_LOW,
                                       LlmModel::OR_GROK_4_3_LOW};

inline constexpr ModelList CODING_MORE{LlmModel::GPT_6_1_SOL_MEDIUM,      LlmModel::OR_GPT_6_1_SOL_MEDIUM,
                                       LlmModel::OR_CLAUDE_SONNET_5_5,    LlmModel::CLAUDE_SONNET_5_5,
                                       LlmModel::GROK_4_6_MEDIUM,         LlmModel::OR_GROK_4_6_MEDIUM,
                                       LlmModel::GEMINI_3_8_FLASH_MEDIUM, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM};

inline constexpr ModelList CODING_MAX{LlmModel::GPT_6_1_SOL_XHIGH,     LlmModel::OR_GPT_6_1_SOL_XHIGH,
                                      LlmModel::OR_CLAUDE_OPUS_5_5,    LlmModel::CLAUDE_OPUS_5_5,
                                      LlmModel::GROK_4_7_HIGH,         LlmModel::OR_GROK_4_7_HIGH,
                                      LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::OR_GEMINI_3_8_FLASH_HIGH};

// A direct family maps to its boost model; OPENROUTER maps to a table from the
// family of the model a twin replicates to the twin of that family's boost model.
using BoostTarget = std::variant<LlmModel, std::map<LlmFamily, LlmModel>>;
extern const std::map<LlmFamily, BoostTarget> THINKING_BOOST_ENGINE_ROUTING;

// Every purpose has a DEFAULT list; other levels only where listed.
extern const std::map<LlmPurpose, std::map<ThinkingLevel, ModelList>> PURPOSE_THINKING_ENGINE_ROUTING;

}  // namespace quarvo::ai

QUARVO_EXPORT_END
