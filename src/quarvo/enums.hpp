#pragma once

// Shared enumerations and the model descriptor record.
//
// Every enumeration has a table (EnumInfo) giving its members in declaration
// order with their names and values. The generic helpers below read it:
// enum_members, enum_name, enum_value, enum_from_name, enum_from_value, and
// to_string/from_string (the value text of a text-valued enumeration, the
// member name of a counted one).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Counted: values count from 1 in declaration order.
enum class InputMode : int { COMMAND = 1, PICKER, WAITING_FOR_TEXT, WAITING_FOR_GOAL, MULTI_LINE, CHAT };

// Text-valued; a member compares equal to its value text and is written out as it.
enum class MCPAccessPolicy { READ_ONLY, MUTATING_WITH_AUTHORIZATION };

// Text-valued; a member compares equal to its value text and is written out as it.
enum class EpicIterationStatus { SUCCESS, STOPPED, FAILED, CANCELLED };

// Text-valued: the backend's cloud-function names.
enum class SkyvaultFunction {
  GET_PAYMENT_DETAILS,
  STRIPE_WEBHOOK,
  TAKE_PAYMENT,
  ENSURE_USER_ACCOUNT,
  ANALYTICS,
  OPENAI_RELAY,
  GEMINI_RELAY,
  GENERIC_RELAY,
};

// Provider tuning settings; text-valued, value = lower-case name.
enum class OpenAIReasoningEffort { NONE, MINIMAL, LOW, MEDIUM, HIGH, XHIGH, MAX };
enum class OpenAIVerbosity { LOW, MEDIUM, HIGH };
enum class OpenAIServiceTier { AUTO, DEFAULT, FLEX, SCALE, PRIORITY, FAST, ULTRAFAST };
enum class GeminiThinkingLevel { MINIMAL, LOW, MEDIUM, HIGH };
enum class GeminiServiceTier { PRIORITY, STANDARD, FLEX, BATCH };

// Integer-valued: the Gemini API's thinking-token budget settings.
enum class GeminiThinkingBudget : int { DISABLED = 0, AUTOMATIC = -1 };

// Counted.
enum class ThinkingLevel : int { DEFAULT = 1, MORE, FAST, MAX };

// Counted.
enum class LlmPurpose : int {
  SUMMARIES = 1,
  PICK_DOCUMENTS,
  REFINE_OBJECTIVE,
  EPIC_GOALS,
  SUGGEST_APPROACH,
  SPLIT_INTO_STEPS,
  REWORD_OBJECTIVE,
  ONE_LINE_GOAL,
  AUTHOR_SOURCE,
  STYLE_CHECK_SOURCE,
  FAILING_TESTS,
  DISCOVER_TESTS,
  REPAIR_CHECKS,
  COMPILE_WORKSPACE,
  CHAT,
  EVALUATE_SUMMARY_UPDATE,
  MCP_SEARCH,
};

// Text-valued, value = upper-case name.
enum class LlmFamily { OPENAI, ANTHROPIC, XAI, GEMINI, QWEN, OPENROUTER };

// ---------------------------------------------------------------------------
// Tables.

template <class E, class V>
struct EnumEntry {
  E member;
  std::string_view name;
  V value;
};

template <class E>
struct EnumInfo;  // specialised below for every enumeration

// clang-format off
#define QUARVO_ENUM_INFO(Enum, Value, ...)                                                   \
  template <>                                                                              \
  struct EnumInfo<Enum> {                                                                  \
    using value_type = Value;                                                              \
    static constexpr auto entries = std::to_array<EnumEntry<Enum, Value>>({__VA_ARGS__}); \
  }

QUARVO_ENUM_INFO(InputMode, int,
    {InputMode::COMMAND, "COMMAND", 1},
    {InputMode::PICKER, "PICKER", 2},
    {InputMode::WAITING_FOR_TEXT, "WAITING_FOR_TEXT", 3},
    {InputMode::WAITING_FOR_GOAL, "WAITING_FOR_GOAL", 4},
    {InputMode::MULTI_LINE, "MULTI_LINE", 5},
    {InputMode::CHAT, "CHAT", 6},
);

