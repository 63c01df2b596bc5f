// The MCP tool bridge: aliases, schema checks, the envelope, redaction and
// result text on constructed values; discovery, loading and invocation
// against the reference MCP server over stdio.

#include "quarvo/ai/tool_server_catalog.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/recording_window.hpp"
#include "support/reference_mcp.hpp"

namespace quarvo::ai::tool_server_catalog {
namespace {

using namespace std::chrono_literals;
using aio::Task;
namespace fs = std::filesystem;

using test_support::ReferenceServers;

// Turns a thrown std::exception into its text, or "no error" when nothing is thrown, so success
// and each failure compare as plain strings.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// ---- constructed values ----

TEST(ToolAlias, EncodesThePairAndDecodesItBack) {
  // Each alias is "mcp__" followed by an encoding of the server and tool pair; decoding must give
  // the pair back.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"fs", "read", "mcp__WyJmcyIsInJlYWQiXQ"},
      {"db", "query", "mcp__WyJkYiIsInF1ZXJ5Il0"},
      {"fs", "caf\u00e9", "mcp__WyJmcyIsImNhZlx1MDBlOSJd"},
      {"fs", "~~~", "mcp__WyJmcyIsIn5-fiJd"},
  };
  for (const auto& [server, tool, alias] : cases) {
    EXPECT_EQ(mcp_tool_alias(server, tool), alias);
    EXPECT_EQ(detail::_decode_mcp_alias(alias), std::pair(server, tool)) << alias;
  }
  // Characters outside the basic plane, spaces and slashes survive the round trip.
  const auto astral = mcp_tool_alias("s\u6f22", "t\U0001F600 /x");
  EXPECT_EQ(detail::_decode_mcp_alias(astral), std::pair(std::string("s\u6f22"), std::string("t\U0001F600 /x")));
  // The encoded part without the prefix, with padding added, still decodes to the same pair.
  EXPECT_EQ(detail::_decode_mcp_alias("WyJmcyIsInJlYWQiXQ=="), std::pair(std::string("fs"), std::string("read")));
  // A tool name of one space is kept, while an empty tool name (in the list below) is refused.
  EXPECT_EQ(detail::_decode_mcp_alias(mcp_tool_alias("fs", " ")), std::pair(std::string("fs"), std::string(" ")));
  // The prefix alone, undecodable text, and encodings the decoder refuses all yield nullopt rather
  // than an exception.
  const std::vector<std::string> bad_aliases = {"mcp__",   "mcp__abc",     mcp_tool_alias("fs", ""), "mcp__eyJhIjoxfQ",
                                                "mcp__MQ", "mcp__WyJhIl0", "mcp__WyJhIiwiYiIsImMiXQ"};
  for (const auto& bad : bad_aliases) {
    EXPECT_EQ(detail::_decode_mcp_alias(bad), std::nullopt) << bad;
  }
  // Without metadata the server reads "unknown" and the tool is the alias itself; with a tool_name
  // only, that name is used.
  EXPECT_EQ(detail::_tool_identity("mcp__zz", nullptr, nullptr),
            std::pair(std::string("unknown"), std::string("mcp__zz")));
  const Json only_tool = {{"tool_name", "t"}};
  EXPECT_EQ(detail::_tool_identity("mcp__zz", &only_tool, nullptr),
            std::pair(std::string("unknown"), std::string("t")));
}

TEST(InputSchema, AcceptsOnlyThePlainObjectShape) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The type must be exactly "object". Properties may be null, `required` must be an array of
  // strings and may name undeclared members, and additionalProperties may itself be a schema. Each
  // property schema must be an object, and a NaN default is refused.
  const std::vector<std::pair<Json, bool>> cases = {
      {{{"type", "object"}}, true},
      {{{"type", "object"}, {"properties", nullptr}, {"required", Json::array()}}, true},
      {{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"required", {"undeclared"}}}, true},
      {{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}, true},
      {{{"type", "object"}, {"required", nullptr}}, false},
      {{{"type", "object"}, {"additionalProperties", nullptr}}, false},
      {{{"type", "object"}, {"required", {1}}}, false},
      {{{"type", "object"}, {"properties", {{"a", true}}}}, false},
      {{{"type", "object"}, {"properties", {{"a", "text"}}}}, false},
      {{{"type", "Object"}}, false},
      {{{"type", {"object", "null"}}}, false},
      {Json::object(), false},
      {nullptr, false},
      {Json::array(), false},
      {"object", false},
      {{{"type", "object"}, {"properties", {{"a", {{"default", nan}}}}}}, false},
  };
  for (const auto& [schema, ok] : cases) {
    // Every refusal gives the same text, naming the tool and the server.
    std::string error = error_of([&] { detail::_validate_input_schema(&schema, "fs", "read"); });
    EXPECT_EQ(error, ok ? "no error"
                        : "MCP tool 'read' on server 'fs' has a malformed input schema; refresh the server definition "
                          "before loading it.")
        << schema.dump();
  }
  // A missing schema is refused too.
  EXPECT_NE(error_of([] { detail::_validate_input_schema(nullptr, "fs", "read"); }), "no error");
}

