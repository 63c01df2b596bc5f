// The OpenAI-family adapter end to end: the OpenAI relay, the functions
// stand-in with the scripted model, and the identity emulator.

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/openai.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/local_cloud.hpp"
#include "support/scripted_model.hpp"

namespace {

using namespace quarvo;
using Json = nlohmann::ordered_json;
using ::test_support::ScriptedToolCall;
using ::test_support::ScriptedTurn;

// lookup_mutex guards lookup_args, the list of every argument object the lookup tool has received.
// Both the tool body and the test lock it around each access, and the test clears the list first
// because it lives for the whole process.
std::mutex lookup_mutex;
std::vector<Json> lookup_args;

void register_lookup_tool() {
  // The static initialiser makes registration in the process-wide TOOL_MAPPING happen once, so
  // SetUp can call this before every test.
  static const bool done = [] {
    ai::tools::TOOL_MAPPING.register_tool(
        {.name = "oa_cloud_lookup",
         .async_fn = {},
         .blocking_fn = [](Json args) -> Json {
           std::lock_guard lock(lookup_mutex);
           lookup_args.push_back(args);
           return "42 " + args.value("text", std::string());
         },
         .declaration =
             Json{{"name", "oa_cloud_lookup"},
                  {"description", "Counts things."},
                  {"parameters",
                   {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}}}});
    return true;
  }();
  (void)done;
}

// Arguments that satisfy FunctionModel's record type, used as a valid closing_reply call.
const Json kValidReply = {{"name", "count"}, {"summary", "There are 42 apples."}};

// One model attempt as the request driver starts it.
ai::ReplyPair call(LlmModel model, std::string prompt, ai::ModelCallParams params,
                   std::optional<double> proxy_timeout = std::nullopt) {
  // Each call gets its own event loop and runs synchronously to completion.
  aio::Loop loop;
  return aio::run(loop,
                  [](LlmModel model, std::string prompt, ai::ModelCallParams params,
                     std::optional<double> proxy_timeout) -> aio::Task<ai::ReplyPair> {
                    // Both sessions are started inside the coroutine before the model call, so
                    // repeat records and the closing-reply count begin fresh on each call.
                    ai::start_tool_call_session();
                    ai::start_closing_reply_session();
                    co_return co_await ai::call_openai_llm(model, std::move(prompt), std::move(params), proxy_timeout);
                  }(model, std::move(prompt), std::move(params), proxy_timeout));
}

// The error a call raised, or null.
std::exception_ptr failure_of(LlmModel model, std::string prompt, ai::ModelCallParams params,
                              std::optional<double> proxy_timeout = std::nullopt) {
  // The exception is kept as an exception_ptr so a test can check both its type and its message
  // from one failed call.
  try {
    call(model, std::move(prompt), std::move(params), proxy_timeout);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string message_of(std::exception_ptr error) {
  try {
    // Works only for errors derived from std::exception.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class OpenAiCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    // The base setup runs first, then the tool registration; signing in comes before any relay
    // call.
    ScriptedCloudTest::SetUp();
    register_lookup_tool();
    sign_in("openai");
  }

  // The provider requests the relay received, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& r : model_->requests()) {
      // Every recorded request must have gone to "openai_relay" with status 200, with the refusal
      // text shown otherwise. The relay-failure test never calls this.
      EXPECT_EQ(r.function, "openai_relay");
      EXPECT_EQ(r.status, 200) << r.refusal;
      out.push_back(r.payload);
    }
    return out;
  }
};

TEST_F(OpenAiCloudTest, ToolCallThenClosingReplyGivesTheReplyAndTheSummedUsage) {
  {
    std::lock_guard lock(lookup_mutex);
    lookup_args.clear();
  }
  model_->push({.tool_calls = {{.name = "oa_cloud_lookup", .arguments = {{"text", "apples"}}, .id = ""}}});
  model_->push({.tool_calls = {{.name = "closing_reply", .arguments = kValidReply, .id = ""}},
                .usage = {{"input_tokens", 30}, {"output_tokens", 7}, {"cost", 0.004}}});

  ai::ModelCallParams params;
  // Setting a reply model adds the closing_reply tool, which is listed first with strict set.
  params.response_format = &FunctionModel::record_type();
  params.tools = std::vector<std::string>{"oa_cloud_lookup"};
  auto [reply, usage] = call(LlmModel::GPT_6_LUNA_MEDIUM_FAST, "Count the apples.", params);

  EXPECT_EQ(reply, Json::array({kValidReply}));
  EXPECT_EQ(usage["input_tokens"], 40);
  EXPECT_EQ(usage["output_tokens"], 12);
  EXPECT_NEAR(usage["cost"].get<double>(), 0.005, 1e-12);
  const auto& counters = get_state().usage;
  EXPECT_EQ(counters.input_tokens, 40);
  EXPECT_EQ(counters.output_tokens, 12);
  EXPECT_NEAR(counters.session_cost, 0.005, 1e-12);
  {
    std::lock_guard lock(lookup_mutex);
    EXPECT_EQ(lookup_args, std::vector<Json>{Json({{"text", "apples"}})});
  }

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["llm_model_name"], "GPT_6_LUNA_MEDIUM_FAST");
  const Json& first = sent[0]["call_params"];
  // GPT_6_LUNA_MEDIUM_FAST becomes three request settings: the model id, a reasoning effort and a
  // service tier.
  EXPECT_EQ(first["model"], "gpt-6-luna");
  EXPECT_EQ(first["reasoning"], (Json{{"effort", "medium"}}));
  EXPECT_EQ(first["service_tier"], "fast");
  EXPECT_EQ(first["tool_choice"], "auto");
  ASSERT_EQ(first["tools"].size(), 2u);
  EXPECT_EQ(first["tools"][0]["name"], "closing_reply");
  EXPECT_EQ(first["tools"][0]["strict"], true);
  EXPECT_EQ(first["tools"][1]["name"], "oa_cloud_lookup");
  EXPECT_EQ(first["input"], Json::array({{{"role", "user"}, {"content", "Count the apples."}}}));

