/*
 * Runs one tool call asked for by a model and turns every outcome into a ToolCallResult. Arguments
 * come either as text, which is decoded here, or as JSON, which is taken as it is. A closing reply
 * is checked against the reply model, and a name outside the enabled list is refused. Registered
 * tools and MCP aliases run through capability_dispatcher. Failures become answer texts with
 * `failed` set, which the adapters send back to the model; only tool-call repeat and abort-chat
 * errors propagate. The Gemini family gets its own wording for several failures.
 */
#include "quarvo/ai/tool_call.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/tool_names.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai {

using Json = nlohmann::ordered_json;

namespace {

// ['a', 'b'], as the model sees the list of enabled tools.
std::string list_text(const std::vector<std::string>& names) { return pytext::py_repr(Json(names)); }

// A failure carries no closing payload, and its text is what the model receives as the call's
// output.
ToolCallResult failure(std::string text) {
  return ToolCallResult{.closing_payload = std::nullopt, .answer = std::move(text), .failed = true};
}

}  // namespace

aio::Task<ToolCallResult> run_tool_call(std::optional<std::string> name, ToolCallArguments arguments,
                                        const std::vector<std::string>& enabled_tools,
                                        const RecordType* response_format, std::optional<LlmFamily> llm_family,
                                        MCPAccessPolicy mcp_access_policy) {
  auto log = logger::root();
  const bool gemini = llm_family == LlmFamily::GEMINI;
  // A missing name shows as "None" in the log lines and answer texts.
  const std::string shown = name ? *name : "None";

  Json args;
  // An argument text that cannot be decoded, or that nests too deep, becomes a failure answer, and
  // the tool is never run.
  if (auto* text = std::get_if<std::string>(&arguments)) {
    std::optional<std::string> reason;
    try {
      args = pytext::parse_json(*text);
    } catch (const Json::parse_error& e) {
      reason = decoder_message(e);
    } catch (const pytext::JsonDepthError& e) {
      reason = e.what();  // a deeper value would overflow the stack when copied
    }
    if (reason) {
      log->error("Error decoding JSON arguments for {}: {}", shown, *reason);
      co_return failure("ERROR decoding arguments for " + shown + ": " + *reason);
    }
  } else {
    args = std::get<Json>(std::move(arguments));
  }

  // The closing reply is handled here only when a reply model is asked for. Otherwise its name is
  // treated like any other tool name and must be enabled. A valid reply's arguments become the
  // payload and the answer is null.
  if (name == CLOSING_REPLY_TOOL && response_format) {
    auto [valid, text] = verify_closing_reply(args, *response_format, llm_family);
    if (valid) co_return ToolCallResult{.closing_payload = std::move(args), .answer = nullptr, .failed = false};
    co_return failure(std::move(text));
  }

  // A missing name counts as disabled. Example: with enabled ['read_file'], a call to "x" answers
  // "ERROR: Tool 'x' is disabled. Available tools: ['read_file']".
  if (!name || std::find(enabled_tools.begin(), enabled_tools.end(), *name) == enabled_tools.end()) {
    const std::string listed = list_text(enabled_tools);
    if (gemini) {
      log->warn("LLM attempted to call disabled tool: '{}'.", shown);
      co_return failure("Tool '" + shown + "' is disabled. Available tools: " + listed);
    }
    log->warn("LLM attempted to call disabled tool: '{}'. Enabled tools: {}", shown, listed);
    co_return failure("ERROR: Tool '" + shown + "' is disabled. Available tools: " + listed);
  }

  // The registry is searched first and the MCP alias prefix after it. For Gemini, an unknown name
  // only logs, and the null result below turns into "Tool <name> not found.".
  const tools::Tool* tool = tools::TOOL_MAPPING.find(*name);
  Json result;
  std::optional<std::string> error;
  try {
    if (tool) {
      result = co_await capability_dispatcher(*tool, std::move(args));
    } else if (name->starts_with(MCP_ALIAS_PREFIX)) {
      // The rationale is split from the arguments and sent beside them in the MCP envelope,
      // together with the access policy.
      auto [mcp_arguments, rationale] = tool_server_catalog::parse_mcp_tool_call(args);
      Json envelope{{"alias", *name},
                    {"arguments", std::move(mcp_arguments)},
                    {"rationale", std::move(rationale)},
                    {"mcp_access_policy", mcp_access_policy}};
      result = co_await capability_dispatcher(mcp_invoke_tool(), std::move(envelope));
    } else if (gemini) {
      log->error("Tool '{}' not found in tool_mapping.", *name);
    } else {
      log->error("No tool registered for '{}'", *name);
      co_return failure("ERROR - no tool for " + *name);
    }
  } catch (const QuarvoToolCallRepeatError&) {
    throw;
  } catch (const QuarvoAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Any other exception's message becomes the answer text, so the model can react to the error on
  // its next turn.
  if (error) {
    if (gemini) {
      log->error("Error executing tool '{}': {}", *name, *error);
      co_return failure("Error executing tool " + *name + ": " + *error);
    }
    log->error("Error invoking tool '{}': {}", *name, *error);
    co_return failure("ERROR executing " + *name + ": " + *error);
  }

  // Every call gets an answer: providers refuse a conversation with a call
  // that has none.
  if (result.is_null()) {
    if (gemini) co_return failure("Tool " + *name + " not found.");
    log->error("Tool '{}' returned no result.", *name);
    co_return failure("ERROR executing " + *name + ": the tool returned no result.");
  }
  // A successful call carries the tool's result as the answer, which the adapter sends back as
  // text or as JSON text.
  co_return ToolCallResult{.closing_payload = std::nullopt, .answer = std::move(result), .failed = false};
}

}  // namespace quarvo::ai
