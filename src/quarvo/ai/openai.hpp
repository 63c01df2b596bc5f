#pragma once

// The provider adapter of the OpenAI family. It speaks the Responses API: a
// request with "model", "input" items, flat function tools and "tool_choice",
// and a reply whose "output" holds "message" items with "output_text" parts and
// "function_call" items. Every request goes through the OpenAI relay; the tool
// loop runs until the model calls "closing_reply" with a reply that fits the
// reply model, answers in text when no reply model is asked for, makes three
// invalid turns in a row, or reaches MAX_TOOL_CALLS turns.

#include <optional>
#include <string>
#include <string_view>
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

// One model request of an OpenAI-family model. Returns the reply list ([closing
// reply arguments], [reply text], or empty at the turn cap) and the usage
// summed over the relay calls. The history is params.messages with the prompt
// as the last user message; system messages become "system"-role input items
// and a non-empty params.system_prompt is sent as "instructions". Errors of the
// relay, the MCP bridge and the tools (QuarvoToolCallRepeatError,
// QuarvoAbortChat, QuarvoClosingReplyError) pass unchanged;
// QuarvoInvalidResponseError after three turns in a row without a tool call
// under a reply model.
aio::Task<ReplyPair> call_openai_llm(LlmModel model, std::string prompt, ModelCallParams params = {},
                                     std::optional<double> proxy_timeout = std::nullopt,
                                     MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace openai::detail {

using Json = nlohmann::ordered_json;

// Turns in a row without a tool call, under a reply model, before the request fails.
inline constexpr int MAX_INVALID_RESPONSES = 3;

// Sets "model", "temperature", "reasoning" {"effort"}, "text" {"verbosity"} and
// "service_tier" in `params` from the model's record (each only when the record
// has it; keys are never removed) and returns `params`.
Json& _set_model_params(LlmModel model, Json& params);

// The boost model and the params rewritten for it when the current goal asks
// for a thinking boost; otherwise both unchanged.
std::pair<LlmModel, Json> _apply_thinking_boost(LlmModel model, Json params);

// The function tools of one turn: the closing-reply tool first when a reply
// model is asked for, the registered tools named in `enabled_tools` (in
// registration order), then the MCP declarations (chat-completions form)
// flattened to the Responses form. A declaration without "strict" is sent with
// "strict" false, since the Responses API would otherwise enforce it.
Json _openai_tool_schemas(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                          const RecordType* response_format);

// The text of the reply: the "output_text" parts of its "message" items, joined.
std::string _output_text(const Json& response);

// The reply's "function_call" output items, in order.
Json _function_calls(const Json& response);

// Runs the reply's function calls one after another. Returns the input items of
// the turn (the reply's output items as received, then one
// "function_call_output" per answered call) and the arguments of the first
// closing-reply call that passed validation (null when none did; the walk stops
// at that call).
aio::Task<std::pair<Json, Json>> _invoke_tool_calls(Json response, std::vector<std::string> enabled_tools,
                                                    const RecordType* response_format = nullptr,
                                                    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

}  // namespace openai::detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
