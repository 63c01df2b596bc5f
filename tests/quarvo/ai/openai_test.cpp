// The OpenAI-family adapter without the relay: request settings, the tool list,
// reading a Responses API reply and running its function calls.

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/openai.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/recording_window.hpp"
#include "support/reference_mcp.hpp"

namespace {

using aio::run;

using namespace quarvo;
using namespace quarvo::ai::openai::detail;
using Json = nlohmann::ordered_json;

// Counts every oa_echo run in the process; the closing-reply test resets it before checking it.
std::atomic<int> echo_calls{0};

// The "strict" key is added only when asked for; the tool list reports strict false for
// declarations without it.
Json declaration(const std::string& name, bool strict = false) {
  Json d{{"name", name},
         {"description", "Test tool " + name + "."},
         {"parameters", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}};
  if (strict) d["strict"] = true;
  return d;
}

// The test tools, registered once per process in this order.
void register_test_tools() {
  // Registered once per process. The tool list follows this registration order, not the order in
  // which tools are requested.
  static const bool done = [] {
    using ai::tools::TOOL_MAPPING;
    TOOL_MAPPING.register_tool({.name = "oa_echo",
                                .async_fn = {},
                                .blocking_fn = [](Json args) -> Json {
                                  echo_calls += 1;
                                  return "echo: " + args.value("text", std::string());
                                },
                                .declaration = declaration("oa_echo")});
    TOOL_MAPPING.register_tool({.name = "oa_strict",
                                .async_fn = [](Json) -> aio::Task<Json> { co_return Json("strict"); },
                                .blocking_fn = {},
                                .declaration = declaration("oa_strict", true)});
    TOOL_MAPPING.register_tool({.name = "oa_fail",
                                .async_fn = [](Json) -> aio::Task<Json> {
                                  // The unreachable co_return makes the lambda a coroutine, so the
                                  // throw happens inside the task body rather than when the lambda
                                  // is called.
                                  throw std::runtime_error("disk on fire");
                                  co_return Json();
                                },
                                .blocking_fn = {},
                                .declaration = declaration("oa_fail")});
    // Returns a null JSON value, which the walk answers with a fixed "no result" error.
    TOOL_MAPPING.register_tool({.name = "oa_null",
                                .async_fn = [](Json) -> aio::Task<Json> { co_return Json(); },
                                .blocking_fn = {},
                                .declaration = declaration("oa_null")});
    TOOL_MAPPING.register_tool({.name = "oa_abort",
                                .async_fn = [](Json) -> aio::Task<Json> {
                                  // QuarvoAbortChat is not turned into an error output; it leaves
                                  // the walk, as the abort test expects.
                                  throw QuarvoAbortChat();
                                  co_return Json();
                                },
                                .blocking_fn = {},
                                .declaration = declaration("oa_abort")});
    return true;
  }();
  (void)done;
}

// A name or arguments can be left out to build malformed calls. The item id is "fc_" plus the
// call_id, while outputs refer to the bare call_id.
Json function_call(const std::string& call_id, std::optional<std::string> name, std::optional<std::string> arguments) {
  Json call{{"type", "function_call"}, {"id", "fc_" + call_id}, {"call_id", call_id}};
  if (name) call["name"] = *name;
  if (arguments) call["arguments"] = *arguments;
  call["status"] = "completed";
  return call;
}

// A minimal Responses-style reply whose "output" holds the given items in order.
Json reply_with(const std::vector<Json>& items) {
  return Json{{"id", "resp_1"}, {"object", "response"}, {"output", Json(items)}};
}

// Runs the reply's calls in a fresh attempt (repeat record and closing-reply count).
std::pair<Json, Json> invoke(Json reply, std::vector<std::string> enabled, const RecordType* format = nullptr,
                             MCPAccessPolicy policy = MCPAccessPolicy::READ_ONLY) {
  // Each call gets a fresh loop and fresh sessions. A null format means no reply model, so
  // "closing_reply" gets no special handling.
  return run([](Json reply, std::vector<std::string> enabled, const RecordType* format,
                MCPAccessPolicy policy) -> aio::Task<std::pair<Json, Json>> {
    ai::start_tool_call_session();
    ai::start_closing_reply_session();
    co_return co_await _invoke_tool_calls(std::move(reply), std::move(enabled), format, policy);
  }(std::move(reply), std::move(enabled), format, policy));
}

const RecordType& reply_model() { return FunctionModel::record_type(); }
const Json kValidReply = {{"name", "parse"}, {"summary", "Parses the input."}};

class OpenAiAdapterTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    register_test_tools();
    // The session is started after the tools are registered, before each test body.
    start_session();
  }
};

