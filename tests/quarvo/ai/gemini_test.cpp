// The Gemini typed objects and request conversion, and the Gemini adapter's
// pieces that need no relay: generation config, history, declarations with
// schema adaptation, and the execution of a reply's function calls with real
// registered tools.

#include "quarvo/ai/gemini.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/gemini_relay.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/recording_window.hpp"
#include "support/reference_mcp.hpp"

namespace quarvo::ai {
namespace {

using aio::run;

using Json = nlohmann::ordered_json;
using gemini_types::Content;
using gemini_types::GenerateContentConfig;
using gemini_types::GenerateContentResponse;
using gemini_types::Part;

// ---- typed objects ----

TEST(GeminiTypes, PartsKeepUnknownMembersAndDumpEveryField) {
  // The part carries a known call, a signature and one member the type does not know, so the dump
  // below can show where unknown members end up.
  Part part = Part::from_json(Json::parse(
      R"({"function_call": {"name": "open_document", "args": {"path": "a.txt"}}, "thought_signature": "c2ln", "extra_member": [1, 2]})"));
  // function_call() yields a pointer that is null when the member is absent; ASSERT stops the test
  // before the next line could dereference a null.
  ASSERT_NE(part.function_call(), nullptr);
  EXPECT_EQ((*part.function_call())["name"], "open_document");
  // text() is an empty optional when the input has no "text" member.
  EXPECT_FALSE(part.text());

  // The expected key list shows the dump's shape: every known field appears in a fixed order,
  // present or not, and unknown members follow after them.
  Json dump = part.model_dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dump.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "inline_data", "file_data", "function_call", "function_response",
                                            "executable_code", "code_execution_result", "thought", "thought_signature",
                                            "video_metadata", "extra_member"}));
  // A known field missing from the input is dumped as JSON null rather than left out.
  EXPECT_TRUE(dump["text"].is_null());
  EXPECT_EQ(dump["thought_signature"], "c2ln");
  EXPECT_EQ(dump["extra_member"], Json::parse("[1, 2]"));
  EXPECT_EQ(dump["function_call"], Json::parse(R"({"name": "open_document", "args": {"path": "a.txt"}})"));

  // A dumped part read back is the same part plus explicit nulls: same accessors, same dump.
  Part again = Part::from_json(dump);
  // Parsing the dump back in, with its explicit nulls, gives the same dump, so a null member reads
  // the same as an absent one.
  EXPECT_EQ(again.model_dump(), dump);
}

TEST(GeminiTypes, MalformedPartsAndResponsesAreRefused) {
  // Each text breaks exactly one type rule: a part that is not an object, a non-string text, a
  // non-object call, a non-string name, non-object args, and a non-boolean thought.
  const std::vector<std::string> bad_parts = {R"("text")",
                                              R"({"text": 3})",
                                              R"({"function_call": "x"})",
                                              R"({"function_call": {"name": 1}})",
                                              R"({"function_call": {"name": "a", "args": [1]}})",
                                              R"({"thought": "yes"})"};
  for (const auto& text : bad_parts) {
    // Streaming the text into the assertion names the case that failed.
    EXPECT_THROW(Part::from_json(Json::parse(text)), std::invalid_argument) << text;
  }
  // "parts" must be an array; a lone object is refused rather than wrapped in a list.
  EXPECT_THROW(Content::from_json(Json::parse(R"({"parts": {"text": "a"}})")), std::invalid_argument);
  // Unlike a part, a response refuses members it does not know. The try/catch is there to check
  // the exact message, which names the member.
  try {
    GenerateContentResponse::from_json(Json::parse(R"({"candidates": [], "surprise": 1})"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GenerateContentResponse does not take the member 'surprise'.");
  }
}

TEST(GeminiTypes, ResponseTextJoinsTextPartsWithoutThoughts) {
  struct Case {
    const char* payload;
    std::optional<std::string> text;
  };
  // Traced: no candidates, no content, no parts, or only call parts give nullopt, while an empty
  // text part gives "". In the last case the thought part and the call are skipped and "Hel" and
  // "lo" are joined without a separator into "Hello". The second candidate's "other" never counts,
  // so only the first candidate is read.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"candidates": []})", std::nullopt},
      {R"({"candidates": [{"finish_reason": "STOP"}]})", std::nullopt},
      {R"({"candidates": [{"content": {"role": "model"}}]})", std::nullopt},
      {R"({"candidates": [{"content": {"parts": [{"function_call": {"name": "x"}}]}}]})", std::nullopt},
      {R"({"candidates": [{"content": {"parts": [{"text": ""}]}}]})", ""},
      {R"({"candidates": [{"content": {"parts": [{"text": "plan", "thought": true}, {"text": "Hel"},
          {"function_call": {"name": "x"}}, {"text": "lo"}]}}, {"content": {"parts": [{"text": "other"}]}}]})",
       "Hello"},
  };
  for (const auto& c : cases) {
    auto response = GenerateContentResponse::from_json(Json::parse(c.payload));
    EXPECT_EQ(response.text(), c.text) << c.payload;
  }
  // usage_metadata is optional, and an empty object still counts as present.
  EXPECT_FALSE(GenerateContentResponse::from_json(Json::object()).usage_metadata);
  EXPECT_TRUE(GenerateContentResponse::from_json(Json::parse(R"({"usage_metadata": {}})")).usage_metadata);
}

