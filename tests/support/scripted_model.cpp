// The scripted model behind the stand-in's model relays (see scripted_model.hpp).

#include "support/scripted_model.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace test_support {
namespace {

// The three relay function names answered here. The Gemini relay uses a different envelope and
// reply shape from the other two.
constexpr std::string_view OPENAI_RELAY = "openai_relay";
constexpr std::string_view GEMINI_RELAY = "gemini_relay";
constexpr std::string_view GENERIC_RELAY = "generic_relay";
// The values accepted in a generic relay's llm_family.
constexpr std::array<std::string_view, 6> FAMILIES = {"OPENAI", "ANTHROPIC", "XAI", "GEMINI", "QWEN", "OPENROUTER"};

// Error bodies keep the shape {"success": false, "payload": reason}, so callers can search the
// body for the reason.
FunctionReply failure(int status, const std::string& reason) {
  return json_reply(status, Json{{"success", false}, {"payload", reason}});
}

// Keys come back in the map's own iteration order, so the envelope check below can compare member
// order too.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

bool is_text(const Json& map, const char* key) { return map.contains(key) && map[key].is_string(); }

// Why the envelope of `function` is not as our relay clients send it; empty when it is.
std::string envelope_fault(std::string_view function, const Json& envelope) {
  const std::vector<std::string> keys = keys_of(envelope);
  if (envelope.contains("llm_model_name") && !envelope["llm_model_name"].is_string()) {
    return "llm_model_name must be text.";
  }
  const bool named = envelope.contains("llm_model_name");
  if (function == GEMINI_RELAY) {
    if (envelope.contains("call_params") || envelope.contains("llm_family")) {
      return "A Gemini relay request has no call_params or llm_family member.";
    }
    if (!is_text(envelope, "model")) return "The Gemini request has no text model.";
    if (!envelope.contains("contents")) return "The Gemini request has no contents.";
    if (envelope.contains("config") && !envelope["config"].is_object()) return "The Gemini config must be a map.";
    // `keys` cannot be empty here, since `named` means llm_model_name is present.
    if (named && keys.back() != "llm_model_name") return "llm_model_name must be the last member.";
    return "";
  }

  std::vector<std::string> expected;
  if (function == GENERIC_RELAY) expected.push_back("llm_family");
  expected.push_back("call_params");
  if (named) expected.push_back("llm_model_name");
  if (keys != expected) {
    std::string want;
    for (const auto& k : expected) want += (want.empty() ? "" : ", ") + k;
    return "The envelope must hold exactly " + want + ", in this order.";
  }
  if (function == GENERIC_RELAY) {
    const Json& family = envelope["llm_family"];
    bool known = false;
    for (auto f : FAMILIES) known = known || (family.is_string() && family.get<std::string>() == f);
    if (!known) return "llm_family must be the name of a model family.";
  }
  const Json& params = envelope["call_params"];
  if (!params.is_object()) return "call_params must be a map.";
  if (!is_text(params, "model")) return "call_params has no text model.";
  if (function == GENERIC_RELAY && !(params.contains("messages") && params["messages"].is_array())) {
    return "call_params has no list of messages.";
  }
  if (function == OPENAI_RELAY && !params.contains("input")) return "call_params has no input.";
  return "";
}

// A member set to null counts as missing.
bool is_map_with(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) && !value[key].is_null();
}

