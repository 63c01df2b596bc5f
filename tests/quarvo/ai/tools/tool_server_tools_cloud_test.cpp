// The model's MCP tools against server-everything over stdio, opened through
// the window's session loader, with the scripted model of the local cloud
// answering the nested search requests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/ai/tools/enable_server_capability.hpp"
#include "quarvo/ai/tools/open_server_asset.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/tools/seek_server_assets.hpp"
#include "quarvo/ai/tools/seek_server_capabilities.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/reference_mcp.hpp"

namespace quarvo::ai::tools {
namespace {

using aio::Task;
using Json = nlohmann::ordered_json;
using ::test_support::ScriptedToolCall;
using ::test_support::ScriptedTurn;

// A static resource that server-everything lists; the resource tests search for it and read it.
const std::string FEATURES = "demo://resource/static/document/features.md";

// Builds a scripted model turn that calls closing_reply with the given candidates, the structured
// answer the search tools take from their nested model request.
ScriptedTurn closing_reply(Json candidates) {
  return {.tool_calls = {ScriptedToolCall{.name = "closing_reply", .arguments = Json{{"candidates", candidates}}}}};
}

// Runs a tool's task to completion with aio::run and returns its JSON result.
Json call(Task<Json> tool) { return aio::run(std::move(tool)); }

// Every test starts signed in, with a recording window whose session loader opens the reference
// servers and one configured stdio server named everything. TearDown destroys the window before
// the base fixture tears down.
class ToolServerToolsTest : public test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    // The reference MCP servers must be installed; otherwise the test fails here and names the
    // setup script.
    ASSERT_TRUE(test_support::reference_mcp_server_installed()) << "scripts/setup.sh --tests installs them";
    sign_in();
    state_ = &get_state();
    window_ = std::make_unique<test_support::RecordingWindow>(*state_);
    // Both the window and the registry refresh reach the reference servers through
    // servers_.loader().
    window_->session_loader = servers_.loader();
    state_->mcp_servers = {{"everything", {{"type", "stdio"}}}};
  }
  void TearDown() override {
    window_.reset();
    ScriptedCloudTest::TearDown();
  }

  // The prompt text of the last model request, as the request body carries it.
  std::string last_request() const { return model_->requests().back().plain_text.value_or(""); }

  // state_ points at the session state for the whole test, and window_ is owned here so TearDown
  // can destroy it first.
  LiveContext* state_ = nullptr;
  std::unique_ptr<test_support::RecordingWindow> window_;
  test_support::ReferenceServers servers_;
};

