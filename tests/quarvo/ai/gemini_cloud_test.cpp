// The Gemini relay and the Gemini adapter end to end: the functions stand-in
// with the scripted model, and the identity emulator.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/gemini.hpp"
#include "quarvo/ai/gemini_relay.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/local_cloud.hpp"
#include "support/recording_window.hpp"
#include "support/reference_mcp.hpp"
#include "support/scripted_model.hpp"

namespace {

using aio::run;

using namespace quarvo;
using Json = nlohmann::ordered_json;
using ai::gemini_types::Content;
using ai::gemini_types::Part;
using ::test_support::ScriptedToolCall;
using ::test_support::ScriptedTurn;

// Every adapter call uses this model unless a test passes another; relay requests name it
// GEMINI_3_8_FLASH_HIGH.
constexpr LlmModel kModel = LlmModel::GEMINI_3_8_FLASH_HIGH;
// Arguments the tests expect to pass ClarifiedGoal validation when sent as closing_reply's
// arguments.
const Json kValidReply = {{"clarified_goal", "Count the apples in the basket."}};

std::mutex lookup_mutex;
// Arguments of each lookup call, in order. They are pushed from blocking_fn and read by the tests,
// so both sides take lookup_mutex.
std::vector<Json> lookup_args;

void register_lookup_tool() {
  // The static initialiser runs the registration once per process, however many tests call this,
  // because TOOL_MAPPING is global.
  static const bool done = [] {
    ai::tools::TOOL_MAPPING.register_tool({.name = "gem_cloud_lookup",
                                           .async_fn = {},
                                           .blocking_fn = [](Json args) -> Json {
                                             std::lock_guard lock(lookup_mutex);
                                             lookup_args.push_back(args);
                                             // Answers "42 " plus the text argument; for "apples"
                                             // that gives "42 apples", which the tool-call test
                                             // finds in the function_response.
                                             return "42 " + args.value("text", std::string());
                                           },
                                           .declaration = Json{{"name", "gem_cloud_lookup"},
                                                               {"description", "Counts things."},
                                                               {"strict", true},
                                                               {"parameters",
                                                                {{"type", "object"},
                                                                 {"properties", {{"text", {{"type", "string"}}}}},
                                                                 {"required", {"text"}},
                                                                 {"additionalProperties", false}}}}});
    return true;
  }();
  (void)done;
}

// One model attempt as the request driver starts it.
ai::ReplyPair call(std::string prompt, ai::ModelCallParams params, std::optional<double> proxy_timeout = std::nullopt,
                   LlmModel model = kModel) {
  // Starts the tool-call and closing-reply sessions inside the coroutine, before call_gemini_llm,
  // as a request would. run blocks until the task ends and rethrows its failure.
  return run([](LlmModel model, std::string prompt, ai::ModelCallParams params,
                std::optional<double> proxy_timeout) -> aio::Task<ai::ReplyPair> {
    ai::start_tool_call_session();
    ai::start_closing_reply_session();
    co_return co_await ai::call_gemini_llm(model, std::move(prompt), std::move(params), proxy_timeout);
  }(model, std::move(prompt), std::move(params), proxy_timeout));
}

// Returns whatever fn threw, or null if nothing was thrown, so a test can then check the error's
// type, message and cause.
template <class F>
std::exception_ptr failure_of(F&& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Gives the what() text of an error captured by failure_of.
std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The error nested in `error`, or null.
std::exception_ptr cause_of(std::exception_ptr error) {
  // Catching std::nested_exception reaches the inner error of one std::throw_with_nested wrapping;
  // any other error gives null.
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& n) {
    return n.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

// Setting ClarifiedGoal as the response format puts the call on the closing_reply path; tools
// names the tools the model may call.
ai::ModelCallParams with_reply_model(std::vector<std::string> tools = {}) {
  ai::ModelCallParams params;
  params.response_format = &ClarifiedGoal::record_type();
  params.tools = std::move(tools);
  return params;
}

class GeminiCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  // Base setup runs first. Then comes tool registration, clearing arguments left by earlier tests,
  // signing in for gemini, keeping the state pointer, and recording LLM stats.
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    register_lookup_tool();
    {
      std::lock_guard lock(lookup_mutex);
      lookup_args.clear();
    }
    sign_in("gemini");
    ctx_ = &get_state();
    record_llm_stats();
  }

  // The Gemini requests the relay received, in order.
  std::vector<Json> requests() const {
    // Each request must have gone to gemini_relay, sealed and answered with status 200 (the
    // refusal is shown if not); only the payloads are returned.
    std::vector<Json> out;
    for (const auto& r : model_->requests()) {
      EXPECT_EQ(r.function, "gemini_relay");
      EXPECT_TRUE(r.sealed);
      EXPECT_EQ(r.status, 200) << r.refusal;
      out.push_back(r.payload);
    }
    return out;
  }

  static std::vector<std::string> keys(const Json& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map.items()) out.push_back(key);
    return out;
  }

