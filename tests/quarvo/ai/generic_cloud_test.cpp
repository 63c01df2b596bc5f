// The generic adapter's tool loop end to end: real relay calls to the local
// test cloud, answered by the scripted model in the chat-completions shape,
// with real registered tools.

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/ai/generic.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "support/local_cloud.hpp"
#include "support/recording_window.hpp"
#include "support/reference_mcp.hpp"
#include "support/scripted_model.hpp"

namespace {

using aio::run;

namespace qa = quarvo::ai;
using quarvo::LlmModel;
using test_support::ScriptedModel;
using test_support::ScriptedToolCall;
using test_support::ScriptedTurn;
using Json = nlohmann::ordered_json;

// Returns the keys in stored order; because Json is ordered_json, comparing this vector checks the
// field order of a request body as well as which fields it has.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// at() throws if "q" is missing, otherwise the result is "found " plus the word, so {"q":"x"}
// yields "found x", the tool-message content the first test expects.
aio::Task<Json> lookup_body(Json args) { co_return "found " + args.at("q").get<std::string>(); }

const Json& lookup_declaration() {
  // Built once and returned by reference, so the declaration registered with the tool and the
  // tools array the tests expect are equal value for value.
  static const Json decl = {
      {"name", "generic_cloud_lookup"},
      {"description", "Looks a word up."},
      {"parameters", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}}}};
  return decl;
}

// Loads the reference server's echo tool into the running request's scope.
aio::Task<Json> load_echo_body(Json) {
  co_await qa::load_selected_mcp_tool("everything", "echo");
  // This string becomes the tool message content; the test only checks that the echo tool appears
  // in the next turn's tool list.
  co_return "loaded";
}

const Json& load_echo_declaration() {
  static const Json decl = {{"name", "generic_cloud_load_echo"},
                            {"description", "Loads the echo tool."},
                            {"parameters", {{"type", "object"}, {"properties", Json::object()}}}};
  return decl;
}

void register_test_tools() {
  // The immediately invoked lambda initialises a function-local static, so the three registrations
  // run once per process however many tests call SetUp.
  static bool done = [] {
    using qa::tools::TOOL_MAPPING;
    TOOL_MAPPING.register_tool({"generic_cloud_lookup", lookup_body, {}, lookup_declaration()});
    // Registered with no async body and no declaration: its sync function returns null, and with
    // nothing to declare the tool is never offered to the model, though a call to it is still
    // answered.
    TOOL_MAPPING.register_tool({"generic_cloud_silent", {}, [](Json) -> Json { return nullptr; }});
    TOOL_MAPPING.register_tool({"generic_cloud_load_echo", load_echo_body, {}, load_echo_declaration()});
    return true;
  }();
  (void)done;
}

const quarvo::RecordType& questions() { return quarvo::Questions::record_type(); }

// The payload the scripted closing_reply call carries; a successful request returns it inside a
// one-element array.
const Json GOOD_REPLY = {{"questions", {"Why?", "How?"}}};

// The default usage of 10 input tokens, 5 output tokens and 0.001 cost lets tests predict totals,
// e.g. five default turns bill 50 input tokens.
ScriptedTurn text_turn(std::string text, Json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.001}}) {
  ScriptedTurn turn;
  turn.text = std::move(text);
  turn.usage = std::move(usage);
  return turn;
}

ScriptedTurn calls_turn(std::vector<ScriptedToolCall> calls,
                        Json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.001}}) {
  ScriptedTurn turn;
  turn.tool_calls = std::move(calls);
  turn.usage = std::move(usage);
  return turn;
}

// A turn with a single closing_reply call and an empty call id, carrying GOOD_REPLY unless another
// reply is given.
ScriptedTurn closing_turn(Json reply = GOOD_REPLY) { return calls_turn({{"closing_reply", std::move(reply), ""}}); }

