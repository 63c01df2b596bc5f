/*
 * Tests the roster text built for a list of paths. Each path becomes a line "- path : summary",
 * with the summary taken from the stored short_summary column, and the lines are joined by
 * newlines with none at the end. The roster helper drives each call to completion on its own loop,
 * and the session fixture supplies the project folder.
 */
#include "quarvo/make_document_roster.hpp"

#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "summaries_fixture.hpp"

namespace mdr = quarvo::make_document_roster;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

namespace {

std::string roster(std::optional<Paths> paths) {
  aio::Loop loop(2);
  return aio::run(loop, mdr::make_document_roster(std::move(paths)));
}

class MakeDocumentRosterTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
  }
};

TEST_F(MakeDocumentRosterTest, ListsEachPathWithItsStoredShortSummary) {
  quarvo::test_support::store_summary_rows(
      project_,
      {{"src/app.py", "{}", "Entry point of the app."}, {"multi.py", "{}", " Two\nlines "}, {"empty.py", "{}", ""}});
  struct Case {
    const char* name;
    std::optional<Paths> paths;
    std::string expected;
  };
  // Paths keep their given order and repeats, and summaries are used verbatim with their spaces
  // and newline. A path without a row gets the fallback text, and an empty stored summary stays
  // empty.
  const Case cases[] = {
      {"none", std::nullopt, ""},
      {"empty", Paths{}, ""},
      {"one path", Paths{"src/app.py"}, "- src/app.py : Entry point of the app."},
      {"order, repeats, unknown and empty summaries", Paths{"multi.py", "unknown.py", "empty.py", "multi.py"},
       "- multi.py :  Two\nlines \n- unknown.py : Unable to retrieve summary\n- empty.py : \n- multi.py :  "
       "Two\nlines "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roster(c.paths), c.expected);
  }
}

TEST_F(MakeDocumentRosterTest, WithoutADatabaseEveryLineFallsBackAndNothingIsCreated) {
  EXPECT_EQ(roster(Paths{"a.py", "b/c.py"}),
            "- a.py : Unable to retrieve summary\n- b/c.py : Unable to retrieve summary");
  EXPECT_EQ(roster(std::nullopt), "");
  // Reading with no database does not create the private folder.
  EXPECT_FALSE(fs::exists(project_ / ".quarvo"));

  // A database that cannot be read is an error of the caller's step.
  fs::create_directories(project_ / ".quarvo/codebase_index.sqlite");
  EXPECT_THROW(roster(Paths{"a.py"}), std::exception);
}

}  // namespace
