/*
 * Checks the text that project inventory builds. It is a tree of the file list with each file's
 * stored short summary, then a detailed section for every target path. Summary rows for some paths
 * are stored through the session fixture. listing runs the inventory coroutine on its own loop,
 * with optional targets, focus patterns and ignore patterns. The tests compare whole outputs byte
 * for byte. They cover pattern filtering, the switch to per-folder file counts once the path count
 * passes the limit, and a project with no stored summaries.
 */
#include "quarvo/project_inventory.hpp"

#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "summaries_fixture.hpp"

namespace pi = quarvo::project_inventory;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

namespace {

// Builds a local aio::Loop and runs the inventory on it. nullopt arguments pass through as they
// are, so an absent list and an empty list stay distinct.
std::string listing(Paths files, std::optional<Paths> targets = std::nullopt, std::optional<Paths> focus = std::nullopt,
                    std::optional<Paths> ignore = std::nullopt) {
  aio::Loop loop(2);
  return aio::run(loop,
                  pi::project_inventory(std::move(files), std::move(targets), std::move(focus), std::move(ignore)));
}

// Zeta/ comes before src/ in the golden tree, and the "*.md" ignore drops README.md and
// docs/guide.md from the tree.
const Paths FILES = {"src/app.py", "README.md", "docs/guide.md", "src/util/fmt.py", "Zeta/z.py"};

// The listing of FILES without Markdown files, for targets in no particular
// order, one of them named twice, one listed only in detail, one not stored.
const char* const GOLDEN = R"(# Codebase File Structure
./
├── Zeta/
│   └── z.py: Zed line two
└── src/
    ├── app.py: App entry.
    └── util/
        └── fmt.py: Formats

# Detailed File Summaries

## Zeta/z.py
No summary data available.

## docs/guide.md

**File Summary**: Not provided.

**Dependencies**:
  None specified.

**Functions:**
  None listed or all unnamed.

**Num Lines**: 0


## gone.py
No summary data available.

## src/app.py

**File Summary**:
Entry point.
Second line.

**Dependencies**:
  - os

**Functions:**
  - **main**: Runs the app.
  - **helper**: No summary provided.

**Num Lines**: 40


## src/util/fmt.py

**File Summary**: Not provided.

**Dependencies**: None listed.

**Functions:** None listed.
)";

class ProjectInventoryTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
  }
  // Rows for the rendering edge cases. app.py is full, with a blank dependency and a blank
  // function summary. guide.md has a whitespace-only summary and unnamed functions. fmt.py has
  // only short_summary. z.py has empty JSON and a short column holding a line break, which the
  // tree shows as a space.
  void seed() {
    quarvo::test_support::store_summary_rows(
        project_,
        {{"src/app.py",
          R"({"summary": "Entry point.\nSecond line.", "dependencies": ["os", "  "],
              "functions": [{"name": "main", "summary": "Runs the app."}, {"name": "helper", "summary": "  "}],
              "num_lines": 40, "short_summary": "App entry."})",
          "App entry."},
         {"docs/guide.md",
          R"({"summary": "   ", "dependencies": ["", " "], "functions": [{"name": "", "summary": "x"}, {"summary": "y"}],
              "num_lines": 0})",
          "Guide"},
         {"src/util/fmt.py", R"({"short_summary": "Formats"})", "Formats"},
         {"Zeta/z.py", "{}", "Zed\nline two"}});
  }
};

// The targets are out of order, src/app.py is named twice and gone.py has no row. The golden text
// gives each target one sorted section, and docs/guide.md is detailed even though the ignore hides
// it from the tree.
TEST_F(ProjectInventoryTest, RendersTheTreeAndTheDetailedSummariesByteForByte) {
  seed();
  EXPECT_EQ(
      listing(FILES, Paths{"src/util/fmt.py", "src/app.py", "docs/guide.md", "Zeta/z.py", "src/app.py", "gone.py"},
              Paths{}, Paths{"*.md"}),
      GOLDEN);
}

// With no files only the heading is left. A "*" ignore with empty targets adds no detail section.
// A folder focus keeps just fmt.py. A target missing from the file list still gets its own
// section.
TEST_F(ProjectInventoryTest, FiltersByPatternsAndDetailsOnlyGivenTargets) {
  seed();
  const std::string heading = "# Codebase File Structure";
  struct Case {
    const char* name;
    Paths files;
    std::optional<Paths> targets, focus, ignore;
    std::string expected;
  };
  const Case cases[] = {
      {"no files", {}, std::nullopt, std::nullopt, std::nullopt, heading},
      {"everything ignored, empty targets", FILES, Paths{}, std::nullopt, Paths{"*"}, heading},
      {"focus, and an empty ignore list", FILES, std::nullopt, Paths{"src/util/"}, Paths{},
       heading + "\n./\n└── src/\n    └── util/\n        └── fmt.py: Formats"},
      {"one target outside the listing",
       {"README.md"},
       Paths{"Zeta/z.py"},
       std::nullopt,
       std::nullopt,
       heading + "\n./\n└── README.md\n\n# Detailed File Summaries\n\n## Zeta/z.py\nNo summary data available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing(c.files, c.targets, c.focus, c.ignore), c.expected);
  }
}

TEST_F(ProjectInventoryTest, ShowsFoldersOnlyAboveFiveThousandPaths) {
  Paths files;
  for (int i = 0; i < 5000; ++i) files.push_back("d/f" + std::to_string(i) + ".py");
  std::string full = listing(files);
  // 5000 files plus the heading, "./" and "d/" give 5003 lines, which is 5002 newlines with no
  // trailing one, so each file is still listed.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 5002);
  EXPECT_NE(full.find("\n    ├── f0.py\n"), std::string::npos);

  // A repeated path counts toward the limit.
  files.push_back("d/f0.py");
  // The 5001st entry, even though it repeats a path, switches the tree to per-folder counts. d/
  // shows 5000 and the root shows 0.
  EXPECT_EQ(listing(files), "# Codebase File Structure\n./\n├── 0 files\n└── d/\n    └── 5000 files");
}

// With nothing stored, both targets come out sorted with the no-data line, and reading must not
// create the private folder.
TEST_F(ProjectInventoryTest, WithoutADatabaseEveryTargetHasNoSummaryAndNothingIsCreated) {
  EXPECT_EQ(listing({"a.py"}, Paths{"b.py", "a.py"}),
            "# Codebase File Structure\n./\n└── a.py\n\n# Detailed File Summaries\n\n## a.py\nNo summary data "
            "available.\n\n## b.py\nNo summary data available.");
  EXPECT_FALSE(fs::exists(project_ / ".quarvo"));
}

}  // namespace