class GenericLoop : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    // The root logger is shared by every test, so its level is saved here and put back in
    // TearDown; debug lets lower-level lines be emitted while the test runs.
    saved_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::debug);
    register_test_tools();
    sign_in();
  }
  void TearDown() override {
    quarvo::logger::root()->set_level(saved_level_);
    ScriptedCloudTest::TearDown();
  }

  // One model request in a fresh model attempt, as the invocation layer makes it.
  qa::ReplyPair request(LlmModel model, std::string prompt, qa::ModelCallParams params = {}) {
    // The lambda has no captures and takes its arguments by value, so the coroutine frame owns
    // them; run drives the task to its end and rethrows any error it ends with.
    return run([](LlmModel m, std::string p, qa::ModelCallParams c) -> aio::Task<qa::ReplyPair> {
      qa::start_tool_call_session();
      qa::start_closing_reply_session();
      co_return co_await qa::call_generic_llm(m, std::move(p), std::move(c));
    }(model, std::move(prompt), std::move(params)));
  }

  // The request bodies ("call_params") the relay received, in order.
  std::vector<Json> sent() const {
    std::vector<Json> out;
    // Each recorded request is also checked to have gone to the generic relay with status 200,
    // printing the refusal otherwise, so a test reading the bodies fails loudly on a refused turn.
    for (const auto& call : model_->requests()) {
      EXPECT_EQ(call.function, "generic_relay");
      EXPECT_EQ(call.status, 200) << call.refusal;
      out.push_back(call.payload.at("call_params"));
    }
    return out;
  }

  spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

TEST_F(GenericLoop, ToolCallThenClosingReplyReturnsThePayloadWithUsageSummed) {
  // First turn: two tool calls billed 100/20/0.25; the second turn closes for 150/30/0.5, so the
  // expected totals are 250, 50 and 0.75.
  model_->push(
      calls_turn({{"generic_cloud_lookup", {{"q", "x"}}, "call_a"}, {"generic_cloud_silent", Json::object(), "call_b"}},
                 {{"input_tokens", 100}, {"output_tokens", 20}, {"cost", 0.25}}));
  model_->push(calls_turn({{"closing_reply", GOOD_REPLY, "call_c"}},
                          {{"input_tokens", 150}, {"output_tokens", 30}, {"cost", 0.5}}));
  qa::ModelCallParams params;
  params.response_format = &questions();
  params.tools = std::vector<std::string>{"generic_cloud_lookup", "generic_cloud_silent"};
  params.messages = Json::array({{{"role", "system"}, {"content", "Be brief."}}});

  auto [replies, usage] = request(LlmModel::CLAUDE_SONNET_5_5, "Ask me", params);

  EXPECT_EQ(replies, Json::array({GOOD_REPLY}));
  // Comparing the dump checks the key order of the returned usage as well as each sum.
  EXPECT_EQ(usage.dump(), R"({"input_tokens":250,"output_tokens":50,"cost":0.75})");
  // The same sums also land in the session's usage counters.
  const auto& counters = quarvo::get_state().usage;
  EXPECT_EQ(counters.input_tokens, 250);
  EXPECT_EQ(counters.output_tokens, 50);
  EXPECT_DOUBLE_EQ(counters.session_cost, 0.75);
  // Nothing left means the loop took exactly the two scripted turns.
  EXPECT_EQ(model_->remaining(), 0u);

  auto calls = model_->requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].payload.at("llm_family"), "ANTHROPIC");
  EXPECT_EQ(calls[0].payload.at("llm_model_name"), "CLAUDE_SONNET_5_5");
  auto bodies = sent();
  const Json system = {{"role", "system"}, {"content", "Be brief."}};
  const Json user = {{"role", "user"}, {"content", "Ask me"}};
  // The silent tool has no declaration, so only the lookup tool is offered.
  const Json tools = Json::array(
      {qa::closing_reply_blueprint(questions()), {{"type", "function"}, {"function", lookup_declaration()}}});
  for (const auto& body : bodies) {
    // Every turn sends the same four fields in this order, with the same tools and tool choice.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "tools", "tool_choice", "messages"}));
    EXPECT_EQ(body.at("model"), "claude-sonnet-5-5");
    EXPECT_EQ(body.at("tools"), tools);
    EXPECT_EQ(body.at("tool_choice"), "auto");
  }
  // The first turn carries only the system message from params followed by the prompt as a user
  // message.
  EXPECT_EQ(bodies[0].at("messages"), Json::array({system, user}));
  const Json& second = bodies[1].at("messages");
  // Second-turn history: system, user, the assistant turn holding both tool calls, then one tool
  // message per call in call order.
  ASSERT_EQ(second.size(), 5u) << second.dump(1);
  EXPECT_EQ(second[2].at("role"), "assistant");
  EXPECT_EQ(second[2].at("tool_calls").size(), 2u);
  // The lookup result goes back as the tool message content under its call id.
  EXPECT_EQ(second[3], (Json{{"role", "tool"}, {"tool_call_id", "call_a"}, {"content", "found x"}}));
  // A tool that returns nothing still answers its call id.
  EXPECT_EQ(second[4], (Json{{"role", "tool"},
                             {"tool_call_id", "call_b"},
                             {"content", "ERROR executing generic_cloud_silent: the tool returned no result."}}));
}

