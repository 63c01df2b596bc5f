/*
 * Checks fetch_brief_digests, which answers a map from each path to its stored short summary. The
 * rows are stored in the project's index database through the session fixture. fetch runs the
 * coroutine to completion on a fresh aio loop. Step faults set with db::_set_step_faults make a
 * chosen read fail. TearDown clears the faults so they cannot reach the next test.
 */
#include "quarvo/fetch_brief_digests.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "quarvo/db.hpp"
#include "session_fixture.hpp"
#include "summaries_fixture.hpp"

namespace fbd = quarvo::fetch_brief_digests;
namespace fs = std::filesystem;
using quarvo::fetch_brief_digests::ShortSummaries;
using Paths = std::vector<std::string>;

namespace {

// Each call builds its own loop, so successive fetches share no loop state.
ShortSummaries fetch(std::optional<Paths> paths) {
  aio::Loop loop(2);
  return aio::run(loop, fbd::fetch_brief_digests(std::move(paths)));
}

class FetchBriefDigestsTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
  }
  void TearDown() override {
    // Faults are cleared before the base teardown, so nothing in that teardown can hit them.
    quarvo::db::_set_step_faults({});
    SessionTest::TearDown();
  }
  // The database path the code reads, relative to the project directory.
  fs::path db_file() const { return project_ / ".quarvo/codebase_index.sqlite"; }
};

TEST_F(FetchBriefDigestsTest, AnswersStoredShortSummariesExactlyAsStored) {
  quarvo::test_support::store_summary_rows(project_, {{"src/a.py", "{}", "Entry point.  "},
                                                      {"src/b.py", "{}", "Two\nlines"},
                                                      {"empty.py", "{}", ""},
                                                      {"Upper.py", "not json", "Kept"}});
  // Summaries come back byte for byte, trailing spaces, newlines and empty text included. The data
  // column is not parsed, so "not json" does not drop the Upper.py row.
  const ShortSummaries all = {
      {"src/a.py", "Entry point.  "}, {"src/b.py", "Two\nlines"}, {"empty.py", ""}, {"Upper.py", "Kept"}};
  struct Case {
    const char* name;
    std::optional<Paths> request;
    ShortSummaries expected;
  };
  // Repeated paths collapse to one entry and unknown paths are absent. Paths are matched exactly,
  // with no "./", backslash, trailing-space or case folding; "upper.py" misses "Upper.py".
  const Case cases[] = {
      {"no request: every row", std::nullopt, all},
      {"repeats and unknown paths",
       Paths{"src/b.py", "src/b.py", "missing.py", "src/b.py", "empty.py"},
       {{"src/b.py", "Two\nlines"}, {"empty.py", ""}}},
      {"paths are not normalised", Paths{"./src/a.py", "src\\a.py", "src/a.py ", "upper.py"}, {}},
      {"empty request", Paths{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(c.request), c.expected);
  }
}

TEST_F(FetchBriefDigestsTest, ReadsRequestsLargerThanOneBatchAndFailsWholeOnABadBatch) {
  Paths request;
  std::vector<quarvo::test_support::SummaryRow> rows;
  ShortSummaries expected;
  // 250 paths are read in three batches of 100, 100 and 50, and only every fifth path from 200 on
  // has a row.
  for (int i = 0; i < 250; ++i) {
    request.push_back("f" + std::to_string(i));
    // Rows only in the last batch, so each of the first two reads is one step.
    if (i >= 200 && i % 5 == 0) {
      rows.push_back({request.back(), "{}", "summary " + std::to_string(i)});
      expected[request.back()] = rows.back().short_summary;
    }
  }
  quarvo::test_support::store_summary_rows(project_, rows);
  EXPECT_EQ(fetch(request), expected);

  // Reads of 100, 100 and 50 paths: a fault on the second read of 100 or on the
  // read of 50 reaches the caller, with no partial answer.
  using quarvo::test_support::batch_of;
  for (const auto& fault :
       {quarvo::db::StepFault{batch_of(100), 2, SQLITE_IOERR}, quarvo::db::StepFault{batch_of(50), 1, SQLITE_IOERR}}) {
    quarvo::db::_set_step_faults({fault});
    // The whole call throws SqliteError instead of returning the batches it already read.
    EXPECT_THROW(fetch(request), quarvo::db::SqliteError);
  }
  // A fault on the third step of a 100-path read never fires, because those reads find no rows and
  // finish in one step, so the full answer comes back.
  quarvo::db::_set_step_faults({{batch_of(100), 3, SQLITE_IOERR}});
  EXPECT_EQ(fetch(request), expected);
}

// A missing database answers empty for every shape of request, and the read does not create the
// .quarvo folder.
TEST_F(FetchBriefDigestsTest, AMissingDatabaseIsEmptyAndNothingIsCreated) {
  for (const auto& request :
       {std::optional<Paths>{}, std::optional<Paths>{Paths{"a.py", "b.py"}}, std::optional<Paths>{Paths{}}}) {
    EXPECT_TRUE(fetch(request).empty());
  }
  EXPECT_FALSE(fs::exists(project_ / ".quarvo"));

  // A folder standing where the database file should be is an error.
  fs::create_directories(db_file());
  // A path that exists but cannot be opened makes the call throw instead of answering empty.
  EXPECT_THROW(fetch(Paths{"a.py"}), std::exception);
}

}  // namespace