// Why the conversation would be refused by the provider, as the providers
// refuse unanswered and stray tool calls; empty when it would be accepted.
std::string conversation_fault(std::string_view function, const Json& envelope) {
  if (function == GENERIC_RELAY) {
    const Json& messages = envelope["call_params"]["messages"];
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Json& m = messages[i];
      // Tool messages that answer calls are skipped by the inner loop below, so any reached here
      // has no preceding tool_calls message.
      if (m.is_object() && m.value("role", Json()) == "tool") {
        return "Messages with role 'tool' must be a response to a preceding message with 'tool_calls'.";
      }
      if (!is_map_with(m, "tool_calls") || !m["tool_calls"].is_array()) continue;
      std::vector<std::string> open;
      for (const auto& call : m["tool_calls"]) {
        if (is_map_with(call, "id") && call["id"].is_string()) open.push_back(call["id"].get<std::string>());
      }
      // Advances `i` past the tool messages that follow. With calls call_1 and call_2 answered
      // only by call_1, "call_2" stays open and is reported.
      for (; i + 1 < messages.size() && messages[i + 1].is_object() && messages[i + 1].value("role", Json()) == "tool";
           ++i) {
        std::erase(open, messages[i + 1].value("tool_call_id", Json()).is_string()
                             ? messages[i + 1]["tool_call_id"].get<std::string>()
                             : std::string());
      }
      if (!open.empty()) {
        std::string ids;
        for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
        return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
               "'tool_call_id'. The following tool_call_ids did not have response messages: " +
               ids;
      }
    }
  } else if (function == OPENAI_RELAY) {
    const Json& input = envelope["call_params"]["input"];
    // An input that is not a list is left to the provider and passes here.
    if (!input.is_array()) return "";
    std::vector<std::string> calls, answered;
    for (const auto& item : input) {
      if (!item.is_object() || !item.contains("call_id") || !item["call_id"].is_string()) continue;
      const std::string id = item["call_id"].get<std::string>();
      if (item.value("type", Json()) == "function_call") calls.push_back(id);
      if (item.value("type", Json()) == "function_call_output") {
        // The output must come after its call in the list, since only calls seen so far are
        // searched.
        if (std::find(calls.begin(), calls.end(), id) == calls.end()) {
          return "No tool call found for function call output with call_id " + id + ".";
        }
        answered.push_back(id);
      }
    }
    for (const auto& id : calls) {
      if (std::find(answered.begin(), answered.end(), id) == answered.end()) {
        return "No tool output found for function call " + id + ".";
      }
    }
  } else {
    const Json& contents = envelope["contents"];
    if (!contents.is_array()) return "";
    auto count = [](const Json& content, const char* kind) {
      std::size_t n = 0;
      if (is_map_with(content, "parts") && content["parts"].is_array()) {
        for (const auto& part : content["parts"]) n += is_map_with(part, kind) ? 1 : 0;
      }
      return n;
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::size_t calls = count(contents[i], "function_call");
      if (calls == 0) continue;
      // A last content with calls has no following content, so it counts 0 responses and fails.
      // Two calls followed by one response also fail.
      const std::size_t responses = i + 1 < contents.size() ? count(contents[i + 1], "function_response") : 0;
      if (responses != calls) {
        return "Please ensure that the number of function response parts is equal to the number of function "
               "call parts of the function call turn.";
      }
    }
  }
  return "";
}

// A missing or non-numeric count is taken as 0.
long long usage_count(const Json& usage, const char* key) {
  if (usage.is_object() && usage.contains(key) && usage[key].is_number()) return usage[key].get<long long>();
  return 0;
}

// The argument text of a call as the OpenAI APIs send it.
std::optional<std::string> argument_text(const ScriptedToolCall& call) {
  if (call.arguments.is_null()) return std::nullopt;
  if (call.arguments.is_string()) return call.arguments.get<std::string>();
  return call.arguments.dump();
}

std::string base64(std::string_view bytes) {
  // The libsodium length includes the terminating NUL, which is cut off after encoding.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Builds a Responses-style reply. A message item is added when there is text or no call, so a turn
// with neither still yields an empty message. Each call gets item id "fc_<seq>_<n>", with n
// counting from 1. Usage totals add input and output, so 10 and 5 give 15.
Json openai_response(const ScriptedTurn& turn, int seq, const std::string& model) {
  Json output = Json::array();
  if (!turn.text.empty() || turn.tool_calls.empty()) {
    output.push_back(
        {{"type", "message"},
         {"id", "msg_" + std::to_string(seq)},
         {"status", "completed"},
         {"role", "assistant"},
         {"content", Json::array({{{"type", "output_text"}, {"text", turn.text}, {"annotations", Json::array()}}})}});
  }
  int n = 0;
  for (const auto& call : turn.tool_calls) {
    output.push_back({{"type", "function_call"},
                      {"id", "fc_" + std::to_string(seq) + "_" + std::to_string(++n)},
                      {"call_id", call.id},
                      {"name", call.name},
                      {"arguments", argument_text(call).value_or("{}")},
                      {"status", "completed"}});
  }
  const long long in = usage_count(turn.usage, "input_tokens");
  const long long out = usage_count(turn.usage, "output_tokens");
  return {{"id", "resp_" + std::to_string(seq)},
          {"object", "response"},
          {"created_at", static_cast<long long>(std::time(nullptr))},
          {"status", "completed"},
          {"model", model},
          {"output", output},
          {"usage",
           {{"input_tokens", in},
            {"input_tokens_details", {{"cached_tokens", 0}}},
            {"output_tokens", out},
            {"output_tokens_details", {{"reasoning_tokens", 0}}},
            {"total_tokens", in + out}}}};
}

// Builds a chat-completion reply. Content is null only when the turn has tool calls and no text.
// The finish reason is "tool_calls" whenever calls are present, otherwise "stop".
Json chat_completion(const ScriptedTurn& turn, int seq, const std::string& model) {
  Json message = {{"role", "assistant"},
                  {"content", turn.text.empty() && !turn.tool_calls.empty() ? Json() : Json(turn.text)}};
  if (!turn.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : turn.tool_calls) {
      Json function = {{"name", call.name}};
      // When a call has null arguments, the "arguments" member is left out, not set to a default.
      if (auto text = argument_text(call)) function["arguments"] = *text;
      calls.push_back({{"id", call.id}, {"type", "function"}, {"function", function}});
    }
    message["tool_calls"] = calls;
  }
  const long long in = usage_count(turn.usage, "input_tokens");
  const long long out = usage_count(turn.usage, "output_tokens");
  return {
      {"id", "chatcmpl-" + std::to_string(seq)},
      {"object", "chat.completion"},
      {"created", static_cast<long long>(std::time(nullptr))},
      {"model", model},
      {"choices",
       Json::array(
           {{{"index", 0}, {"message", message}, {"finish_reason", turn.tool_calls.empty() ? "stop" : "tool_calls"}}})},
      {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}};
}