// set() keeps members in first-insertion order. Setting "model" again replaces the value but keeps
// its slot, so the dump starts with "gemini-y".
TEST(GeminiRequestConversion, MembersKeepTheirOrderAndTypedValuesAreDumped) {
  std::vector<Content> contents = {Content{"user", std::vector<Part>{Part::from_text("hi")}}};
  GeminiRequest request;
  request.set("model", Json("gemini-x"))
      .set("contents", contents)
      .set("config",
           GenerateContentConfig(Json::parse(R"({"temperature": 0.5, "tools": null, "b": {"z": 1, "a": 2}})")))
      .set("extra", Json::parse(R"({"zeta": [1, {"y": 2, "x": 3}], "alpha": null})"));
  request.set("model", Json("gemini-y"));  // replaced in place

  // In the expected text, Content dumps every part field, nulls included, with "parts" before
  // "role". The config drops its null "tools" but keeps "z" before "a". The plain JSON under
  // "extra" keeps its "alpha": null and its key order.
  Json converted = params_to_dict(request);
  EXPECT_EQ(converted.dump(),
            R"({"model":"gemini-y","contents":[{"parts":[{"text":"hi","inline_data":null,"file_data":null,)"
            R"("function_call":null,"function_response":null,"executable_code":null,"code_execution_result":null,)"
            R"("thought":null,"thought_signature":null,"video_metadata":null}],"role":"user"}],)"
            R"("config":{"temperature":0.5,"b":{"z":1,"a":2}},"extra":{"zeta":[1,{"y":2,"x":3}],"alpha":null}})");

  // A plain text as contents and a plain map as config go out unchanged.
  GeminiRequest plain;
  // Contents and config given as raw JSON rather than typed objects come out as they were passed
  // in.
  plain.set("model", Json("m"))
      .set("contents", Json("what is new?"))
      .set("config", Json::parse(R"({"tools": [{"google_search": {}}]})"));
  EXPECT_EQ(params_to_dict(plain).dump(),
            R"({"model":"m","contents":"what is new?","config":{"tools":[{"google_search":{}}]}})");
  // A default Content converts with both of its fields as null.
  EXPECT_EQ(detail::_recursive_convert(Content{}).dump(), R"({"parts":null,"role":null})");
}

