// The built-in tool declarations and the tables beside them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {
namespace {

using nlohmann::ordered_json;

const ordered_json& find(const std::string& name) {
  for (const auto& decl : TOOL_SCHEMAS) {
    if (decl.at("name") == name) return decl;
  }
  throw std::out_of_range(name);
}

std::vector<std::string> keys(const ordered_json& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

TEST(ToolSchemas, NamesOrderStrictnessAndShapeOfAllDeclarations) {
  struct Row {
    std::string name;
    bool strict;
    std::vector<std::string> params;
  };
  const std::vector<Row> table = {
      {"fetch_document_digests", true, {"filepaths"}},
      {"open_document", false, {"filepath", "start_line", "end_line"}},
      {"store_document", true, {"filepath", "contents"}},
      {"remove_document", true, {"filepath"}},
      {"pattern_substitute", true, {"filepath", "regex_pattern", "replace_string"}},
      {"patch_document", false, {"filepath", "old_string", "new_string", "expected_replacements"}},
      {"terminal_restricted", true, {"command"}},
      {"terminal_unrestricted", true, {"command", "reason"}},
      {"page_download", false, {"url", "raw", "start_index", "num_chars"}},
      {"internet_lookup", true, {"query"}},
      {"folder_contents", false, {"folder_path", "start", "end"}},
      {"record_saved_hours", true, {"dev_time"}},
      {"spawn_objective", true, {"goal"}},
      {"seek_server_capabilities", true, {"query"}},
      {"enable_server_capability", true, {"server_name", "tool_name"}},
      {"seek_server_assets", true, {"query"}},
      {"open_server_asset", true, {"server", "uri"}},
  };
  ASSERT_EQ(TOOL_SCHEMAS.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& decl = TOOL_SCHEMAS[i];
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decl.at("name"), row.name);
    std::vector<std::string> want_keys = {"name", "description", "parameters"};
    if (row.strict) want_keys.push_back("strict");
    EXPECT_EQ(keys(decl), want_keys);
    if (row.strict) EXPECT_EQ(decl.at("strict"), true);
    const auto& params = decl.at("parameters");
    EXPECT_EQ(keys(params), (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
    EXPECT_EQ(params.at("type"), "object");
    EXPECT_EQ(params.at("additionalProperties"), false);
    EXPECT_EQ(keys(params.at("properties")), row.params);
    if (row.strict) EXPECT_EQ(params.at("required"), ordered_json(row.params));
    for (const auto& [name, property] : params.at("properties").items()) {
      const bool array = property.at("type") == "array";
      const std::vector<std::string> want = array ? std::vector<std::string>{"type", "items", "description"}
                                                  : std::vector<std::string>{"type", "description"};
      EXPECT_EQ(keys(property), want) << name;
    }
  }
}

TEST(ToolSchemas, DeclarationsAsWholeTexts) {
  EXPECT_EQ(
      find("open_document").dump(),
      R"({"name":"open_document","description":"Retrieves the contents of a file.","parameters":{"type":"object","properties":{"filepath":{"type":"string","description":"Relative path of the file to read."},"start_line":{"type":"integer","description":"1-based starting line number for reading; defaults to 1."},"end_line":{"type":"integer","description":"1-based ending line number (inclusive); defaults to 2000. If this exceeds the file's total lines, it reads to the end."}},"required":["filepath"],"additionalProperties":false}})");
  EXPECT_EQ(
      find("fetch_document_digests").dump(),
      R"({"name":"fetch_document_digests","description":"Retrieves file summaries for each relative filepath provided. The summary will contain a short description of the file's contents. If the file contains class or function definitions, the summary will include a list of those definitions with their names and brief descriptions. Each summary will also inclu de details about any imports or dependencies the file has.","parameters":{"type":"object","properties":{"filepaths":{"type":"array","items":{"type":"string"},"description":"List of relative file paths for which to retrieve summaries."}},"required":["filepaths"],"additionalProperties":false},"strict":true})");
  EXPECT_EQ(
      find("record_saved_hours").dump(),
      R"({"name":"record_saved_hours","description":"Informs the system of the estimated developer time in hours","parameters":{"type":"object","properties":{"dev_time":{"type":"number","description":"Numeric estimate in hours."}},"required":["dev_time"],"additionalProperties":false},"strict":true})");
  EXPECT_EQ(
      find("page_download").at("description"),
      "Fetch a URL's content with robust text decoding, a 5 MB pre-conversion cap, optional HTML->Markdown conversion "
      "(when raw=false), in-process caching, and a 30s timeout. Output always includes a metadata header followed by "
      "the content.");
  EXPECT_EQ(find("page_download").at("parameters").at("required"), ordered_json({"url"}));
  EXPECT_EQ(find("patch_document").at("parameters").at("required"),
            ordered_json({"filepath", "old_string", "new_string"}));
}

TEST(ToolSchemas, ShellDescriptionsCarryTheEnvironmentOfLoadTime) {
  auto [os, shell] = detect_environment();
  EXPECT_EQ(ENV_OS, os);
  EXPECT_EQ(ENV_SHELL, shell);
  EXPECT_EQ(find("terminal_restricted").at("description"),
            "Executes a shell command and returns its output. Environment: OS=" + os + ", shell=" + shell +
                ". Not all commands are allowed, you will be informed if you attempt to execute a disallowed command.");
  EXPECT_EQ(find("terminal_unrestricted").at("description"),
            "Executes any shell command and returns its output. Environment: OS=" + os + ", shell=" + shell +
                ". Some commands may require user permission which could could be denied.");
  EXPECT_EQ(SHELL_TIMEOUT, 300);
}

// The templates themselves are checked beside the registry.
TEST(ToolActionMap, EveryDeclaredToolButTwoHasASpinnerText) {
  for (const auto& decl : TOOL_SCHEMAS) {
    const std::string name = decl.at("name");
    EXPECT_EQ(TOOL_ACTION_MAP.contains(name), name != "record_saved_hours" && name != "spawn_objective") << name;
  }
}

}  // namespace
}  // namespace quarvo::ai::tools
