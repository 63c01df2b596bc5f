// The file-count report, the review of what will be indexed (its "n" path on
// real files, full-auto, an empty project, a cancelled pattern entry) and the
// sign-in gate of project set-up.

#include "quarvo/project_onboarding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/session_fixture.hpp"
#include "support/recording_window.hpp"

namespace {

namespace po = quarvo::project_onboarding;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A recording window whose wait for typed text is cancelled when the next
// scripted answer is "<cancel>".
class ReviewWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // A scripted "<cancel>" is taken off the queue before the throw, so the answers after it stay in
  // order for later calls. Any other answer, and an empty queue, go to the base window's wait
  // unchanged.
  aio::Task<std::string> wait_for_input() override {
    if (!answers.empty() && answers.front() == "<cancel>") {
      answers.pop_front();
      throw aio::Cancelled{};
    }
    co_return co_await RecordingWindow::wait_for_input();
  }
};

// Each test gets a fresh session and a ReviewWindow built on its context. The root logger is
// lowered to debug for the test and put back afterwards, so the `logged` checks can see info
// lines.
class ProjectOnboardingTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ctx_ = &start_session();
    window_ = std::make_unique<ReviewWindow>(*ctx_);
    // Saving the current level, rather than assuming a default, lets TearDown restore whatever
    // level was in force before this test.
    level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    quarvo::logger::root()->set_level(level_);
    // The window was built from *ctx_, so it is dropped before the base fixture ends the session
    // that owns that context.
    window_.reset();
    SessionTest::TearDown();
  }
  // The console as "style|text" lines.
  Lines console() const {
    Lines out;
    // Style and text are joined into one string so each expectation checks the colour and the
    // words of a line together.
    for (const auto& l : lines()) out.push_back(l.style + "|" + l.text);
    return out;
  }
  // Only exact whole-line matches are counted. This lets a test check how many times a line
  // repeats across several passes, such as the recount report.
  std::size_t count_of(const std::string& line) const {
    Lines all = console();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  // Parent directories are made first so nested names like "lib/util.py" can be written. Every
  // file holds the same "x\n", because only the names matter to the walk and the counts.
  void files(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      fs::create_directories((project_ / p).parent_path());
      write(project_ / p, "x\n");
    }
  }

  quarvo::LiveContext* ctx_ = nullptr;
  std::unique_ptr<ReviewWindow> window_;
  spdlog::level::level_enum level_ = spdlog::level::info;
};

// The key starts at the first dot of the last component, after any leading dots. ".env.local"
// skips its leading dot and gives "*.local", "..." has nothing after its dots, and "src.d/main" is
// judged on "main" alone. Letter case is kept, so "*.JPG" and "*.jpg" are different keys.
TEST(ExtensionKey, FollowsTheSuffixChainOfTheLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", "*.tar.gz"},
      {"web/app.min.js", "*.min.js"},
      {"notes.", "*."},
      {"a..b", "*..b"},
      {".gitignore", "(no ext.)"},
      {"...", "(no ext.)"},
      {"Makefile", "(no ext.)"},
      {"src.d/main", "(no ext.)"},
      {"IMG.JPG", "*.JPG"},
      {".env.local", "*.local"},
      {"dir/x.ñ", "*.ñ"},
  };
  // The path is streamed into the failure message so a failing case names its own input.
  for (const auto& [path, key] : cases) EXPECT_EQ(po::detail::extension_key(path), key) << path;
}