// Fixture for the tests that need a live session. SetUp stores the session context, and the tests
// change its auth and workflow state through ctx_.
class GeminiTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ctx_ = &start_session();
    register_test_tools();
  }

  // Wraps the arguments under "echo", so every answer shows exactly which arguments the tool
  // received.
  static aio::Task<Json> echo(Json args) { co_return Json{{"echo", std::move(args)}}; }

  // Tools that this binary alone registers: two with declarations (in this
  // order) and three that answer nothing, fail or end the chat.
  static void register_test_tools() {
    // TOOL_MAPPING is a global registry that outlives each test, so the five tools are registered
    // on the first SetUp only.
    static bool done = false;
    if (done) return;
    done = true;
    // gem_alpha's declaration carries "strict" and "additionalProperties" both at the top and
    // nested, and gem_beta's carries "type". The declaration test checks which of these are
    // stripped.
    Json alpha = Json::parse(R"({"name": "gem_alpha", "description": "First.", "strict": true,
      "parameters": {"type": "object", "properties": {"rows": {"type": "array", "items": {"type": "object",
      "properties": {"a": {"type": "string"}}, "additionalProperties": false}}}, "additionalProperties": false}})");
    Json beta = Json::parse(R"({"name": "gem_beta", "description": "Second.", "type": "function",
      "parameters": {"type": "object", "properties": {}}})");
    // gem_alpha and gem_beta fill the slot that takes a coroutine and come with declarations. The
    // other three leave that slot empty, put a plain function in the next one, and have no
    // declaration.
    tools::TOOL_MAPPING.register_tool(tools::Tool{"gem_alpha", echo, {}, alpha});
    tools::TOOL_MAPPING.register_tool(tools::Tool{"gem_beta", echo, {}, beta});
    // Returns null JSON; the executor answers that the same way as an unknown tool.
    tools::TOOL_MAPPING.register_tool(tools::Tool{"gem_none", {}, [](Json) { return Json(); }});
    tools::TOOL_MAPPING.register_tool(
        tools::Tool{"gem_fail", {}, [](Json) -> Json { throw std::runtime_error("disk full"); }});
    tools::TOOL_MAPPING.register_tool(tools::Tool{"gem_abort", {}, [](Json) -> Json { throw QuarvoAbortChat(); }});
  }

  // Builds a response with a single candidate whose content has the model role and the given
  // parts.
  static GenerateContentResponse reply_with(const Json& parts) {
    return GenerateContentResponse::from_json(
        Json{{"candidates", Json::array({Json{{"content", Json{{"parts", parts}, {"role", "model"}}}}})}});
  }

  // Arguments default to an empty object; a call with no "args" at all is built by hand in the
  // failure test.
  static Json call(const std::string& name, Json args = Json::object()) {
    return Json{{"function_call", Json{{"name", name}, {"args", std::move(args)}}}};
  }

  // Starts the closing-reply and tool-call sessions before each run of the executor, so every
  // reply in these tests is handled in freshly started sessions.
  static aio::Task<gemini::ToolCallOutcome> invoke(GenerateContentResponse response, std::vector<std::string> enabled,
                                                   const RecordType* response_format = nullptr) {
    start_closing_reply_session();
    start_tool_call_session();
    co_return co_await gemini::_invoke_tool_calls(std::move(response), std::move(enabled), response_format);
  }

  // Dereferences each function_response without a null check, so every tool output is expected to
  // carry one.
  static std::vector<Json> answers(const gemini::ToolCallOutcome& outcome) {
    std::vector<Json> out;
    for (const auto& part : outcome.tool_outputs) out.push_back(*part.function_response());
    return out;
  }

  LiveContext* ctx_ = nullptr;
};

// ClarifiedGoal serves as the closing-reply schema; a payload such as {"clarified_goal": "Ship
// it."} passes it.
const RecordType& reply_model() { return ClarifiedGoal::record_type(); }

TEST_F(GeminiTest, SignedOutRelayCallsFailBeforeAnythingIsSent) {
  // Both a missing token and an empty token count as signed out.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ctx_->auth.skyvault_id_token = token;
    try {
      run(gemini_relay(GeminiRequest{}));
      FAIL() << "no error";
    } catch (const QuarvoError&) {
      FAIL() << "a product error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "User not authenticated. Cannot call Gemini relay.");
    }
  }
}