// ---- request settings ----

TEST(OpenAiRequest, ModelSettingsComeFromTheRecordAndOnlyAreSet) {
  struct Case {
    LlmModel model;
    Json before;
    Json after;
  };
  // Only model, reasoning and service_tier are written, and only those the record produces.
  // Existing keys keep their values and positions: in the third case "model" is overwritten in
  // place after "service_tier". The test compares dump() output because ordered_json keeps key
  // order.
  const std::vector<Case> cases = {
      {LlmModel::GPT_6_LUNA_MEDIUM_FAST,
       Json::object(),
       {{"model", "gpt-6-luna"}, {"reasoning", {{"effort", "medium"}}}, {"service_tier", "fast"}}},
      {LlmModel::GPT_6_1_SOL_XHIGH, Json::object(), {{"model", "gpt-6.1-sol"}, {"reasoning", {{"effort", "xhigh"}}}}},
      // Keys the record does not produce keep their values and places.
      {LlmModel::GPT_6_LUNA_LOW,
       {{"service_tier", "flex"}, {"model", "old"}},
       {{"service_tier", "flex"}, {"model", "gpt-6-luna"}, {"reasoning", {{"effort", "low"}}}}},
  };
  for (const auto& c : cases) {
    Json params = c.before;
    // The function edits the object in place and returns a reference to the same object.
    Json& same = _set_model_params(c.model, params);
    EXPECT_EQ(&same, &params);
    EXPECT_EQ(params.dump(), c.after.dump()) << name(c.model);
  }
}

TEST_F(OpenAiAdapterTest, ThinkingBoostMovesToTheBoostModelAndKeepsOtherSettings) {
  Json params = Json::object();
  _set_model_params(LlmModel::GPT_6_LUNA_MEDIUM_FAST, params);

  auto [same_model, same_params] = _apply_thinking_boost(LlmModel::GPT_6_LUNA_MEDIUM_FAST, params);
  EXPECT_EQ(same_model, LlmModel::GPT_6_LUNA_MEDIUM_FAST);
  // Without the issue's thinking_boost flag, both the model and the settings come back unchanged.
  EXPECT_EQ(same_params, params);

  // With the flag set, the model becomes the boost model and "model" is rewritten to its id. The
  // reasoning effort and the tier the boost model does not set are kept.
  get_issue().thinking_boost = true;
  auto [boost_model, boosted] = _apply_thinking_boost(LlmModel::GPT_6_LUNA_MEDIUM_FAST, params);
  EXPECT_EQ(boost_model, ai::get_boost_model(LlmModel::GPT_6_LUNA_MEDIUM_FAST));
  EXPECT_EQ(boosted["model"], id(boost_model));
  EXPECT_EQ(boosted["reasoning"], (Json{{"effort", "medium"}}));
  EXPECT_EQ(boosted["service_tier"], "fast");  // the boost model sets no tier
  // Boosting the boost model again leaves it as it is.
  EXPECT_EQ(_apply_thinking_boost(boost_model, boosted).first, boost_model);
}

