/*
 * Runs one model request of the OpenAI family through the relay, in the Responses API form. A
 * request with no reply model and no tools is one relay call whose reply text is returned as is.
 * Any other request runs a turn loop. Each turn reloads the tool catalogue, rebuilds the tool
 * list, applies the thinking boost and calls the relay, then adds the billing to running totals.
 * The turn then either runs the reply's function calls, takes the text answer, or counts an
 * invalid turn and nudges the model. The `input` list is the state carried across turns: each turn
 * appends the model's output items and the call outputs to it, so the next relay call sees the
 * whole exchange.
 */
#include "quarvo/ai/openai.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/ai/dialogue_memory.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/openai_relay.hpp"
#include "quarvo/ai/tool_call.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/capability_support.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai {

namespace openai::detail {

namespace {

logger::Logger log() { return logger::root(); }

// Sums of JSON numbers: whole while both are whole.
void add_to(Json& total, const Json& value) {
  // A missing or non-numeric billing figure fails the whole request here rather than being counted
  // as zero.
  if (!value.is_number()) throw std::invalid_argument("usage figures must be numbers");
  if (total.is_number_integer() && value.is_number_integer()) {
    // Example: totals 3 and 4 give the integer 7, while 3 and 0.5 give 3.5; once a total is a
    // double it stays one.
    total = total.get<long long>() + value.get<long long>();
  } else {
    total = total.get<double>() + value.get<double>();
  }
}

// What goes back to the model as a call's output: text as it is, other values
// as their JSON text.
std::string output_form(const Json& result) { return result.is_string() ? result.get<std::string>() : result.dump(); }

// The output is paired with the call through `call_id`; a call without one answers with a null id.
Json function_call_output(const Json& call_id, std::string output) {
  return Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", std::move(output)}};
}

// A non-map item, or one whose "type" is missing or not text, gives false, so malformed items are
// skipped instead of throwing.
bool is_type(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The static empty array lets callers keep a reference even when the reply has no "output" list.
const Json& output_items(const Json& response) {
  static const Json empty = Json::array();
  auto it = response.find("output");
  return it != response.end() && it->is_array() ? *it : empty;
}

}  // namespace

// Since keys are only ever set, a request rewritten for another model keeps any setting that the
// new model's record lacks.
Json& _set_model_params(LlmModel model, Json& params) {
  params["model"] = id(model);
  if (auto temperature = quarvo::temperature(model)) params["temperature"] = *temperature;
  if (auto effort = openai_reasoning_effort(model)) params["reasoning"] = Json{{"effort", to_string(*effort)}};
  if (auto verbosity = openai_verbosity(model)) params["text"] = Json{{"verbosity", to_string(*verbosity)}};
  if (auto tier = openai_service_tier(model)) params["service_tier"] = to_string(*tier);
  return params;
}

std::pair<LlmModel, Json> _apply_thinking_boost(LlmModel model, Json params) {
  // An unset boost flag counts as no boost. The flag is read on every call, so a change made
  // between turns takes effect on the next turn.
  if (!get_workflow_state().issue.thinking_boost.value_or(false)) return {model, std::move(params)};
  LlmModel boost_model = get_boost_model(model);
  _set_model_params(boost_model, params);
  return {boost_model, std::move(params)};
}

Json _openai_tool_schemas(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                          const RecordType* response_format) {
  Json schemas = Json::array();
  // The closing-reply tool goes first so that it is always offered whenever a reply model is asked
  // for.
  if (response_format) schemas.push_back(closing_reply_blueprint(*response_format, LlmFamily::OPENAI));

  Json picked = Json::array();
  // Registered tools follow the registry's order, not the order of `enabled_tools`. An enabled
  // name without a registered schema adds nothing here; MCP tools arrive through `mcp_schemas`
  // instead.
  for (Json& declaration : tools::tool_schemas()) {
    const std::string name = declaration.value("name", "");
    if (std::find(enabled_tools.begin(), enabled_tools.end(), name) != enabled_tools.end()) {
      picked.push_back(std::move(declaration));
    }
  }
  for (const Json& declaration : mcp_schemas) {
    // A chat-completions declaration {"type": "function", "function": {...}} is unwrapped to its
    // inner "function" map; any other declaration passes as it is.
    picked.push_back(declaration.contains("function") ? declaration["function"] : declaration);
  }
  for (Json& tool : tools::openai_shim(picked)) {
    // The Responses API takes a function tool as strict unless told otherwise,
    // and a strict schema must require every parameter.
    if (!tool.contains("strict")) tool["strict"] = false;
    schemas.push_back(std::move(tool));
  }
  return schemas;
}

// Parts are joined with no separator, and reasoning or other item types are ignored. A reply
// without message text gives "".
std::string _output_text(const Json& response) {
  std::string text;
  for (const Json& item : output_items(response)) {
    if (!is_type(item, "message") || !item.contains("content") || !item["content"].is_array()) continue;
    for (const Json& part : item["content"]) {
      if (is_type(part, "output_text") && part.contains("text") && part["text"].is_string()) {
        text += part["text"].get<std::string>();
      }
    }
  }
  return text;
}

// The items are copied, so the result stays valid after `response` is gone.
Json _function_calls(const Json& response) {
  Json calls = Json::array();
  for (const Json& item : output_items(response)) {
    if (is_type(item, "function_call")) calls.push_back(item);
  }
  return calls;
}

aio::Task<std::pair<Json, Json>> _invoke_tool_calls(Json response, std::vector<std::string> enabled_tools,
                                                    const RecordType* response_format,
                                                    MCPAccessPolicy mcp_access_policy) {
  // The turn's items start as a copy of all output items, calls included, so the next input shows
  // each call before its output.
  Json items = output_items(response);
  for (const Json& call : _function_calls(response)) {
    std::optional<std::string> name;
    if (call.contains("name") && call["name"].is_string()) name = call["name"].get<std::string>();
    // A call without a "call_id" gets a null id in its output item.
    const Json call_id = call.value("call_id", Json());
    // A call without "arguments" runs with an empty map.
    std::string arguments = call.contains("arguments") ? call["arguments"].get<std::string>() : std::string("{}");

    ToolCallResult outcome = co_await run_tool_call(std::move(name), std::move(arguments), enabled_tools,
                                                    response_format, LlmFamily::OPENAI, mcp_access_policy);
    // The walk stops at the first valid closing reply, and later calls get no output; the adapter
    // ends the loop at this point, so the history is not sent again.
    if (outcome.closing_payload) co_return std::pair{std::move(items), std::move(*outcome.closing_payload)};
    // Every call id gets an answer: the Responses API refuses a conversation
    // with a function call that has no output.
    items.push_back(function_call_output(call_id, output_form(outcome.answer)));
  }
  co_return std::pair{std::move(items), Json()};
}

namespace {

// Copying keeps `params` free of "input", because `params` is reused and rewritten on every turn.
Json with_input(const Json& params, const Json& input) {
  Json call_params = params;
  call_params["input"] = input;
  return call_params;
}

}  // namespace

}  // namespace openai::detail

aio::Task<ReplyPair> call_openai_llm(LlmModel model, std::string prompt, ModelCallParams request,
                                     std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  using namespace openai::detail;
  const RecordType* response_format = request.response_format;
  Json params = Json::object();
  _set_model_params(model, params);
  // An empty system prompt is not sent, so the request carries no empty "instructions".
  if (request.system_prompt && !request.system_prompt->empty()) params["instructions"] = *request.system_prompt;
  Json input = build_provider_history(request.messages, prompt);

  // An empty tool list counts as no tools. This path sends no tool schemas and reads usage from
  // "quarvo_billing" when present, else null.
  if (!response_format && (!request.tools || request.tools->empty())) {
    Json response = co_await openai_relay(with_input(params, input), proxy_timeout, std::string(name(model)));
    Json usage = response.contains("quarvo_billing") ? response["quarvo_billing"] : Json();
    co_return ReplyPair{Json::array({_output_text(response)}), std::move(usage)};
  }

  Json output = Json::array();
  // The totals start as integer 0, so whole token counts stay integers through add_to.
  Json total_input_tokens = 0;
  Json total_output_tokens = 0;
  Json total_cost = 0;
  int bad_response_count = 0;
  bool finished = false;

  // Setting `finished` and then `continue` ends the loop, because the condition is checked before
  // the next turn starts.
  for (int turn = 0; turn < env::MAX_TOOL_CALLS && !finished; ++turn) {
    // The catalogue is loaded on every turn, so the enabled tools and MCP schemas can differ from
    // one turn to the next.
    auto [enabled_tools, mcp_schemas] =
        co_await tool_server_catalog::load_provider_tool_server_catalog(request.tools, "generic");
    params["tools"] = _openai_tool_schemas(enabled_tools, mcp_schemas, response_format);
    params["tool_choice"] = "auto";
    // The boosted model is assigned back, so the relay is sent the boost model's name and the next
    // turn boosts from it.
    std::tie(model, params) = _apply_thinking_boost(model, std::move(params));

    Json response = co_await openai_relay(with_input(params, input), proxy_timeout, std::string(name(model)));
    // Unlike the plain path, a loop turn needs the billing block; `at` throws when it is missing.
    const Json& billing = response.at("quarvo_billing");
    add_to(total_input_tokens, billing.at("input_tokens"));
    add_to(total_output_tokens, billing.at("output_tokens"));
    add_to(total_cost, billing.at("cost"));

    if (!_function_calls(response).empty()) {
      // Any turn with a function call resets the invalid-turn count, even when every call failed.
      bad_response_count = 0;
      auto [items, closing] = co_await _invoke_tool_calls(response, enabled_tools, response_format, mcp_access_policy);
      if (!closing.is_null()) {
        output = Json::array({std::move(closing)});
        finished = true;
        continue;
      }
      // Without a closing reply, the calls and their outputs join the input, and the model sees
      // the results on the next turn.
      for (auto& item : items) input.push_back(std::move(item));
      continue;
    }

    // With no reply model, a turn without function calls is the answer.
    if (!response_format) {
      output = Json::array({_output_text(response)});
      finished = true;
      continue;
    }

    // Counts this turn as invalid; the third invalid turn in a row raises
    // QuarvoInvalidResponseError.
    count_invalid_response(bad_response_count, MAX_INVALID_RESPONSES);
    for (const Json& item : output_items(response)) input.push_back(item);
    // The model's own output is echoed before the nudge, so it sees what it said and is then asked
    // for the closing reply.
    input.push_back(Json{{"role", "user"}, {"content", CLOSING_REPLY_NUDGE}});
  }

  if (!finished) {
    log()->warn("Reached maximum tool calls ({}) without final response.", env::MAX_TOOL_CALLS);
    cout("\nMaximum number of tool calls reached.", "yellow");
    // At the turn cap the reply list is empty, but the usage summed over all turns is still
    // returned.
    output = Json::array();
  }
  co_return ReplyPair{std::move(output), Json{{"input_tokens", std::move(total_input_tokens)},
                                              {"output_tokens", std::move(total_output_tokens)},
                                              {"cost", std::move(total_cost)}}};
}

}  // namespace quarvo::ai