TEST_F(GeminiTest, GenerationConfigFollowsTheModelRecord) {
  using L = GeminiThinkingLevel;
  using B = GeminiThinkingBudget;
  struct Case {
    LlmEngineRouting record;
    const char* config;
  };
  // Traced: a level becomes "thinking_level"; budget DISABLED becomes 0 and AUTOMATIC becomes -1.
  // When a level and a budget are both set, only the level is kept, and in that case the
  // temperature of 0.0 does not appear. A FLEX tier comes out as "service_tier" ahead of the
  // temperature, and a bare record gives {}.
  const Case cases[] = {
      {{.id = "g", .family = LlmFamily::GEMINI, .gemini_thinking_level = L::HIGH},
       R"({"thinking_config":{"thinking_level":"high"}})"},
      {{.id = "g", .family = LlmFamily::GEMINI, .gemini_thinking_budget = B::DISABLED},
       R"({"thinking_config":{"thinking_budget":0}})"},
      {{.id = "g", .family = LlmFamily::GEMINI, .gemini_thinking_budget = B::AUTOMATIC},
       R"({"thinking_config":{"thinking_budget":-1}})"},
      {{.id = "g",
        .family = LlmFamily::GEMINI,
        .temperature = 0.0,
        .gemini_thinking_budget = B::AUTOMATIC,
        .gemini_thinking_level = L::MINIMAL},
       R"({"thinking_config":{"thinking_level":"minimal"}})"},
      {{.id = "g", .family = LlmFamily::GEMINI, .temperature = 0.7, .gemini_service_tier = GeminiServiceTier::FLEX},
       R"({"service_tier":"flex","temperature":0.7})"},
      {{.id = "g", .family = LlmFamily::GEMINI}, R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini::_gen_model_config(c.record).dump(), c.config);
  // A predefined model goes through the same path; here it yields a medium level and the priority
  // tier, with thinking_config first.
  EXPECT_EQ(gemini::_gen_model_config(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST).dump(),
            R"({"thinking_config":{"thinking_level":"medium"},"service_tier":"priority"})");
}

TEST_F(GeminiTest, ThinkingBoostFollowsTheCurrentIssue) {
  const LlmModel model = LlmModel::GEMINI_3_1_FLASH_LITE;
  // With the issue's flag never set, the model stays as it is.
  EXPECT_EQ(gemini::_apply_thinking_boost(model), id(model));
  ctx_->workflow.issue.thinking_boost = false;
  EXPECT_EQ(gemini::_apply_thinking_boost(model), id(model));
  ctx_->workflow.issue.thinking_boost = true;
  // Only a true thinking_boost swaps in the boost model, and the next line shows that the swap
  // leaves the flag set.
  EXPECT_EQ(gemini::_apply_thinking_boost(model), id(get_boost_model(model)));
  EXPECT_EQ(ctx_->workflow.issue.thinking_boost, true);
}

TEST_F(GeminiTest, HistoryBecomesContentsAndOneSystemInstruction) {
  struct Case {
    const char* messages;  // null: no history
    std::optional<std::string> system_prompt;
    const char* contents;  // role:text, ...
    std::optional<std::string> instruction;
  };
  // Traced: system messages leave the contents and are joined with a blank line, and the prompt
  // argument is appended after them, giving "A\n\nC". An empty prompt adds nothing. One empty
  // system message gives no instruction, but two give "\n\n", so emptiness is judged on the joined
  // text. "assistant" becomes "model", and "P" is always appended as the last user turn, even when
  // it repeats the history's last message.
  const Case cases[] = {
      {nullptr, std::nullopt, "user:P", std::nullopt},
      {nullptr, "C", "user:P", "C"},
      {nullptr, "", "user:P", std::nullopt},
      {R"([{"role":"system","content":"A"},{"role":"user","content":"Q"},{"role":"assistant","content":"R"}])", "C",
       "user:Q,model:R,user:P", "A\n\nC"},
      {R"([{"role":"system","content":"A"},{"role":"system","content":"B"}])", std::nullopt, "user:P", "A\n\nB"},
      {R"([{"role":"system","content":""}])", std::nullopt, "user:P", std::nullopt},
      {R"([{"role":"system","content":""},{"role":"system","content":""}])", std::nullopt, "user:P", "\n\n"},
      {R"([{"role":"user","content":"Q"},{"role":"user","content":"P"}])", std::nullopt, "user:Q,user:P", std::nullopt},
      {R"([{"role":"assistant","content":"P"}])", std::nullopt, "model:P,user:P", std::nullopt},
      {R"([{"role":"user","content":""}])", std::nullopt, "user:,user:P", std::nullopt},
  };
  for (const auto& c : cases) {
    gemini::GeminiOptions options;
    if (c.messages) options.messages = Json::parse(c.messages);
    options.system_instruction = c.system_prompt;
    auto [contents, instruction] = gemini::_prepare_gemini_history(options, "P");
    std::string shown;
    for (const auto& content : contents) {
      // Each converted message becomes a content with exactly one text part.
      ASSERT_EQ(content.parts->size(), 1u);
      if (!shown.empty()) shown += ",";
      shown += *content.role + ":" + *content.parts->front().text();
    }
    EXPECT_EQ(shown, c.contents) << (c.messages ? c.messages : "none");
    EXPECT_EQ(instruction, c.instruction) << (c.messages ? c.messages : "none");
  }
  gemini::GeminiOptions bad;
  bad.messages = Json::parse(R"([{"role":"tool","content":"x"}])");
  // A role other than system, user or assistant, such as "tool", is refused with
  // std::domain_error.
  EXPECT_THROW(gemini::_prepare_gemini_history(bad, "P"), std::domain_error);
}

TEST_F(GeminiTest, TheTurnCapGivesAnEmptyReplyListWithTheUsage) {
  // The limit is pinned because the logged warning below quotes it.
  EXPECT_EQ(env::MAX_TOOL_CALLS, 1000);
  const Json usage = {{"input_tokens", 2000}, {"output_tokens", 1000}, {"cost", 0.5}};
  // At the cap there are no replies to return, and the usage comes back unchanged, next to a
  // warning log and a yellow console line.
  auto [replies, returned] = gemini::_turn_cap_reached(usage);
  EXPECT_EQ(replies, Json::array());
  EXPECT_EQ(returned, usage);
  EXPECT_TRUE(logged("warning", "Reached maximum tool calls (1000) without final response for Gemini."));
  EXPECT_EQ(lines(), (std::vector<ConsoleCapture::Line>{{"\nMaximum number of tool calls reached.", "yellow"}}));
}

TEST_F(GeminiTest, ExtendingTheHistoryLeavesTheOldListAlone) {
  // A nullopt history starts a new list; the result is a fresh vector.
  auto one = extend_message_history(std::nullopt, "user", {Part::from_text("a")});
  ASSERT_EQ(one.size(), 1u);
  // An empty parts list still gives a content whose parts are present but empty.
  auto two = extend_message_history(one, "model", {});
  ASSERT_EQ(two.size(), 2u);
  // The first list keeps its size, and its element equals the copy in the new list.
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(two[1].role, "model");
  EXPECT_TRUE(two[1].parts && two[1].parts->empty());
  EXPECT_EQ(two[0], one[0]);
}

TEST_F(GeminiTest, DeclarationsListClosingReplyThenBuiltInsInRegistryOrderThenMcpTools) {
  // With no enabled tools, no MCP tools and no reply model, nothing is declared.
  EXPECT_EQ(gemini::_gemini_tool_declarations({}, Json::array(), nullptr), Json::array());

  Json only_closing = gemini::_gemini_tool_declarations({}, Json::array(), &reply_model());
  ASSERT_EQ(only_closing.size(), 1u);
  EXPECT_EQ(only_closing[0]["name"], "closing_reply");
  // The closing-reply schema loses its top-level "additionalProperties".
  EXPECT_FALSE(only_closing[0]["parameters"].contains("additionalProperties"));

  // A reply model with a list of records: only the top-level "additionalProperties" goes.
  Json nested = gemini::_gemini_tool_declarations({}, Json::array(), &McpToolSearchResponse::record_type());
  // For a reply model with nested records, the nested "additionalProperties": false and "title"
  // stay; only the top-level one is removed.
  const Json& items = nested[0]["parameters"]["properties"]["candidates"]["items"];
  EXPECT_FALSE(nested[0]["parameters"].contains("additionalProperties"));
  EXPECT_EQ(items["additionalProperties"], false);
  EXPECT_TRUE(items.contains("title"));

  Json mcp = Json::parse(R"([{"name": "mcp__srv__look", "description": "Looks.", "strict": true,
    "parameters": {"type": "object", "properties": {"rationale": {"type": "string"}, "arguments": {"type": "object"}},
    "required": ["rationale", "arguments"]}}])");
  // The enabled names are passed in the order mcp, beta, alpha, yet closing_reply comes first,
  // then the built-ins in registration order (alpha before beta), then the MCP array's entries.
  Json declarations =
      gemini::_gemini_tool_declarations({"mcp__srv__look", "gem_beta", "gem_alpha"}, mcp, &reply_model());
  std::vector<std::string> names;
  for (const auto& d : declarations) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"closing_reply", "gem_alpha", "gem_beta", "mcp__srv__look"}));

  // "strict", "type" and the top-level "additionalProperties" go; nested ones stay.
  EXPECT_EQ(declarations[1].dump(),
            R"({"name":"gem_alpha","description":"First.","parameters":{"type":"object","properties":{"rows":)"
            R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}},)"
            R"("additionalProperties":false}}}}})");
  EXPECT_FALSE(declarations[2].contains("type"));
  EXPECT_FALSE(declarations[3].contains("strict"));
  // The registry's own declarations are untouched.
  Json registered = tools::TOOL_MAPPING.at("gem_alpha").declaration.value();
  EXPECT_EQ(registered["strict"], true);
  EXPECT_EQ(registered["parameters"]["additionalProperties"], false);
}

