/*
 * Checks fetch_project_digests, which returns a JSON object mapping each path to the parsed
 * summary data of its stored row. Rows whose data is not a non-empty JSON object are left out.
 * Read errors are turned into an empty answer plus an error log entry rather than an exception.
 * The fixture therefore records info logs, and the tests check them with logged() and records().
 */
#include "quarvo/fetch_project_digests.hpp"

#include <sqlite3.h>

#include <string>

#include "session_fixture.hpp"
#include "summaries_fixture.hpp"

using namespace quarvo;
namespace fpd = quarvo::fetch_project_digests;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Runs the fetch to completion on its own aio loop and returns the ordered JSON object.
json fetch(std::optional<std::vector<std::string>> paths) {
  aio::Loop loop(2);
  return aio::run(loop, fpd::fetch_project_digests(std::move(paths)));
}

class FetchProjectDigestsTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Info-level records must be captured for the "not found" message to be checked. Each test
    // starts the session itself.
    record_info_logs();
  }
};

TEST_F(FetchProjectDigestsTest, KeepsOnlyNonEmptyObjectsAndMatchesPathsExactly) {
  start_session();
  test_support::store_summaries(project_, {{"src/a.py", R"({"summary": "A", "num_lines": 3})"},
                                           {"src/b.py", R"({"summary": "B \u00e9"})"},
                                           {"list.py", "[1, 2]"},
                                           {"text.py", "\"s\""},
                                           {"null.py", "null"},
                                           {"empty.py", "{}"},
                                           {"broken.py", "{not json"}});

  // Only the two non-empty objects survive. The array, string, null and {} rows are dropped
  // without a log entry, while the broken JSON logs an error naming its path.
  json all = fetch(std::nullopt);
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all["src/a.py"], json::parse(R"({"summary": "A", "num_lines": 3})"));
  EXPECT_EQ(all["src/b.py"]["summary"], "B \u00e9");
  EXPECT_TRUE(logged("error", "Invalid JSON for entry broken.py: "));

  // Of these seven requests only src/b.py hits a kept row. The near-miss spellings find nothing,
  // the repeats collapse, and broken.py and empty.py stay dropped as in the full read.
  json some = fetch(std::vector<std::string>{"src/b.py", "./src/a.py", "src/b.py", "missing.py", "src/a.py ",
                                             "broken.py", "empty.py"});
  EXPECT_EQ(some, json::object({{"src/b.py", all["src/b.py"]}}));
  EXPECT_TRUE(fetch(std::vector<std::string>{}).empty());
}

TEST_F(FetchProjectDigestsTest, ReadsRequestsLargerThanOneBatch) {
  start_session();
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::string> request;
  for (int i = 0; i < 250; ++i) {
    request.push_back("f" + std::to_string(i));
    // Every seventh path has a row: i = 0, 7, ... 245, so 36 rows in all.
    if (i % 7 == 0) rows.emplace_back(request.back(), R"({"summary": ")" + std::to_string(i) + "\"}");
  }
  test_support::store_summaries(project_, rows);
  json got = fetch(request);
  ASSERT_EQ(got.size(), rows.size());
  for (const auto& [path, data] : rows) EXPECT_EQ(got[path], json::parse(data));

  // A fault in the last read, of 50 paths, discards the rows of the first two.
  db::_set_step_faults({{test_support::batch_of(50), 1, SQLITE_IOERR}});
  EXPECT_TRUE(fetch(request).empty());
  db::_set_step_faults({});
  EXPECT_TRUE(logged("error", "Error reading summaries from "));

  // _chunk_filepaths splits in order. 250 paths with BATCH_SIZE 100 give 100, 100 and 50, and the
  // second chunk starts at f100. Empty input gives no chunks at all.
  auto chunks = fpd::detail::_chunk_filepaths(request, fpd::BATCH_SIZE);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 100u);
  EXPECT_EQ(chunks[2].size(), 50u);
  EXPECT_EQ(chunks[1].front(), "f100");
  EXPECT_TRUE(fpd::detail::_chunk_filepaths({}, fpd::BATCH_SIZE).empty());
}

TEST_F(FetchProjectDigestsTest, MissingOrUnreadableDatabaseGivesAnEmptyMap) {
  start_session();
  // With no database, every shape of request answers empty and logs that the file was not found,
  // and nothing is created.
  EXPECT_TRUE(fetch(std::vector<std::string>{}).empty());
  EXPECT_TRUE(fetch(std::vector<std::string>{"a.py"}).empty());
  EXPECT_TRUE(fetch(std::nullopt).empty());
  EXPECT_TRUE(logged("info", "Summaries DB " + (project_ / ".quarvo/codebase_index.sqlite").string() +
                                 " not found. Returning empty summaries."));
  EXPECT_FALSE(fs::exists(project_ / ".quarvo"));

  // A folder where the database file should be, and a file that is no database.
  fs::create_directories(project_ / ".quarvo/codebase_index.sqlite");
  // A folder at the database path is logged as a read error and answers empty.
  EXPECT_TRUE(fetch(std::vector<std::string>{"a.py"}).empty());
  EXPECT_TRUE(logged("error", "Error reading summaries from " + (project_ / ".quarvo/codebase_index.sqlite").string()));
  fs::remove_all(project_ / ".quarvo/codebase_index.sqlite");
  // 4096 bytes of 'x' are not a SQLite file, and reading them also ends in an empty answer.
  write(project_ / ".quarvo/codebase_index.sqlite", std::string(4096, 'x'));
  EXPECT_TRUE(fetch(std::nullopt).empty());

  // A database without the summaries table answers empty without an entry.
  fs::remove(project_ / ".quarvo/codebase_index.sqlite");
  // The record count is noted so the next read can be shown to log nothing.
  const auto entries = records().size();
  {
    db::DB other((project_ / ".quarvo/codebase_index.sqlite").string());
    aio::Loop loop(2);
    // The DB is passed as a coroutine parameter, which is copied into the coroutine frame. A
    // capture of the temporary lambda would be destroyed before the coroutine finishes.
    aio::run(loop, [](db::DB* d) -> aio::Task<void> {
      co_await d->start_writer();
      // Leaves a database file without the file_summaries table.
      co_await d->enqueue_and_wait("DROP TABLE file_summaries");
      co_await d->flush_and_close();
    }(&other));
  }
  EXPECT_TRUE(fetch(std::vector<std::string>{"a.py"}).empty());
  // No new log record, so a missing table is not treated as an error.
  EXPECT_EQ(records().size(), entries);
}

}  // namespace
