// Whole model requests through invoke_model, the real provider adapters and
// relay clients, the cloud client and the local test cloud: a scripted model
// answers behind the three model relays.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "support/local_cloud.hpp"
#include "support/scripted_model.hpp"

namespace qa = quarvo::ai;
using Json = nlohmann::ordered_json;
using quarvo::LlmModel;

namespace {

using aio::run;

// A missing text falls back to an empty string, giving "echo: " instead of a throw;
// {"text":"hello"} gives "echo: hello".
aio::Task<Json> echo(Json args) { co_return Json("echo: " + args.value("text", std::string())); }

// A tool the scripted model calls; registered once per process.
void register_echo_tool() {
  // SetUp runs for every test in the process, so the registry is checked first and the tool is
  // registered only once.
  if (qa::tools::TOOL_MAPPING.contains("echo_words")) return;
  qa::tools::Tool tool;
  tool.name = "echo_words";
  // Only the async body is set; the declaration below is what the model is offered.
  tool.async_fn = echo;
  tool.declaration = Json{{"name", "echo_words"},
                          {"description", "Repeats the given text."},
                          {"parameters",
                           {{"type", "object"},
                            {"properties", {{"text", {{"type", "string"}, {"description", "What to repeat."}}}}},
                            {"required", Json::array({"text"})}}}};
  qa::tools::TOOL_MAPPING.register_tool(std::move(tool));
}

class InvokeModelCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    sign_in();
    register_echo_tool();
  }
};

TEST_F(InvokeModelCloudTest, EachFamilyRunsAToolThenClosesWithAValidReply) {
  struct Case {
    LlmModel model;
    const char* relay;
  };
  const Case cases[] = {
      {LlmModel::GPT_6_LUNA_HIGH, "openai_relay"},
      {LlmModel::GEMINI_3_5_FLASH_LITE_HIGH, "gemini_relay"},
      {LlmModel::CLAUDE_HAIKU_5_5, "generic_relay"},
  };
  // The usage counters live in shared session state and grow across cases, so each case measures
  // differences from the values taken before it.
  auto& usage = quarvo::get_state().usage;
  for (const auto& c : cases) {
    SCOPED_TRACE(quarvo::name(c.model));
    const auto before = model_->requests().size();
    const long long input_before = usage.input_tokens;
    const long long output_before = usage.output_tokens;
    const double cost_before = usage.session_cost;

    // Two turns per family: the echo call billed 100/20/0.25, then closing_reply billed
    // 150/30/0.5, summing to 250, 50 and 0.75.
    model_->push({.tool_calls = {{.name = "echo_words", .arguments = Json{{"text", "hello"}}}},
                  .usage = Json{{"input_tokens", 100}, {"output_tokens", 20}, {"cost", 0.25}}});
    model_->push({.tool_calls = {{.name = "closing_reply", .arguments = Json{{"questions", Json::array({"Why?"})}}}},
                  .usage = Json{{"input_tokens", 150}, {"output_tokens", 30}, {"cost", 0.5}}});

    qa::ModelCallParams params;
    params.response_format = &quarvo::Questions::record_type();
    params.tools = std::vector<std::string>{"echo_words"};
    Json replies = run(qa::invoke_model({c.model}, "Ask me one question.", params));

    ASSERT_EQ(replies.size(), 1u) << replies.dump();
    EXPECT_EQ(replies[0], Json({{"questions", Json::array({"Why?"})}}));
    EXPECT_EQ(usage.input_tokens - input_before, 250);
    EXPECT_EQ(usage.output_tokens - output_before, 50);
    // Cost is compared within a tolerance because a difference of doubles need not be exact.
    EXPECT_NEAR(usage.session_cost - cost_before, 0.75, 1e-9);
    EXPECT_EQ(model_->remaining(), 0u);

    auto requests = model_->requests();
    // Each case adds exactly two requests, all to the relay named for that family.
    ASSERT_EQ(requests.size(), before + 2);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].function, c.relay);
      EXPECT_EQ(requests[i].status, 200) << requests[i].refusal;
      EXPECT_TRUE(requests[i].sealed);
    }
    // The tool's result went back to the model in the second request.
    EXPECT_NE(requests.back().plain_text->find("echo: hello"), std::string::npos);
  }
}

TEST_F(InvokeModelCloudTest, AFailingRelayFailsOverToTheNextModel) {
  // The first model's relay fails with 500 and the second model answers in plain text through its
  // own relay.
  model_->push({.status = 500});
  model_->push({.text = "a plain answer"});
  Json replies = run(qa::invoke_model({LlmModel::CLAUDE_HAIKU_5_5, LlmModel::GPT_6_LUNA_HIGH}, "Say something."));
  EXPECT_EQ(replies, Json::array({"a plain answer"}));
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].function, "generic_relay");
  EXPECT_EQ(requests[1].function, "openai_relay");
  // The warning names the failed model and carries the relay's error message.
  EXPECT_TRUE(logged("warning", "LLM call with CLAUDE_HAIKU_5_5 failed: Failed to call generic relay"));
}

}  // namespace