// 12 ".py", 3 ".md" (README.md, a/b.md, c.md) and 3 with no extension (Makefile, LICENSE,
// d/Dockerfile) make 18. "*.md" ties with "(no ext.)" and comes first because README.md is listed
// before Makefile. Cells fill row by row, two per row, so the third key starts row two beside a
// blank cell.
TEST_F(ProjectOnboardingTest, TheCountReportIsTwoColumnsMostFrequentFirst) {
  std::vector<std::string> list;
  for (int i = 0; i < 12; ++i) list.push_back("src/m" + std::to_string(i) + ".py");
  for (const char* p : {"README.md", "Makefile", "a/b.md", "LICENSE", "c.md", "d/Dockerfile"}) list.push_back(p);
  po::print_file_counts(list);
  EXPECT_EQ(console(), (Lines{
                           "green|\n18 files found in `" + project_.string() + "`",
                           "bold|\nFile counts by extension:\n",
                           "default|  *.py         12        *.md          3\n"
                           "  (no ext.)     3                       ",
                           "yellow|\nIf there are file extensions listed above that can be safely ignored, press 'N' "
                           "to specify them, otherwise hit 'Y' to proceed.",
                       }));

  // Ties keep the order of first appearance; a wide key widens every cell; keys
  // are measured in characters; an even table has no blank cell; a count
  // above five digits widens its own cell only.
  std::vector<std::string> wide = {"x.ñ", "a.component.spec.ts", "b.JPG", "c.jpg"};
  // 100000 has six digits, so its count needs one more column than the five-digit field. Its row
  // ends one character longer, while the other rows keep their width. Counting: "*.c" is padded to
  // the 19 characters of "*.component.spec.ts", then a blank and "100000".
  for (int i = 0; i < 100000; ++i) wide.push_back("x.c");
  EXPECT_EQ(po::detail::file_counts_table(wide),
            "  *.c                 100000        *.ñ                     1\n"
            "  *.component.spec.ts     1        *.JPG                   1\n"
            "  *.jpg                   1                                 ");
  // A single key still gets a blank second cell. "*.txt" is 5 characters wide, its count is a
  // blank plus a 5-wide field, and 19 blanks fill the empty column with its separator.
  EXPECT_EQ(po::detail::file_counts_table({"one.txt"}), "  *.txt     1                   ");

  // The result is dropped on purpose. The size check below expects only the empty report's four
  // lines, so this call sets the earlier output aside.
  lines();
  // An empty list still prints all four parts: the count line, the header, the table and the
  // prompt.
  po::print_file_counts({});
  EXPECT_EQ(console().size(), 4u);
}

// Commas, "\r\n", U+2028, U+0085 and "\x1c" each end a pattern, but a tab inside one is kept.
// Leading "#" and "!" are not treated specially, a duplicate stays, and U+3000 is trimmed as
// whitespace. Empty pieces are dropped.
TEST(TypedPatterns, SplitAtCommasAndLineBoundariesTrimmedAndKeptAsTyped) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" *.md ,, *.json \n *.log,", {"*.md", "*.json", "*.log"}},
      {"*.md, *.md", {"*.md", "*.md"}},
      {"#notes\r\n!keep\u2028a\u0085b\x1c"
       "c\td",
       {"#notes", "!keep", "a", "b", "c\td"}},
      {" , \n ,", {}},
      {"", {}},
      {"\u3000*.tmp\u3000", {"*.tmp"}},
  };
  for (const auto& [answer, patterns] : cases) EXPECT_EQ(po::detail::parse_typed_patterns(answer), patterns) << answer;
}

