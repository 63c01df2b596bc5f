#pragma once

// The one runner of the tool calls a model makes during a model request, with
// the repeat guard that refuses a call which merely repeats the previous one.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/tools/registry.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// Starts a fresh repeat record for the running task (one per model attempt).
void start_tool_call_session();

// Runs one tool call: refuses an immediate repeat ("BLOCKED: ..." text; the
// fourth identical call in a row throws QuarvoToolCallRepeatError), sets the
// spinner's action text, runs the tool (an asynchronous one in this task, a
// blocking one on a worker thread with this task's task-local values) and
// replaces an output longer than TOOL_OUTPUT_CHAR_LIMIT characters by a fixed
// message. Whatever the tool throws passes unchanged. A nested model request
// that the tool makes leaves this request's repeat record as it was.
aio::Task<nlohmann::ordered_json> capability_dispatcher(const tools::Tool& tool_func, nlohmann::ordered_json args);

// The tool under which the provider adapters run a model's call of an MCP tool
// alias, with the arguments {"alias", "arguments", "rationale",
// "mcp_access_policy"}: it hands them to the MCP bridge's invoke_mcp_tool, so
// the repeat guard and the output limit apply to MCP calls too.
const tools::Tool& mcp_invoke_tool();

namespace detail {

inline constexpr std::string_view MCP_INVOKE_TOOL = "invoke_mcp_tool";
inline constexpr std::string_view MCP_LOADER_TOOL = "enable_server_capability";
inline constexpr int REPEAT_LIMIT = 4;
inline constexpr std::size_t SANITIZED_ARG_LENGTH = 30;

// The previous call that ran in this model attempt, and how many identical
// calls in a row the model has asked for.
struct ToolRepeatRecord {
  std::optional<std::string> last_tool;
  std::optional<std::string> last_params_json;
  int count = 0;
  bool operator==(const ToolRepeatRecord&) const = default;
};

// "tool_repeat_state": absent until a record is stored.
extern const aio::TaskLocal<std::optional<ToolRepeatRecord>> TOOL_REPEAT_STATE;

// The record of the running task, stored fresh first when there is none.
ToolRepeatRecord _ensure_repeat_state();
// The call's identity: `params_json`, or for invoke_mcp_tool its SHA-256 in hex.
std::string _repeat_tracking_params(std::string_view tool_name, std::string_view params_json);
bool _is_repeat_call(std::string_view tool_name, std::string_view params_json);
int _increment_repeat_counter();
void _reset_repeat_state(std::string_view tool_name, std::string_view params_json);
// Logs the repeat and returns the refusal text for the model.
std::string _repeat_warning(std::string_view tool_name, std::string_view params_json);
// Logs and throws QuarvoToolCallRepeatError.
[[noreturn]] void _raise_repeat_limit(std::string_view tool_name, std::string_view params_json);

// Compact JSON with sorted keys and ASCII escapes; the text form when that fails.
std::string _serialize_tool_params(const nlohmann::ordered_json& params);
// Fills a spinner template from the call's arguments. Throws
// std::invalid_argument for a non-text argument under a shortened key and for a
// malformed template; a placeholder outside the eight leaves `action` unfilled.
std::string _process_action_placeholders(std::string_view action, const nlohmann::ordered_json& args);
// One line (line feeds become blanks), at most 30 characters and "...".
std::string _sanitize_arg(std::string_view arg);
// A text as itself, any other value as Python's str() shows it.
std::string _text_form(const nlohmann::ordered_json& value);

}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