TEST_F(OpenAiAdapterTest, ToolListHasTheClosingReplyThenEnabledToolsThenMcpTools) {
  const Json mcp = Json::array({{{"type", "function"},
                                 {"function",
                                  {{"name", "mcp__srv__look"},
                                   {"description", "Looks."},
                                   {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}}});
  // Asks for a registered but differently ordered pair, an unknown name and a duplicate. The
  // result has four entries: closing_reply, then oa_echo and oa_strict in registration order with
  // the duplicate listed once and the unknown dropped, then the MCP tool.
  Json tools = _openai_tool_schemas({"oa_strict", "missing", "oa_echo", "oa_echo"}, mcp, &reply_model());
  ASSERT_EQ(tools.size(), 4u) << tools.dump(2);

  EXPECT_EQ(tools[0], ai::closing_reply_blueprint(reply_model(), LlmFamily::OPENAI));
  EXPECT_EQ(tools[0]["type"], "function");
  EXPECT_EQ(tools[0]["name"], "closing_reply");
  EXPECT_EQ(tools[0]["strict"], true);

  // Registration order, flat Responses form; "strict" false unless declared.
  Json echo = declaration("oa_echo");
  EXPECT_EQ(tools[1].dump(), (Json{{"type", "function"},
                                   {"name", "oa_echo"},
                                   {"description", echo["description"]},
                                   {"parameters", echo["parameters"]},
                                   {"strict", false}})
                                 .dump());
  EXPECT_EQ(tools[2]["name"], "oa_strict");
  EXPECT_EQ(tools[2]["strict"], true);
  // The MCP entry arrives in the nested {"type","function":{...}} form and comes out flat, like
  // the registered tools, with strict false.
  EXPECT_EQ(tools[3].dump(), (Json{{"type", "function"},
                                   {"name", "mcp__srv__look"},
                                   {"description", "Looks."},
                                   {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                                   {"strict", false}})
                                 .dump());

  // No tools, no MCP tools and no reply model give an empty list.
  EXPECT_EQ(_openai_tool_schemas({}, Json::array(), nullptr), Json::array());
}

// ---- reply reading ----

TEST(OpenAiReply, TextIsTheOutputTextPartsOfMessageItems) {
  // The reasoning item and the refusal part add no text, and the function call is not part of the
  // text either.
  Json reply =
      reply_with(Json::array({{{"type", "reasoning"}, {"id", "rs_1"}, {"summary", Json::array()}},
                              {{"type", "message"},
                               {"id", "msg_1"},
                               {"role", "assistant"},
                               {"content",
                                {{{"type", "output_text"}, {"text", "Hello "}, {"annotations", Json::array()}},
                                 {{"type", "refusal"}, {"refusal", "no"}},
                                 {{"type", "output_text"}, {"text", "world"}, {"annotations", Json::array()}}}}},
                              function_call("call_1", "oa_echo", "{}")})
                     .get<std::vector<Json>>());
  // The output_text parts are joined with no separator: "Hello " + "world".
  EXPECT_EQ(_output_text(reply), "Hello world");
  Json calls = _function_calls(reply);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call_id"], "call_1");

  // A reply with no output, or a null output, gives empty text and an empty call list instead of
  // failing.
  EXPECT_EQ(_output_text(Json::object()), "");
  EXPECT_EQ(_function_calls(Json{{"output", nullptr}}), Json::array());
}

// ---- function calls ----

TEST_F(OpenAiAdapterTest, EveryCallIsAnsweredWithItsResultOrAFixedText) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    std::string output;  // the expected text, or its beginning when it ends with "..."
  };
  // "nothing_here" is enabled but never registered, and the MCP alias has no server loaded. listed
  // shows the enabled names in order, in the bracketed form the error text uses.
  const std::vector<std::string> enabled = {"oa_echo", "oa_fail", "oa_null", "nothing_here", "mcp__srv__look"};
  const std::string listed = "['oa_echo', 'oa_fail', 'oa_null', 'nothing_here', 'mcp__srv__look']";
  // A call to a registered tool that is not enabled is refused, and a missing name is shown as
  // 'None'. An unregistered but enabled name, unreadable arguments, too-deep nesting (20000 levels
  // against the 512 limit), a thrown error, a null result and an unloaded MCP tool each produce
  // their own fixed text.
  const std::vector<Case> cases = {
      {"oa_echo", R"({"text": "hi"})", "echo: hi"},
      {"oa_echo", std::nullopt, "echo: "},
      {"oa_strict", "{}", "ERROR: Tool 'oa_strict' is disabled. Available tools: " + listed},
      {std::nullopt, "{}", "ERROR: Tool 'None' is disabled. Available tools: " + listed},
      {"nothing_here", "{}", "ERROR - no tool for nothing_here"},
      {"oa_echo", "{", "ERROR decoding arguments for oa_echo: ..."},
      {"oa_echo", "", "ERROR decoding arguments for oa_echo: ..."},
      {"oa_echo", std::string(20000, '[') + std::string(20000, ']'),
       "ERROR decoding arguments for oa_echo: JSON value nested deeper than 512 levels"},
      {"oa_fail", "{}", "ERROR executing oa_fail: disk on fire"},
      {"oa_null", "{}", "ERROR executing oa_null: the tool returned no result."},
      {"mcp__srv__look", R"({"rationale": "look", "arguments": {}})",
       "ERROR executing mcp__srv__look: MCP tool 'mcp__srv__look' on server 'unknown': tool is unloaded or "
       "invalidated."},
      // Without a reply model, "closing_reply" is just a name that is not enabled.
      {"closing_reply", R"({"name": "x", "summary": "y"})",
       "ERROR: Tool 'closing_reply' is disabled. Available tools: " + listed},
  };
  Json items = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    items.push_back(function_call("call_" + std::to_string(i), cases[i].name, cases[i].arguments));
  }
  Json message = {
      {"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "Working."}}}}};
  // The text message comes first, so all outputs must follow every received item, in call order.
  items.insert(items.begin(), message);

  auto [turn, closing] = invoke(reply_with(items.get<std::vector<Json>>()), enabled);
  EXPECT_TRUE(closing.is_null());
  // The reply's items as received, then one output per call, in call order.
  ASSERT_EQ(turn.size(), items.size() + cases.size()) << turn.dump(2);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(turn[i], items[i]);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& out = turn[items.size() + i];
    EXPECT_EQ(out["type"], "function_call_output");
    EXPECT_EQ(out["call_id"], "call_" + std::to_string(i));
    const std::string text = out["output"].get<std::string>();
    const std::string& want = cases[i].output;
    // For undecodable arguments only the prefix is fixed. The decoder's own message must follow,
    // without the library's "[json.exception" tag.
    if (want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - 3))) << text;
      EXPECT_GT(text.size(), want.size() - 3) << "the decoder's message follows";
      EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, want) << "case " << i;
    }
  }
  // Each kind of failure also leaves its own log line at the expected level.
  EXPECT_TRUE(logged("warning", "LLM attempted to call disabled tool: 'oa_strict'. Enabled tools: " + listed));
  EXPECT_TRUE(logged("error", "No tool registered for 'nothing_here'"));
  EXPECT_TRUE(logged("error", "Error invoking tool 'oa_fail': disk on fire"));
  EXPECT_TRUE(logged("error", "Error decoding JSON arguments for oa_echo: "));
  EXPECT_TRUE(logged("error", "Tool 'oa_null' returned no result."));
}

