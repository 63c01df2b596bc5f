// "/init" in a real terminal against quarvo-localcloud with a scripted model:
// the file-count review, the stored summaries, the project's settings and
// ignore files and the return to command input; Ctrl+R at the review stops
// the run and gives the input back.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/localcloud_program.hpp"
#include "support/tmux_session.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One file summary answer in the shape the scripted model returns; `what` only labels the texts so
// the stored rows can be told apart.
Json summary(const std::string& what) {
  return {{"summary", "Summary of " + what},
          {"short_summary", "short " + what},
          {"dependencies", Json::array()},
          {"functions", Json::array()}};
}

// Answers for the file summaries (one group or one file at a time) and the folder summaries.
Json script(const std::vector<std::string>& files) {
  // Each file's summary carries its filepath so the group answer can be matched back to the files
  // it covers.
  Json items = Json::array();
  for (const auto& f : files) {
    Json item = summary(f);
    item["filepath"] = f;
    items.push_back(item);
  }
  // Wraps the arguments as one call of the closing_reply tool.
  auto closing = [](Json arguments) { return Json::array({{{"name", "closing_reply"}, {"arguments", arguments}}}); };
  // Rules are matched by the text in "when": a group request gets all three summaries, a
  // single-file request gets a generic one, a folder change check always answers yes, and a folder
  // summary request gets a fixed text.
  return Json::array({
      {{"when", "I require summaries for a set of files"}, {"tool_calls", closing({{"summaries", items}})}},
      {{"when", "The contents of a file from a codebase"}, {"tool_calls", closing(summary("a file"))}},
      {{"when", "Current summary for folder '"}, {"reply", {{"text", "Yes, it changed"}}}},
      {{"when", "summary request for"}, {"reply", {{"text", "A folder of the fixture"}}}},
  });
}

// Returns -1 when the database cannot be opened or the count fails, so an expected count of 3 or
// at least 1 fails instead of passing.
long long count_rows(const fs::path& db_path, const char* table) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // The table name is spliced into the text because SQLite cannot bind identifiers; it is only
    // called with fixed names.
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // The handle is closed even when opening failed, since sqlite3_open_v2 may still allocate one;
  // closing a null handle is a no-op.
  sqlite3_close(db);
  return n;
}

TEST(OnboardingTmux, InitReviewsIndexesWritesTheProjectFilesAndCtrlRStopsASecondRun) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(110, 45);
  // Two .py files and one .md give the "3 files found" line and the "*.py 2 *.md 1" counts checked
  // at the review.
  const std::vector<std::string> files = {"main.py", "app/util.py", "README.md"};
  for (const auto& f : files) {
    fs::create_directories((t.project() / f).parent_path());
    std::ofstream(t.project() / f) << "# " << f << "\n";
  }
  const fs::path script_file = t.home() / "script.json";
  std::ofstream(script_file) << script(files).dump();
  // quarvo-localcloud shares the session's home, starts with a balance of 20 and answers the model
  // calls from the script file.
  test_support::LocalCloudProgram cloud(
      LOCALCLOUD, {"--home", t.home().string(), "--balance", "20", "--script", script_file.string()});
  bool ready = false;
  // `ready` stays false if the program ends before it is ready; its printed export lines become
  // the program's environment.
  const auto exports = test_support::parse_exports(cloud.lines_until_ready(180s, ready));
  ASSERT_TRUE(ready) << "quarvo-localcloud ended before it was ready";
  std::string command = "env";
  // Each value is wrapped in single quotes for the shell command that tmux runs.
  for (const auto& [name, value] : exports) command += " " + name + "='" + value + "'";
  t.start(command + " " + QUARVO_BINARY);
  ASSERT_TRUE(t.wait_for("Suggested workflows:", 30s)) << t.screen();
  // Commands are typed only after the sign-in message has gone.
  ASSERT_TRUE(t.wait_gone("Logging you in", 30s)) << t.screen();

  t.type("/init");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("File counts by extension:", 30s)) << t.screen();
  ASSERT_TRUE(t.wait_for("Press 'Y' or 'N'", 10s)) << t.screen();
  std::string review = t.screen();
  EXPECT_NE(review.find("3 files found in `"), std::string::npos) << review;
  EXPECT_NE(review.find("  *.py     2        *.md     1"), std::string::npos) << review;
  EXPECT_NE(review.find("(N) Update ignore list"), std::string::npos) << review;
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Codebase initialised successfully!", 60s)) << t.screen();
  EXPECT_TRUE(fs::is_regular_file(t.project() / ".quarvorc"));
  EXPECT_TRUE(fs::is_regular_file(t.project() / ".quarvoignore"));
  // One summary row per fixture file.
  EXPECT_EQ(count_rows(t.project() / ".quarvo" / "codebase_index.sqlite", "file_summaries"), 3);
  EXPECT_GE(count_rows(t.project() / ".quarvo" / "codebase_index.sqlite", "folder_summaries"), 1);

  // Back at command input: a command runs.
  t.type("/usage");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("Current Balance: $", 30s)) << t.screen();

  // A second run stopped by Ctrl+R at the review: the question goes, no error is told, and the input takes
  // commands again.
  t.type("/init");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("Press 'Y' or 'N'", 30s)) << t.screen();
  // Ctrl+R at the review question stops the second run.
  t.send_keys("C-r");
  ASSERT_TRUE(t.wait_gone("Press 'Y' or 'N'", 10s)) << t.screen();
  EXPECT_EQ(t.screen().find("An error occurred during codebase initialization"), std::string::npos) << t.screen();
  t.type("/mcp list");
  t.send_keys("Enter");
  // The project has no mcp.json, so this reply shows the input took the command after the stopped
  // run.
  ASSERT_TRUE(t.wait_for("No MCP servers are configured.", 30s)) << t.screen();
}

}  // namespace