TEST_F(GenericLoop, ValidClosingReplyOnTheFirstTurnUnderAThinkingBoost) {
  // With the boost on, the relay receives a different model name from the one requested, while the
  // offered tools stay those of the reply model.
  quarvo::get_workflow_state().issue.thinking_boost = true;
  model_->push(closing_turn());
  qa::ModelCallParams params;
  params.response_format = &questions();

  auto [replies, usage] = request(LlmModel::CLAUDE_HAIKU_5_5, "Ask me", params);

  EXPECT_EQ(replies, Json::array({GOOD_REPLY}));
  // Only one default-usage turn was billed, so usage equals text_turn's defaults.
  EXPECT_EQ(usage.dump(), R"({"input_tokens":10,"output_tokens":5,"cost":0.001})");
  auto calls = model_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].payload.at("llm_model_name"), "CLAUDE_SONNET_5_5");
  const Json& body = calls[0].payload.at("call_params");
  EXPECT_EQ(body.at("model"), "claude-sonnet-5-5");
  // With a reply model and no tools only the closing-reply tool is offered.
  EXPECT_EQ(body.at("tools"), Json::array({qa::closing_reply_blueprint(questions())}));
}

TEST_F(GenericLoop, PlainRequestIsOneCallWithoutToolsOrBoost) {
  quarvo::get_workflow_state().issue.thinking_boost = true;
  model_->push(text_turn("Hello there.", {{"input_tokens", 7}, {"output_tokens", 3}, {"cost", 0.01}}));

  qa::ModelCallParams params;
  // An empty tools list rather than none: neither tools nor tool_choice appears in the body.
  params.tools = std::vector<std::string>{};
  auto [replies, usage] = request(LlmModel::GROK_4_3_LOW, "Say hello", params);

  EXPECT_EQ(replies, Json::array({"Hello there."}));
  EXPECT_EQ(usage, (Json{{"input_tokens", 7}, {"output_tokens", 3}, {"cost", 0.01}}));
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  // The exact body: the model id, a reasoning_effort taken from the requested model's low setting,
  // and only the user message; the boost set above does not change the model, as the next check
  // shows.
  EXPECT_EQ(bodies[0].dump(),
            R"({"model":"grok-4.3","reasoning_effort":"low","messages":[{"role":"user","content":"Say hello"}]})");
  EXPECT_EQ(model_->requests()[0].payload.at("llm_model_name"), "GROK_4_3_LOW");
}

TEST_F(GenericLoop, TextAnswerWithToolsAndNoReplyModelEndsTheLoop) {
  // Without a response_format there is no closing_reply to require, so a plain text answer ends
  // the loop after one turn.
  model_->push(text_turn("Nothing to look up."));
  qa::ModelCallParams params;
  params.tools = std::vector<std::string>{"generic_cloud_lookup"};

  auto [replies, usage] = request(LlmModel::OR_MIMO_2_6_PRO, "Hi", params);

  EXPECT_EQ(replies, Json::array({"Nothing to look up."}));
  EXPECT_EQ(usage.dump(), R"({"input_tokens":10,"output_tokens":5,"cost":0.001})");
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  // Only the lookup declaration is offered; no closing-reply blueprint is added because there is
  // no reply model.
  EXPECT_EQ(bodies[0].at("tools"), Json::array({{{"type", "function"}, {"function", lookup_declaration()}}}));
  EXPECT_EQ(model_->requests()[0].payload.at("llm_family"), "OPENROUTER");
}