  // Points into the state from get_state; tests read usage totals and the signed-in user through
  // it.
  LiveContext* ctx_ = nullptr;
};

// ---- the relay ----

TEST_F(GeminiCloudTest, RelaySendsTheConvertedRequestAndReturnsTheTypedReplyAndTheBilling) {
  // The scripted usage of 12 input, 3 output and cost 0.25 should come back as the billing and
  // also reach the context totals and one stats row.
  model_->push({.text = "Hello there.", .usage = {{"input_tokens", 12}, {"output_tokens", 3}, {"cost", 0.25}}});
  ai::GeminiRequest request;
  request.set("model", Json("gemini-3.8-flash"))
      .set("contents", std::vector<Content>{Content{"user", std::vector<Part>{Part::from_text("Hi")}}})
      .set("config", Json{{"system_instruction", "Be brief."}});
  // The third argument is sent as llm_model_name, after the request's own members.
  auto [response, billing] = run(ai::gemini_relay(request, std::nullopt, std::string("GEMINI_3_8_FLASH_HIGH")));

  EXPECT_EQ(response.text(), "Hello there.");
  EXPECT_TRUE(response.usage_metadata);
  // The billing and raw HTTP members are taken off the typed response; billing is returned
  // separately.
  EXPECT_FALSE(response.members.contains("quarvo_billing"));
  EXPECT_FALSE(response.members.contains("sdk_http_response"));
  EXPECT_EQ(billing, Json::parse(R"({"input_tokens": 12, "output_tokens": 3, "cost": 0.25})"));
  EXPECT_EQ(ctx_->usage.input_tokens, 12);
  EXPECT_EQ(ctx_->usage.output_tokens, 3);
  EXPECT_DOUBLE_EQ(ctx_->usage.session_cost, 0.25);

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"model", "contents", "config", "llm_model_name"}));
  EXPECT_EQ(sent[0]["llm_model_name"], "GEMINI_3_8_FLASH_HIGH");
  EXPECT_EQ(sent[0]["contents"],
            Json::array({ai::detail::_recursive_convert(Content{"user", std::vector<Part>{Part::from_text("Hi")}})}));
  // The converted Content writes unset fields as explicit nulls, so function_call is present as
  // null rather than missing.
  EXPECT_TRUE(sent[0]["contents"][0]["parts"][0]["function_call"].is_null());

  ASSERT_EQ(llm_stats_.size(), 1u);
  EXPECT_EQ(llm_stats_[0].user_id, ctx_->auth.user_id);
  EXPECT_EQ(llm_stats_[0].input_tokens, 12);
  EXPECT_EQ(llm_stats_[0].output_tokens, 3);
  // Whole seconds of one loopback request.
  EXPECT_GE(llm_stats_[0].duration, 0);
  EXPECT_LT(llm_stats_[0].duration, 60);
  EXPECT_EQ(llm_stats_[0].model_name, "GEMINI_3_8_FLASH_HIGH");
  EXPECT_EQ(llm_stats_[0].llm_family, "GEMINI");
}