TEST_F(OpenAiAdapterTest, AValidClosingReplyEndsTheWalk) {
  const std::vector<std::string> enabled = {"oa_echo"};
  const std::string closing_args = kValidReply.dump();
  {
    // echo_calls is shared by all tests, so it is reset before counting.
    echo_calls = 0;
    Json items =
        Json::array({function_call("c1", "closing_reply", closing_args), function_call("c2", "oa_echo", "{}")});
    // A valid closing_reply returns its arguments at once. No output is added for it, and the
    // later oa_echo call never runs.
    auto [turn, closing] = invoke(reply_with(items.get<std::vector<Json>>()), enabled, &reply_model());
    EXPECT_EQ(closing, kValidReply);
    EXPECT_EQ(turn, items);  // nothing answered, the later call not run
    EXPECT_EQ(echo_calls, 0);
  }
  {
    Json items = Json::array(
        {function_call("c1", "oa_echo", R"({"text": "a"})"), function_call("c2", "closing_reply", closing_args)});
    // Calls before the closing reply run and are answered, so the turn holds 2 items plus 1
    // output; the closing reply itself gets no output.
    auto [turn, closing] = invoke(reply_with(items.get<std::vector<Json>>()), enabled, &reply_model());
    EXPECT_EQ(closing, kValidReply);
    ASSERT_EQ(turn.size(), 3u);
    EXPECT_EQ(turn[2]["output"], "echo: a");
    EXPECT_EQ(echo_calls, 1);
  }
  {
    Json items = Json::array({function_call("c1", "closing_reply", R"({"name": "x"})")});
    // Arguments missing "summary" are answered with a retry message and no closing value, so the
    // walk can continue.
    auto [turn, closing] = invoke(reply_with(items.get<std::vector<Json>>()), enabled, &reply_model());
    EXPECT_TRUE(closing.is_null());
    ASSERT_EQ(turn.size(), 2u);
    EXPECT_TRUE(turn[1]["output"].get<std::string>().starts_with("\nERROR: Bad call to closing_reply. Try again"))
        << turn[1]["output"];
  }
}