TEST(ArgumentEnvelope, UnwrapsTheCallAndChecksTheRationale) {
  // Rationales may have up to 160 characters. Surrounding whitespace counts toward the limit (" "
  // + 159 + " " is 161 and fails), but blankness is judged after trimming.
  const std::string r160(160, 'r');
  // Extra members are ignored. An empty rationale with non-object arguments reports the blank
  // rationale, so the rationale is checked first.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"rationale", r160}, {"arguments", {{"b", 1}, {"a", 2}}}, {"extra", 1}}, "ok"},
      {{{"rationale", "  why  "}, {"arguments", Json::object()}}, "ok"},
      {{{"rationale", r160 + "r"}, {"arguments", Json::object()}},
       "MCP tool call rationale must be at most 160 characters."},
      {{{"rationale", " " + std::string(159, 'r') + " "}, {"arguments", Json::object()}},
       "MCP tool call rationale must be at most 160 characters."},
      {{{"rationale", " \n\t"}, {"arguments", Json::object()}}, "MCP tool call rationale must not be blank."},
      {{{"rationale", ""}, {"arguments", 5}}, "MCP tool call rationale must not be blank."},
      {{{"arguments", Json::object()}}, "MCP tool call requires a string model rationale."},
      {{{"rationale", 3}, {"arguments", Json::object()}}, "MCP tool call requires a string model rationale."},
      {{{"rationale", "why"}}, "MCP tool arguments must contain an arguments object."},
      {{{"rationale", "why"}, {"arguments", Json::array()}}, "MCP tool arguments must contain an arguments object."},
      {Json::array(), "MCP tool arguments must be an object containing rationale and arguments."},
      {nullptr, "MCP tool arguments must be an object containing rationale and arguments."},
  };
  for (const auto& [payload, expected] : cases) {
    std::string error = error_of([&] {
      auto [arguments, rationale] = parse_mcp_tool_call(payload);
      EXPECT_EQ(arguments, payload["arguments"]);
      EXPECT_EQ(Json(rationale), payload["rationale"]);
      // A success also ends in a thrown "ok" after its outputs are checked, so every case compares
      // one string.
      throw std::runtime_error("ok");
    });
    EXPECT_EQ(error, expected) << payload.dump();
  }
}