TEST_F(GeminiCloudTest, RelayWithoutBillingOrModelNameWarnsAndCountsNothing) {
  // With usage null, billing is null and neither the totals nor the stats change; only a warning
  // is logged.
  model_->push({.text = "ok", .usage = nullptr});
  ai::GeminiRequest request;
  request.set("model", Json("gemini-3.8-flash")).set("contents", Json("plain question"));
  auto [response, billing] = run(ai::gemini_relay(request));
  EXPECT_EQ(response.text(), "ok");
  EXPECT_TRUE(billing.is_null());
  EXPECT_EQ(ctx_->usage.input_tokens, 0);
  EXPECT_TRUE(llm_stats_.empty());
  EXPECT_TRUE(logged("warning", "LLM call succeeded but returned no usage info."));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Without a model name no llm_model_name member is added, and the payload keeps just its two
  // members.
  EXPECT_EQ(sent[0].dump(), R"({"model":"gemini-3.8-flash","contents":"plain question"})");
}

TEST_F(GeminiCloudTest, RelayFailuresKeepTheirCause) {
  // A 402 reply fails with an outer message and a nested http::StatusError; _exception_is_402 sees
  // the 402 through that wrapping.
  model_->push({.status = 402});
  ai::GeminiRequest request;
  request.set("model", Json("gemini-3.8-flash")).set("contents", Json::array());
  auto refused = failure_of([&] { run(ai::gemini_relay(request)); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(message_of(refused), "Failed to call Gemini relay");
  EXPECT_THROW(std::rethrow_exception(cause_of(refused)), http::StatusError);
  EXPECT_TRUE(ai::detail::_exception_is_402(refused));
  EXPECT_TRUE(logged("error", "Error calling Gemini relay function: "));

  // A reply delayed 2.5 s against a 0.5 s relay timeout gives a QuarvoTimeoutError whose message
  // states the timeout and whose cause is http::TimeoutError.
  model_->push({.text = "late", .delay = std::chrono::milliseconds(2500)});
  auto late = failure_of([&] { run(ai::gemini_relay(request, 0.5)); });
  ASSERT_TRUE(late);
  EXPECT_THROW(std::rethrow_exception(late), QuarvoTimeoutError);
  EXPECT_EQ(message_of(late), "Gemini relay timed out after 0.5s");
  EXPECT_THROW(std::rethrow_exception(cause_of(late)), http::TimeoutError);
  EXPECT_TRUE(logged("warning", "Gemini relay timed out after 0.5s"));
  EXPECT_EQ(ctx_->usage.input_tokens, 0);
}

// ---- the adapter ----

TEST_F(GeminiCloudTest, ToolCallThenClosingReplyGivesTheReplyAndTheSummedUsage) {
  // The first turn gives no usage, so its counts are the scripted model's default. The totals 40,
  // 12 and 0.005 minus the second turn's 30, 7 and 0.004 leave 10, 5 and 0.001 for it.
  model_->push({.tool_calls = {{.name = "gem_cloud_lookup", .arguments = {{"text", "apples"}}, .id = ""}}});
  model_->push({.tool_calls = {{.name = "closing_reply", .arguments = kValidReply, .id = ""}},
                .usage = {{"input_tokens", 30}, {"output_tokens", 7}, {"cost", 0.004}}});
  ai::ModelCallParams params = with_reply_model({"gem_cloud_lookup"});
  params.system_prompt = "You count.";
  auto [reply, usage] = call("Count the apples.", params);

  // The reply is a one-element array holding closing_reply's arguments.
  EXPECT_EQ(reply, Json::array({kValidReply}));
  EXPECT_EQ(usage["input_tokens"], 40);
  EXPECT_EQ(usage["output_tokens"], 12);
  EXPECT_DOUBLE_EQ(usage["cost"].get<double>(), 0.005);
  EXPECT_EQ(ctx_->usage.input_tokens, 40);
  EXPECT_EQ(ctx_->usage.output_tokens, 12);
  {
    std::lock_guard lock(lookup_mutex);
    EXPECT_EQ(lookup_args, (std::vector<Json>{Json{{"text", "apples"}}}));
  }

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "gemini-3.8-flash");
  EXPECT_EQ(sent[0]["llm_model_name"], "GEMINI_3_8_FLASH_HIGH");
  const Json& config = sent[0]["config"];
  // Automatic function calling is disabled, so the adapter runs the tool loop itself; the key
  // order is part of the expectation.
  EXPECT_EQ(keys(config),
            (std::vector<std::string>{"thinking_config", "system_instruction", "automatic_function_calling", "tools"}));
  EXPECT_EQ(config["thinking_config"], Json::parse(R"({"thinking_level": "high"})"));
  EXPECT_EQ(config["system_instruction"], "You count.");
  EXPECT_EQ(config["automatic_function_calling"], Json::parse(R"({"disable": true})"));
  // closing_reply is declared first, followed by the requested tools.
  const Json& declarations = config["tools"][0]["function_declarations"];
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_EQ(declarations[0]["name"], "closing_reply");
  // The Gemini declaration of the lookup tool drops strict and additionalProperties, keeping name,
  // description and the parameters' type, properties and required.
  EXPECT_EQ(declarations[1].dump(),
            R"({"name":"gem_cloud_lookup","description":"Counts things.","parameters":{"type":"object",)"
            R"("properties":{"text":{"type":"string"}},"required":["text"]}})");

  // The second turn resends the conversation: the prompt, the model's turn as
  // it came (its thought signature included) and the tool's answer.
  const Json& contents = sent[1]["contents"];
  // Three entries: the prompt, the model's function call and the tool's answer wrapped as
  // {"output": ...}.
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0]["role"], "user");
  EXPECT_EQ(contents[0]["parts"][0]["text"], "Count the apples.");
  EXPECT_EQ(contents[1]["role"], "model");
  EXPECT_EQ(contents[1]["parts"][0]["function_call"],
            Json::parse(R"({"name": "gem_cloud_lookup", "args": {"text": "apples"}})"));
  // The thought signature only has to be a string; its value is not checked.
  EXPECT_TRUE(contents[1]["parts"][0]["thought_signature"].is_string());
  EXPECT_EQ(contents[2]["role"], "user");
  EXPECT_EQ(contents[2]["parts"][0]["function_response"],
            Json::parse(R"({"name": "gem_cloud_lookup", "response": {"output": "42 apples"}})"));
}

