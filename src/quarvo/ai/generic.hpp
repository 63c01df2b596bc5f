#pragma once

// The provider adapter for every model family without an adapter of its own.
// It speaks the chat-completions shape through the generic relay and runs the
// tool loop until the model hands in its reply through the closing-reply tool.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/model_call_params.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// One model request: a single plain call when neither a reply model nor tools
// are asked for, the tool loop otherwise. Returns ([closing payload] or [reply
// text], usage summed over the loop); at the turn cap the reply list is empty.
// Every error of the relay, the tools' repeat and abort errors, the closing-reply
// limit and too many invalid turns reach the caller unchanged.
aio::Task<ReplyPair> call_generic_llm(LlmModel model, std::string prompt, ModelCallParams params = {},
                                      std::optional<double> proxy_timeout = std::nullopt,
                                      MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace generic {

using Json = nlohmann::ordered_json;

// The most turns in a row without a tool call while a reply model is asked for.
namespace detail {
inline constexpr int MAX_INVALID_RESPONSES = 3;
}  // namespace detail

// Sets "model", and where the model record has them "temperature",
// "reasoning_effort", "service_tier" and (OpenRouter) "extra_body", in `params`
// itself; keys the record does not produce keep their values. Returns `params`.
Json& _set_model_params(LlmModel model, Json& params);
// The same on a new map.
Json _set_model_params(LlmModel model);

// When the current goal asks for a thinking boost: the boost model, with its
// settings written into `params`. Otherwise `model`, with `params` untouched.
LlmModel _apply_thinking_boost(LlmModel model, Json& params);

// The turn's tool list: the closing-reply tool first when a reply model is
// asked for, then the enabled built-in tools in registry order, then `mcp_schemas`.
Json _generic_tool_schemas(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                           const RecordType* response_format);

// `message` without its null-valued entries.
Json _clean_message(const Json& message);

// The "content" of the first choice's message ("" when missing, null when null).
Json _output_text(const Json& completion);

// The assistant message of the first choice (an empty map when "choices" or
// "message" is missing). Throws std::out_of_range for an empty "choices" list
// and std::invalid_argument for a reply of another shape.
Json _first_message(const Json& completion);

// Runs the tool calls of one reply in order. Returns the messages to append to
// the history (the cleaned assistant message, then one tool message per
// answered call) and the arguments of the first closing-reply call that passed
// validation (which ends the walk), or none. Tool failures become the call's
// answer; QuarvoToolCallRepeatError, QuarvoAbortChat, QuarvoClosingReplyError,
// cancellation and malformed tool calls leave it.
aio::Task<std::pair<Json, std::optional<Json>>> _invoke_tool_calls(
    Json completion, std::vector<std::string> enabled_tools, const RecordType* response_format = nullptr,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// Whether the tool loop may make another relay call after `turns_made` of
// them: at most MAX_TOOL_CALLS per request.
bool _may_take_turn(int turns_made);

// The end of a tool loop that used up its turns without a reply: logs and
// prints that the cap was reached; an empty reply list with `usage`.
ReplyPair _turn_cap_reached(Json usage);

// The request runner behind call_generic_llm.
aio::Task<ReplyPair> _call_generic(LlmModel model, std::string prompt, const RecordType* response_format = nullptr,
                                   std::optional<std::vector<std::string>> tools = std::nullopt,
                                   std::optional<Json> messages = std::nullopt,
                                   std::optional<double> proxy_timeout = std::nullopt,
                                   MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

}  // namespace generic

}  // namespace quarvo::ai

QUARVO_EXPORT_END
