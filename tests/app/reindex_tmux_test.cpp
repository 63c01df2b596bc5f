// "/reindex" in the terminal app of a test build against quarvo-localcloud and
// its scripted model: a first run indexes the project, and after one file
// changed a second run summarises that file and its ancestor folders only.

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/localcloud_program.hpp"
#include "support/tmux_session.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Rows = std::map<std::string, std::string>;

// Three folders (src/app/, src/, docs/) plus a top-level file; src/app/core.py, the one changed
// later, sits two folders deep.
const std::vector<std::string> FILES = {"top.py", "src/main.py", "src/app/core.py", "docs/readme.md"};
// The line each /reindex run ends with; done_after tells the two runs' copies apart.
const char* const DONE = "Codebase index is up-to-date.";

Json closing(Json arguments) { return Json::array({{{"name", "closing_reply"}, {"arguments", std::move(arguments)}}}); }

Json file_summary(const std::string& what) {
  return {{"summary", "Summary of " + what},
          {"short_summary", "short " + what},
          {"dependencies", Json::array()},
          {"functions", Json::array()}};
}

// One group answer for the first run; a single file afterwards. Each folder
// gets a first summary once, and a second one when it is asked again (every
// stored folder summary is said to need a change).
Json script() {
  Json items = Json::array();
  for (const auto& f : FILES) {
    Json item = file_summary(f);
    item["filepath"] = f;
    items.push_back(item);
  }
  Json rules = Json::array();
  // "times": 1 limits the group answer to the first run, so the second run's single file falls
  // through to the next rule and is stored as "short again".
  rules.push_back({{"when", "I require summaries for a set of files"},
                   {"tool_calls", closing({{"summaries", items}})},
                   {"times", 1}});
  rules.push_back({{"when", "The contents of a file from a codebase"}, {"tool_calls", closing(file_summary("again"))}});
  // The change check always says yes, so every folder asked about again gets a new summary.
  rules.push_back({{"when", "Current summary for folder '"}, {"reply", {{"text", "Yes, it changed"}}}});
  // The when text is a pattern: the escaped dot after the folder keeps the "src/" rules from
  // matching a request for "src/app/.". The first rule of each pair is used once; later asks get
  // "Second summary", which shows which run wrote a row.
  for (const std::string folder : {"src/app/", "src/", "docs/"}) {
    rules.push_back({{"when", "summary request for " + folder + "\\."},
                     {"reply", {{"text", "First summary of " + folder}}},
                     {"times", 1}});
    rules.push_back(
        {{"when", "summary request for " + folder + "\\."}, {"reply", {{"text", "Second summary of " + folder}}}});
  }
  return rules;
}

// rel_path -> the text column of `sql` (rel_path, text), read from the summaries database.
Rows read_rows(const fs::path& db_file, const std::string& sql) {
  // An empty map is returned when the database cannot be opened, so the comparisons below fail.
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Column 0 is the key and column 1 the value; a repeated rel_path keeps its last row.
      rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Waits up to a minute for DONE to show below the last `mark` on the screen.
bool done_after(const test_support::TmuxSession& t, const std::string& mark) {
  // Deadline of one minute from the first call.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string screen = t.screen();
    // rfind takes the last mark, so the first run's DONE, which is higher on the screen, does not
    // count.
    const auto at = screen.rfind(mark);
    if (at != std::string::npos && screen.find(DONE, at) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ReindexTmux, ReindexAfterAChangeSummarisesOnlyWhatChanged) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(120, 40);
  const fs::path project = t.project();
  for (const auto& f : FILES) {
    fs::create_directories((project / f).parent_path());
    std::ofstream(project / f) << "# " << f << "\n";
  }
  // .quarvorc names the ignore file, and the ignore list leaves out the program's own files and
  // log, so only the four FILES are indexed ("4" below).
  std::ofstream(project / ".quarvorc") << R"({"ignore_files": [".quarvoignore"]})";
  std::ofstream(project / ".quarvoignore") << ".quarvo\n.quarvorc\n.quarvoignore\n*.log\n";
  const fs::path script_file = t.home() / "model.json";
  std::ofstream(script_file) << script().dump();

  test_support::LocalCloudProgram cloud(LOCALCLOUD,
                                        {"--home", t.home().string(), "--balance", "20", "--script", script_file});
  bool ready = false;
  const auto exports = test_support::parse_exports(cloud.lines_until_ready(std::chrono::seconds(180), ready));
  ASSERT_TRUE(ready) << "quarvo-localcloud ended before it was ready";
  std::string command = "env";
  for (const auto& [name, value] : exports) command += " " + name + "='" + value + "'";
  t.start(command + " " + QUARVO_BINARY);
  ASSERT_TRUE(t.wait_for("Suggested workflows:", std::chrono::seconds(30))) << t.screen();
  ASSERT_TRUE(t.wait_gone("Logging you in", std::chrono::seconds(30))) << t.screen();

  t.type("/reindex");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for(DONE, std::chrono::seconds(60))) << t.screen();
  EXPECT_NE(t.screen().find("New/modified files to index and analyse: 4"), std::string::npos) << t.screen();
  const fs::path db_file = project / ".quarvo/codebase_index.sqlite";
  const std::string files_sql = "SELECT rel_path, short_summary FROM file_summaries";
  const std::string folders_sql = "SELECT rel_path, summary FROM folder_summaries";
  // std::map keeps rows ordered by path, so the whole table is compared at once.
  EXPECT_EQ(read_rows(db_file, files_sql), (Rows{{"docs/readme.md", "short docs/readme.md"},
                                                 {"src/app/core.py", "short src/app/core.py"},
                                                 {"src/main.py", "short src/main.py"},
                                                 {"top.py", "short top.py"}}));
  EXPECT_EQ(read_rows(db_file, folders_sql), (Rows{{"docs/", "First summary of docs/"},
                                                   {"src/", "First summary of src/"},
                                                   {"src/app/", "First summary of src/app/"}}));

  // New content of a different size marks only core.py as modified.
  std::ofstream(project / "src/app/core.py") << "# core, changed\n";
  t.type("/reindex");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("New/modified files to index and analyse: 1", std::chrono::seconds(60))) << t.screen();
  ASSERT_TRUE(done_after(t, "New/modified files to index and analyse: 1")) << t.screen();
  EXPECT_EQ(read_rows(db_file, files_sql), (Rows{{"docs/readme.md", "short docs/readme.md"},
                                                 {"src/app/core.py", "short again"},
                                                 {"src/main.py", "short src/main.py"},
                                                 {"top.py", "short top.py"}}));
  // src/app/ and src/ are core.py's ancestors and get second summaries; docs/ keeps its first,
  // which shows it was not asked again.
  EXPECT_EQ(read_rows(db_file, folders_sql), (Rows{{"docs/", "First summary of docs/"},
                                                   {"src/", "Second summary of src/"},
                                                   {"src/app/", "Second summary of src/app/"}}));
  const std::string screen = t.screen();
  EXPECT_EQ(screen.find("An error occurred"), std::string::npos) << screen;
  t.send_keys("C-q");
  // Up to 20 seconds for the program to exit with status 0.
  EXPECT_EQ(t.wait_exit(std::chrono::seconds(20)), 0) << t.screen();
}

}  // namespace
