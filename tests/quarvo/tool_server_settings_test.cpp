// The MCP server file: normalised servers, variable expansion and diagnostics.

#include "quarvo/config/tool_server_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace {

using quarvo::config::is_http_url;
using quarvo::config::load_tool_server_settings;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Fixture that gives each test its own project root under the system temp folder, with an empty
// .quarvo folder ready for the MCP file.
class ToolServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name keep roots apart when tests or test binaries run side by
    // side; a leftover root from an earlier run is wiped first.
    root_ = fs::temp_directory_path() / ("tss-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / ".quarvo");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Replaces the whole file on each call; binary mode writes the bytes exactly as given, so
  // invalid byte sequences reach the loader untouched.
  void write(const std::string& text) { std::ofstream(root_ / ".quarvo" / "mcp.json", std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(ToolServerSettingsTest, FileLevelProblemsGiveOneDiagnosticAndNoServers) {
  // Before any file is written the loader is silent: a missing mcp.json gives neither servers nor
  // diagnostics.
  auto [none, quiet] = load_tool_server_settings(root_);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(quiet.empty());

  const std::string unreadable = "Unable to read .quarvo/mcp.json. Check file permissions and encoding.";
  const std::string malformed = ".quarvo/mcp.json contains malformed JSON.";
  struct Case {
    std::string text;
    std::string diagnostic;
  };
  // Each file-level problem yields exactly one diagnostic and no servers, even when the object
  // holds other fields. Empty or blank text counts as malformed, while a byte that is not valid
  // UTF-8 inside well-formed structure counts as unreadable.
  for (const Case& c : std::vector<Case>{
           {"", malformed},
           {"   ", malformed},
           {"\xEF\xBB\xBF{}", malformed},
           {"{\"mcpServers\": \xff}", unreadable},
           {"[1]", ".quarvo/mcp.json must contain a JSON object."},
           {R"({"mcpServers": null, "other": 1})", "The 'mcpServers' value in .quarvo/mcp.json must be an object."},
       }) {
    write(c.text);
    auto [servers, diagnostics] = load_tool_server_settings(root_);
    EXPECT_TRUE(servers.empty()) << c.text;
    EXPECT_EQ(diagnostics, std::vector<std::string>{c.diagnostic}) << c.text;
  }
  fs::remove(root_ / ".quarvo" / "mcp.json");
  // A folder where the file should be cannot be read, so it gets the unreadable message rather
  // than the missing-file silence.
  fs::create_directory(root_ / ".quarvo" / "mcp.json");
  EXPECT_EQ(load_tool_server_settings(root_).second, std::vector<std::string>{unreadable});
}

TEST_F(ToolServerSettingsTest, InvalidServersAreSkippedWithTheirReason) {
  struct Case {
    std::string name;
    std::string declaration;
    std::string reason;
  };
  // Where a definition has unsupported fields they are listed sorted, so timeout then cwd is
  // reported as "cwd, timeout". Unknown fields alone leave the transport uninferable, and only the
  // first unset variable is named.
  const std::vector<Case> cases = {
      {" ", R"({"command": "x"})", "server names must be non-empty strings."},
      {"it's", "[]", "the definition must be an object."},
      {"a", "{}", "transport is ambiguous or cannot be inferred; set type explicitly."},
      {"a", R"({"command": "x", "url": "http://h"})",
       "transport is ambiguous or cannot be inferred; set type explicitly."},
      {"a", R"({"type": "http", "command": "x", "url": "http://h"})", "unsupported field(s) for http: command."},
      {"a", R"({"timeout": 3})", "transport is ambiguous or cannot be inferred; set type explicitly."},
      {"a", R"({"command": "x", "timeout": 3, "cwd": "/"})", "unsupported field(s) for stdio: cwd, timeout."},
      {"a", R"({"type": "STDIO", "command": "x"})", "type must be either 'stdio' or 'http'."},
      {"a", R"({"type": " stdio", "command": "x"})", "type must be either 'stdio' or 'http'."},
      {"a", R"({"type": null, "command": "x"})", "type must be either 'stdio' or 'http'."},
      {"a", R"({"args": []})", "'command' must be a non-empty string."},
      {"a", R"({"command": "  "})", "'command' must be a non-empty string."},
      {"a", R"({"command": "x", "args": "y"})", "'args' must be a list of strings."},
      {"a", R"({"command": "x", "args": null})", "'args' must be a list of strings."},
      {"a", R"({"command": "x", "args": ["y", 1]})", "'args' must be a list of strings."},
      {"a", R"({"command": "x", "env": null})", "'env' must be an object of strings."},
      {"a", R"({"command": "x", "env": {"K": 1}})", "'env' must contain only string keys and values."},
      {"a", R"({"headers": {}})", "'url' must be a valid HTTP or HTTPS URL."},
      {"a", R"({"url": "ftp://h"})", "'url' must be a valid HTTP or HTTPS URL."},
      {"a", R"({"url": "http://h", "headers": []})", "'headers' must be an object of strings."},
      {"a", R"({"url": "http://h", "headers": {"K": true}})", "'headers' must contain only string keys and values."},
      {"a", R"({"url": "http://h", "headers": {" ": "v"}})", "'headers' keys must be non-empty strings."},
      {"a", R"({"command": "x", "env": {"K": "${QUARVO_TEST_UNSET_ONE}${QUARVO_TEST_UNSET_TWO}"}})",
       "environment variable 'QUARVO_TEST_UNSET_ONE' is not set."},
  };
  for (const Case& c : cases) {
    // Each bad server sits between two valid ones; the check below shows it is dropped alone and
    // the survivors keep their order. Json(name).dump() quotes the name, so the apostrophe and
    // blank names stay valid JSON.
    write(R"({"mcpServers": {"first": {"command": "one"}, )" + Json(c.name).dump() + ": " + c.declaration +
          R"(, "last": {"url": "https://h/mcp"}}})");
    auto [servers, diagnostics] = load_tool_server_settings(root_);
    std::vector<std::string> names;
    for (const auto& item : servers.items()) names.push_back(item.key());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "last"})) << c.declaration;
    // Names holding a single quote are shown in double quotes; others, blank ones included, use
    // single quotes: "it's" versus 'a' or ' '.
    std::string quoted = c.name == "it's" ? "\"it's\"" : "'" + c.name + "'";
    EXPECT_EQ(diagnostics, std::vector<std::string>{"MCP server " + quoted + " is invalid: " + c.reason})
        << c.declaration;
  }
}

TEST_F(ToolServerSettingsTest, ServersAreNormalisedAndOnlyEnvAndHeaderValuesExpanded) {
  // These variables exist only for this test; the unset one below must stay unset so expansion of
  // it would fail.
  test_support::ScopedEnv a("QUARVO_TEST_A", "x");
  test_support::ScopedEnv b("QUARVO_TEST_B", "y");
  test_support::ScopedEnv nested("QUARVO_TEST_NESTED", "${QUARVO_TEST_B}");
  test_support::ScopedEnv empty("QUARVO_TEST_EMPTY", "");
  ::unsetenv("QUARVO_TEST_UNSET_ONE");
  write(R"({"zeta": 1, "alpha": 2, "mcpServers": {
    " docs ": {"command": " run ${QUARVO_TEST_A} ", "args": ["${QUARVO_TEST_A}", ""],
               "env": {"": "${QUARVO_TEST_A}-${QUARVO_TEST_B}", "K2": "$${QUARVO_TEST_A}",
                       "K3": "$QUARVO_TEST_A ${} ${1A} ${QUARVO_TEST_A:-z} ${QUARVO_TEST_A",
                       "K4": "${QUARVO_TEST_NESTED}", "K5": "[${QUARVO_TEST_EMPTY}]"}},
    "web": {"type": "http", "url": "http://h/${QUARVO_TEST_UNSET_ONE}",
            "headers": {" Auth ": "Bearer ${QUARVO_TEST_B}"}}}})");
  auto [servers, diagnostics] = load_tool_server_settings(root_);
  // Unknown root fields share one diagnostic, sorted: zeta and alpha come out as "alpha, zeta".
  EXPECT_EQ(diagnostics, std::vector<std::string>{"Ignoring unsupported MCP configuration field(s): alpha, zeta."});
  // Names, commands, args, URLs and header keys are kept verbatim, spaces included; a missing type
  // is inferred as stdio. Only env and header values expand: "$${A}" gives "$x", K3's bare, empty,
  // digit-led, defaulted and unclosed forms stay literal, a nested value is inserted once without
  // re-expansion, and an empty variable gives "".
  EXPECT_EQ(servers.dump(), Json::parse(R"({
    " docs ": {"type": "stdio", "command": " run ${QUARVO_TEST_A} ", "args": ["${QUARVO_TEST_A}", ""],
               "env": {"": "x-y", "K2": "$x",
                       "K3": "$QUARVO_TEST_A ${} ${1A} ${QUARVO_TEST_A:-z} ${QUARVO_TEST_A",
                       "K4": "${QUARVO_TEST_B}", "K5": "[]"}},
    "web": {"type": "http", "url": "http://h/${QUARVO_TEST_UNSET_ONE}", "headers": {" Auth ": "Bearer y"}}})")
                                .dump());

  // Unexpanded, nothing is looked up: an unset variable does not invalidate the server.
  write(R"({"mcpServers": {"s": {"command": "x", "env": {"K": "${QUARVO_TEST_UNSET_ONE}"}}}})");
  // Passing false turns expansion off, so unset variables are neither looked up nor reported.
  auto [raw, quiet] = load_tool_server_settings(root_, false);
  EXPECT_TRUE(quiet.empty());
  EXPECT_EQ(raw["s"]["env"]["K"], "${QUARVO_TEST_UNSET_ONE}");
}

// The scheme matches in any case; user info, an empty port and ports 0 to 65535 pass, as does a
// bracketed IPv6 host.
TEST(ToolServerUrlTest, AcceptsOnlyHttpUrlsWithAHostAndAValidPort) {
  for (const char* good :
       {"http://h", "HTTPS://h/p?q#f", "hTtP://u:p@h:0", "http://h:65535/", "http://h:/x", "http://[::1]:8080/mcp"}) {
    EXPECT_TRUE(is_http_url(good)) << good;
  }
  // Refused: other schemes, no host, a non-numeric or too large port, an unclosed bracket and text
  // with no "//" authority.
  for (const char* bad : {"ftp://h", "http:///p", "http://user@", "http://h:ab", "http://h:65536", "http://[::1",
                          "h:80", "://h", "http:h"}) {
    EXPECT_FALSE(is_http_url(bad)) << bad;
  }
}

}  // namespace
