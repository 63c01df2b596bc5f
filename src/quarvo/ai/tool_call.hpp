#pragma once

// One tool call of a model turn, from the call's name and arguments to what
// goes back to the model: the one ladder that every provider adapter runs.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// A call's arguments: the JSON text that chat-style providers send, or the
// argument map a provider sends already decoded.
using ToolCallArguments = std::variant<std::string, nlohmann::ordered_json>;

struct ToolCallResult {
  // The arguments of an accepted closing reply: the call ends the tool loop,
  // and the later calls of the turn are neither run nor answered.
  std::optional<nlohmann::ordered_json> closing_payload;
  // Otherwise the answer for the model: the tool's result or an error text.
  nlohmann::ordered_json answer;
  // Whether `answer` is an error text rather than the tool's result.
  bool failed = false;
};

// Runs one tool call: decodes argument text (a decoding failure becomes the
// answer), checks a "closing_reply" call against `response_format` when there
// is one, refuses a name (none included) outside `enabled_tools`, then runs the
// registered tool or, for an "mcp__" alias, the MCP tool through
// capability_dispatcher. A failure of the tool becomes the answer;
// QuarvoToolCallRepeatError, QuarvoAbortChat and QuarvoClosingReplyError leave
// the call. `llm_family` selects the closing-reply declaration shown to the
// model; for GEMINI the error texts and the answer for a missing result are
// those of Gemini's function responses. The references must stay valid until
// the call is done.
aio::Task<ToolCallResult> run_tool_call(std::optional<std::string> name, ToolCallArguments arguments,
                                        const std::vector<std::string>& enabled_tools,
                                        const RecordType* response_format, std::optional<LlmFamily> llm_family,
                                        MCPAccessPolicy mcp_access_policy);

}  // namespace quarvo::ai

QUARVO_EXPORT_END
