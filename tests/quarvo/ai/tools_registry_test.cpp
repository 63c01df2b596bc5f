// The tool registry and the spinner templates of the tool declarations.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/ai/tools/registry.hpp"

namespace quarvo::ai::tools {
namespace {

using nlohmann::ordered_json;

aio::Task<ordered_json> echo_body(ordered_json args) { co_return args; }

TEST(ToolMapping, RegistersAndFindsToolsByName) {
  const std::size_t before = TOOL_MAPPING.size();
  const Tool& a = TOOL_MAPPING.register_tool({"registry_test_async", echo_body, {}});
  const Tool& b = TOOL_MAPPING.register_tool({"registry_test_blocking", {}, [](ordered_json args) { return args; }});
  EXPECT_EQ(TOOL_MAPPING.size(), before + 2);
  EXPECT_EQ(TOOL_MAPPING.find("registry_test_async"), &a);
  EXPECT_EQ(&TOOL_MAPPING.at("registry_test_blocking"), &b);
  EXPECT_TRUE(TOOL_MAPPING.contains("registry_test_async"));
  EXPECT_TRUE(static_cast<bool>(a.async_fn));
  EXPECT_FALSE(static_cast<bool>(a.blocking_fn));
  EXPECT_EQ(b.blocking_fn(ordered_json{{"x", 1}}), (ordered_json{{"x", 1}}));
  auto names = TOOL_MAPPING.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"registry_test_async", "registry_test_blocking"}));

  EXPECT_EQ(TOOL_MAPPING.find("registry_test_missing"), nullptr);
  EXPECT_FALSE(TOOL_MAPPING.contains("registry_test_missing"));
  EXPECT_THROW(TOOL_MAPPING.at("registry_test_missing"), std::out_of_range);
}

TEST(ToolMapping, RefusesBadRegistrations) {
  const std::size_t before = TOOL_MAPPING.size();
  EXPECT_THROW(TOOL_MAPPING.register_tool({"", echo_body, {}}), std::invalid_argument);
  EXPECT_THROW(TOOL_MAPPING.register_tool({"registry_test_none", {}, {}}), std::invalid_argument);
  EXPECT_THROW(TOOL_MAPPING.register_tool({"registry_test_both", echo_body, [](ordered_json a) { return a; }}),
               std::invalid_argument);
  TOOL_MAPPING.register_tool({"registry_test_once", echo_body, {}});
  EXPECT_THROW(TOOL_MAPPING.register_tool({"registry_test_once", echo_body, {}}), std::invalid_argument);
  EXPECT_EQ(TOOL_MAPPING.size(), before + 1);
}

TEST(ToolMapping, ListsDeclarationsInRegistrationOrderInBothForms) {
  const ordered_json b_decl = {{"name", "registry_test_decl_b"},
                               {"description", "B"},
                               {"parameters", {{"type", "object"}, {"properties", ordered_json::object()}}}};
  const ordered_json a_decl = {
      {"name", "registry_test_decl_a"}, {"description", "A"}, {"parameters", {{"type", "object"}}}, {"strict", true}};
  const std::size_t before = tool_schemas().size();
  TOOL_MAPPING.register_tool({"registry_test_decl_b", echo_body, {}, b_decl});
  TOOL_MAPPING.register_tool({"registry_test_undeclared", echo_body, {}});
  TOOL_MAPPING.register_tool({"registry_test_decl_a", {}, [](ordered_json a) { return a; }, a_decl});

  ordered_json schemas = tool_schemas();
  ASSERT_EQ(schemas.size(), before + 2);
  EXPECT_EQ(schemas[before], b_decl);
  EXPECT_EQ(schemas[before + 1], a_decl);
  ordered_json generic = generic_tool_schemas();
  ASSERT_EQ(generic.size(), before + 2);
  EXPECT_EQ(generic[before].dump(), ordered_json({{"type", "function"}, {"function", b_decl}}).dump());
  EXPECT_EQ(generic[before + 1].dump(), ordered_json({{"type", "function"}, {"function", a_decl}}).dump());

  // Every call hands out new maps.
  schemas[before]["description"] = "changed";
  generic[before]["function"]["name"] = "changed";
  EXPECT_EQ(tool_schemas()[before], b_decl);
  EXPECT_EQ(generic_tool_schemas()[before]["function"], b_decl);
}

TEST(ToolMapping, RefusesADeclarationOfAnotherName) {
  const std::size_t before = TOOL_MAPPING.size();
  for (const ordered_json& decl : {ordered_json{{"name", "other"}, {"description", ""}},
                                   ordered_json{{"description", ""}}, ordered_json("registry_test_bad_decl")}) {
    EXPECT_THROW(TOOL_MAPPING.register_tool({"registry_test_bad_decl", echo_body, {}, decl}), std::invalid_argument)
        << decl;
  }
  EXPECT_EQ(TOOL_MAPPING.size(), before);
}

TEST(ToolActionMap, HoldsTheFifteenSpinnerTemplates) {
  const std::map<std::string, std::string, std::less<>> expected = {
      {"remove_document", "deleting {file}"},
      {"patch_document", "editing {file}"},
      {"pattern_substitute", "editing {file}"},
      {"fetch_document_digests", "scanning codebase index"},
      {"folder_contents", "listing {folder}"},
      {"open_document", "reading {file}"},
      {"terminal_unrestricted", "executing `{cmd}`"},
      {"terminal_restricted", "executing `{cmd}`"},
      {"page_download", "fetching {url}"},
      {"internet_lookup", "googling \"{query}\""},
      {"seek_server_capabilities", "searching MCP tools for \"{query}\""},
      {"seek_server_assets", "searching MCP resources for \"{query}\""},
      {"enable_server_capability", "loading {tool_name} from {server_name}"},
      {"open_server_asset", "reading resource from {server}"},
      {"store_document", "writing {file}"},
  };
  EXPECT_EQ(TOOL_ACTION_MAP, expected);
  for (const char* without : {"record_saved_hours", "spawn_objective", "closing_reply", "invoke_mcp_tool"}) {
    EXPECT_FALSE(TOOL_ACTION_MAP.contains(without)) << without;
  }
}

}  // namespace
}  // namespace quarvo::ai::tools