TEST_F(GeminiTest, McpSchemasAreAdaptedToTheGeminiSubset) {
  Json declaration = Json::parse(R"({"name": "mcp__fs__read", "description": "Reads.", "x-extra": 1, "parameters":
    {"type": "object", "properties": {"rationale": {"type": "string", "maxLength": 160},
     "arguments": {"$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Args", "type": "object",
       "additionalProperties": true, "properties": {"title": {"type": "string", "default": "x", "examples": ["a"]},
       "paths": {"type": "array", "items": {"type": "string", "$id": "p"}, "minItems": 1}},
       "required": ["paths", "ghost"]}}, "required": ["rationale", "arguments"]}})");
  // Traced: the unknown top-level "x-extra" and rationale's "maxLength" stay. Under "arguments",
  // the keywords "$schema", "title", a true "additionalProperties", "default", "examples" and
  // "$id" are dropped, while "minItems" stays. The property named "title" survives because it is a
  // property key, not a keyword, and "required" keeps "ghost" even though no such property exists.
  EXPECT_EQ(gemini::_adapt_mcp_function_schema(declaration).dump(),
            R"({"name":"mcp__fs__read","description":"Reads.","x-extra":1,"parameters":{"type":"object",)"
            R"("properties":{"rationale":{"type":"string","maxLength":160},"arguments":{"type":"object",)"
            R"("properties":{"title":{"type":"string"},"paths":{"type":"array","items":{"type":"string"},)"
            R"("minItems":1}},"required":["paths","ghost"]}},"required":["rationale","arguments"]}})");

  struct Refusal {
    const char* declaration;
    // True means std::domain_error is expected; false means std::invalid_argument.
    bool value_error;  // std::domain_error, else std::invalid_argument
    const char* message;
  };
  // Paths are the dotted property names from "parameters", with the "properties" keyword skipped.
  // A missing name is shown as '<unknown>'. An "additionalProperties" of false is refused, where a
  // true one was dropped above. A list type is printed in the quoted list form seen in the
  // message.
  const Refusal refusals[] = {
      {R"({"name": "t"})", false, "MCP tool 't' has no valid Gemini input schema."},
      {R"({"parameters": []})", false, "MCP tool '<unknown>' has no valid Gemini input schema."},
      {R"({"name": "t", "parameters": {"type": "object", "properties": {"arguments": {"type": "object",
          "additionalProperties": false}}}})",
       true,
       "MCP tool 't' cannot be declared for Gemini: unsupported schema feature 'additionalProperties' at "
       "'parameters.arguments'."},
      {R"({"name": "t", "parameters": {"properties": {"arguments": {"properties": {"mode": {"anyOf": []}}}}}})", true,
       "MCP tool 't' cannot be declared for Gemini: unsupported schema feature 'anyOf' at "
       "'parameters.arguments.mode'."},
      {R"({"name": "t", "parameters": {"properties": {"a": {"type": ["string", "null"]}}}})", true,
       "MCP tool 't' has unsupported Gemini schema type '['string', 'null']' at 'parameters.a'."},
      {R"({"name": "t", "parameters": {"properties": {"a": {"type": "date"}}}})", true,
       "MCP tool 't' has unsupported Gemini schema type 'date' at 'parameters.a'."},
      {R"({"name": "t", "parameters": {"properties": {"a": {"type": "array", "items": [{"type": "string"}]}}}})", false,
       "MCP tool 't' has invalid array items at 'parameters.a'."},
      {R"({"name": "t", "parameters": {"properties": []}})", false,
       "MCP tool 't' has invalid properties at 'parameters'."},
      {R"({"name": "t", "parameters": {"properties": {"paths": {"items": "x"}}}})", false,
       "MCP tool 't' has invalid array items at 'parameters.paths'."},
      {R"({"name": "t", "parameters": {"properties": {"paths": {"type": "array", "items": {"items": 3}}}}})", false,
       "MCP tool 't' has invalid array items at 'parameters.paths.items'."},
      {R"({"name": "t", "parameters": {"properties": {"a": 5}}})", false,
       "MCP tool 't' has an invalid schema at 'parameters.a'."},
  };
  // Each refusal is caught by its type, and the flag says whether that type was the expected one.
  for (const auto& r : refusals) {
    try {
      gemini::_adapt_mcp_function_schema(Json::parse(r.declaration));
      ADD_FAILURE() << "no refusal for " << r.declaration;
    } catch (const std::domain_error& e) {
      EXPECT_TRUE(r.value_error) << r.declaration;
      EXPECT_EQ(std::string(e.what()), r.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(r.value_error) << r.declaration;
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // One refused MCP declaration fails the whole list.
  Json two = Json::array({declaration, Json::parse(R"({"name": "t", "parameters": {"oneOf": []}})")});
  // The first declaration alone adapts without error, yet one refused MCP declaration is enough to
  // make the whole list throw.
  EXPECT_THROW(gemini::_gemini_tool_declarations({}, two, nullptr), std::domain_error);
}

TEST_F(GeminiTest, ToolCallsAreAnsweredInOrderUntilAnAcceptedClosingReply) {
  const Json valid = Json{{"clarified_goal", "Ship it."}};
  {
    // A response with no candidates, or with content lacking parts, gives an empty outcome rather
    // than an error.
    auto outcome = run(invoke(GenerateContentResponse::from_json(Json::object()), {"gem_alpha"}));
    EXPECT_TRUE(outcome.model_parts.empty());
    EXPECT_TRUE(outcome.tool_outputs.empty());
    EXPECT_FALSE(outcome.closing_payload);
    auto no_parts = run(
        invoke(GenerateContentResponse::from_json(Json::parse(R"({"candidates": [{"content": {}}]})")), {"gem_alpha"}));
    EXPECT_TRUE(no_parts.model_parts.empty());
  }
  {
    // The text part stays in model_parts next to the calls, and gem_beta's missing arguments are
    // echoed as {}.
    Json parts = Json::array({Json{{"text", "Looking."}}, call("gem_alpha", {{"n", 1}}), call("gem_beta")});
    parts[1]["thought_signature"] = "c2ln";
    auto outcome = run(invoke(reply_with(parts), {"gem_alpha", "gem_beta"}, &reply_model()));
    ASSERT_EQ(outcome.model_parts.size(), 3u);
    // The thought signature is kept on the model part that is handed back.
    EXPECT_EQ(outcome.model_parts[1].members()["thought_signature"], "c2ln");
    EXPECT_EQ(answers(outcome),
              (std::vector<Json>{Json::parse(R"({"name":"gem_alpha","response":{"output":{"echo":{"n":1}}}})"),
                                 Json::parse(R"({"name":"gem_beta","response":{"output":{"echo":{}}}})")}));
    EXPECT_FALSE(outcome.closing_payload);
  }
  {
    // An accepted closing reply placed first stops execution, so gem_alpha never runs; model_parts
    // still holds both parts.
    auto first = run(invoke(reply_with(Json::array({call("closing_reply", valid), call("gem_alpha")})), {"gem_alpha"},
                            &reply_model()));
    EXPECT_EQ(first.model_parts.size(), 2u);
    EXPECT_TRUE(first.tool_outputs.empty());
    EXPECT_EQ(first.closing_payload, valid);
    // Placed last, the closing reply comes after one answered call.
    auto last = run(invoke(reply_with(Json::array({call("gem_alpha"), call("closing_reply", valid)})), {"gem_alpha"},
                           &reply_model()));
    EXPECT_EQ(last.tool_outputs.size(), 1u);
    EXPECT_EQ(last.closing_payload, valid);
  }
  {
    // Without a reply model "closing_reply" is an ordinary (here disabled) name.
    auto outcome = run(invoke(reply_with(Json::array({call("closing_reply", valid)})), {"gem_alpha"}));
    EXPECT_FALSE(outcome.closing_payload);
    EXPECT_EQ(answers(outcome)[0]["response"]["error"],
              "Tool 'closing_reply' is disabled. Available tools: ['gem_alpha']");
  }
}

TEST_F(GeminiTest, FailedToolCallsAreAnsweredWithTheirTexts) {
  Json nameless = Json{{"function_call", Json{{"args", Json::object()}}}};
  Json argless = Json{{"function_call", Json{{"name", "gem_alpha"}}}};
  // Each of the seven parts fails a different way, and each still gets one answer, in order.
  Json parts = Json::array({call("closing_reply", {{"clarified_goal", 5}}), call("store_document"), call("gem_unknown"),
                            call("gem_none"), call("gem_fail"), nameless, argless});
  auto outcome = run(
      invoke(reply_with(parts), {"open_document", "gem_unknown", "gem_none", "gem_fail", "gem_alpha"}, &reply_model()));
  auto got = answers(outcome);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]["name"], "closing_reply");
  // A payload that fails the schema, here a number for clarified_goal, is answered with a retry
  // message rather than ending the turn.
  EXPECT_TRUE(got[0]["response"]["error"].get<std::string>().starts_with(
      "\nERROR: Bad call to closing_reply. Try again to complete the task."));
  // The disabled-tool text lists the enabled names in the order given, in a quoted-list form.
  const std::string enabled = "['open_document', 'gem_unknown', 'gem_none', 'gem_fail', 'gem_alpha']";
  EXPECT_EQ(
      got[1],
      Json::parse(
          R"({"name":"store_document","response":{"error":"Tool 'store_document' is disabled. Available tools: )" +
          enabled + R"("}})"));
  // gem_unknown is enabled but never registered.
  EXPECT_EQ(got[2]["response"], Json::parse(R"({"error":"Tool gem_unknown not found."})"));
  // The null result from gem_none gives the same answer as an unknown tool, but the last log check
  // shows no error is logged for it.
  EXPECT_EQ(got[3]["response"], Json::parse(R"({"error":"Tool gem_none not found."})"));
  EXPECT_EQ(got[4]["response"], Json::parse(R"({"error":"Error executing tool gem_fail: disk full"})"));
  // A call without a name gets a null name in its answer, and the messages show it as 'None'.
  EXPECT_TRUE(got[5]["name"].is_null());
  EXPECT_EQ(got[5]["response"]["error"], "Tool 'None' is disabled. Available tools: " + enabled);
  // A call without "args" runs with empty arguments.
  EXPECT_EQ(got[6]["response"], Json::parse(R"({"output":{"echo":{}}})"));

  EXPECT_TRUE(logged("warning", "LLM attempted to call disabled tool: 'store_document'."));
  EXPECT_TRUE(logged("warning", "LLM attempted to call disabled tool: 'None'."));
  EXPECT_TRUE(logged("error", "Tool 'gem_unknown' not found in tool_mapping."));
  EXPECT_TRUE(logged("error", "Error executing tool 'gem_fail': disk full"));
  EXPECT_FALSE(logged("error", "gem_none"));
}

