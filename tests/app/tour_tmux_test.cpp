// One session of the quarvo program in a real terminal, signed in against
// quarvo-localcloud with a scripted model, through the whole product: the
// welcome and sign-in, the project's MCP server approved, /init, a goal that
// writes and patches files, passes its tests and commits, a chat turn, /mcp
// listing the connected server, /usage, and /quit giving the terminal back.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "goal_fixture.hpp"

namespace {

using namespace goal_fixture;
using namespace std::chrono_literals;

const std::string EVERYTHING = std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";

bool log_holds(const fs::path& log, const std::string& needle) {
  return eventually([&] { return read(log).find(needle) != std::string::npos; }, 60s);
}

bool shows(const std::string& screen, const std::string& pattern) {
  return std::regex_search(screen, std::regex(pattern));
}

TEST(TourTmux, InitAGoalThatCommitsAChatTheMcpServerUsageAndQuitInOneSession) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_TRUE(fs::exists(EVERYTHING)) << "MCP reference server missing";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());
  fs::create_directories(t.project() / ".quarvo");
  const Json servers = {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {EVERYTHING}}}}}}};
  std::ofstream(t.project() / ".quarvo" / "mcp.json") << servers.dump(2);

  Json script = planning_rules();
  add_author_rules(script, Json::array({write_greet()[0], call_greet()[0]}), {"greet.py", "app.py"});
  script.push_back({{"when", "single-line summary"}, {"reply", {{"text", "Add a greeting"}}}});
  // The chat's answer carries usage large enough to tell apart in /usage from
  // the 10 input and 5 output tokens of every other answer.
  script.push_back({{"when", R"(What does app\.py do now\?)"},
                    {"reply",
                     {{"text", "It imports greet, then prints app."},
                      {"usage", {{"input_tokens", 500000}, {"output_tokens", 70000}, {"cost", 3}}}}},
                    {"times", 1}});
  add_summary_rules(script);
  Cloud cloud(t, script);

  // Signed in: the welcome shows and the sign-in gives way to the input; the
  // project's server file is approved and its server connects.
  ASSERT_NO_FATAL_FAILURE(start_quarvo(t, cloud));
  EXPECT_NE(t.screen().find("Welcome to Quarvo!"), std::string::npos) << t.screen();
  ASSERT_TRUE(t.wait_for("Approve these servers for this project?", 60s)) << t.screen();
  t.type("y");
  const fs::path log = t.project() / "quarvo.log";
  ASSERT_TRUE(log_holds(log, "MCP server 'everything': connected, discovered.")) << read(log);

  command(t, "/init");
  ASSERT_TRUE(t.wait_for("Press 'Y' or 'N'", 60s)) << t.screen();
  EXPECT_NE(t.screen().find("File counts by extension:"), std::string::npos) << t.screen();
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Codebase initialised successfully!", 120s)) << t.screen();
  EXPECT_TRUE(fs::is_regular_file(t.project() / ".quarvoignore"));
  EXPECT_TRUE(fs::is_regular_file(t.project() / ".quarvo" / "codebase_index.sqlite"));

  command(t, "/goal");
  ASSERT_TRUE(t.wait_for("Please enter your goal.", 60s)) << t.screen();
  say(t, "Add a greeting #no-clarify #commit");
  ASSERT_TRUE(t.wait_for("Do you accept the proposal?", 120s)) << t.screen();
  EXPECT_NE(t.screen().find("Change app.py."), std::string::npos) << t.screen();
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Task completed! Quarv on!", 180s)) << t.screen();
  std::string screen = t.screen();
  EXPECT_NE(screen.find("Related tests have passed!"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Changes committed to branch 'main'."), std::string::npos) << screen;
  expect_greeting_committed(t.project());

  command(t, "/chat");
  ASSERT_TRUE(t.wait_for("How can I help?", 60s)) << t.screen();
  say(t, "What does app.py do now?");
  ASSERT_TRUE(t.wait_for("It imports greet, then prints app.", 120s)) << t.screen();
  say(t, "/end");
  ASSERT_TRUE(t.wait_for("Chat session ended.", 60s)) << t.screen();

  // Back at command input: /mcp takes the command.
  command(t, "/mcp list");
  ASSERT_TRUE(t.wait_for("everything (stdio): Discovery: ", 60s)) << t.screen();
  EXPECT_NE(t.screen().find("everything (stdio): Discovery: discovered; Connection: connected"), std::string::npos)
      << t.screen();

  command(t, "/usage");
  ASSERT_TRUE(t.wait_for("Current Balance: $", 60s)) << t.screen();
  screen = t.screen();
  EXPECT_TRUE(shows(screen, R"(Input tokens: 500\.\d\dk)")) << screen;
  EXPECT_TRUE(shows(screen, R"(Output tokens: 70\.\d\dk)")) << screen;
  EXPECT_TRUE(shows(screen, R"(Cost: \$3\.\d)")) << screen;
  EXPECT_NE(screen.find("Developer time: 3h 0m"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Developer cost: $150.00 @ $50/h"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Current Balance: $20.00"), std::string::npos) << screen;

  command(t, "/quit");
  EXPECT_EQ(t.wait_exit(60s), 0) << t.screen();
  EXPECT_TRUE(t.terminal_restored());
  EXPECT_FALSE(t.alternate_screen());
  EXPECT_TRUE(t.cursor_shown());
}

}  // namespace