TEST_F(GeminiCloudTest, TheRequestDriverGetsTheValidatedReply) {
  // Points invoke_model's Gemini provider at the real adapter so the whole request path runs.
  ai::provider_adapters().call_gemini_llm = ai::call_gemini_llm;
  model_->push({.tool_calls = {{.name = "closing_reply", .arguments = kValidReply, .id = ""}}});
  Json reply = run(ai::invoke_model({kModel}, "Say what to do.", with_reply_model()));
  EXPECT_EQ(reply, Json::array({kValidReply}));
  // One turn with no usage given counts the default 10 input tokens.
  EXPECT_EQ(ctx_->usage.input_tokens, 10);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GeminiCloudTest, TextPathSendsOneRequestWithTheBuiltInSearchTools) {
  // With no response format the adapter takes the text path and sends a single request.
  model_->push({.text = "Plain answer.", .usage = {{"input_tokens", 4}, {"output_tokens", 2}, {"cost", 0.5}}});
  ai::ModelCallParams params;
  params.google_search = true;
  params.google_url_context = true;
  // The system message becomes system_instruction and the earlier assistant message becomes a
  // model turn before the prompt, so contents holds 2 entries.
  params.messages =
      Json::parse(R"([{"role": "system", "content": "Sys."}, {"role": "assistant", "content": "Earlier."}])");
  auto [reply, usage] = call("Question?", params);
  EXPECT_EQ(reply, Json::array({"Plain answer."}));
  EXPECT_EQ(usage, Json::parse(R"({"input_tokens": 4, "output_tokens": 2, "cost": 0.5})"));

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // On this path tools holds only the built-ins and comes before system_instruction, whereas the
  // tool loop puts system_instruction first.
  EXPECT_EQ(sent[0]["config"].dump(),
            R"({"thinking_config":{"thinking_level":"high"},"tools":[{"google_search":{}},{"url_context":{}}],)"
            R"("system_instruction":"Sys."})");
  ASSERT_EQ(sent[0]["contents"].size(), 2u);
  EXPECT_EQ(sent[0]["contents"][0]["role"], "model");
}