  // The second turn carries the model's call and its answer under the same call id.
  const Json& input = sent[1]["call_params"]["input"];
  ASSERT_GE(input.size(), 3u) << input.dump(2);
  // The model's function call and the tool's answer are the last two input items, joined by the
  // same call_id.
  const Json& fc = input[input.size() - 2];
  const Json& out = input[input.size() - 1];
  EXPECT_EQ(fc["type"], "function_call");
  EXPECT_EQ(fc["name"], "oa_cloud_lookup");
  EXPECT_EQ(out, (Json{{"type", "function_call_output"}, {"call_id", fc["call_id"]}, {"output", "42 apples"}}));
}

TEST_F(OpenAiCloudTest, TextRepliesWithoutAReplyModel) {
  // With tools: the loop ends at the first text answer.
  model_->push({.text = "Nothing to count."});
  ai::ModelCallParams with_tools;
  with_tools.tools = std::vector<std::string>{"oa_cloud_lookup"};
  // With tools but no reply model, the first text answer ends the loop. The default scripted usage
  // is returned as is.
  auto [reply, usage] = call(LlmModel::GPT_6_LUNA_LOW, "Hello?", with_tools);
  EXPECT_EQ(reply, Json::array({"Nothing to count."}));
  EXPECT_EQ(usage, (Json{{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.001}}));

  // Neither tools nor a reply model: one plain request with the history; system
  // text goes as a "system" input item and the system prompt as "instructions".
  model_->push({.text = "Plain answer.", .usage = {{"input_tokens", 3}, {"output_tokens", 2}, {"cost", 0.0002}}});
  ai::ModelCallParams plain;
  plain.messages = Json::array({{{"role", "system"}, {"content", "Be brief."}},
                                {{"role", "user"}, {"content", "Hi"}},
                                {{"role", "assistant"}, {"content", "Hello."}}});
  plain.system_prompt = "You are terse.";
  auto [plain_reply, plain_usage] = call(LlmModel::GPT_6_LUNA_LOW, "And now?", plain);
  EXPECT_EQ(plain_reply, Json::array({"Plain answer."}));
  EXPECT_EQ(plain_usage, (Json{{"input_tokens", 3}, {"output_tokens", 2}, {"cost", 0.0002}}));

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  const Json& params = sent[1]["call_params"];
  EXPECT_FALSE(params.contains("tools"));
  EXPECT_FALSE(params.contains("tool_choice"));
  EXPECT_EQ(params["instructions"], "You are terse.");
  EXPECT_EQ(params["input"], Json::array({{{"role", "system"}, {"content", "Be brief."}},
                                          {{"role", "user"}, {"content", "Hi"}},
                                          {{"role", "assistant"}, {"content", "Hello."}},
                                          {{"role", "user"}, {"content", "And now?"}}}));
  // The session counter adds both calls in this test: 10 + 3 = 13 input tokens.
  EXPECT_EQ(get_state().usage.input_tokens, 13);
}

TEST_F(OpenAiCloudTest, ThreeTextRepliesUnderAReplyModelFail) {
  // Three text-only turns. Under a reply model each one is invalid, and the third raises the
  // error.
  for (int i = 0; i < 3; ++i) model_->push({.text = "I refuse to use tools."});
  ai::ModelCallParams params;
  params.response_format = &FunctionModel::record_type();
  auto error = failure_of(LlmModel::GPT_6_LUNA_LOW, "Summarise.", params);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), QuarvoInvalidResponseError);
  EXPECT_EQ(message_of(error), "LLM made 3 consecutive invalid responses");

  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // Each invalid turn adds the model's message and the nudge.
  const Json& input = sent[2]["call_params"]["input"];
  // The third request holds the user prompt plus, for each of the two earlier invalid turns, the
  // model's message and the nudge: 1 + 2 × 2 = 5 items.
  ASSERT_EQ(input.size(), 5u) << input.dump(2);
  EXPECT_EQ(input[1]["type"], "message");
  EXPECT_EQ(
      input[2],
      (Json{{"role", "user"},
            {"content", "You **must** call the `closing_reply` tool and return its output to complete your task."}}));
  // No tools are enabled here, so only the reply model's closing_reply tool is sent.
  EXPECT_EQ(sent[0]["call_params"]["tools"].size(), 1u);  // the closing-reply tool alone
}

TEST_F(OpenAiCloudTest, RelayFailuresKeepTheirKinds) {
  // A refused balance: the 402 lies along the chain of causes.
  model_->push({.status = 402});
  auto refused = failure_of(LlmModel::GPT_6_LUNA_LOW, "Hi", {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(message_of(refused), "Failed to call OpenAI relay");
  EXPECT_TRUE(ai::detail::_exception_is_402(refused));

  // A relay that does not answer in time.
  model_->push({.text = "late", .delay = std::chrono::milliseconds(2500)});
  auto late = failure_of(LlmModel::GPT_6_LUNA_LOW, "Hi", {}, 0.5);
  ASSERT_TRUE(late);
  EXPECT_THROW(std::rethrow_exception(late), QuarvoTimeoutError);
  EXPECT_EQ(message_of(late), "OpenAI relay timed out after 0.5s");
  EXPECT_FALSE(ai::detail::_exception_is_402(late));
}

}  // namespace