QUARVO_ENUM_INFO(MCPAccessPolicy, std::string_view,
    {MCPAccessPolicy::READ_ONLY, "READ_ONLY", "read_only"},
    {MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION, "MUTATING_WITH_AUTHORIZATION", "mutating_with_authorization"},
);

QUARVO_ENUM_INFO(EpicIterationStatus, std::string_view,
    {EpicIterationStatus::SUCCESS, "SUCCESS", "success"},
    {EpicIterationStatus::STOPPED, "STOPPED", "stopped"},
    {EpicIterationStatus::FAILED, "FAILED", "failed"},
    {EpicIterationStatus::CANCELLED, "CANCELLED", "cancelled"},
);

QUARVO_ENUM_INFO(SkyvaultFunction, std::string_view,
    {SkyvaultFunction::GET_PAYMENT_DETAILS, "GET_PAYMENT_DETAILS", "get_payment_details"},
    {SkyvaultFunction::STRIPE_WEBHOOK, "STRIPE_WEBHOOK", "stripe_webhook"},
    {SkyvaultFunction::TAKE_PAYMENT, "TAKE_PAYMENT", "take_payment"},
    {SkyvaultFunction::ENSURE_USER_ACCOUNT, "ENSURE_USER_ACCOUNT", "ensure_user_account"},
    {SkyvaultFunction::ANALYTICS, "ANALYTICS", "analytics"},
    {SkyvaultFunction::OPENAI_RELAY, "OPENAI_RELAY", "openai_relay"},
    {SkyvaultFunction::GEMINI_RELAY, "GEMINI_RELAY", "gemini_relay"},
    {SkyvaultFunction::GENERIC_RELAY, "GENERIC_RELAY", "generic_relay"},
);

QUARVO_ENUM_INFO(OpenAIReasoningEffort, std::string_view,
    {OpenAIReasoningEffort::NONE, "NONE", "none"},
    {OpenAIReasoningEffort::MINIMAL, "MINIMAL", "minimal"},
    {OpenAIReasoningEffort::LOW, "LOW", "low"},
    {OpenAIReasoningEffort::MEDIUM, "MEDIUM", "medium"},
    {OpenAIReasoningEffort::HIGH, "HIGH", "high"},
    {OpenAIReasoningEffort::XHIGH, "XHIGH", "xhigh"},
    {OpenAIReasoningEffort::MAX, "MAX", "max"},
);

QUARVO_ENUM_INFO(OpenAIVerbosity, std::string_view,
    {OpenAIVerbosity::LOW, "LOW", "low"},
    {OpenAIVerbosity::MEDIUM, "MEDIUM", "medium"},
    {OpenAIVerbosity::HIGH, "HIGH", "high"},
);

QUARVO_ENUM_INFO(OpenAIServiceTier, std::string_view,
    {OpenAIServiceTier::AUTO, "AUTO", "auto"},
    {OpenAIServiceTier::DEFAULT, "DEFAULT", "default"},
    {OpenAIServiceTier::FLEX, "FLEX", "flex"},
    {OpenAIServiceTier::SCALE, "SCALE", "scale"},
    {OpenAIServiceTier::PRIORITY, "PRIORITY", "priority"},
    {OpenAIServiceTier::FAST, "FAST", "fast"},
    {OpenAIServiceTier::ULTRAFAST, "ULTRAFAST", "ultrafast"},
);

QUARVO_ENUM_INFO(GeminiThinkingLevel, std::string_view,
    {GeminiThinkingLevel::MINIMAL, "MINIMAL", "minimal"},
    {GeminiThinkingLevel::LOW, "LOW", "low"},
    {GeminiThinkingLevel::MEDIUM, "MEDIUM", "medium"},
    {GeminiThinkingLevel::HIGH, "HIGH", "high"},
);