// "n" twice, then "y": the new patterns are appended once each (after a line
// break the file lacked), .quarvoignore joins "ignore_files" once, and every
// pass counts a fresh walk.
TEST_F(ProjectOnboardingTest, TheNoAnswerAppendsPatternsListsTheIgnoreFileOnceAndCountsAgain) {
  // Six files, plus .quarvorc and .quarvoignore, give the first count of 8. "*.tmp" is already in
  // the ignore file before its "# scratch" comment, so it is not appended. The two "*.md" and
  // "*.log" remove three files, so each later pass counts 5.
  files({"main.py", "lib/util.py", "README.md", "docs/guide.md", "run.log", "data.json"});
  write(project_ / ".quarvorc", R"({"ignore_files": [".gitignore"]})");
  write(project_ / ".quarvoignore", "*.tmp  # scratch");
  // The second "n" is answered with " , ", which parses to no patterns. That makes the "No
  // patterns entered" line and leaves the ignore file as it was.
  window_->answers = {"n", "*.md, *.md ,, *.tmp\n*.log", "n", " , ", "y"};

  auto result = aio::run(po::prompt_file_analysis());

  ASSERT_TRUE(result.has_value());
  std::vector<std::string> sorted = *result;
  std::sort(sorted.begin(), sorted.end());
  // The two settings files are themselves listed, because no pattern in force matches them.
  EXPECT_EQ(sorted, (std::vector<std::string>{".quarvoignore", ".quarvorc", "data.json", "lib/util.py", "main.py"}));
  EXPECT_EQ(read(project_ / ".quarvoignore"), "*.tmp  # scratch\n*.md\n*.md\n*.log\n");
  // The in-memory config and the saved file are both checked. The file must hold the list with
  // two-space nesting, and .quarvoignore is added only once even though two "n" passes ran.
  EXPECT_EQ(ctx_->project.project_config->at("ignore_files"), (nlohmann::ordered_json{".gitignore", ".quarvoignore"}));
  EXPECT_NE(read(project_ / ".quarvorc").find("\"ignore_files\": [\n    \".gitignore\",\n    \".quarvoignore\"\n  ]"),
            std::string::npos)
      << read(project_ / ".quarvorc");

  const std::string help =
      "Enter ignore patterns, separated by commas, e.g. '*.md, *.json' (Ctrl+S/Ctrl+Enter to submit)";
  EXPECT_EQ(count_of("blue|\nQuarvo will now analyse your codebase, this one-off process will boost speed and reduce "
                     "costs going forwards."),
            1u);
  EXPECT_EQ(count_of("green|\n8 files found in `" + project_.string() + "`"), 1u);
  EXPECT_EQ(count_of("green|\n5 files found in `" + project_.string() + "`"), 2u);
  EXPECT_EQ(count_of("default|\n" + help), 2u);
  EXPECT_EQ(count_of("green|\nAdded ignore patterns to .quarvoignore: *.md, *.md, *.log"), 1u);
  EXPECT_EQ(count_of("green|\nAdded .quarvoignore to ignore_files in config."), 1u);
  EXPECT_EQ(count_of("yellow|\nNo patterns entered. No changes made."), 1u);
  EXPECT_EQ(console().back(), "default|\nCtrl+R to reset (stop initialisation)");
  // Each "n" turns text input on for the pattern prompt, then off while recounting. The final "y"
  // turns it off for the analysis.
  EXPECT_EQ(window_->input_calls, (Lines{"enable: " + help, "disable: Recounting", "enable: " + help,
                                         "disable: Recounting", "disable: Analysing codebase"}));
  EXPECT_EQ(window_->asked_keys, (std::vector<Lines>(3, Lines{"y", "n"})));
  // After the review returns, the shared input mode is left waiting for text.
  EXPECT_EQ(ctx_->workflow.input_mode, quarvo::InputMode::WAITING_FOR_TEXT);
}

// Typed patterns already present append nothing; a missing ignore file is
// created with the defaults first; a cancelled entry ends the review with none.
TEST_F(ProjectOnboardingTest, KnownPatternsAddNothingAndACancelledEntryGivesNone) {
  files({"a.py", "b.md"});
  // "*.md" is already in the file before its "# docs" comment, so typing it again adds nothing.
  // Because nothing was added, .quarvorc is never created.
  write(project_ / ".quarvoignore", "*.md  # docs\n");
  window_->answers = {"n", "*.md", "n", "<cancel>"};
  // A cancelled entry ends the whole review with nullopt, not with a partial list.
  EXPECT_EQ(aio::run(po::prompt_file_analysis()), std::nullopt);
  EXPECT_EQ(read(project_ / ".quarvoignore"), "*.md  # docs\n");
  EXPECT_EQ(count_of("yellow|\nNo new ignore patterns were added to .quarvoignore."), 1u);
  EXPECT_EQ(count_of("green|\nAdded .quarvoignore to ignore_files in config."), 0u);
  EXPECT_FALSE(fs::exists(project_ / ".quarvorc"));

  fs::remove(project_ / ".quarvoignore");
  window_->answers = {"n", "zzz", "n", "<cancel>"};
  // With the ignore file gone, the review creates it with its defaults before appending "zzz". The
  // size and suffix checks show the defaults come first.
  EXPECT_EQ(aio::run(po::prompt_file_analysis()), std::nullopt);
  const std::string ignore = read(project_ / ".quarvoignore");
  EXPECT_GT(ignore.size(), std::string("zzz\n").size());
  EXPECT_TRUE(ignore.ends_with("\nzzz\n")) << ignore;
}