TEST(Redaction, TheApprovalTextTheLogLineAndTheSignature) {
  // Keys such as api_key, Password, client-secret and credentials are masked whatever their value
  // and case, while a bare `key` is not. Lists are searched too. Inside strings, Basic and Bearer
  // tokens, URL user info and `token` query values are masked, and 3.0 stays "3.0".
  const Json arguments = {{"api_key", "k1"},         {"Password", 5},
                          {"client-secret", {1, 2}}, {"credentials", {{"x", 1}}},
                          {"key", "plain"},          {"list", {{{"password", "p"}, {"n", "ok"}}}},
                          {"text", "basic usage"},   {"url", "https://u:pw@h/p?token=abc&x=1"},
                          {"note", "caf\u00e9 3"},   {"count", 3.0}};
  EXPECT_EQ(format_mcp_invocation("s", "t", arguments, "use Bearer abc.def"),
            "Server: s\nTool: t\nArguments: {\"api_key\": \"[REDACTED]\", \"Password\": \"[REDACTED]\", "
            "\"client-secret\": \"[REDACTED]\", \"credentials\": \"[REDACTED]\", \"key\": \"plain\", \"list\": "
            "[{\"password\": \"[REDACTED]\", \"n\": \"ok\"}], \"text\": \"Basic [REDACTED]\", \"url\": "
            "\"https://[REDACTED]@h/p?token=[REDACTED]&x=1\", \"note\": \"caf\u00e9 3\", \"count\": 3.0}\n\n"
            "Reason: use Bearer [REDACTED]");
  // Without a rationale the reason line stays empty.
  EXPECT_EQ(format_mcp_invocation("s", "t", Json::object()), "Server: s\nTool: t\nArguments: {}\n\nReason: ");
  // Strings take single quotes unless they contain one, then double quotes, and a masked value is
  // shown quoted.
  EXPECT_EQ(detail::_tool_call_log_line("fs", "read", {{"path", "a'b"}, {"count", 3}, {"token", 7}, {"f", 3.0}}),
            "[TOOL] fs.read(path=\"a'b\", count=3, token='[REDACTED]', f=3.0)");

  // The display is cut at 4000 characters, counted in code points.
  const std::string base = format_mcp_invocation("s", "t", {{"v", ""}});
  // The fill makes the plain-ASCII display exactly 4000 characters long.
  const std::size_t fill = 4000 - (base.size());
  EXPECT_EQ(format_mcp_invocation("s", "t", {{"v", std::string(fill, 'x')}}).size(), 4000u);
  // One two-byte é makes 4001 code points. The first 4000 end at "Reason:" without the trailing
  // space, then "…" and " [truncated]" follow: 4000 + 1 + 12 = 4013.
  const std::string cut = format_mcp_invocation("s", "t", {{"v", "\u00e9" + std::string(fill, 'x')}});
  EXPECT_TRUE(cut.ends_with("\n\nReason:\u2026 [truncated]")) << cut.substr(cut.size() - 30);
  EXPECT_EQ(pytext::cp_len(cut), 4013u);
  // A credential near the end of a long rationale is masked before the cut.
  const std::string reason = std::string(150, 'r') + " Bearer abcdefghijklmnop";
  // Masking turns 174 characters into 168 ("Bearer [REDACTED]"), and the cut to 160 then keeps 150
  // r's plus " Bearer [R", with no marker.
  EXPECT_EQ(detail::_bounded_rationale_display(reason), std::string(150, 'r') + " Bearer [R");

  // The signature is server, tool and canonical argument text: keys sorted at every level, compact
  // separators, non-ASCII kept as is.
  const auto one = detail::_mcp_invocation_signature("s", "t", {{"b", 1}, {"a", {{"d", "\u00e9"}, {"c", 2}}}});
  const auto two = detail::_mcp_invocation_signature("s", "t", {{"a", {{"c", 2}, {"d", "\u00e9"}}}, {"b", 1}});
  EXPECT_EQ(one, two);
  EXPECT_EQ(std::get<2>(one), "{\"a\":{\"c\":2,\"d\":\"\u00e9\"},\"b\":1}");
  // A different tool gives a different signature for the same arguments.
  EXPECT_NE(one, detail::_mcp_invocation_signature("s", "u", {{"b", 1}, {"a", {{"d", "\u00e9"}, {"c", 2}}}}));
}