QUARVO_ENUM_INFO(GeminiServiceTier, std::string_view,
    {GeminiServiceTier::PRIORITY, "PRIORITY", "priority"},
    {GeminiServiceTier::STANDARD, "STANDARD", "standard"},
    {GeminiServiceTier::FLEX, "FLEX", "flex"},
    {GeminiServiceTier::BATCH, "BATCH", "batch"},
);

QUARVO_ENUM_INFO(GeminiThinkingBudget, int,
    {GeminiThinkingBudget::DISABLED, "DISABLED", 0},
    {GeminiThinkingBudget::AUTOMATIC, "AUTOMATIC", -1},
);

QUARVO_ENUM_INFO(ThinkingLevel, int,
    {ThinkingLevel::DEFAULT, "DEFAULT", 1},
    {ThinkingLevel::MORE, "MORE", 2},
    {ThinkingLevel::FAST, "FAST", 3},
    {ThinkingLevel::MAX, "MAX", 4},
);

QUARVO_ENUM_INFO(LlmPurpose, int,
    {LlmPurpose::SUMMARIES, "SUMMARIES", 1},
    {LlmPurpose::PICK_DOCUMENTS, "PICK_DOCUMENTS", 2},
    {LlmPurpose::REFINE_OBJECTIVE, "REFINE_OBJECTIVE", 3},
    {LlmPurpose::EPIC_GOALS, "EPIC_GOALS", 4},
    {LlmPurpose::SUGGEST_APPROACH, "SUGGEST_APPROACH", 5},
    {LlmPurpose::SPLIT_INTO_STEPS, "SPLIT_INTO_STEPS", 6},
    {LlmPurpose::REWORD_OBJECTIVE, "REWORD_OBJECTIVE", 7},
    {LlmPurpose::ONE_LINE_GOAL, "ONE_LINE_GOAL", 8},
    {LlmPurpose::AUTHOR_SOURCE, "AUTHOR_SOURCE", 9},
    {LlmPurpose::STYLE_CHECK_SOURCE, "STYLE_CHECK_SOURCE", 10},
    {LlmPurpose::FAILING_TESTS, "FAILING_TESTS", 11},
    {LlmPurpose::DISCOVER_TESTS, "DISCOVER_TESTS", 12},
    {LlmPurpose::REPAIR_CHECKS, "REPAIR_CHECKS", 13},
    {LlmPurpose::COMPILE_WORKSPACE, "COMPILE_WORKSPACE", 14},
    {LlmPurpose::CHAT, "CHAT", 15},
    {LlmPurpose::EVALUATE_SUMMARY_UPDATE, "EVALUATE_SUMMARY_UPDATE", 16},
    {LlmPurpose::MCP_SEARCH, "MCP_SEARCH", 17},
);

QUARVO_ENUM_INFO(LlmFamily, std::string_view,
    {LlmFamily::OPENAI, "OPENAI", "OPENAI"},
    {LlmFamily::ANTHROPIC, "ANTHROPIC", "ANTHROPIC"},
    {LlmFamily::XAI, "XAI", "XAI"},
    {LlmFamily::GEMINI, "GEMINI", "GEMINI"},
    {LlmFamily::QWEN, "QWEN", "QWEN"},
    {LlmFamily::OPENROUTER, "OPENROUTER", "OPENROUTER"},
);

#undef QUARVO_ENUM_INFO
// clang-format on

// ---------------------------------------------------------------------------
// Generic access.

template <class E>
concept QuarvoEnum = requires { EnumInfo<E>::entries; };

template <class E>
concept TextEnum = QuarvoEnum<E> && std::is_same_v<typename EnumInfo<E>::value_type, std::string_view>;