TEST_F(OpenAiAdapterTest, RepeatAbortAndClosingReplyLimitLeaveTheWalk) {
  const std::vector<std::string> enabled = {"oa_echo", "oa_abort"};
  Json same = function_call("c", "oa_echo", R"({"text": "again"})");
  // Four identical calls in one reply raise the repeat error, an aborting tool leaves the walk,
  // and three invalid closing replies in one attempt raise the closing-reply error.
  EXPECT_THROW(invoke(reply_with({same, same, same, same}), enabled), QuarvoToolCallRepeatError);
  EXPECT_THROW(invoke(reply_with({function_call("c", "oa_abort", "{}")}), enabled), QuarvoAbortChat);
  Json bad = function_call("c", "closing_reply", "{}");
  EXPECT_THROW(invoke(reply_with({bad, bad, bad}), enabled, &reply_model()), QuarvoClosingReplyError);

  // The second and third identical calls are refused but answered.
  auto [turn, closing] = invoke(reply_with({same, same, same}), enabled);
  ASSERT_EQ(turn.size(), 6u);
  // turn[3] is the first output, after the three received items, and that first call runs
  // normally.
  EXPECT_EQ(turn[3]["output"], "echo: again");
  EXPECT_TRUE(turn[4]["output"].get<std::string>().starts_with("BLOCKED: ")) << turn[4]["output"];
}

// invoke() in a request scope holding the reference MCP server's echo tool.
std::pair<Json, Json> invoke_with_echo_loaded(Json reply, std::vector<std::string> enabled, MCPAccessPolicy policy) {
  return run(
      [](Json reply, std::vector<std::string> enabled, MCPAccessPolicy policy) -> aio::Task<std::pair<Json, Json>> {
        // The reference echo tool is loaded into a request scope before the sessions start, and
        // the scope is ended with its token after the walk.
        LiveContext& state = get_state();
        test_support::RecordingWindow window(state);
        test_support::ReferenceServers servers;
        auto token = co_await test_support::load_reference_tools(state, window, servers, {"echo"});
        ai::start_tool_call_session();
        ai::start_closing_reply_session();
        auto out = co_await _invoke_tool_calls(std::move(reply), std::move(enabled), nullptr, policy);
        ai::end_mcp_tool_scope(std::move(token));
        co_return out;
      }(std::move(reply), std::move(enabled), policy));
}

TEST_F(OpenAiAdapterTest, McpAliasesGoThroughTheBridgeUnderThePolicy) {
  // Needs the reference MCP server installed; the test stops here if it is not.
  ASSERT_TRUE(test_support::reference_mcp_server_installed());
  const std::string alias = ai::mcp_tool_alias("everything", "echo");
  // The alias is built from the server and tool names, and MCP arguments are wrapped with a
  // rationale.
  Json call = function_call("m1", alias, R"({"rationale": "to look", "arguments": {"message": "q1"}})");
  auto [turn, closing] =
      invoke_with_echo_loaded(reply_with({call}), {alias}, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  ASSERT_EQ(turn.size(), 2u);
  // Under a policy that allows mutation with authorization, the bridge runs the echo tool and
  // returns its answer.
  EXPECT_EQ(turn[1]["output"], "Echo: q1");
  auto [read_only, unused] = invoke_with_echo_loaded(reply_with({call}), {alias}, MCPAccessPolicy::READ_ONLY);
  ASSERT_EQ(read_only.size(), 2u);
  // Under READ_ONLY the call is still answered, with a fixed denial text instead of the tool's
  // result.
  EXPECT_EQ(read_only[1]["output"], "MCP tool invocation denied: policy permits read-only tools only.");
}

}  // namespace