TEST_F(GeminiTest, RepeatsAbortsAndTheClosingReplyLimitLeaveTheExecutor) {
  Json same = call("gem_alpha", {{"n", 1}});
  // Four identical calls in one reply throw, while three (checked below) do not.
  EXPECT_THROW(run(invoke(reply_with(Json::array({same, same, same, same})), {"gem_alpha"})),
               QuarvoToolCallRepeatError);
  EXPECT_THROW(run(invoke(reply_with(Json::array({call("gem_abort")})), {"gem_abort"})), QuarvoAbortChat);
  Json bad = call("closing_reply", {{"nope", 1}});
  // Three bad closing replies end with QuarvoClosingReplyError, even though no tool is enabled.
  EXPECT_THROW(run(invoke(reply_with(Json::array({bad, bad, bad})), {}, &reply_model())), QuarvoClosingReplyError);

  // The second and third identical calls are answered with the dispatcher's refusal.
  auto outcome = [&] {
    try {
      return run(invoke(reply_with(Json::array({same, same, same})), {"gem_alpha"}));
    } catch (...) {
      ADD_FAILURE() << "three identical calls raised";
      return gemini::ToolCallOutcome{};
    }
  }();
  auto got = answers(outcome);
  ASSERT_EQ(got.size(), 3u);
  // A blocked repeat is answered in "output", not in "error".
  EXPECT_TRUE(got[1]["response"]["output"].get<std::string>().starts_with("BLOCKED: "));
}