TEST(ResultText, ConvertsEveryShapeOfResult) {
  const std::string ok_prefix = "MCP tool 't' on server 's' ";
  const std::string error_prefix = "MCP server reported an error for tool 't' on server 's': ";
  const Json text_a = {{"type", "text"}, {"text", "a"}};
  const Json image = {{"type", "image"}, {"data", "AA=="}};
  // Text blocks are joined with newlines and non-text blocks are skipped. A malformed text block
  // is dropped with a note, and content that is not a list is reported. Either error flag adds the
  // error prefix. Text starting "returned" gets the tool prefix and a period, and an empty text
  // stays empty.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"content", {text_a, image, {{"type", "text"}, {"text", "b"}}}}}, "a\nb"},
      {{{"content", {text_a, {{"type", "text"}}}}},
       "a\n" + ok_prefix + "returned malformed text content; malformed block was omitted."},
      {{{"content", Json::array()}},
       ok_prefix + "returned no text content (non-text and structured content is unsupported)."},
      {{{"content", {image}}},
       ok_prefix + "returned no text content (non-text and structured content is unsupported)."},
      {{{"content", {{{"type", "text"}, {"text", 5}}}}}, ok_prefix + "returned malformed text content."},
      {{{"content", "text"}}, ok_prefix + "returned malformed content; expected a list of content blocks."},
      {{{"content", {{"type", "text"}}}}, ok_prefix + "returned malformed content; expected a list of content blocks."},
      {Json::object(), ok_prefix + "returned no text content; result content is unavailable."},
      {{{"isError", true}}, error_prefix + "returned no text content; result content is unavailable"},
      {{{"is_error", true}, {"content", {text_a}}}, error_prefix + "a"},
      {{{"content", {{{"type", "text"}, {"text", ""}}}}}, ""},
      {{{"content", {{{"type", "text"}, {"text", "returned 3 rows"}}}}}, ok_prefix + "returned 3 rows."},
  };
  for (const auto& [result, text] : cases)
    EXPECT_EQ(detail::_tool_result_text(result, "s", "t"), text) << result.dump();
  // A tool's own text is returned as it is; only the server name in the generated error prefix is
  // masked.
  EXPECT_EQ(detail::_tool_result_text({{"content", {{{"type", "text"}, {"text", "Bearer abc"}}}}}, "Bearer xyz", "t"),
            "Bearer abc");
  EXPECT_EQ(detail::_tool_result_text({{"isError", true}, {"content", {text_a}}}, "Bearer xyz", "t"),
            "MCP server reported an error for tool 't' on server 'Bearer [REDACTED]': a");
}

TEST(InvocationError, NamesToolAndServerWithSecretsMasked) {
  // A period is always appended, even after one ("done..").
  EXPECT_STREQ(detail::_invocation_error("fs", "read", "boom").what(), "MCP tool 'read' on server 'fs': boom.");
  EXPECT_STREQ(detail::_invocation_error("fs", "read", "done.").what(), "MCP tool 'read' on server 'fs': done..");
  EXPECT_STREQ(detail::_invocation_error("Bearer a1", "t", "see https://u:p@h/").what(),
               "MCP tool 't' on server 'Bearer [REDACTED]': see https://[REDACTED]@h/.");
  const Json entry = {{"server_name", "fs"}, {"tool_name", "read"}, {"x", 1}};
  // Names must match exactly, with case and spaces counted; extra members are allowed, and a
  // non-object or a missing tool_name never matches.
  const std::vector<std::pair<Json, bool>> cases = {
      {entry, true},
      {nullptr, false},
      {Json::array({"fs", "read"}), false},
      {{{"server_name", "fs"}}, false},
      {{{"server_name", "FS"}, {"tool_name", "read"}}, false},
      {{{"server_name", "fs "}, {"tool_name", "read"}}, false},
  };
  for (const auto& [metadata, match] : cases) {
    EXPECT_EQ(detail::_registry_matches_identity(&metadata, "fs", "read"), match) << metadata.dump();
  }
}

// ---- against the reference server ----

class CatalogReadiness : public test_support::SessionTest {};

class ReferenceServerTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // An assertion in SetUp stops the test before any server is started.
    ASSERT_TRUE(test_support::reference_mcp_server_installed())
        << "MCP reference servers missing; scripts/setup.sh --tests installs them";
  }
};