TEST_F(GeminiCloudTest, LoopEndsWithTextWithoutAReplyModelAndAnswersDisabledTools) {
  // store_document is not among params.tools, so it is answered with an error function_response
  // naming the available tools. The next text turn ends the loop because there is no reply model.
  model_->push({.tool_calls = {{.name = "store_document", .arguments = {{"path", "x"}}, .id = ""}}});
  model_->push({.text = "Done without tools."});
  ai::ModelCallParams params;
  params.tools = std::vector<std::string>{"gem_cloud_lookup"};
  auto [reply, usage] = call("Go.", params);
  EXPECT_EQ(reply, Json::array({"Done without tools."}));
  EXPECT_EQ(usage["input_tokens"], 20);

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["contents"][2]["parts"][0]["function_response"],
            Json::parse(R"({"name": "store_document", "response": {"error":
              "Tool 'store_document' is disabled. Available tools: ['gem_cloud_lookup']"}})"));
}

TEST_F(GeminiCloudTest, ThreeTextRepliesInARowUnderAReplyModelRaise) {
  // Each text turn under a reply model is followed by the reminder message, and the third in a row
  // raises. The third request holds the prompt, text, reminder, text and reminder: 5 entries.
  for (int i = 0; i < 3; ++i) model_->push({.text = "I think so."});
  auto error = failure_of([] { call("Decide.", with_reply_model()); });
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), QuarvoInvalidResponseError);
  EXPECT_EQ(message_of(error), "LLM made 3 consecutive invalid responses");
  EXPECT_TRUE(logged("warning", "LLM made 3 consecutive invalid responses"));

  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  const Json& contents = sent[2]["contents"];
  ASSERT_EQ(contents.size(), 5u);
  EXPECT_EQ(contents[2]["role"], "user");
  EXPECT_EQ(contents[2]["parts"].size(), 1u);
  EXPECT_EQ(contents[2]["parts"][0]["text"],
            "You **must** call the `closing_reply` tool and return its output to complete your task.");
  EXPECT_EQ(ctx_->usage.input_tokens, 30);
}

TEST_F(GeminiCloudTest, AToolCallTurnResetsTheInvalidCount) {
  // Only two text turns follow the tool call, so the count never reaches three; five turns at 10
  // input tokens each give 50.
  model_->push({.text = "a"});
  model_->push({.tool_calls = {{.name = "gem_cloud_lookup", .arguments = {{"text", "b"}}, .id = ""}}});
  model_->push({.text = "c"});
  model_->push({.text = "d"});
  model_->push({.tool_calls = {{.name = "closing_reply", .arguments = kValidReply, .id = ""}}});
  auto [reply, usage] = call("Decide.", with_reply_model({"gem_cloud_lookup"}));
  EXPECT_EQ(reply, Json::array({kValidReply}));
  EXPECT_EQ(usage["input_tokens"], 50);
}

TEST_F(GeminiCloudTest, RelayFailureInTheLoopIsWrappedTwiceAndKeepsThe402) {
  // The relay refuses the second turn. The error is wrapped twice, by the tool loop and then by
  // the adapter, each adding its prefix to the message.
  model_->push({.tool_calls = {{.name = "gem_cloud_lookup", .arguments = {{"text", "x"}}, .id = ""}}});
  model_->push({.status = 402});
  auto error = failure_of([] { call("Go.", with_reply_model({"gem_cloud_lookup"})); });
  ASSERT_TRUE(error);
  EXPECT_EQ(message_of(error),
            "Problem using Gemini: Gemini API call failed during tool loop: Failed to call Gemini relay");
  // The outermost error is not a QuarvoError.
  EXPECT_FALSE([&] {
    try {
      std::rethrow_exception(error);
    } catch (const QuarvoError&) {
      return true;
    } catch (...) {
      return false;
    }
  }());
  // The 402 is still found through both wrappings.
  EXPECT_TRUE(ai::detail::_exception_is_402(error));
  EXPECT_TRUE(logged("error", "Gemini API call failed during tool loop: Failed to call Gemini relay"));
  EXPECT_EQ(ctx_->usage.input_tokens, 10);  // the first turn was billed

  // On the text path a relay time-out reaches the caller as it is.
  model_->push({.text = "late", .delay = std::chrono::milliseconds(2500)});
  // Empty params take the text path, where the timeout is not wrapped.
  auto late = failure_of([] { call("Go.", {}, 0.5); });
  EXPECT_THROW(std::rethrow_exception(late), QuarvoTimeoutError);
}