// Blank queries get a hint and are still logged, and with an empty registry the tool answers
// without asking the model. The model's candidates are then filtered: only registered tools with
// exactly matching case remain, repeats are dropped, and unknown servers are dropped. A registry
// entry's read-only hint overrides the model's guess, and the decision is written back only for
// the tools returned.
TEST_F(ToolServerToolsTest, ToolSearchKeepsRegisteredCandidatesAndRecordsReadOnly) {
  ::test_support::LogCapture log(logger::get("quarvo.ai.tools.seek_server_capabilities"));
  EXPECT_EQ(call(seek_server_capabilities({{"query", " \n "}})), "Describe the capability you want to find.");
  EXPECT_TRUE(log.has("[TOOL] seek_server_capabilities(' \n ')"));
  EXPECT_EQ(call(seek_server_capabilities({{"query", "echo"}})), "No MCP tools are currently available.");
  // Neither the blank query nor the empty registry led to a model request.
  EXPECT_TRUE(model_->requests().empty());

  // Fills the registry from the configured everything server through the same loader the window
  // uses.
  aio::run([](LiveContext& state, test_support::ReferenceServers& servers) -> Task<void> {
    co_await refresh_mcp_tool_registry(state.mcp_tool_registry, state.mcp_servers, servers.loader());
  }(*state_, servers_));
  Json& registry = state_->mcp_tool_registry;
  const std::string notes = "Notes caf\u00e9 " + std::string(800, 'd');
  // A hand-added tool with a long non-ASCII description tests the cut in the prompt. The entry
  // without tool_name must be left out of both the prompt and the result.
  registry["notes"] = {{"server_name", "other"}, {"tool_name", "notes"}, {"description", notes}};
  registry["broken"] = {{"server_name", "other"}, {"description", "no tool name"}};

  // Hints win over guesses; unknown, differently cased and repeated tools are dropped.
  model_->push(closing_reply(
      {{{"server_name", "everything"}, {"tool_name", "echo"}, {"read_only_guess", false}},
       {{"server_name", "everything"}, {"tool_name", "Echo"}, {"read_only_guess", true}},
       {{"server_name", "everything"}, {"tool_name", "toggle-simulated-logging"}, {"read_only_guess", true}},
       {{"server_name", "everything"}, {"tool_name", "echo"}, {"read_only_guess", true}},
       {{"server_name", "other"}, {"tool_name", "notes"}, {"read_only_guess", true}},
       {{"server_name", "nowhere"}, {"tool_name", "echo"}, {"read_only_guess", true}}}));
  // The query is trimmed before it goes into the prompt.
  const std::string result = call(seek_server_capabilities({{"query", "  repeat my words  "}}));
  const Json toggle = registry.at(mcp_tool_alias("everything", "toggle-simulated-logging"));
  // Tools appear in the model's order, with descriptions taken from the registry. read_only_hint
  // is present only where the registry entry has one.
  EXPECT_EQ(result,
            "[{\"server_name\": \"everything\", \"tool_name\": \"echo\", \"description\": \"Echoes back the "
            "input string\", \"read_only_hint\": true, \"read_only\": true}, {\"server_name\": \"everything\", "
            "\"tool_name\": \"toggle-simulated-logging\", \"description\": " +
                toggle.at("description").dump() +
                ", \"read_only_hint\": false, \"read_only\": false}, {\"server_name\": \"other\", "
                "\"tool_name\": \"notes\", \"description\": \"" +
                notes + "\", \"read_only\": true}]");
  EXPECT_EQ(registry.at(mcp_tool_alias("everything", "echo"))["read_only"], true);
  EXPECT_EQ(toggle["read_only"], false);
  EXPECT_EQ(registry["notes"]["read_only"], true);
  EXPECT_FALSE(registry["broken"].contains("read_only"));
  EXPECT_FALSE(registry.at(mcp_tool_alias("everything", "get-sum")).contains("read_only"));
  const std::string prompt = last_request();
  // The prompt text is carried inside JSON, so its newline appears as a backslash followed by n.
  EXPECT_NE(prompt.find("Capability request: repeat my words\\nRegistered tool metadata: [{"), std::string::npos);
  // The description is cut to 500 characters in the prompt ("Notes café " and 489 of the d's).
  EXPECT_NE(prompt.find(" " + std::string(489, 'd') + "\\\"}"), std::string::npos);
  // The entry lacking tool_name never reaches the model.
  EXPECT_EQ(prompt.find("no tool name"), std::string::npos);

  // An empty candidate list, an error status from the model and a non-string query each give a
  // fixed text, not an exception.
  model_->push(closing_reply(Json::array()));
  EXPECT_EQ(call(seek_server_capabilities({{"query", "anything"}})), "No relevant MCP tools matched that capability.");
  // From here on the scripted model answers with status 400, and the non-string query below gets
  // the same unavailable text.
  model_->add_rules({{.when = "", .turn = {.status = 400}}});
  EXPECT_EQ(call(seek_server_capabilities({{"query", "anything"}})),
            "MCP tool search is temporarily unavailable. Please try again later.");
  EXPECT_EQ(call(seek_server_capabilities({{"query", 5}})),
            "MCP tool search is temporarily unavailable. Please try again later.");
}