TEST_F(ReferenceServerTest, DiscoveryFillsTheRegistryAndRefreshesOneServer) {
  LiveContext& session = start_session();
  aio::run([](LiveContext& state) -> Task<void> {
    ReferenceServers servers;
    // A full refresh drops every entry it did not find, including this stale one.
    state.mcp_tool_registry["stale"] = {{"server_name", "gone"}, {"tool_name", "x"}, {"description", ""}};
    // Only servers that failed to load are returned; the registry is filled from those that did.
    auto failed = co_await refresh_mcp_tool_registry(
        state.mcp_tool_registry, Json{{"missing", Json::object()}, {"everything", Json::object()}}, servers.loader());
    EXPECT_EQ(failed, std::vector<std::string>{"missing"});
    const Json& echo = state.mcp_tool_registry.at(mcp_tool_alias("everything", "echo"));
    // read_only_hint comes from the server's own annotation for the tool.
    EXPECT_EQ(echo, (Json{{"server_name", "everything"},
                          {"tool_name", "echo"},
                          {"description", "Echoes back the input string"},
                          {"read_only_hint", true}}));
    EXPECT_EQ(state.mcp_tool_registry.at(mcp_tool_alias("everything", "toggle-simulated-logging"))["read_only_hint"],
              false);
    EXPECT_FALSE(state.mcp_tool_registry.contains("stale"));
    const std::size_t count = state.mcp_tool_registry.size();
    EXPECT_GT(count, 5u);
    // Every alias decodes back to this server and the entry's own tool_name.
    for (const auto& [alias, entry] : state.mcp_tool_registry.items()) {
      EXPECT_EQ(detail::_decode_mcp_alias(alias),
                std::pair(std::string("everything"), entry["tool_name"].get<std::string>()));
    }

    // One server's refresh puts its entries after the others'; without a session they leave.
    state.mcp_tool_registry["other"] = {{"server_name", "other"}, {"tool_name", "x"}, {"description", ""}};
    state.mcp_tool_registry.erase("other");
    state.mcp_tool_registry["first"] = {{"server_name", "other"}, {"tool_name", "x"}, {"description", ""}};
    EXPECT_TRUE(co_await refresh_mcp_server_tools(state.mcp_tool_registry, "everything",
                                                  co_await servers.loader()("everything")));
    // The refreshed server's entries are re-added after "first", which thus becomes the first key,
    // and the size grows by that one entry.
    EXPECT_EQ(state.mcp_tool_registry.begin().key(), "first");
    EXPECT_EQ(state.mcp_tool_registry.size(), count + 1);
    // A refresh with no session removes the server's entries and returns false, leaving only
    // "first".
    EXPECT_FALSE(co_await refresh_mcp_server_tools(state.mcp_tool_registry, "everything", nullptr));
    EXPECT_EQ(state.mcp_tool_registry.size(), 1u);
    EXPECT_EQ(registered_mcp_tool_aliases(), std::vector<std::string>{"first"});
    // The link manager's status is kept apart from the registry and still reads connected.
    EXPECT_EQ(state.tool_server_link_manager.get_server_status("everything"), "connected");
  }(session));
}

// What awaiting `body` raises, as text.
template <class T>
Task<std::string> failure_text(Task<T> body) {
  // The coroutine form of error_of: the body's thrown text, or "no error".
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    co_return e.what();
  }
  co_return "no error";
}

