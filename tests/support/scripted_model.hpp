#pragma once

// A scripted model behind the three model relays of the functions stand-in
// (openai_relay, gemini_relay, generic_relay). A test pushes turns; each relay
// request takes the next turn, whichever relay asks, and gets it back in that
// provider's published reply shape with the billing block inside the payload:
//
//   openai_relay   {"payload": Responses API response: "output" holds a
//                  "message" item (an "output_text" part) and "function_call"
//                  items (arguments as JSON text), "usage", "quarvo_billing"}
//   generic_relay  {"payload": chat completion: choices[0].message with
//                  "content" and "tool_calls" (arguments as JSON text),
//                  "finish_reason" "tool_calls" or "stop", "usage", "quarvo_billing"}
//   gemini_relay   {"payload": generate-content response with lower-case
//                  underscore keys: candidates[0].content.parts with "text" and
//                  "function_call" {"name", "args"} parts (the first function
//                  call part carries a "thought_signature", as thinking models
//                  send it), "usage_metadata", "sdk_http_response", "quarvo_billing"}
//
// Every relay handler first requires a verified bearer token (401), then checks
// the request envelope (400 naming the fault): generic_relay holds exactly
// "llm_family" (a family name), "call_params" (a map with text "model" and list
// "messages") and optionally "llm_model_name" (text), in this order;
// openai_relay exactly "call_params" (a map with text "model" and an "input")
// and optionally "llm_model_name"; gemini_relay the converted Gemini request
// (text "model", "contents", optionally a map "config", and any other member)
// with no "call_params" or "llm_family" and "llm_model_name" last when present.
// The conversation is then checked as the providers check it (400 with the
// provider's reason): in chat completions every assistant message's
// "tool_calls" are answered by the "tool" messages right after it and no "tool"
// message stands elsewhere; in a Responses "input" list every "function_call"
// has a later "function_call_output" with its "call_id" and no output lacks
// its call; in Gemini "contents" a turn with function call parts is followed
// by as many function response parts. A refused request takes no turn.
//
// Pushed turns are taken first. With none left, the request goes to the rules
// (add_rules): the first rule whose pattern matches somewhere in the request's
// JSON text (its payload written compactly, UTF-8 unescaped) and that has uses
// left answers with its turn. With no turn or rule left the relay answers 500
// "The scripted model has no turn left for <function>.".

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/local_cloud.hpp"

namespace test_support {

struct ScriptedToolCall {
  std::string name{};
  // The call's arguments. A JSON text value is sent as the argument text
  // itself (so a test can send text that is not JSON); null leaves the
  // arguments out ("{}" in the Responses API, where they are required).
  Json arguments{};
  // The call id ("call_<n>" generated when empty); Gemini parts carry it only
  // when it was given.
  std::string id{};
};

struct ScriptedTurn {
  std::vector<ScriptedToolCall> tool_calls{};
  std::string text{};
  // The billing block "quarvo_billing"; null leaves it out. Its token counts
  // also fill the provider's own usage figures (0 when absent).
  Json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.001}};
  // An error status instead of a reply: {"success": false, "payload": "Scripted failure with status <n>."}.
  int status = 200;
  // How long the relay waits before it answers.
  std::chrono::milliseconds delay{0};
  // The Gemini candidate's "grounding_metadata" (the web sources of a search-
  // grounded answer); null leaves it out. The other relays ignore it.
  Json grounding_metadata{};
};

// A standing answer: `turn` for every request whose JSON text `when` (a PCRE2
// pattern) matches, `times` times at most (unlimited when none).
struct ScriptedRule {
  std::string when{};
  ScriptedTurn turn{};
  std::optional<long long> times{};
};

// The rules of a script: a JSON list of
//   {"when": PATTERN, "reply": {"text": TEXT, "usage": {...}, "status": N, "grounding_metadata": {...}}, "times": N}
// or the same with "tool_calls": [{"name": NAME, "arguments": ..., "id": ID}, ...]
// in place of "reply" ("text" defaults to "", "usage" to the turn's default,
// "status" to 200; "times" is a positive count, absent for unlimited). Throws
// std::invalid_argument naming the rule and the fault, also for a pattern
// that does not compile.
std::vector<ScriptedRule> parse_script(const Json& script);

class ScriptedModel {
 public:
  // Installs the openai_relay, gemini_relay and generic_relay handlers on
  // `functions`; they stay installed (answering 500) after the model is gone.
  explicit ScriptedModel(FunctionsStandIn& functions);
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  // Appends the next turn, whichever relay asks for it.
  void push(ScriptedTurn turn);
  // Appends rules after those already given. Throws std::invalid_argument
  // for a pattern that does not compile (no rule is then added).
  void add_rules(std::vector<ScriptedRule> rules);
  // The relay calls the stand-in has answered (refused ones included), in order.
  std::vector<FunctionCall> requests() const;
  // Turns not yet taken.
  std::size_t remaining() const;

 private:
  struct State;
  FunctionsStandIn& functions_;
  std::shared_ptr<State> state_;
};

}  // namespace test_support