// Resource catalogs are listed per server and cached in mcp_resource_cache. A server that cannot
// be opened is skipped and not cached. A candidate is kept only if its server and uri match a
// catalog entry exactly, repeats are dropped, and the result shows the catalog's record.
TEST_F(ToolServerToolsTest, ResourceSearchCachesEachServersCatalog) {
  state_->mcp_servers = Json::object();
  ::test_support::LogCapture log(logger::get("quarvo.ai.tools.seek_server_assets"));
  EXPECT_EQ(call(seek_server_assets({{"query", "   "}})), "Describe the resource you want to find.");
  // This tool logs its query in double quotes.
  EXPECT_TRUE(log.has("[TOOL] seek_server_assets(\"   \")"));
  EXPECT_EQ(call(seek_server_assets({{"query", "docs"}})), "No MCP resources are currently available.");

  // A server that cannot be opened is skipped and not cached.
  state_->mcp_servers = {{"missing", {{"type", "stdio"}}}, {"everything", {{"type", "stdio"}}}};
  model_->push(closing_reply({{{"server_name", "everything"}, {"uri", FEATURES}},
                              {{"server_name", "everything"}, {"uri", FEATURES}},
                              {{"server_name", "everything"}, {"uri", FEATURES + "/"}},
                              {{"server_name", "missing"}, {"uri", FEATURES}}}));
  EXPECT_EQ(call(seek_server_assets({{"query", "the feature list"}})),
            "[{\"server_name\": \"everything\", \"uri\": \"" + FEATURES +
                "\", \"name\": \"features.md\", \"description\": \"Static document file exposed from /docs: "
                "features.md\", \"mimeType\": \"text/markdown\"}]");
  EXPECT_NE(last_request().find("Resource request: the feature list\\nRegistered resource metadata: "),
            std::string::npos);
  EXPECT_FALSE(state_->mcp_resource_cache.contains("missing"));
  ASSERT_TRUE(state_->mcp_resource_cache.contains("everything"));
  // More than three records show that the whole catalog was stored, not just the chosen file.
  EXPECT_GT(state_->mcp_resource_cache["everything"].size(), 3u);

  // The next search takes the cached catalog instead of listing the server again.
  state_->mcp_resource_cache["everything"] = {{{"server_name", "everything"}, {"uri", "cached://only"}}};
  model_->push(closing_reply({{{"server_name", "everything"}, {"uri", "cached://only"}}}));
  EXPECT_EQ(call(seek_server_assets({{"query", "again"}})),
            "[{\"server_name\": \"everything\", \"uri\": \"cached://only\"}]");
  EXPECT_EQ(last_request().find(FEATURES), std::string::npos);

  // FEATURES is no longer in the cached catalog, so the model's pick is dropped.
  model_->push(closing_reply({{{"server_name", "everything"}, {"uri", FEATURES}}}));
  EXPECT_EQ(call(seek_server_assets({{"query", "again"}})), "No relevant MCP resources matched that request.");
  // With a plain text turn queued and every later request failing, no candidates come back and the
  // search reports itself unavailable.
  model_->push({.text = "no structured reply"});
  model_->add_rules({{.when = "", .turn = {.status = 400}}});
  EXPECT_EQ(call(seek_server_assets({{"query", "again"}})),
            "MCP resource search is temporarily unavailable. Please try again later.");
}

// _resource_records turns a listed catalog into search records. Entries whose uri is not a string
// of 1 to 2000 characters are dropped, and name is cut to 500 characters. size is kept only as a
// number, null and wrongly typed fields are dropped, and mime_type becomes mimeType.
TEST_F(ToolServerToolsTest, ResourceRecordsKeepUsableUrisAndCutFields) {
  const std::string long_name(800, 'n');
  const Json listed = {{{"uri", std::string(2000, 'u')}, {"name", long_name}, {"size", 0}, {"title", nullptr}},
                       {{"uri", std::string(2001, 'u')}},
                       {{"uri", ""}},
                       {{"uri", 7}},
                       {{"uri", "a"}, {"mime_type", "text/plain"}, {"size", true}, {"description", ""}},
                       {{"uri", "b"}, {"size", "12"}, {"title", "caf\u00e9"}}};
  EXPECT_EQ(
      seek_server_assets_detail::_resource_records("s", listed),
      (Json{{{"server_name", "s"}, {"uri", std::string(2000, 'u')}, {"name", long_name.substr(0, 500)}, {"size", 0}},
            {{"server_name", "s"}, {"uri", "a"}, {"description", ""}, {"mimeType", "text/plain"}},
            {{"server_name", "s"}, {"uri", "b"}, {"title", "caf\u00e9"}}}));
}

// Reading returns the server's contents as JSON text, and the log names only the server, never the
// uri. Failures map to fixed texts. A blank or non-string uri is checked before the server, and an
// empty or unknown server name counts as not configured. A uri the server lacks cannot be read.
TEST_F(ToolServerToolsTest, ReadingAResourceAndTheFixedFailureTexts) {
  ::test_support::LogCapture log(logger::get("quarvo.ai.tools.open_server_asset"));
  const std::string read = call(open_server_asset({{"server", "everything"}, {"uri", FEATURES}}));
  EXPECT_TRUE(
      read.starts_with("{\"contents\": [{\"uri\": \"" + FEATURES + "\", \"mimeType\": \"text/markdown\", \"text\": \""))
      << read;
  EXPECT_TRUE(log.has("[TOOL] open_server_asset('everything')"));
  EXPECT_EQ(log.count(FEATURES), 0u);

  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"server", ""}, {"uri", " \t"}}, "A non-empty resource URI is required."},
      {{{"server", "everything"}, {"uri", 3}}, "A non-empty resource URI is required."},
      {{{"server", ""}, {"uri", FEATURES}}, "MCP server is not configured."},
      {{{"server", "nope"}, {"uri", FEATURES}}, "MCP server is not configured."},
      {{{"server", "everything"}, {"uri", "demo://resource/none"}}, "Unable to read the requested MCP resource."},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(call(open_server_asset(args)), text) << args.dump();
  // A server the window does not offer cannot be read.
  window_->session_loader = {};
  EXPECT_EQ(call(open_server_asset({{"server", "everything"}, {"uri", FEATURES}})),
            "Unable to read the requested MCP resource.");

  // _serialize_content keeps text over blob when both are present and renames mime_type to
  // mimeType. A blob alone is stored as blob_base64. An item with neither loses its null mimeType
  // and gets a fixed content note.
  const std::vector<std::pair<Json, Json>> items = {
      {{{"uri", "u"}, {"mime_type", "text/plain"}, {"text", ""}, {"blob", "YQ=="}},
       {{"uri", "u"}, {"mimeType", "text/plain"}, {"text", ""}}},
      {{{"mimeType", "image/png"}, {"blob", "iVBORw=="}}, {{"mimeType", "image/png"}, {"blob_base64", "iVBORw=="}}},
      {{{"uri", "u"}, {"mimeType", nullptr}},
       {{"uri", "u"}, {"content", "No supported text or binary payload was returned."}}},
  };
  for (const auto& [item, record] : items) EXPECT_EQ(detail::_serialize_content(item), record) << item.dump();
}

