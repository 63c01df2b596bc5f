// The quarvo program in a real terminal (tmux) with MCP servers declared in the
// project's .quarvo/mcp.json: the trust prompt lists them, and once approved
// they are started and their tools discovered.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tmux_session.hpp"

namespace {

using test_support::TmuxSession;
namespace fs = std::filesystem;

const std::string EVERYTHING = std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string FILESYSTEM = std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-filesystem/dist/index.js";

// Reads the whole file into a string; a file that cannot be opened, such as a log not written yet,
// yields an empty string and so matches no needle.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (30 s at most) until the file holds `needle`.
bool wait_for_text(const fs::path& path, const std::string& needle) {
  // 300 polls 100 ms apart make up the 30-second limit.
  for (int i = 0; i < 300; ++i) {
    if (read_all(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(McpTrustTmux, TheTrustPromptListsTheServersAndApprovedServersConnectAndAreListed) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_TRUE(fs::exists(EVERYTHING) && fs::exists(FILESYSTEM)) << "MCP reference servers missing";
  TmuxSession t(200, 50);
  fs::create_directories(t.project() / ".quarvo");
  fs::create_directories(t.project() / "shared");
  // ordered_json writes "everything" before "files", as listed here; the filesystem server gets
  // the project's shared folder as its one extra argument.
  nlohmann::ordered_json file = {
      {"mcpServers",
       {{"everything", {{"command", "node"}, {"args", {EVERYTHING}}}},
        {"files", {{"command", "node"}, {"args", {FILESYSTEM, (t.project() / "shared").string()}}}}}}};
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the program starts and reads it.
  std::ofstream(t.project() / ".quarvo" / "mcp.json") << file.dump(2);

  t.start(TmuxSession::quote(QUARVO_BINARY));
  ASSERT_TRUE(t.wait_for("Approve these servers for this project?")) << t.screen();
  std::string screen = t.screen();
  // The prompt shows each server as its name, then its command and arguments each in single
  // quotes.
  EXPECT_NE(screen.find("everything: 'node' '" + EVERYTHING + "'"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press 'Y' or 'N' to make your choice"), std::string::npos) << screen;
  const fs::path log = t.project() / "quarvo.log";
  // Before any answer the log holds no line about the server, which shows that nothing is started
  // ahead of approval.
  EXPECT_EQ(read_all(log).find("MCP server 'everything'"), std::string::npos);

  t.type("y");
  // The connection lines are checked in quarvo.log, polled until they appear, rather than on the
  // screen.
  EXPECT_TRUE(wait_for_text(log, "MCP server 'everything': connected, discovered.")) << read_all(log);
  EXPECT_TRUE(wait_for_text(log, "MCP server 'files': connected, discovered.")) << read_all(log);
  // Approval is recorded in the home settings file under approved_mcp_files, keyed by the
  // project's path.
  nlohmann::json settings = nlohmann::json::parse(read_all(t.home() / ".quarvo.json"));
  EXPECT_TRUE(settings["approved_mcp_files"].contains(t.project().string()));

  t.type("/mcp list");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("files (stdio): Discovery: ")) << t.screen();
  screen = t.screen();
  for (const char* name : {"everything", "files"}) {
    const auto line = screen.find(std::string(name) + " (stdio): Discovery: ");
    ASSERT_NE(line, std::string::npos) << screen;
    // The search is limited to this server's own line, from its name to the next newline, so
    // another server's "Connection: connected" cannot satisfy it.
    EXPECT_NE(screen.substr(line, screen.find('\n', line) - line).find("Connection: connected"), std::string::npos)
        << screen;
  }

  t.send_keys("C-q");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen();
}

}  // namespace