TEST_F(ProjectOnboardingTest, FullAutoAndAnEmptyProjectAskNothing) {
  // Empty project: the yellow line and an empty list.
  auto empty = aio::run(po::prompt_file_analysis());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(console().back(), "yellow|\nNo files found in the project (empty or all files ignored).");
  EXPECT_TRUE(window_->input_calls.empty());

  // Full-auto: the list at once, without the report or a question, also when empty.
  ctx_->workflow.issue.full_auto = true;
  // Earlier output is set aside so the counts below see only the two full-auto runs.
  lines();
  auto none = aio::run(po::prompt_file_analysis());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  files({"x.py"});
  auto one = aio::run(po::prompt_file_analysis());
  EXPECT_EQ(one, (std::vector<std::string>{"x.py"}));
  EXPECT_EQ(count_of("green|\nProceeding with initialisation"), 2u);
  EXPECT_EQ(count_of("yellow|\nNo files found in the project (empty or all files ignored)."), 1u);
  EXPECT_TRUE(logged("info", "full-auto mode detected; initialising without user input."));
  EXPECT_TRUE(window_->asked_keys.empty());
  // Each full-auto run still turns input off once, with the "Analysing codebase" label.
  EXPECT_EQ(window_->input_calls, (Lines{"disable: Analysing codebase", "disable: Analysing codebase"}));
}

// Signed out (no user, or a user without a token): one red line, nothing
// written, no event, and the input left to the caller.
TEST_F(ProjectOnboardingTest, SignedOutEndsAtTheFirstGate) {
  // Both signed-out states, no user id and a user id without a token, must stop at the same gate.
  for (bool with_user : {false, true}) {
    ctx_->auth.user_id = with_user ? std::optional<std::string>("uid") : std::nullopt;
    window_->input_calls.clear();
    const std::size_t before = console().size();
    aio::run(po::project_onboarding());
    Lines all = console();
    // Only the lines printed by this run are compared, from the size taken before it.
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()),
              Lines{"red|\nYou must be logged in to execute /init command."});
    EXPECT_EQ(window_->input_calls, Lines{"disable: Initialising codebase"});
  }
  // Across both runs the project directory stays empty, so the gate comes before any file is
  // created.
  EXPECT_TRUE(fs::is_empty(project_));
}

TEST_F(ProjectOnboardingTest, ThePermissionCheckListsEachUnwritablePathInOrder) {
  fs::create_directories(project_ / ".quarvo");
  write(project_ / ".quarvorc", "{}");
  write(project_ / ".quarvoignore", "");
  const fs::path root = project_;
  struct Case {
    std::vector<std::string> unwritable;
    Lines report;
  };
  // An empty name means the project root itself. The last case marks the database unwritable, yet
  // only the folder is reported.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"", ".quarvo", ".quarvorc", ".quarvoignore"},
       {"red|\nPermission errors detected:", "red|  - Project root directory is not writable: " + root.string(),
        "red|  - The .quarvo directory is not writable: " + (root / ".quarvo").string(),
        "red|  - The .quarvorc file is not writable: " + (root / ".quarvorc").string(),
        "red|  - The .quarvoignore file is not writable: " + (root / ".quarvoignore").string()}},
      // A missing database in an unwritable private folder: the folder line only.
      {{".quarvo", ".quarvo/codebase_index.sqlite"},
       {"red|\nPermission errors detected:",
        "red|  - The .quarvo directory is not writable: " + (root / ".quarvo").string()}},
  };
  for (const auto& c : cases) {
    // The lambda holds `c` by reference, which is only valid inside this iteration. The previous
    // hook is put back at the end of each iteration, so it never outlives its case.
    auto previous = po::set_write_access_test([&](const fs::path& p) {
      for (const auto& name : c.unwritable) {
        if (p == (name.empty() ? root : root / name)) return false;
      }
      return true;
    });
    const std::size_t before = console().size();
    // The check returns true exactly when it prints nothing.
    EXPECT_EQ(po::detail::_check_permissions(), c.report.empty());
    Lines all = console();
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()), c.report);
    po::set_write_access_test(previous);
  }
}

}  // namespace
