/*
 * Sends requests to a Gemini model through the relay and, when tools or a reply model are
 * involved, runs the function-calling loop. call_gemini_llm picks either the plain text path or
 * the tool loop. Both turn the chat history into Gemini contents, with the system messages joined
 * into one system instruction. Each loop turn rebuilds the declarations (reply tool, enabled
 * registered tools, MCP tools adapted to Gemini's schema subset), sends the growing message list,
 * runs the returned calls through run_tool_call and appends the model's parts and the answers. The
 * loop ends on a closing reply, on a final text when no reply model is set, or after
 * MAX_TOOL_CALLS turns.
 */
#include "quarvo/ai/gemini.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/ai/dialogue_memory.hpp"
#include "quarvo/ai/gemini_relay.hpp"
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

using Json = nlohmann::ordered_json;
using gemini_types::Content;
using gemini_types::Part;

namespace gemini {

// Schema keywords an MCP schema may use; any keyword outside this list and
// IGNORED_SCHEMA_ANNOTATIONS, bar additionalProperties: true, makes the tool undeclarable.
const std::vector<std::string_view> detail::GEMINI_SCHEMA_KEYWORDS = {
    "type",     "description", "properties",    "required",      "items",     "enum",
    "format",   "nullable",    "minimum",       "maximum",       "minLength", "maxLength",
    "minItems", "maxItems",    "minProperties", "maxProperties", "pattern",   "propertyOrdering",
};
// The only values "type" may take, as a single string; a type list such as ["string", "null"] is
// refused.
const std::vector<std::string_view> detail::GEMINI_SCHEMA_TYPES = {"object",  "array",   "string", "number",
                                                                   "integer", "boolean", "null"};
// Dropped silently from MCP schemas before the keyword check.
const std::vector<std::string_view> detail::IGNORED_SCHEMA_ANNOTATIONS = {"$schema", "$id",      "title",
                                                                          "default", "examples", "example"};

}  // namespace gemini