// Builds a Gemini-style reply. Call ids are set only when the script gave one, because answer()
// generates ids only for the other relays. Only the first function call part carries a
// thought_signature, derived from the reply's sequence number.
Json gemini_response(const ScriptedTurn& turn, int seq, const std::string& model) {
  Json parts = Json::array();
  if (!turn.text.empty() || turn.tool_calls.empty()) parts.push_back({{"text", turn.text}});
  bool first = true;
  for (const auto& call : turn.tool_calls) {
    Json function_call = Json::object();
    if (!call.id.empty()) function_call["id"] = call.id;
    function_call["name"] = call.name;
    if (!call.arguments.is_null()) function_call["args"] = call.arguments;
    Json part = {{"function_call", function_call}};
    if (first) part["thought_signature"] = base64("scripted-signature-" + std::to_string(seq));
    first = false;
    parts.push_back(part);
  }
  const long long in = usage_count(turn.usage, "input_tokens");
  const long long out = usage_count(turn.usage, "output_tokens");
  Json candidate = {{"content", {{"parts", parts}, {"role", "model"}}}, {"finish_reason", "STOP"}, {"index", 0}};
  if (!turn.grounding_metadata.is_null()) candidate["grounding_metadata"] = turn.grounding_metadata;
  return {
      {"sdk_http_response", {{"headers", {{"content-type", "application/json; charset=UTF-8"}}}}},
      {"candidates", Json::array({candidate})},
      {"model_version", model},
      {"response_id", "scripted-" + std::to_string(seq)},
      {"usage_metadata",
       {{"candidates_token_count", out}, {"prompt_token_count", in}, {"total_token_count", in + out}}}};
}

// Frees a compiled pattern when its Pattern owner goes away.
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeFree>;

// Patterns compile in UTF mode with Unicode properties. A failure throws with PCRE2's message and
// the error offset, which parse_script prefixes with the rule number.
Pattern compile(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("the pattern \"" + pattern + "\" does not compile at offset " + std::to_string(offset) +
                                ": " + reinterpret_cast<const char*>(message));
  }
  return Pattern(code);
}

// Whether `pattern` matches somewhere in `text`; a match that runs into the
// limits counts as none.
bool search(const Pattern& pattern, const std::string& text) {
  // A fresh match context and match data are made on each call, so concurrent searches share
  // nothing but the compiled pattern.
  std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(pcre2_match_context_create(nullptr),
                                                                               pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), 10'000'000);
  pcre2_set_depth_limit(context.get(), 10'000);
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(pattern.get(), nullptr), pcre2_match_data_free);
  // Any negative result counts as no match, whether it means a plain miss or a limit or other
  // matching error.
  return pcre2_match(pattern.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                     context.get()) >= 0;
}

// The member `key` of a script rule's map, checked by `fits`; `fault` names what it must be.
const Json* member(const Json& map, const char* key, bool (Json::*fits)() const noexcept, const std::string& where,
                   const char* fault) {
  if (!map.contains(key)) return nullptr;
  if (!(map[key].*fits)()) throw std::invalid_argument(where + ": \"" + key + "\" must be " + fault + ".");
  return &map[key];
}

// Any member outside `known` is refused, so a misspelt key fails the script instead of being
// ignored.
void refuse_unknown(const Json& map, std::initializer_list<std::string_view> known, const std::string& where) {
  for (const auto& [key, value] : map.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw std::invalid_argument(where + ": unknown member \"" + key + "\".");
    }
  }
}