TEST_F(ReferenceServerTest, LoadedToolsAreOfferedInvokedAndApproved) {
  const fs::path call_log = root_ / "tool_calls.log";
  // Tool calls are written to this file; the info level lets the [TOOL] lines through.
  logger::setup_tool_call_logging(call_log);
  logger::get("quarvo.ai.tool_server_catalog")->set_level(spdlog::level::info);
  LiveContext& session = start_session();
  aio::run([](LiveContext& state) -> Task<void> {
    test_support::RecordingWindow window(state);
    ReferenceServers servers;
    window.session_loader = servers.loader();
    co_await refresh_mcp_tool_registry(state.mcp_tool_registry, Json{{"everything", Json::object()}}, servers.loader());
    const std::string echo = mcp_tool_alias("everything", "echo");
    const std::string toggle = mcp_tool_alias("everything", "toggle-simulated-logging");
    const std::string sum = mcp_tool_alias("everything", "get-sum");

    // Loading needs an open tool scope, which begin_mcp_tool_scope opens.
    EXPECT_EQ(co_await failure_text(load_selected_mcp_tool("", "")),
              "MCP tools can only be loaded during an active invoke_model request.");
    // The token must be given back to end_mcp_tool_scope to close the scope.
    auto token = begin_mcp_tool_scope();
    EXPECT_EQ(co_await failure_text(load_selected_mcp_tool("everything", "")),
              "Provide the exact non-empty MCP server_name and tool_name from discovery.");
    EXPECT_EQ(co_await failure_text(load_selected_mcp_tool("everything", "nope")),
              "Unknown MCP tool 'nope' on server 'everything'. Refresh MCP discovery and select a listed tool.");
    Json definition = co_await load_selected_mcp_tool("everything", "echo");
    EXPECT_EQ(definition["name"], echo);
    EXPECT_EQ(definition["callable_name"], echo);
    EXPECT_EQ(definition["server_name"], "everything");
    EXPECT_EQ(definition["tool_name"], "echo");
    EXPECT_EQ(definition["inputSchema"]["properties"]["message"]["type"], "string");
    EXPECT_EQ(definition["annotations"]["readOnlyHint"], true);
    co_await load_selected_mcp_tool("everything", "toggle-simulated-logging");

    // Registered aliases the caller lists are replaced by the loaded ones, in load order.
    auto [names, schemas] =
        co_await load_provider_tool_server_catalog(std::vector<std::string>{"open_document", sum, "x"}, "generic");
    EXPECT_EQ(names, (std::vector<std::string>{"open_document", "x", echo, toggle}));
    EXPECT_EQ(schemas.size(), 2u);
    // Stops here so that a wrong count cannot index past the end.
    if (schemas.size() != 2u) co_return;
    EXPECT_EQ(schemas[0]["type"], "function");
    EXPECT_EQ(schemas[0]["function"]["name"], echo);
    EXPECT_EQ(schemas[0]["function"]["description"], "Echoes back the input string");
    const Json& envelope = schemas[0]["function"]["parameters"];
    // The tool's own schema is wrapped into a rationale-and-arguments envelope, which
    // parse_mcp_tool_call unwraps again.
    EXPECT_EQ(envelope["required"], Json::array({"rationale", "arguments"}));
    EXPECT_EQ(envelope["properties"]["rationale"]["description"],
              "Explain why this MCP tool call is needed in 1 to 160 characters in imperative mood.");
    EXPECT_EQ(envelope["properties"]["arguments"]["properties"]["message"]["type"], "string");
    EXPECT_EQ(schemas_aliases(schemas, "generic"), (std::vector<std::string>{echo, toggle}));
    auto [gemini_names, gemini] = co_await load_provider_tool_server_catalog(std::vector<std::string>{}, "gemini");
    EXPECT_EQ(gemini[1]["name"], toggle);
    auto [flat_names, flat] = co_await load_provider_tool_server_catalog(std::vector<std::string>{}, "openai");
    // The OpenAI shape is flat and starts with its "type" member.
    EXPECT_EQ(flat[0].begin().key(), "type");
    EXPECT_EQ(schemas_aliases(flat, "openai"), (std::vector<std::string>{echo, toggle}));

    // The model's call, unwrapped as a provider does, under the read-only policy.
    auto [arguments, rationale] = parse_mcp_tool_call(
        {{"rationale", "Check the echo"}, {"arguments", {{"message", "password=hunter2 and Bearer abc123"}}}});
    // Under the default read-only policy, echo is denied until its registry entry is marked
    // read_only, despite the server's hint.
    EXPECT_EQ(co_await invoke_mcp_tool(echo, arguments, rationale),
              "MCP tool invocation denied: policy permits read-only tools only.");
    // A denied call never shows the spinner.
    EXPECT_EQ(window.spinner_action, std::nullopt);
    state.mcp_tool_registry[echo]["read_only"] = true;
    // The model receives the tool's output unmasked; only the call log masks it, as checked after
    // the run.
    EXPECT_EQ(co_await invoke_mcp_tool(echo, arguments, rationale), "Echo: password=hunter2 and Bearer abc123");
    EXPECT_EQ(window.spinner_action, "executing everything.echo");
    // The server's own read-only hint needs no approval, also when mutating is allowed.
    EXPECT_EQ(co_await invoke_mcp_tool(echo, {{"message", "hi"}}, "why", MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION),
              "Echo: hi");
    EXPECT_TRUE(window.approval_texts.empty());

    // A tool without the server's hint is put to the user, even when the tool search guessed it read-only.
    state.mcp_tool_registry[toggle]["read_only"] = true;
    const auto mutating = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
    // Answers are consumed in order: "d" denies; "r" asks for a reason, which "" leaves empty; "r"
    // then "too noisy"; "g" grants.
    window.answers = {"d", "r", "", "r", "too noisy", "g"};
    EXPECT_EQ(co_await invoke_mcp_tool(toggle, Json::object(), "Turn on logs", mutating), "MCP action denied by user.");
    EXPECT_EQ(window.approval_texts.at(0),
              "Server: everything\nTool: toggle-simulated-logging\nArguments: {}\n\nReason: Turn on logs");
    EXPECT_EQ(co_await invoke_mcp_tool(toggle, Json::object(), "Turn on logs", mutating),
              "MCP action denied by user. Reason: No reason provided.");
    EXPECT_EQ(co_await invoke_mcp_tool(toggle, Json::object(), "Turn on logs", mutating),
              "MCP action denied by user. Reason: too noisy");
    std::string granted = co_await invoke_mcp_tool(toggle, Json::object(), "Turn on logs", mutating);
    EXPECT_NE(granted.find("logging"), std::string::npos) << granted;
    // A grant records the invocation's signature, without setting yolo.
    EXPECT_EQ(state.workflow.approved_mcp_invocations.size(), 1u);
    // A different rationale with the same arguments matches that signature, so no fifth prompt is
    // shown.
    co_await invoke_mcp_tool(toggle, Json::object(), "Turn off logs", mutating);
    EXPECT_EQ(window.approval_texts.size(), 4u);
    EXPECT_FALSE(state.workflow.issue.yolo);

    // Other arguments ask again; "y" lifts every later prompt of the goal.
    window.answers = {"y"};
    co_await invoke_mcp_tool(toggle, {{"x", 1}}, "why", mutating);
    EXPECT_TRUE(state.workflow.issue.yolo);
    co_await invoke_mcp_tool(toggle, {{"x", 2}}, "why", mutating);
    // After "y", later calls with other arguments are not put to the user.
    EXPECT_EQ(window.approval_texts.size(), 5u);

    // An unattended run cannot ask.
    state.workflow.issue.yolo = false;
    // A goal file on the command line makes the run unattended, so approval fails instead of
    // prompting. The invocation error appends its own period.
    state.cli_options["goal"] = "goal.md";
    EXPECT_EQ(co_await failure_text(invoke_mcp_tool(toggle, {{"x", 3}}, "why", mutating)),
              "MCP tool 'toggle-simulated-logging' on server 'everything': approval failed: MCP approval is "
              "unavailable; the tool cannot be executed without explicit approval..");
    // A tool the request has not loaded is not reachable.
    EXPECT_EQ(co_await failure_text(invoke_mcp_tool(sum, {{"a", 1}, {"b", 2}}, "why", mutating)),
              "MCP tool 'get-sum' on server 'everything': tool is unloaded or invalidated.");
    // Non-object arguments are refused before the tool is looked up.
    EXPECT_EQ(co_await failure_text(invoke_mcp_tool(echo, Json::array(), "why")),
              "MCP tool arguments must be an object.");
    end_mcp_tool_scope(token);
    // Once the scope is closed, even a loaded tool is unreachable.
    EXPECT_EQ(co_await failure_text(invoke_mcp_tool(echo, {{"message", "hi"}}, "why")),
              "MCP tool 'echo' on server 'everything': tool is unloaded or invalidated.");
  }(session));
  logger::stop_tool_call_logging();
  const std::string logged = read(call_log);
  EXPECT_NE(logged.find("[TOOL] everything.echo(message='password=[REDACTED] and Bearer [REDACTED]')"),
            std::string::npos)
      << logged;
  // The secret in the arguments never reaches the log file.
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
}

