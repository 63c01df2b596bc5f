/*
 * Turns one model request into chat-completions calls through the generic relay. The model
 * record's settings go into a params map, and without a reply model or tools a single relay call
 * returns the first choice's text and the relay's billing block. Otherwise a loop runs, each turn
 * rebuilding the tool list, applying any thinking boost and sending the whole history. Tool calls
 * are run and their answers appended to the history. The loop ends on a validated closing-reply
 * payload, on plain text when no reply model is asked for, or at the turn cap, with token and cost
 * figures summed over every turn.
 */
#include "quarvo/ai/generic.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/ai/dialogue_memory.hpp"
#include "quarvo/ai/generic_relay.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tool_call.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai {

namespace generic {

namespace {

// The user message appended after a turn that answered in plain text although a reply model was
// asked for, steering the model back to the closing-reply tool.
Json nudge() { return {{"role", "user"}, {"content", CLOSING_REPLY_NUDGE}}; }

// A map member, or `fallback` when the member is missing.
Json get(const Json& map, const char* key, Json fallback) {
  // A missing key gives the fallback, but a key present with null gives null; callers that need a
  // map or list check the kind afterwards.
  auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

// A tool call's name: none for an absent one.
std::optional<std::string> tool_name(const Json& name) {
  // Only a null name (the default when "function" has no "name") maps to none; any other non-text
  // value is rejected.
  if (name.is_null()) return std::nullopt;
  if (!name.is_string()) throw std::invalid_argument("A tool call's name must be text.");
  return name.get<std::string>();
}

// Python's addition of two numbers: integers stay integers.
Json add_numbers(const Json& total, const Json& value) {
  if (!value.is_number()) throw std::invalid_argument("A usage figure must be a number.");
  // Integer plus integer stays an integer (2 + 3 gives 5, not 5.0). Once either side is a float
  // the total becomes a double and stays one on later turns.
  if (total.is_number_integer() && value.is_number_integer()) {
    return total.get<long long>() + value.get<long long>();
  }
  return total.get<double>() + value.get<double>();
}

// The chat-completions answer to one tool call, tied to it by `call_id`, which may be null when
// the call carried no "id".
Json tool_message(Json call_id, Json content) {
  return {{"role", "tool"}, {"tool_call_id", std::move(call_id)}, {"content", std::move(content)}};
}

}  // namespace

Json& _set_model_params(LlmModel model, Json& params) {
  // Each key is written only when the record yields a value, so on a reused map a key from an
  // earlier model survives when the new model yields none.
  params["model"] = id(model);
  if (auto t = temperature(model)) params["temperature"] = *t;
  // An OpenAI reasoning effort takes precedence; the Gemini thinking level fills the same
  // "reasoning_effort" key only when there is none.
  if (auto effort = openai_reasoning_effort(model)) {
    params["reasoning_effort"] = to_string(*effort);
  } else if (auto level = gemini_thinking_level(model)) {
    params["reasoning_effort"] = to_string(*level);
  }
  // The same precedence as above: the OpenAI tier first, the Gemini tier only as a fallback, both
  // under "service_tier".
  if (auto tier = openai_service_tier(model)) {
    params["service_tier"] = to_string(*tier);
  } else if (auto gtier = gemini_service_tier(model)) {
    params["service_tier"] = to_string(*gtier);
  }
  const auto& provider = openrouter_provider(model);
  // Only OpenRouter models with a non-empty provider name get a routing block; it pins that single
  // provider and turns off fallbacks.
  if (family(model) == LlmFamily::OPENROUTER && provider && !provider->empty()) {
    params["extra_body"] = {{"provider", {{"order", Json::array({*provider})}, {"allow_fallbacks", false}}}};
  }
  return params;
}

Json _set_model_params(LlmModel model) {
  Json params = Json::object();
  _set_model_params(model, params);
  return params;
}

LlmModel _apply_thinking_boost(LlmModel model, Json& params) {
  // A goal with no thinking_boost setting counts as false. Otherwise the boost model's settings
  // overwrite the shared params map, so later turns are sent with them too.
  if (!get_workflow_state().issue.thinking_boost.value_or(false)) return model;
  LlmModel boost_model = get_boost_model(model);
  _set_model_params(boost_model, params);
  return boost_model;
}

Json _generic_tool_schemas(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                           const RecordType* response_format) {
  // The closing-reply tool goes first, so that it leads the list the model sees whenever a reply
  // model is asked for.
  Json schemas = Json::array();
  if (response_format) schemas.push_back(closing_reply_blueprint(*response_format));
  for (auto& schema : tools::generic_tool_schemas()) {
    const Json function = get(schema, "function", Json::object());
    auto name = function.find("name");
    // A registry entry with no text name under "function" can't be matched against the enabled
    // list and is dropped.
    if (name == function.end() || !name->is_string()) continue;
    // The output keeps the registry's order; the order of `enabled_tools` has no effect, and names
    // in it that the registry lacks add nothing.
    if (std::find(enabled_tools.begin(), enabled_tools.end(), name->get<std::string>()) != enabled_tools.end()) {
      schemas.push_back(std::move(schema));
    }
  }
  for (const auto& schema : mcp_schemas) schemas.push_back(schema);
  return schemas;
}

Json _clean_message(const Json& message) {
  Json cleaned = Json::object();
  for (const auto& [key, value] : message.items()) {
    // Keys are dropped only when their value is null. Empty strings, lists and maps stay, and so
    // does the key order.
    if (!value.is_null()) cleaned[key] = value;
  }
  return cleaned;
}

Json _first_message(const Json& completion) {
  if (!completion.is_object()) throw std::invalid_argument("The model's reply is not a map.");
  // A reply without "choices" is treated as one empty choice, so the message becomes an empty map
  // instead of an error.
  const Json choices = get(completion, "choices", Json::array({Json::object()}));
  if (!choices.is_array()) throw std::invalid_argument("The model's reply has no list of choices.");
  // Present but empty is a separate case: it raises std::out_of_range, not std::invalid_argument.
  if (choices.empty()) throw std::out_of_range("The model's reply has an empty list of choices.");
  const Json& choice = choices.front();
  if (!choice.is_object()) throw std::invalid_argument("The model's first choice is not a map.");
  // A choice without "message" gives an empty map. An explicit null message fails the map check
  // below.
  Json message = get(choice, "message", Json::object());
  if (!message.is_object()) throw std::invalid_argument("The model's message is not a map.");
  return message;
}

// "content" absent gives "", and "content": null stays null.
Json _output_text(const Json& completion) { return get(_first_message(completion), "content", ""); }

aio::Task<std::pair<Json, std::optional<Json>>> _invoke_tool_calls(Json completion,
                                                                   std::vector<std::string> enabled_tools,
                                                                   const RecordType* response_format,
                                                                   MCPAccessPolicy mcp_access_policy) {
  Json tool_msgs = Json::array();
  const Json message = _first_message(completion);
  // The assistant message goes into the history before its answers. A chat-completions history
  // needs the call ids on the assistant turn before any tool message refers to them.
  if (!message.empty()) tool_msgs.push_back(_clean_message(message));

  const Json tool_calls = get(message, "tool_calls", Json::array());
  if (!tool_calls.is_array()) throw std::invalid_argument("The model's tool calls are not a list.");

  for (const Json& tool_call : tool_calls) {
    if (!tool_call.is_object()) throw std::invalid_argument("A tool call of the model is not a map.");
    const Json function = get(tool_call, "function", Json::object());
    if (!function.is_object()) throw std::invalid_argument("A tool call's function is not a map.");
    std::optional<std::string> name = tool_name(get(function, "name", nullptr));
    const Json call_id = get(tool_call, "id", nullptr);
    // A call without arguments is run as if it had sent an empty JSON object.
    const Json arguments = get(function, "arguments", "{}");
    if (!arguments.is_string()) throw std::invalid_argument("A tool call's arguments are not text.");

    ToolCallResult outcome = co_await run_tool_call(std::move(name), arguments.get<std::string>(), enabled_tools,
                                                    response_format, std::nullopt, mcp_access_policy);
    // A validated closing reply ends the walk at once. Calls after it are not run, and the
    // messages gathered so far come back alongside the payload.
    if (outcome.closing_payload) co_return std::pair{std::move(tool_msgs), std::move(outcome.closing_payload)};
    // Every tool call gets an answer: a chat-completions conversation with an
    // unanswered call id is refused by the provider.
    tool_msgs.push_back(tool_message(call_id, std::move(outcome.answer)));
  }
  co_return std::pair{std::move(tool_msgs), std::optional<Json>()};
}

// With a cap of N, turns 0 to N-1 are taken, so the loop makes at most N relay calls.
bool _may_take_turn(int turns_made) { return turns_made < env::MAX_TOOL_CALLS; }

ReplyPair _turn_cap_reached(Json usage) {
  logger::root()->warn("Reached maximum tool calls ({}) without final response.", env::MAX_TOOL_CALLS);
  cout("\nMaximum number of tool calls reached.", "yellow");
  // An empty reply list signals that no answer was produced; the usage of all the turns is still
  // returned.
  return ReplyPair{Json::array(), std::move(usage)};
}

aio::Task<ReplyPair> _call_generic(LlmModel model, std::string prompt, const RecordType* response_format,
                                   std::optional<std::vector<std::string>> tools, std::optional<Json> messages,
                                   std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  auto log = logger::root();
  Json params = _set_model_params(model);
  // The history is built once and grows across turns with the assistant messages, tool answers and
  // nudges.
  Json history = build_provider_history(messages, prompt);

  // The plain path: one relay call with no tools, and its billing block (null when absent) is
  // passed back as the usage unchanged.
  if (!response_format && (!tools || tools->empty())) {
    Json call_params = params;
    call_params["messages"] = std::move(history);
    Json completion =
        co_await generic_relay(family(model), std::move(call_params), proxy_timeout, std::string(name(model)));
    Json text = _output_text(completion);
    co_return ReplyPair{Json::array({std::move(text)}), get(completion, "quarvo_billing", nullptr)};
  }

  Json total_input_tokens = 0;
  Json total_output_tokens = 0;
  Json total_cost = 0;
  int bad_response_count = 0;
  // Captures the running totals by reference, so each call reports the sums up to that moment.
  auto usage = [&] {
    return Json{{"input_tokens", total_input_tokens}, {"output_tokens", total_output_tokens}, {"cost", total_cost}};
  };

  for (int turns_made = 0; _may_take_turn(turns_made); ++turns_made) {
    // The catalog is reloaded on every turn, so tools enabled during one turn, for example through
    // the loader tools, are offered on the next.
    auto [enabled_tools, mcp_schemas] =
        co_await tool_server_catalog::load_provider_tool_server_catalog(tools, "generic");
    params["tools"] = _generic_tool_schemas(enabled_tools, mcp_schemas, response_format);
    params["tool_choice"] = "auto";
    model = _apply_thinking_boost(model, params);

    Json call_params = params;
    call_params["messages"] = history;
    Json completion =
        co_await generic_relay(family(model), std::move(call_params), proxy_timeout, std::string(name(model)));

    // In the tool loop the billing block and its three figures are required; `at` throws when one
    // is missing, and the request fails.
    const Json& billing = completion.at("quarvo_billing");
    total_input_tokens = add_numbers(total_input_tokens, billing.at("input_tokens"));
    total_output_tokens = add_numbers(total_output_tokens, billing.at("output_tokens"));
    total_cost = add_numbers(total_cost, billing.at("cost"));

    Json message = _first_message(completion);
    // Uses Python-style truthiness, so an empty tool_calls list or a null counts as no tool calls.
    if (pytext::truthy(get(message, "tool_calls", nullptr))) {
      // The invalid-turn counter counts consecutive plain answers only; any turn with tool calls
      // restarts it at zero.
      bad_response_count = 0;
      auto [tool_msgs, closing_payload] =
          co_await _invoke_tool_calls(std::move(completion), enabled_tools, response_format, mcp_access_policy);
      if (closing_payload) co_return ReplyPair{Json::array({std::move(*closing_payload)}), usage()};
      for (auto& msg : tool_msgs) history.push_back(std::move(msg));
      continue;
    }
    // Without a reply model, a plain answer is the final reply.
    if (!response_format) co_return ReplyPair{Json::array({_output_text(completion)}), usage()};

    // With a reply model a plain answer is a wasted turn. It is counted against
    // MAX_INVALID_RESPONSES in a row, then kept in the history and followed by the nudge, so the
    // next turn sees both.
    count_invalid_response(bad_response_count, detail::MAX_INVALID_RESPONSES);
    history.push_back(_clean_message(message));
    history.push_back(nudge());
  }

  // Reached only when every permitted turn ended without a final reply.
  co_return _turn_cap_reached(usage());
}

}  // namespace generic

aio::Task<ReplyPair> call_generic_llm(LlmModel model, std::string prompt, ModelCallParams params,
                                      std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  // Unpacks the call parameters; the reply-model record is passed by pointer, and a null pointer
  // means no reply model was asked for.
  co_return co_await generic::_call_generic(model, std::move(prompt), params.response_format, std::move(params.tools),
                                            std::move(params.messages), proxy_timeout, mcp_access_policy);
}

}  // namespace quarvo::ai