// "usage" may be a map or null, and its raw value is kept for the billing member of the reply.
// "status" must be an integer from 100 to 599.
ScriptedTurn reply_turn(const Json& reply, const std::string& where) {
  refuse_unknown(reply, {"text", "usage", "status", "grounding_metadata"}, where + " reply");
  ScriptedTurn turn;
  if (auto text = member(reply, "text", &Json::is_string, where, "text")) turn.text = text->get<std::string>();
  if (reply.contains("usage")) {
    if (!reply["usage"].is_object() && !reply["usage"].is_null()) {
      throw std::invalid_argument(where + ": \"usage\" must be a map or null.");
    }
    turn.usage = reply["usage"];
  }
  if (auto grounding = member(reply, "grounding_metadata", &Json::is_object, where, "a map")) {
    turn.grounding_metadata = *grounding;
  }
  if (auto status = member(reply, "status", &Json::is_number_integer, where, "an integer")) {
    if (*status < 100 || *status > 599) throw std::invalid_argument(where + ": \"status\" must be an HTTP status.");
    turn.status = status->get<int>();
  }
  return turn;
}

// Each call must be a map with a non-empty text name. A call such as {"arguments": {}} fails with
// "tool call 0: has no name", and an empty list fails afterwards.
ScriptedTurn tool_calls_turn(const Json& calls, const std::string& where) {
  ScriptedTurn turn;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string at = where + " tool call " + std::to_string(i);
    if (!calls[i].is_object()) throw std::invalid_argument(at + ": must be a map.");
    refuse_unknown(calls[i], {"name", "arguments", "id"}, at);
    const Json* name = member(calls[i], "name", &Json::is_string, at, "text");
    if (name == nullptr || name->get<std::string>().empty()) throw std::invalid_argument(at + ": has no name.");
    ScriptedToolCall call{name->get<std::string>()};
    if (calls[i].contains("arguments")) call.arguments = calls[i]["arguments"];
    if (auto id = member(calls[i], "id", &Json::is_string, at, "text")) call.id = id->get<std::string>();
    turn.tool_calls.push_back(std::move(call));
  }
  if (turn.tool_calls.empty()) throw std::invalid_argument(where + ": \"tool_calls\" is empty.");
  return turn;
}

}  // namespace

// Checks each rule in turn and stops at the first fault, with the message prefixed "rule <index>".
// Both "reply" and "tool_calls" present, or neither, is a fault, so an empty tool_calls next to a
// reply reports that first. The turn is checked before "times", and the pattern last.
std::vector<ScriptedRule> parse_script(const Json& script) {
  if (!script.is_array()) throw std::invalid_argument("The script must be a JSON list of rules.");
  std::vector<ScriptedRule> rules;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const std::string where = "rule " + std::to_string(i);
    const Json& rule = script[i];
    if (!rule.is_object()) throw std::invalid_argument(where + ": must be a map.");
    refuse_unknown(rule, {"when", "reply", "tool_calls", "times"}, where);
    const Json* when = member(rule, "when", &Json::is_string, where, "text");
    if (when == nullptr) throw std::invalid_argument(where + ": has no \"when\" pattern.");
    const Json* reply = member(rule, "reply", &Json::is_object, where, "a map");
    const Json* calls = member(rule, "tool_calls", &Json::is_array, where, "a list");
    if ((reply == nullptr) == (calls == nullptr)) {
      throw std::invalid_argument(where + ": needs either \"reply\" or \"tool_calls\".");
    }
    ScriptedRule out{when->get<std::string>(), reply ? reply_turn(*reply, where) : tool_calls_turn(*calls, where)};
    if (auto times = member(rule, "times", &Json::is_number_integer, where, "a positive integer")) {
      if (*times < 1) throw std::invalid_argument(where + ": \"times\" must be a positive integer.");
      out.times = times->get<long long>();
    }
    try {
      // Compiled only to validate it. The compiled pattern is dropped here, and add_rules compiles
      // it again.
      compile(out.when);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(where + ": " + e.what());
    }
    rules.push_back(std::move(out));
  }
  return rules;
}

// Shared by the model and its registered handlers. Queued turns, rules, the reply and call-id
// counters and the stop flag are guarded by `mu`.
struct ScriptedModel::State {
  mutable std::mutex mu;
  std::condition_variable woken;
  std::deque<ScriptedTurn> turns;
  struct Rule {
    Pattern pattern;
    ScriptedRule rule;
  };
  std::vector<Rule> rules;
  int replies = 0;
  int call_ids = 0;
  bool stopping = false;