TEST_F(ReferenceServerTest, ScopesNestAndLoadedSchemasAreCheckedAgainstTheListing) {
  LiveContext& session = start_session();
  aio::run([](LiveContext& state) -> Task<void> {
    test_support::RecordingWindow window(state);
    ReferenceServers servers;
    // The returned token belongs to the outer scope, which is closed at the end.
    auto outer = co_await test_support::load_reference_tools(state, window, servers, {"echo"});
    const std::string echo = mcp_tool_alias("everything", "echo");
    // The pointer identifies the current scope's set of loaded tools; a nested scope gets a new,
    // empty set.
    auto loaded = detail::_loaded_tools();
    EXPECT_EQ(loaded->size(), 1u);
    // A nested request starts empty and leaves the outer scope as it was.
    auto inner = begin_mcp_tool_scope();
    EXPECT_TRUE(detail::_loaded_tools()->empty());
    co_await load_selected_mcp_tool("everything", "get-sum");
    end_mcp_tool_scope(std::move(inner));
    // Closing the inner scope restores the same set, without the tool it loaded.
    EXPECT_EQ(detail::_loaded_tools(), loaded);

    // The listing's schema with members reordered and integers written as floats is the same schema.
    auto proxy = co_await servers.loader()("everything");
    Json record = loaded->at(echo);
    Json reordered = Json::object();
    // Reversing the member order of the stored parameters must not count as a change.
    for (auto it = record["parameters"].rbegin(); it != record["parameters"].rend(); ++it) reordered[it.key()] = *it;
    record["parameters"] = reordered;
    co_await detail::_verify_loaded_schema(*proxy, record, "everything", "echo");
    // A changed property type is a real change and is refused.
    record["parameters"]["properties"]["message"]["type"] = "number";
    EXPECT_EQ(co_await failure_text(detail::_verify_loaded_schema(*proxy, record, "everything", "echo")),
              "MCP tool 'echo' on server 'everything': loaded input schema has changed.");
    // A tool the server no longer lists fails revalidation, and its reason ends with a doubled
    // period.
    EXPECT_EQ(co_await failure_text(detail::_verify_loaded_schema(*proxy, record, "everything", "gone")),
              "MCP tool 'gone' on server 'everything': could not revalidate: Tool 'gone' is no longer listed by MCP "
              "server 'everything'. Refresh discovery and choose an available tool..");
    end_mcp_tool_scope(std::move(outer));
    // With the outermost scope closed, no set is current.
    EXPECT_EQ(detail::_loaded_tools(), nullptr);
  }(session));
  // Integers equal floats of the same value and object member order is ignored. Array order, true
  // versus 1, extra members, and -1 versus the largest unsigned value all count as differences.
  const std::vector<std::tuple<Json, Json, bool>> cases = {
      {{{"a", 2}, {"b", {1, 2.0}}}, {{"b", {1.0, 2}}, {"a", 2.0}}, true},
      {{{"a", 1}}, {{"a", true}}, false},
      {{{"a", {1, 2}}}, {{"a", {2, 1}}}, false},
      {{{"a", 1}}, {{"a", 1}, {"b", 1}}, false},
      {-1, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(detail::_json_equal(a, b), equal) << a.dump() << b.dump();
}

TEST_F(CatalogReadiness, WaitsForTheConfigurationTaskWithoutCancellingIt) {
  LiveContext& state = start_session();
  aio::run([](LiveContext& state) -> Task<void> {
    // Stands in for settings loading, running 300 ms, well past the waiter's cancellation.
    auto configuration = aio::spawn([]() -> Task<void> { co_await aio::sleep(300ms); }(), "configuration");
    state.tasks.current_tool_server_settings_task = configuration;
    // A cancelled waiter leaves the task running; a later wait ends with it.
    auto waiter = aio::spawn(ensure_tool_server_catalog_ready(), "waiter");
    co_await aio::sleep(50ms);
    waiter.cancel();
    co_await waiter.wait_done();
    EXPECT_TRUE(waiter.cancelled());
    // Cancelling the waiter did not cancel the task it was waiting on.
    EXPECT_FALSE(configuration.done());
    co_await ensure_tool_server_catalog_ready();
    EXPECT_TRUE(configuration.done());
    // A configuration task that failed raises its failure at every wait.
    auto failing = aio::spawn(
        []() -> Task<void> {
          // Throwing before co_return still makes this a coroutine, so the error is stored in the
          // spawned task.
          throw std::runtime_error("config broke");
          co_return;
        }(),
        "failing");
    // wait_done returns once the task has ended and does not raise its error; the error is raised
    // later by ensure_tool_server_catalog_ready.
    co_await failing.wait_done();
    state.tasks.current_tool_server_settings_task = failing;
    EXPECT_EQ(co_await failure_text(ensure_tool_server_catalog_ready()), "config broke");
  }(state));
}

}  // namespace
}  // namespace quarvo::ai::tool_server_catalog