TEST_F(GeminiTest, McpAliasesRunThroughTheBridge) {
  ASSERT_TRUE(test_support::reference_mcp_server_installed());
  Json envelope = Json::parse(R"({"rationale": "Need the file.", "arguments": {"path": "a"}})");
  // An alias that no loaded tool answers to is reported as unloaded, on the server 'unknown'.
  auto outcome = run(invoke(reply_with(Json::array({call("mcp__fs__read", envelope)})), {"mcp__fs__read"}));
  EXPECT_EQ(answers(outcome)[0]["response"],
            Json::parse(R"({"error":"Error executing tool mcp__fs__read: MCP tool 'mcp__fs__read' on server )"
                        R"('unknown': tool is unloaded or invalidated."})"));

  // The loaded tool runs under the request's policy.
  const std::string alias = mcp_tool_alias("everything", "echo");
  auto ran_under = [&](MCPAccessPolicy policy) {
    // The coroutine lambda captures nothing and takes its inputs as parameters, so the coroutine
    // frame holds them by value. Captures would belong to the lambda object, which is a temporary
    // that dies before the coroutine finishes.
    return run([](LiveContext& state, Json parts, std::string alias,
                  MCPAccessPolicy policy) -> aio::Task<gemini::ToolCallOutcome> {
      test_support::RecordingWindow window(state);
      test_support::ReferenceServers servers;
      auto token = co_await test_support::load_reference_tools(state, window, servers, {"echo"});
      // The tool-call session is started after the reference tools are loaded and before the
      // executor runs.
      start_tool_call_session();
      auto out = co_await gemini::_invoke_tool_calls(reply_with(parts), {alias}, nullptr, policy);
      // The tool scope is ended with the load token before the window and servers go out of scope.
      end_mcp_tool_scope(std::move(token));
      co_return out;
    }(*ctx_, Json::array({call(alias, Json::parse(R"({"rationale": "Say it.", "arguments": {"message": "hi"}})"))}),
                                          alias, policy));
  };
  // The same call succeeds under MUTATING_WITH_AUTHORIZATION, while under READ_ONLY the denial
  // comes back as output text rather than as an error.
  EXPECT_EQ(answers(ran_under(MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION))[0]["response"],
            Json::parse(R"({"output":"Echo: hi"})"));
  EXPECT_EQ(answers(ran_under(MCPAccessPolicy::READ_ONLY))[0]["response"],
            Json::parse(R"({"output":"MCP tool invocation denied: policy permits read-only tools only."})"));
}

}  // namespace
}  // namespace quarvo::ai