// enable_server_capability throws outside a tool scope. Inside a scope opened by
// begin_mcp_tool_scope, it returns the tool's definition as JSON text under the mcp_tool_alias
// name and adds that alias to the scope's loaded tools, while an unknown tool name throws. The
// scope is read before end_mcp_tool_scope closes it.
TEST_F(ToolServerToolsTest, LoadingAToolPutsItIntoTheRequestsScope) {
  // Runs the tool and returns the exception text, or "no error" if the tool returned normally.
  const auto failure = [](Json args) {
    return aio::run([](Json args) -> Task<std::string> {
      try {
        co_await enable_server_capability(std::move(args));
      } catch (const std::exception& e) {
        co_return e.what();
      }
      co_return "no error";
    }(std::move(args)));
  };
  ::test_support::LogCapture log;
  EXPECT_EQ(failure({{"server_name", "everything"}, {"tool_name", "echo"}}),
            "MCP tools can only be loaded during an active invoke_model request.");
  // The call is logged even though it is refused.
  EXPECT_TRUE(log.has("[TOOL] enable_server_capability('everything', 'echo')"));

  const Json loaded = aio::run([](LiveContext& state, test_support::ReferenceServers& servers) -> Task<Json> {
    co_await refresh_mcp_tool_registry(state.mcp_tool_registry, state.mcp_servers, servers.loader());
    auto token = begin_mcp_tool_scope();
    Json text = co_await enable_server_capability({{"server_name", "everything"}, {"tool_name", "echo"}});
    std::string unknown;
    try {
      co_await enable_server_capability({{"server_name", "everything"}, {"tool_name", "nope"}});
    } catch (const std::exception& e) {
      unknown = e.what();
    }
    EXPECT_TRUE(unknown.starts_with("Unknown MCP tool 'nope' on server 'everything'.")) << unknown;
    Json scope = *tool_server_catalog::detail::_loaded_tools();
    end_mcp_tool_scope(std::move(token));
    co_return Json{{"text", text}, {"scope", scope}};
  }(*state_, servers_));
  const std::string alias = mcp_tool_alias("everything", "echo");
  const Json definition = Json::parse(loaded["text"].get<std::string>());
  EXPECT_EQ(definition["name"], alias);
  EXPECT_EQ(definition["callable_name"], alias);
  EXPECT_EQ(definition["inputSchema"]["properties"]["message"]["type"], "string");
  // The definition text separates items with ", ", as the search results do.
  EXPECT_NE(loaded["text"].get<std::string>().find("\", \"inputSchema\": {"), std::string::npos);
  EXPECT_TRUE(loaded["scope"].contains(alias));

  // The four tools are registered in declaration order, each with its declaration.
  register_builtin_tools();
  // Picks the MCP tools out of the registry by the "server_" part of their names.
  std::vector<std::string> mcp_tools;
  for (const auto& name : TOOL_MAPPING.names()) {
    if (name.find("server_") != std::string::npos) mcp_tools.push_back(name);
  }
  EXPECT_EQ(mcp_tools, (std::vector<std::string>{"seek_server_capabilities", "enable_server_capability",
                                                 "seek_server_assets", "open_server_asset"}));
  for (const auto& name : mcp_tools) EXPECT_TRUE(TOOL_MAPPING.at(name).declaration.has_value()) << name;
}

}  // namespace
}  // namespace quarvo::ai::tools