  FunctionReply answer(std::string_view function, const FunctionCall& call);
};

// Refuses unauthenticated calls with 401, then envelope and conversation faults with 400.
// Otherwise a queued turn is used ahead of any rule. Failing that, the first rule whose pattern
// matches the request's JSON dump and whose uses are unlimited or not yet spent answers. No match
// gives 500.
FunctionReply ScriptedModel::State::answer(std::string_view function, const FunctionCall& call) {
  if (!call.user_id) return failure(401, "A verified bearer token is required.");
  if (auto fault = envelope_fault(function, call.payload); !fault.empty()) return failure(400, fault);
  if (auto fault = conversation_fault(function, call.payload); !fault.empty()) return failure(400, fault);

  ScriptedTurn turn;
  int seq = 0;
  {
    std::unique_lock lock(mu);
    if (!turns.empty()) {
      turn = std::move(turns.front());
      turns.pop_front();
    } else {
      const std::string text = call.payload.dump();
      auto rule = std::find_if(rules.begin(), rules.end(),
                               [&text](const Rule& r) { return r.rule.times != 0 && search(r.pattern, text); });
      if (rule == rules.end()) {
        return failure(500, "The scripted model has no turn left for " + std::string(function) + ".");
      }
      if (rule->rule.times) --*rule->rule.times;
      turn = rule->rule.turn;
    }
    // Replies that carry a scripted failure status also use up a sequence number.
    seq = ++replies;
    for (auto& c : turn.tool_calls) {
      // Generated ids count across all replies ("call_1", "call_2", ...). Gemini calls keep an
      // empty id.
      if (c.id.empty() && function != GEMINI_RELAY) c.id = "call_" + std::to_string(++call_ids);
    }
    // The wait releases the lock, so other requests proceed. It ends early when the model is
    // destroyed.
    if (turn.delay.count() > 0) woken.wait_for(lock, turn.delay, [this] { return stopping; });
  }
  if (turn.status != 200) {
    return failure(turn.status, "Scripted failure with status " + std::to_string(turn.status) + ".");
  }

  Json payload;
  if (function == OPENAI_RELAY) {
    payload = openai_response(turn, seq, call.payload["call_params"]["model"].get<std::string>());
  } else if (function == GENERIC_RELAY) {
    payload = chat_completion(turn, seq, call.payload["call_params"]["model"].get<std::string>());
  } else {
    payload = gemini_response(turn, seq, call.payload["model"].get<std::string>());
  }
  // A non-null scripted usage is also copied to the "quarvo_billing" member of the reply payload.
  if (!turn.usage.is_null()) payload["quarvo_billing"] = turn.usage;
  return json_reply(200, Json{{"payload", payload}});
}

// Registers one handler per relay name. Each captures the shared state, so the state stays alive
// as long as any handler copy does.
ScriptedModel::ScriptedModel(FunctionsStandIn& functions) : functions_(functions), state_(std::make_shared<State>()) {
  for (std::string_view function : {OPENAI_RELAY, GEMINI_RELAY, GENERIC_RELAY}) {
    functions_.on(std::string(function),
                  [state = state_, function](const FunctionCall& call) { return state->answer(function, call); });
  }
}

// Empties the queue and the rules, so later calls get the 500 answer. It also wakes delayed
// answers at once.
ScriptedModel::~ScriptedModel() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->turns.clear();
  state_->rules.clear();
  state_->woken.notify_all();
}

void ScriptedModel::push(ScriptedTurn turn) {
  std::lock_guard lock(state_->mu);
  state_->turns.push_back(std::move(turn));
}

// All patterns are compiled before the lock is taken, so one bad pattern throws before any rule is
// added.
void ScriptedModel::add_rules(std::vector<ScriptedRule> rules) {
  std::vector<State::Rule> compiled;
  for (auto& rule : rules) {
    Pattern pattern = compile(rule.when);
    compiled.push_back({std::move(pattern), std::move(rule)});
  }
  std::lock_guard lock(state_->mu);
  for (auto& rule : compiled) state_->rules.push_back(std::move(rule));
}

std::vector<FunctionCall> ScriptedModel::requests() const {
  std::vector<FunctionCall> out;
  for (auto& call : functions_.calls()) {
    if (call.function == OPENAI_RELAY || call.function == GEMINI_RELAY || call.function == GENERIC_RELAY) {
      out.push_back(std::move(call));
    }
  }
  return out;
}

// Counts queued turns only; rule uses left are not included.
std::size_t ScriptedModel::remaining() const {
  std::lock_guard lock(state_->mu);
  return state_->turns.size();
}

}  // namespace test_support