namespace detail {
template <QuarvoEnum E>
constexpr const auto& enum_entry(E e) {
  for (const auto& entry : EnumInfo<E>::entries) {
    if (entry.member == e) {
      return entry;
    }
  }
  return EnumInfo<E>::entries.front();  // unreachable for a declared member
}
}  // namespace detail

// The members in declaration order.
template <QuarvoEnum E>
constexpr std::array<E, EnumInfo<E>::entries.size()> enum_members() {
  std::array<E, EnumInfo<E>::entries.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = EnumInfo<E>::entries[i].member;
  }
  return out;
}

template <QuarvoEnum E>
constexpr std::string_view enum_name(E e) {
  return detail::enum_entry(e).name;
}

// The member's value: an int for counted and integer enumerations, the text otherwise.
template <QuarvoEnum E>
constexpr typename EnumInfo<E>::value_type enum_value(E e) {
  return detail::enum_entry(e).value;
}

template <QuarvoEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& entry : EnumInfo<E>::entries) {
    if (entry.name == name) {
      return entry.member;
    }
  }
  return std::nullopt;
}

template <QuarvoEnum E>
constexpr std::optional<E> enum_from_value(typename EnumInfo<E>::value_type value) {
  for (const auto& entry : EnumInfo<E>::entries) {
    if (entry.value == value) {
      return entry.member;
    }
  }
  return std::nullopt;
}

// The value text of a text-valued enumeration; the member name of the others.
template <QuarvoEnum E>
constexpr std::string_view to_string(E e) {
  if constexpr (TextEnum<E>) {
    return enum_value(e);
  } else {
    return enum_name(e);
  }
}

// The inverse of to_string.
template <QuarvoEnum E>
constexpr std::optional<E> from_string(std::string_view text) {
  if constexpr (TextEnum<E>) {
    return enum_from_value<E>(text);
  } else {
    return enum_from_name<E>(text);
  }
}

// The two enumerations whose members are texts compare equal to their value text.
constexpr bool operator==(MCPAccessPolicy p, std::string_view text) { return enum_value(p) == text; }
constexpr bool operator==(EpicIterationStatus s, std::string_view text) { return enum_value(s) == text; }

// ... and are written to JSON as that text; reading accepts only a value text.
void to_json(nlohmann::json& j, MCPAccessPolicy p);
void to_json(nlohmann::ordered_json& j, MCPAccessPolicy p);
void from_json(const nlohmann::json& j, MCPAccessPolicy& p);
void from_json(const nlohmann::ordered_json& j, MCPAccessPolicy& p);
void to_json(nlohmann::json& j, EpicIterationStatus s);
void to_json(nlohmann::ordered_json& j, EpicIterationStatus s);
void from_json(const nlohmann::json& j, EpicIterationStatus& s);
void from_json(const nlohmann::ordered_json& j, EpicIterationStatus& s);

// ---------------------------------------------------------------------------
// The model descriptor. Immutable: every field is const, so a descriptor can be
// copied but never assigned. `id` and `family` have no default and must be given.

struct LlmEngineRouting {
  const std::string id;
  const LlmFamily family;
  const bool reasoning = true;
  const std::optional<double> temperature = std::nullopt;
  const std::optional<std::string> replica_of = std::nullopt;
  const std::optional<OpenAIReasoningEffort> openai_reasoning_effort = std::nullopt;
  const std::optional<OpenAIVerbosity> openai_verbosity = std::nullopt;
  const std::optional<OpenAIServiceTier> openai_service_tier = std::nullopt;
  const std::optional<GeminiThinkingBudget> gemini_thinking_budget = std::nullopt;
  const std::optional<GeminiThinkingLevel> gemini_thinking_level = std::nullopt;
  const std::optional<GeminiServiceTier> gemini_service_tier = std::nullopt;
  const std::optional<std::string> openrouter_provider = std::nullopt;
  const std::optional<long long> context_size = std::nullopt;

  bool operator==(const LlmEngineRouting&) const = default;
};

}  // namespace quarvo

QUARVO_EXPORT_END