namespace {

logger::Logger log() { return logger::root(); }

template <class List, class Item>
bool contains(const List& list, const Item& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An unset boost flag counts as off.
bool thinking_boost_requested() { return get_workflow_state().issue.thinking_boost.value_or(false); }

// Throws when the relay returned no usage map; at() throws when a count is missing.
long long usage_count(const Json& usage, const char* key) {
  if (!usage.is_object()) throw std::runtime_error("The Gemini relay returned no usage record.");
  return usage.at(key).get<long long>();
}

Json error_response(std::string text) { return Json{{"error", std::move(text)}}; }

}  // namespace

// ---- history ----

std::vector<Content> extend_message_history(const std::optional<std::vector<Content>>& history, std::string role,
                                            std::vector<Part> parts) {
  // Returns a new list each time: the history is copied and the new content appended, leaving the
  // argument unchanged.
  std::vector<Content> out;
  if (history) {
    out.reserve(history->size() + 1);
    out = *history;
  }
  out.push_back(Content{std::move(role), std::move(parts)});
  return out;
}

// ---- declarations ----

Json sanitize_function_schemas(const Json& schemas) {
  // Removes "type" and "strict" from each declaration and "additionalProperties" only at the top
  // level of its "parameters"; nested ones stay.
  Json out = Json::array();
  for (const auto& schema : schemas) {
    if (!schema.is_object()) throw std::invalid_argument("A function declaration must be a map.");
    Json copy = schema;
    copy.erase("type");
    copy.erase("strict");
    if (auto params = copy.find("parameters"); params != copy.end() && params->is_object()) {
      params->erase("additionalProperties");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace gemini {

// Copies the request parameters field by field; the reply model is taken as the same pointer that
// params holds.
GeminiOptions _build_options(const ModelCallParams& params) {
  GeminiOptions options;
  options.response_format = params.response_format;
  options.tool_names = params.tools;
  options.google_search = params.google_search;
  options.google_url_context = params.google_url_context;
  options.messages = params.messages;
  options.system_instruction = params.system_prompt;
  return options;
}

// A thinking level wins over a thinking budget when both are set; a temperature of exactly 0.0 is
// left out of the config just like an unset one.
Json _gen_model_config(const LlmEngineRouting& record) {
  Json config = Json::object();
  if (record.gemini_thinking_level) {
    config["thinking_config"] = Json{{"thinking_level", to_string(*record.gemini_thinking_level)}};
  } else if (record.gemini_thinking_budget) {
    config["thinking_config"] = Json{{"thinking_budget", enum_value(*record.gemini_thinking_budget)}};
  }
  if (record.gemini_service_tier) config["service_tier"] = to_string(*record.gemini_service_tier);
  if (record.temperature && *record.temperature != 0.0) config["temperature"] = *record.temperature;
  return config;
}

Json _gen_model_config(LlmModel model) { return _gen_model_config(value(model)); }

// The model id to send: the boost target's id while the boost is on, otherwise the model's own.
std::string _apply_thinking_boost(LlmModel model) {
  if (thinking_boost_requested()) return id(get_boost_model(model));
  return id(model);
}

// System messages are joined with a blank line in history order and the system prompt comes last,
// e.g. history system "A" and system prompt "B" give "A\n\nB"; the other messages become contents,
// with assistant mapped to Gemini's "model" role.
std::pair<std::vector<Content>, std::optional<std::string>> _prepare_gemini_history(const GeminiOptions& options,
                                                                                    std::string_view prompt) {
  const Json history = build_provider_history(options.messages, prompt);
  std::string joined;
  bool first = true;
  auto add_system_text = [&](const std::string& text) {
    if (!first) joined += "\n\n";
    joined += text;
    first = false;
  };
  for (const auto& message : history) {
    if (message.at("role") == "system") add_system_text(message.at("content").get<std::string>());
  }
  // An empty system prompt adds nothing to the joined text.
  if (options.system_instruction && !options.system_instruction->empty()) {
    add_system_text(*options.system_instruction);
  }

  std::vector<Content> contents;
  for (const auto& message : history) {
    const auto& role = message.at("role");
    if (role == "system") continue;
    contents.push_back(Content{role == "assistant" ? "model" : "user",
                               std::vector<Part>{Part::from_text(message.at("content").get<std::string>())}});
  }
  std::optional<std::string> system_instruction;
  // No system text at all gives nullopt rather than an empty instruction.
  if (!joined.empty()) system_instruction = std::move(joined);
  return {std::move(contents), std::move(system_instruction)};
}

// ---- the text path ----

aio::Task<ReplyPair> _call_gemini_text_out(LlmModel model, std::string prompt, GeminiOptions options,
                                           std::optional<double> proxy_timeout) {
  // No function declarations on this path: only the Google search and URL context tools can be
  // attached, and they make up the whole tools list.
  Json config = _gen_model_config(model);
  Json builtin_tools = Json::array();
  if (options.google_search) builtin_tools.push_back(Json{{"google_search", Json::object()}});
  if (options.google_url_context) builtin_tools.push_back(Json{{"url_context", Json::object()}});
  if (!builtin_tools.empty()) config["tools"] = std::move(builtin_tools);

  auto [contents, system_instruction] = _prepare_gemini_history(options, prompt);
  if (system_instruction) config["system_instruction"] = *system_instruction;

  GeminiRequest request;
  request.set("model", Json(id(model))).set("contents", std::move(contents)).set("config", std::move(config));
  auto [response, usage] = co_await gemini_relay(std::move(request), proxy_timeout, std::string(name(model)));
  // A reply without usage metadata is treated as failed.
  if (!response.usage_metadata) {
    const std::string message = "Problem with the response from Gemini.";
    log()->error("{}", message);
    throw std::runtime_error(message);
  }
  const auto text = response.text();
  // A reply with no text gives [null] rather than an empty list.
  co_return ReplyPair{Json::array({text ? Json(*text) : Json(nullptr)}), std::move(usage)};
}

// ---- the tool loop ----

aio::Task<ReplyPair> _call_gemini_tools(LlmModel model, std::string prompt, GeminiOptions options,
                                        std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  Json config = _gen_model_config(model);
  const RecordType* response_format = options.response_format;
  auto [contents, system_instruction] = _prepare_gemini_history(options, prompt);
  if (system_instruction) config["system_instruction"] = *system_instruction;
  // Automatic function calling is off, so every function call comes back to this loop, which runs
  // it and sends the answer itself.
  config["automatic_function_calling"] = Json{{"disable", true}};

  long long total_input_tokens = 0;
  long long total_output_tokens = 0;
  double total_cost = 0.0;
  Json output_data = Json::array();
  std::vector<Content> messages = std::move(contents);
  int bad_response_count = 0;
  bool finished = false;

  // Each turn is one round trip to the model, however many function calls it carries.
  for (int turn = 0; turn < env::MAX_TOOL_CALLS && !finished; ++turn) {
    log()->debug("Gemini tool call iteration: {}", turn + 1);
    // The catalogue is fetched anew each turn, and the declarations are rebuilt from what it
    // returns at that turn.
    auto [tool_names, mcp_schemas] =
        co_await tool_server_catalog::load_provider_tool_server_catalog(options.tool_names, "gemini");
    Json declarations = _gemini_tool_declarations(tool_names, mcp_schemas, response_format);
    if (!declarations.empty()) {
      config["tools"] = Json::array({Json{{"function_declarations", std::move(declarations)}}});
    } else {
      // With no declarations the key is removed, so a previous turn's list is not sent again.
      config.erase("tools");
    }

    GeminiRelayReply reply;
    try {
      // The relay's label names the model actually requested, matching the boosted id set below.
      const LlmModel request_model = thinking_boost_requested() ? get_boost_model(model) : model;
      GeminiRequest request;
      request.set("model", Json(_apply_thinking_boost(model))).set("contents", messages).set("config", config);
      reply = co_await gemini_relay(std::move(request), proxy_timeout, std::string(name(request_model)));
    } catch (const std::exception& e) {
      const std::string message = std::string("Gemini API call failed during tool loop: ") + e.what();
      log()->error("{}", message);
      // The relay's error stays attached as the nested exception; call_gemini_llm then wraps this
      // runtime_error once more.
      std::throw_with_nested(std::runtime_error(message));
    }
    auto& [response, usage] = reply;
    // Token counts and cost add up over all turns and are reported even when the turn cap is
    // reached.
    total_input_tokens += usage_count(usage, "input_tokens");
    total_output_tokens += usage_count(usage, "output_tokens");
    total_cost += usage.at("cost").get<double>();

    ToolCallOutcome outcome = co_await _invoke_tool_calls(response, tool_names, response_format, mcp_access_policy);
    // A closing reply ends the loop at once, and its payload becomes the single output element.
    if (outcome.closing_payload) {
      output_data = Json::array({std::move(*outcome.closing_payload)});
      finished = true;
      continue;
    }
    // The model's own parts go in first, so the next request shows the calls that the tool answers
    // respond to.
    messages = extend_message_history(messages, "model", std::move(outcome.model_parts));
    if (!outcome.tool_outputs.empty()) {
      // A turn that produced tool answers clears the count of turns without a usable step.
      bad_response_count = 0;
      messages = extend_message_history(messages, "user", std::move(outcome.tool_outputs));
      continue;
    }
    // Without a reply model, a turn with no function calls is the final text answer.
    if (!response_format) {
      const auto text = response.text();
      output_data = Json::array({text ? Json(*text) : Json(nullptr)});
      finished = true;
      continue;
    }
    // With a reply model, a turn that neither called a tool nor closed counts as invalid toward
    // MAX_INVALID_RESPONSES, and the model is then reminded to use the closing tool.
    count_invalid_response(bad_response_count, detail::MAX_INVALID_RESPONSES);
    messages = extend_message_history(messages, "user", {Part::from_text(std::string(CLOSING_REPLY_NUDGE))});
  }

  Json usage = Json{{"input_tokens", total_input_tokens}, {"output_tokens", total_output_tokens}, {"cost", total_cost}};
  // The loop ran out of turns without finishing: the output is empty but the usage is kept.
  if (!finished) co_return _turn_cap_reached(std::move(usage));
  co_return ReplyPair{std::move(output_data), std::move(usage)};
}

ReplyPair _turn_cap_reached(Json usage) {
  log()->warn("Reached maximum tool calls ({}) without final response for Gemini.", env::MAX_TOOL_CALLS);
  cout("\nMaximum number of tool calls reached.", "yellow");
  return ReplyPair{Json::array(), std::move(usage)};
}

// ---- declarations and schema adaptation ----

Json _gemini_tool_declarations(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                               const RecordType* response_format) {
  // The closing tool, when a reply model is set, comes first, then the enabled registered tools in
  // the registry's order.
  Json declarations = Json::array();
  if (response_format) declarations.push_back(closing_reply_blueprint(*response_format, LlmFamily::GEMINI));
  for (auto& declaration : tools::tool_schemas()) {
    const auto& tool_name = declaration.at("name");
    if (tool_name.is_string() && contains(enabled_tools, tool_name.get<std::string>())) {
      declarations.push_back(std::move(declaration));
    }
  }
  // JSON null means no MCP tools; any other value that is not a list is refused.
  if (!mcp_schemas.is_null()) {
    if (!mcp_schemas.is_array()) throw std::invalid_argument("MCP tool declarations must be a list.");
    for (const auto& schema : mcp_schemas) declarations.push_back(_adapt_mcp_function_schema(schema));
  }
  return sanitize_function_schemas(declarations);
}

Json _adapt_mcp_function_schema(const Json& schema) {
  if (!schema.is_object()) throw std::invalid_argument("An MCP tool declaration must be a map.");
  auto name_it = schema.find("name");
  // A missing or null name shows as <unknown> in errors; a name that is not text shows its str()
  // form.
  const std::string tool_name =
      name_it == schema.end() || name_it->is_null() ? std::string("<unknown>") : pytext::py_str(*name_it);
  auto params = schema.find("parameters");
  if (params == schema.end() || !params->is_object()) {
    throw std::invalid_argument("MCP tool '" + tool_name + "' has no valid Gemini input schema.");
  }
  Json adapted = schema;
  adapted["parameters"] = _adapt_mcp_schema_node(*params, tool_name, "parameters");
  return adapted;
}

Json _adapt_mcp_schema_node(const Json& schema, const std::string& tool_name, const std::string& path) {
  if (!schema.is_object()) {
    throw std::invalid_argument("MCP tool '" + tool_name + "' has an invalid schema at '" + path + "'.");
  }
  Json adapted = Json::object();
  for (const auto& [keyword, value] : schema.items()) {
    if (contains(detail::IGNORED_SCHEMA_ANNOTATIONS, keyword)) continue;
    // additionalProperties: true is the open default and is dropped; false or a schema reaches the
    // keyword check below and is refused, e.g. at path "parameters".
    if (keyword == "additionalProperties" && value.is_boolean() && value.get<bool>()) continue;
    if (!contains(detail::GEMINI_SCHEMA_KEYWORDS, keyword)) {
      throw std::domain_error("MCP tool '" + tool_name +
                              "' cannot be declared for Gemini: unsupported schema feature '" + keyword + "' at '" +
                              path + "'.");
    }
    // Checked before recursing, so the path in the message names this node.
    if (keyword == "type" && (!value.is_string() || !contains(detail::GEMINI_SCHEMA_TYPES, value.get<std::string>()))) {
      throw std::domain_error("MCP tool '" + tool_name + "' has unsupported Gemini schema type '" +
                              pytext::py_str(value) + "' at '" + path + "'.");
    }
    adapted[keyword] = _adapt_nested_schema(keyword, value, tool_name, path);
  }
  return adapted;
}

Json _adapt_nested_schema(const std::string& keyword, const Json& value, const std::string& tool_name,
                          const std::string& path) {
  // Paths grow with each property name, e.g. "parameters.user.items" for the items of property
  // user.
  if (keyword == "properties") {
    if (!value.is_object()) {
      throw std::invalid_argument("MCP tool '" + tool_name + "' has invalid properties at '" + path + "'.");
    }
    Json properties = Json::object();
    for (const auto& [property, schema] : value.items()) {
      properties[property] = _adapt_mcp_schema_node(schema, tool_name, path + "." + property);
    }
    return properties;
  }
  if (keyword == "items") {
    if (!value.is_object()) {
      throw std::invalid_argument("MCP tool '" + tool_name + "' has invalid array items at '" + path + "'.");
    }
    return _adapt_mcp_schema_node(value, tool_name, path + ".items");
  }
  // Other keywords, such as required or enum, are copied unchanged.
  return value;
}

// ---- tool-call execution ----

aio::Task<ToolCallOutcome> _invoke_tool_calls(gemini_types::GenerateContentResponse response,
                                              std::vector<std::string> enabled_tools, const RecordType* response_format,
                                              MCPAccessPolicy mcp_access_policy) {
  ToolCallOutcome outcome;
  // Only the first candidate is read; no candidate or no parts gives an empty outcome, which the
  // loop takes as a turn without tool calls.
  if (!response.candidates || response.candidates->empty()) co_return outcome;
  const auto& content = response.candidates->front().content;
  if (!content || !content->parts || content->parts->empty()) co_return outcome;
  // All parts are kept, text included, so the model's turn can be echoed back into the history.
  outcome.model_parts = *content->parts;

  for (const Part& part : outcome.model_parts) {
    const Json* call = part.function_call();
    if (!call) continue;
    std::optional<std::string> tool_name;
    // A call without a text name is still passed on, with no name, for run_tool_call to handle.
    if (auto it = call->find("name"); it != call->end() && it->is_string()) tool_name = it->get<std::string>();
    // A call without arguments is taken as a call with none.
    Json args = Json::object();
    if (auto it = call->find("args"); it != call->end() && it->is_object()) args = *it;

    ToolCallResult result = co_await run_tool_call(tool_name, std::move(args), enabled_tools, response_format,
                                                   LlmFamily::GEMINI, mcp_access_policy);
    // A closing reply stops the walk, and calls after it in the same turn are not run.
    if (result.closing_payload) {
      outcome.closing_payload = std::move(result.closing_payload);
      break;
    }
    // A failed call answers {"error": text}, any other {"output": answer}.
    Json answer =
        result.failed ? error_response(result.answer.get<std::string>()) : Json{{"output", std::move(result.answer)}};
    outcome.tool_outputs.push_back(Part::from_function_response(tool_name, std::move(answer)));
  }
  co_return outcome;
}

}  // namespace gemini

// ---- the entry ----

aio::Task<ReplyPair> call_gemini_llm(LlmModel model, std::string prompt, ModelCallParams params,
                                     std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  try {
    gemini::GeminiOptions options = gemini::_build_options(params);
    // An empty tool list counts as none, so a call with neither tools nor a reply model takes the
    // plain text path.
    const bool has_tools = params.tools && !params.tools->empty();
    if (has_tools || options.response_format) {
      options.tool_names = has_tools ? *params.tools : std::vector<std::string>{};
      co_return co_await gemini::_call_gemini_tools(model, std::move(prompt), std::move(options), proxy_timeout,
                                                    mcp_access_policy);
    }
    co_return co_await gemini::_call_gemini_text_out(model, std::move(prompt), std::move(options), proxy_timeout);
  } catch (const QuarvoError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Problem using Gemini: ") + e.what();
    log()->error("{}", message);
    std::throw_with_nested(std::runtime_error(message));
  }
}

}  // namespace quarvo::ai