TEST_F(GenericLoop, ThreeTextOnlyTurnsInARowRaiseInvalidResponse) {
  qa::ModelCallParams params;
  params.response_format = &questions();
  params.tools = std::vector<std::string>{"generic_cloud_lookup"};
  // The nudge appended as a user message after each text-only turn while a reply model is set.
  const Json nudge = {
      {"role", "user"},
      {"content", "You **must** call the `closing_reply` tool and return its output to complete your task."}};

  // Text, tool call, text, text, text: the tool-call turn resets the count.
  model_->push(text_turn("one"));
  // The tool-call turn resets the count, so the error comes only after "two", "three" and "four":
  // five requests in all.
  model_->push(calls_turn({{"generic_cloud_lookup", {{"q", "y"}}, "call_1"}}));
  model_->push(text_turn("two"));
  model_->push(text_turn("three"));
  model_->push(text_turn("four"));
  try {
    request(LlmModel::CLAUDE_SONNET_5_5, "Ask me", params);
    ADD_FAILURE() << "no error";
  } catch (const quarvo::QuarvoInvalidResponseError& e) {
    // Caught by its own type; any other error type escapes and fails the test.
    EXPECT_STREQ(e.what(), "LLM made 3 consecutive invalid responses");
  }
  EXPECT_TRUE(logged("warning", "LLM made 3 consecutive invalid responses"));
  EXPECT_TRUE(logged("info", "LLM did not call any tool; prompting to call closing_reply."));

  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 5u);
  // Second request: the prompt, the assistant's "one", then the nudge; no system message was
  // given.
  const Json& first = bodies[1].at("messages");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1], (Json{{"role", "assistant"}, {"content", "one"}}));
  EXPECT_EQ(first[2], nudge);
  // The fifth turn's history: the tool turn, then two text turns with their nudges.
  const Json& last = bodies[4].at("messages");
  // Nine messages: prompt, "one", nudge, the tool-call turn, its tool result, "two", nudge,
  // "three", nudge; "four" raises the error before it is sent back.
  ASSERT_EQ(last.size(), 9u) << last.dump(1);
  EXPECT_EQ(last[4].at("role"), "tool");
  EXPECT_EQ(last[5], (Json{{"role", "assistant"}, {"content", "two"}}));
  EXPECT_EQ(last[6], nudge);
  EXPECT_EQ(last[7], (Json{{"role", "assistant"}, {"content", "three"}}));
  EXPECT_EQ(last[8], nudge);
  // Every turn was billed to the session, although no usage is returned.
  EXPECT_EQ(quarvo::get_state().usage.input_tokens, 50);
}

TEST_F(GenericLoop, RelayFailureInALaterTurnReachesTheCaller) {
  // An empty call id: the loop still runs the tool and sends a second request.
  model_->push(calls_turn({{"generic_cloud_lookup", {{"q", "z"}}, ""}}));
  ScriptedTurn refused;
  // The second turn is refused with status 402, which reaches the caller as a runtime_error.
  refused.status = 402;
  model_->push(refused);
  qa::ModelCallParams params;
  params.response_format = &questions();
  params.tools = std::vector<std::string>{"generic_cloud_lookup"};
  try {
    request(LlmModel::CLAUDE_SONNET_5_5, "Ask me", params);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to call generic relay");
  }
  // Only the first turn's 10 input tokens were billed; the refused turn added none.
  EXPECT_EQ(quarvo::get_state().usage.input_tokens, 10);
}

TEST_F(GenericLoop, McpToolsLoadedDuringATurnAreOfferedFromTheNextTurn) {
  // The test needs the reference MCP server installed locally and stops here otherwise.
  ASSERT_TRUE(quarvo::test_support::reference_mcp_server_installed());
  model_->push(calls_turn({{"generic_cloud_load_echo", Json::object(), ""}}));
  model_->push(closing_turn());
  qa::ModelCallParams params;
  params.response_format = &questions();
  params.tools = std::vector<std::string>{"generic_cloud_load_echo"};

  // The request runs in a scope with the reference server discovered; its tool loads echo.
  auto [replies, usage] = run([](qa::ModelCallParams c) -> aio::Task<qa::ReplyPair> {
    quarvo::LiveContext& state = quarvo::get_state();
    quarvo::test_support::RecordingWindow window(state);
    quarvo::test_support::ReferenceServers servers;
    // Discovers the reference servers and opens a loaded-tool scope for this request; the returned
    // token closes that scope after the call.
    auto token = co_await quarvo::test_support::load_reference_tools(state, window, servers, {});
    qa::start_tool_call_session();
    qa::start_closing_reply_session();
    auto out = co_await qa::call_generic_llm(LlmModel::CLAUDE_SONNET_5_5, "Ask me", std::move(c));
    qa::end_mcp_tool_scope(std::move(token));
    co_return out;
  }(std::move(params)));
  EXPECT_EQ(replies, Json::array({GOOD_REPLY}));
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  // First turn: the closing-reply blueprint and the load tool.
  EXPECT_EQ(bodies[0].at("tools").size(), 2u);
  // Second turn: the echo tool loaded by the first turn's call is appended third.
  ASSERT_EQ(bodies[1].at("tools").size(), 3u);
  const Json& echo = bodies[1].at("tools")[2];
  EXPECT_EQ(echo["type"], "function");
  EXPECT_EQ(echo["function"]["name"], qa::mcp_tool_alias("everything", "echo"));
  EXPECT_EQ(echo["function"]["description"], "Echoes back the input string");
  // The loaded MCP tool is declared with required rationale and arguments fields instead of the
  // server's own parameter list.
  EXPECT_EQ(echo["function"]["parameters"]["required"], Json::array({"rationale", "arguments"}));
}

}  // namespace