TEST_F(GeminiCloudTest, LoadedMcpToolsAreDeclaredInGeminiForm) {
  ASSERT_TRUE(quarvo::test_support::reference_mcp_server_installed());
  model_->push({.tool_calls = {{.name = "closing_reply", .arguments = kValidReply, .id = ""}}});
  // Loading the tools, starting the sessions, the call and ending the MCP tool scope all run in
  // one coroutine, so the loaded tools stay in scope for the call.
  run([](LiveContext& state, ai::ModelCallParams params) -> aio::Task<void> {
    quarvo::test_support::RecordingWindow window(state);
    quarvo::test_support::ReferenceServers servers;
    auto token = co_await quarvo::test_support::load_reference_tools(state, window, servers, {"echo"});
    ai::start_tool_call_session();
    ai::start_closing_reply_session();
    co_await ai::call_gemini_llm(kModel, "Go.", std::move(params), std::nullopt);
    ai::end_mcp_tool_scope(std::move(token));
  }(*ctx_, with_reply_model()));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const Json& declarations = sent[0]["config"]["tools"][0]["function_declarations"];
  ASSERT_EQ(declarations.size(), 2u);
  // The MCP tool is declared under its alias. Its own schema sits under arguments with $schema
  // removed, beside a rationale property limited to 160 characters.
  EXPECT_EQ(declarations[1]["name"], ai::mcp_tool_alias("everything", "echo"));
  const Json& arguments = declarations[1]["parameters"]["properties"]["arguments"];
  EXPECT_FALSE(arguments.contains("$schema"));
  EXPECT_EQ(arguments["properties"]["message"]["type"], "string");
  EXPECT_EQ(declarations[1]["parameters"]["properties"]["rationale"]["maxLength"], 160);
}

TEST_F(GeminiCloudTest, AnMcpSchemaGeminiCannotTakeIsRefusedWithItsPlace) {
  // The only unsupported feature here is the oneOf under arguments.mode.
  Json schemas = Json::parse(R"([{"name": "mcp__srv__pick", "description": "Picks.", "parameters": {"type": "object",
    "properties": {"arguments": {"type": "object", "properties": {"mode": {"oneOf": [{"type": "string"}]}}}}}}])");
  try {
    // Called directly with a null third argument; the error names the tool, the feature and its
    // dotted path from parameters.
    ai::gemini::_gemini_tool_declarations({"mcp__srv__pick"}, schemas, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(),
                 "MCP tool 'mcp__srv__pick' cannot be declared for Gemini: unsupported schema feature 'oneOf' at "
                 "'parameters.arguments.mode'.");
  }
}

TEST_F(GeminiCloudTest, ThinkingBoostAsksForTheBoostModelWithTheOriginalSettings) {
  const LlmModel model = LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST;
  const LlmModel boost = ai::get_boost_model(model);
  // With thinking_boost set on the issue, the request names the boost model in both model and
  // llm_model_name. The expected thinking_config is medium and service_tier is priority.
  ctx_->workflow.issue.thinking_boost = true;
  model_->push({.tool_calls = {{.name = "closing_reply", .arguments = kValidReply, .id = ""}}});
  call("Think hard.", with_reply_model(), std::nullopt, model);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], id(boost));
  EXPECT_EQ(sent[0]["llm_model_name"], std::string(name(boost)));
  EXPECT_EQ(sent[0]["config"]["thinking_config"], Json::parse(R"({"thinking_level": "medium"})"));
  EXPECT_EQ(sent[0]["config"]["service_tier"], "priority");
}

}  // namespace
