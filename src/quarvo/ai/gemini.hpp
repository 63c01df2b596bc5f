#pragma once

// The provider adapter of the Gemini family. Every request is a
// generate-content request sent through the Gemini relay. A request with
// neither tools nor a reply model is one text call; any other runs the tool
// loop with manual function calling until the model calls "closing_reply" with
// a reply that fits the reply model, answers in text when no reply model is
// asked for, makes three turns in a row without a function call, or reaches
// MAX_TOOL_CALLS turns.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/gemini_types.hpp"
#include "quarvo/ai/model_call_params.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// One model request of a Gemini-family model. Returns the reply list
// ([closing reply arguments], [reply text], or empty at the turn cap) and the
// usage record: the relay's billing block on the text path, the sums over the
// turns in the tool loop. QuarvoError passes unchanged and cancellation passes
// through; any other error becomes std::runtime_error "Problem using Gemini:
// <its text>" with the error nested.
aio::Task<ReplyPair> call_gemini_llm(LlmModel model, std::string prompt, ModelCallParams params = {},
                                     std::optional<double> proxy_timeout = std::nullopt,
                                     MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// A new contents list: `history` (none for an empty one) followed by a content
// record of `role` with `parts` as given.
std::vector<gemini_types::Content> extend_message_history(
    const std::optional<std::vector<gemini_types::Content>>& history, std::string role,
    std::vector<gemini_types::Part> parts);

// Copies of the declarations without the top-level "type" and "strict" and
// without "additionalProperties" at the top of "parameters".
nlohmann::ordered_json sanitize_function_schemas(const nlohmann::ordered_json& schemas);

namespace gemini {

namespace detail {
inline constexpr int MAX_INVALID_RESPONSES = 3;

// The schema keywords, type names and dropped annotations of MCP input schemas.
extern const std::vector<std::string_view> GEMINI_SCHEMA_KEYWORDS;
extern const std::vector<std::string_view> GEMINI_SCHEMA_TYPES;
extern const std::vector<std::string_view> IGNORED_SCHEMA_ANNOTATIONS;
}  // namespace detail

// What the entry hands to the text path and the tool loop for one request.
struct GeminiOptions {
  const RecordType* response_format = nullptr;
  std::optional<std::vector<std::string>> tool_names = std::nullopt;
  bool google_search = false;
  bool google_url_context = false;
  std::optional<nlohmann::ordered_json> messages = std::nullopt;
  std::optional<std::string> system_instruction = std::nullopt;
};

GeminiOptions _build_options(const ModelCallParams& params);

// The generation config of the model's thinking, service-tier and temperature settings.
nlohmann::ordered_json _gen_model_config(LlmModel model);
nlohmann::ordered_json _gen_model_config(const LlmEngineRouting& record);

// The provider id to request: the boost model's when the current goal asks
// for a thinking boost, else the model's own.
std::string _apply_thinking_boost(LlmModel model);

// The contents of the history closed by the prompt, and the system texts
// joined by blank lines (none when that is empty).
std::pair<std::vector<gemini_types::Content>, std::optional<std::string>> _prepare_gemini_history(
    const GeminiOptions& options, std::string_view prompt);

aio::Task<ReplyPair> _call_gemini_text_out(LlmModel model, std::string prompt, GeminiOptions options,
                                           std::optional<double> proxy_timeout = std::nullopt);

aio::Task<ReplyPair> _call_gemini_tools(LlmModel model, std::string prompt, GeminiOptions options,
                                        std::optional<double> proxy_timeout = std::nullopt,
                                        MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// The end of a loop that ran MAX_TOOL_CALLS turns: a warning, a yellow console
// line, and an empty reply list with the usage of every turn.
ReplyPair _turn_cap_reached(nlohmann::ordered_json usage);

// The turn's function declarations: the closing-reply tool, the enabled
// built-in tools in registry order, then the MCP tools adapted to the schema
// subset Gemini takes. An MCP schema that cannot be expressed raises
// std::invalid_argument (a value of the wrong kind) or std::domain_error (a
// keyword or type Gemini does not take), naming the tool and the place.
nlohmann::ordered_json _gemini_tool_declarations(const std::vector<std::string>& enabled_tools,
                                                 const nlohmann::ordered_json& mcp_schemas,
                                                 const RecordType* response_format);
nlohmann::ordered_json _adapt_mcp_function_schema(const nlohmann::ordered_json& schema);
nlohmann::ordered_json _adapt_mcp_schema_node(const nlohmann::ordered_json& schema, const std::string& tool_name,
                                              const std::string& path);
nlohmann::ordered_json _adapt_nested_schema(const std::string& keyword, const nlohmann::ordered_json& value,
                                            const std::string& tool_name, const std::string& path);

// What one reply's function calls gave: the model's parts, one
// function-response part per answered call, and the arguments of an accepted
// closing reply.
struct ToolCallOutcome {
  std::vector<gemini_types::Part> model_parts;
  std::vector<gemini_types::Part> tool_outputs;
  std::optional<nlohmann::ordered_json> closing_payload;
};

aio::Task<ToolCallOutcome> _invoke_tool_calls(gemini_types::GenerateContentResponse response,
                                              std::vector<std::string> enabled_tools,
                                              const RecordType* response_format = nullptr,
                                              MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

}  // namespace gemini

}  // namespace quarvo::ai

QUARVO_EXPORT_END
