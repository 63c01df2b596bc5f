// Goal-set files on disk: the reader and its validation, and the progress
// marks that tick finished goals in place.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/cycle_objectives.hpp"
#include "quarvo/import_objectives.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = quarvo::import_objectives;
namespace co = quarvo::cycle_objectives;
using Json = nlohmann::ordered_json;

// Each test gets its own scratch folder under the system temp directory, named by process id and
// test name, so parallel runs and reruns of one test do not share files.
class GoalSetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("goal-set-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything a crashed earlier run with the same pid and test name left
    // behind, so each test starts from an empty folder.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Owner permissions are added back before removal because one test strips the folder's write
    // bit; without it remove_all could fail to delete the entries inside.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder_);
  }
  fs::path write(const std::string& text, const std::string& name = "goals.md") {
    fs::path path = folder_ / name;
    // Binary mode writes CR and CRLF endings and the byte-order mark exactly as given, which the
    // line-ending cases depend on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Reads the file back byte for byte, so comparisons see exact line endings and any leading
  // byte-order mark.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The expected form of one imported goal: `_source_ordinal` is the zero-based index of the
  // marker section the goal came from, counting sections that produced no goal.
  static Json goal(const std::string& text, bool complete, int ordinal) {
    return Json{{"text", text}, {"complete", complete}, {"_source_ordinal", ordinal}};
  }
  fs::path folder_;
};

// Traced from the cases: a marker is a line of `===GOAL===` in any letter case with at most one
// leading `#` and free spaces, while `##`, a missing `=` or `GOALS` is text. A section with no
// text makes no goal but still uses its ordinal, so after two empty sections A is 2 and B is 3.
TEST_F(GoalSetFileTest, TheReaderTurnsSectionsIntoGoalsAndTheEpic) {
  struct Case {
    const char* name;
    std::string file;
    Json expected;
  } cases[] = {
      {"empty file", "", Json{{"goals", Json::array()}}},
      {"no marker lines", "just text\n- [x] **Complete**\n", Json{{"goals", Json::array()}}},
      {"the written form",
       "# ===EPIC===\n\nBuild it\n#full-auto\n\n# ===GOAL===\n- [ ] **Complete**\n\nFirst\n#no-test\n\n"
       "# ===GOAL===\n - [X] **Complete**\n\nSecond\n",
       Json{{"goals", {goal("First\n#no-test", false, 0), goal("Second", true, 1)}}, {"epic", "Build it\n#full-auto"}}},
      {"skipped sections use up an ordinal",
       "# ===GOAL===\n\n# ===GOAL===\n- [x] **Complete**\n\n# ===GOAL===\nA\n# ===GOAL===\nB\n",
       Json{{"goals", {goal("A", false, 2), goal("B", false, 3)}}}},
      {"marker spellings", "===Goal===\nA\n  #  =  GOAL  =  \nB\n## ===GOAL===\n# GOAL\n===GOALS===\n",
       Json{{"goals", {goal("A", false, 0), goal("B\n## ===GOAL===\n# GOAL\n===GOALS===", false, 1)}}}},
      {"status line forms",
       "# ===GOAL===\n- [] **Complete**\nA\n# ===GOAL===\n   -[ x ]   **COMPLETE**\nB\n"
       "# ===GOAL===\n- [x]**Complete**\nC\n# ===GOAL===\nD\n- [x] **Complete**\n",
       Json{{"goals",
             {goal("A", false, 0), goal("B", true, 1), goal("- [x]**Complete**\nC", false, 2),
              goal("D\n- [x] **Complete**", false, 3)}}}},
      {"text keeps its shape and joins with LF whatever the file used",
       "# ===GOAL===\r\n\r\n  indented  \r\n\r\nafter a gap\rlast\r\n\r\n",
       Json{{"goals", {goal("  indented  \n\nafter a gap\nlast", false, 0)}}}},
      {"the later epic wins; an epic marker ends a goal", "# ===EPIC===\nold\n# ===GOAL===\nA\n# ===EPIC===\nnew\n",
       Json{{"goals", {goal("A", false, 0)}}, {"epic", "new"}}},
      {"a blank epic gives no key", "# ===EPIC===\n  \n# ===GOAL===\nA", Json{{"goals", {goal("A", false, 0)}}}},
      {"a byte-order mark is skipped", "\xEF\xBB\xBF# ===GOAL===\nA\n", Json{{"goals", {goal("A", false, 0)}}}},
      {"an escaped marker line is text without its backslash",
       "# ===GOAL===\n- [ ] **Complete**\n\nKeep\n  \\# ===GOAL===\nin one goal\n",
       Json{{"goals", {goal("Keep\n  # ===GOAL===\nin one goal", false, 0)}}}},
  };
  // A status line counts only when it directly follows the marker, has a space after the box and
  // holds blank or `x` in any case. `- [x]**Complete**`, or a status line after text, stays part
  // of the goal text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goal text keeps inner indentation and blank lines, loses blank lines at its ends, and turns
    // CRLF and lone CR into LF. The last epic wins and an epic marker ends the open goal. A blank
    // epic adds no "epic" key, and an escaped marker is text without its backslash.
    EXPECT_EQ(io::import_objectives(write(c.file)), c.expected);
  }
}

// Each error names the entry by one-based position, so the second entry is "goal 2". A bad
// "complete" value is echoed with strings quoted and null shown as None. An empty goals list
// passes.
TEST_F(GoalSetFileTest, ValidationRejectsMalformedGoalSets) {
  struct Case {
    const char* name;
    Json goal_set;
    const char* error;  // null when the set passes
  } cases[] = {
      {"not a map", Json::array(), "the loaded result must be a dictionary"},
      {"no goals", Json::object(), "the loaded result is missing a 'goals' collection"},
      {"goals a map", Json{{"goals", Json::object()}}, "the 'goals' value must be a list"},
      {"entry not a map", Json{{"goals", {"text"}}}, "goal 1 must be a dictionary"},
      {"no text", Json{{"goals", {Json{{"text", "a"}}, Json{{"complete", true}}}}}, "goal 2 is missing a 'text' field"},
      {"text not a string", Json{{"goals", {Json{{"text", 3}}}}}, "goal 1 'text' must be a string"},
      {"blank text", Json{{"goals", {Json{{"text", " \t\n"}}}}}, "goal 1 'text' must not be blank"},
      {"complete an integer", Json{{"goals", {Json{{"text", "a"}, {"complete", 1}}}}},
       "goal 1 has invalid 'complete' value 1; expected a boolean"},
      {"complete a text", Json{{"goals", {Json{{"text", "a"}, {"complete", "yes"}}}}},
       "goal 1 has invalid 'complete' value 'yes'; expected a boolean"},
      {"complete null", Json{{"goals", {Json{{"text", "a"}, {"complete", nullptr}}}}},
       "goal 1 has invalid 'complete' value None; expected a boolean"},
      {"empty goals", Json{{"goals", Json::array()}}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      // Comparing addresses checks that a passing set comes back as the very object passed in, not
      // a copy.
      EXPECT_EQ(&io::validate_goal_set(c.goal_set), &c.goal_set);
      continue;
    }
    try {
      io::validate_goal_set(c.goal_set);
      // Reached only if validation returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {  // GoalValidationError is an invalid-value error
      // Catching the std::invalid_argument base and then checking the dynamic type confirms that
      // GoalValidationError derives from it, so a handler for invalid_argument also catches these
      // errors.
      EXPECT_NE(dynamic_cast<const io::GoalValidationError*>(&error), nullptr);
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  // A missing "complete" is added to the caller's own entry.
  Json goal_set{{"goals", {Json{{"text", "a"}}}}, {"epic", 5}};
  io::validate_goal_set(goal_set);
  // Only the missing "complete" is filled, with false. Other keys pass through unchanged, even an
  // "epic" that is not a string.
  EXPECT_EQ(goal_set, (Json{{"goals", {Json{{"text", "a"}, {"complete", false}}}}, {"epic", 5}}));
}

TEST_F(GoalSetFileTest, ABadStatusBoxOrAnUnreadableFileFailsTheRead) {
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"first goal", "# ===GOAL===\n- [done] **Complete**\nA\n",
       "goal 1 has invalid completion value 'done'; expected blank or 'x'"},
      {"trailing space kept, skipped section not counted",
       "# ===GOAL===\nA\n# ===GOAL===\n\n# ===GOAL===\n- [ done ] **Complete**\nB\n",
       "goal 2 has invalid completion value 'done '; expected blank or 'x'"},
  };
  // In the second case the blank middle section is not counted, so the bad box is reported as goal
  // 2. Inside `[ done ]` only the leading space is dropped, which leaves `done ` in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      io::import_objectives(write(c.file));
      ADD_FAILURE() << "no error";
    } catch (const io::GoalValidationError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  // A missing path and a directory both fail as std::system_error rather than as validation
  // errors.
  EXPECT_THROW(io::import_objectives(folder_ / "missing.md"), std::system_error);
  EXPECT_THROW(io::import_objectives(folder_), std::system_error);
  try {
    // Bytes that are not valid UTF-8 must raise a runtime_error that mentions UTF-8. The
    // GoalValidationError handler comes first so that a validation error is caught there and
    // counted as a failure.
    io::import_objectives(write("# ===GOAL===\n\xff\xfe\n"));
    ADD_FAILURE() << "no error";
  } catch (const io::GoalValidationError&) {
    ADD_FAILURE() << "a decode error is no validation error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("UTF-8"), std::string::npos) << error.what();
  }
}

// Ordinals count `# ===GOAL===` lines from zero. Epic markers and `##` lines are not counted. An
// open box becomes ` - [X] **Complete**`, while done boxes of any spelling stay as they are.
// Without a status line under the marker, blank lines allowed, a line is inserted directly below
// it. The inserted line uses the marker line's own ending, or for an unterminated marker the
// file's first ending (LF when there is none). Repeated ordinals tick once and ordinals past the
// end are ignored.
TEST_F(GoalSetFileTest, ProgressMarksTickTheGoalsThatRanAndKeepEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<long long> ordinals;
    std::string after;  // the same text as before when nothing may change
  } cases[] = {
      {"open line replaced, blank lines above it kept",
       "# ===GOAL===\n\n- [ ] **Complete**\nA\n",
       {0},
       "# ===GOAL===\n\n - [X] **Complete**\nA\n"},
      {"done lines left alone",
       "# ===GOAL===\n-[x]   **COMPLETE**\nA\n# ===GOAL===\n - [X] **Complete**\nB\n",
       {0, 1},
       "# ===GOAL===\n-[x]   **COMPLETE**\nA\n# ===GOAL===\n - [X] **Complete**\nB\n"},
      {"no status line: inserted under the marker, a later open line is text",
       "# ===GOAL===\nA\n- [ ] **Complete**\n",
       {0},
       "# ===GOAL===\n - [X] **Complete**\nA\n- [ ] **Complete**\n"},
      {"marker followed by blanks only", "# ===GOAL===\n \t\n\n", {0}, "# ===GOAL===\n - [X] **Complete**\n \t\n\n"},
      {"CRLF file, inserted line takes CRLF",
       "# ===GOAL===\r\nA\r\n# ===GOAL===\r\n- [ ] **Complete**\r\nB\r\n",
       {0, 1},
       "# ===GOAL===\r\n - [X] **Complete**\r\nA\r\n# ===GOAL===\r\n - [X] **Complete**\r\nB\r\n"},
      {"CR file: the mark lands on the goal that ran",
       "# ===EPIC===\rE\r# ===GOAL===\r- [ ] **Complete**\rA\r# ===GOAL===\r- [ ] **Complete**\rB\r",
       {1},
       "# ===EPIC===\rE\r# ===GOAL===\r- [ ] **Complete**\rA\r# ===GOAL===\r - [X] **Complete**\rB\r"},
      {"mixed endings: the marker line's own", "# ===GOAL===\rA\n", {0}, "# ===GOAL===\r - [X] **Complete**\rA\n"},
      {"unterminated marker in a CRLF file",
       "# ===GOAL===\r\nA\r\n# ===GOAL===",
       {1},
       "# ===GOAL===\r\nA\r\n# ===GOAL===\r\n - [X] **Complete**"},
      {"a lone unterminated marker", "# ===GOAL===", {0}, "# ===GOAL===\n - [X] **Complete**"},
      {"unterminated status line", "# ===GOAL===\r\n- [ ] **Complete**", {0}, "# ===GOAL===\r\n - [X] **Complete**"},
      {"epic markers and ## lines do not count",
       "# ===EPIC===\n## ===GOAL===\n# ===GOAL===\n- [ ] **Complete**\n# ===EPIC===\n# ===GOAL===\n- [ ] "
       "**Complete**\n",
       {1},
       "# ===EPIC===\n## ===GOAL===\n# ===GOAL===\n- [ ] **Complete**\n# ===EPIC===\n# ===GOAL===\n - [X] "
       "**Complete**\n"},
      {"repeated ordinals tick once",
       "# ===GOAL===\nA\n# ===GOAL===\nB\n# ===GOAL===\nC\n",
       {0, 2, 2, 0},
       "# ===GOAL===\n - [X] **Complete**\nA\n# ===GOAL===\nB\n# ===GOAL===\n - [X] **Complete**\nC\n"},
      {"an ordinal past the last marker", "# ===GOAL===\nA\n", {5}, "# ===GOAL===\nA\n"},
      {"a byte-order mark stays and does not hide the first marker",
       "\xEF\xBB\xBF# ===GOAL===\nA\n",
       {0},
       "\xEF\xBB\xBF# ===GOAL===\n - [X] **Complete**\nA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = write(c.before);
    ::test_support::LogCapture log(quarvo::logger::get("quarvo.cycle_objectives"));
    // Backdating the file by an hour makes a rewrite visible, because a rewrite moves the
    // modification time to now, far from `stamp`.
    auto stamp = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, stamp);
    co::detail::_update_completion_file(path, c.ordinals);
    EXPECT_EQ(read(path), c.after);
    // The time is unchanged exactly when the expected text equals the input, so a no-op must not
    // rewrite even identical bytes.
    EXPECT_EQ(fs::last_write_time(path) == stamp, c.after == c.before) << "rewritten only when a line changed";
    // No successful case may log; the warnings come only from read or write failures.
    EXPECT_TRUE(log.lines().empty());
    // What the reader sees afterwards agrees with the marks.
    Json read_back = io::import_objectives(path);
    for (const Json& entry : read_back["goals"]) {
      long long ordinal = entry["_source_ordinal"];
      // Only ticked ordinals are checked. An ordinal with no goal in the read-back, such as one
      // past the end, never matches.
      if (std::find(c.ordinals.begin(), c.ordinals.end(), ordinal) != c.ordinals.end()) {
        EXPECT_TRUE(entry["complete"].get<bool>()) << ordinal;
      }
    }
  }
}

TEST_F(GoalSetFileTest, TheRewriteIsAtomicKeepsTheModeAndFailuresOnlyWarn) {
  fs::path path = write("# ===GOAL===\nA\n");
  ::chmod(path.c_str(), 0640);
  co::detail::_update_completion_file(path, {0});
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // A single folder entry shows that the temporary file used for the replace does not outlive the
  // call.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1) << "no temporary file left";

  ::test_support::LogCapture log(quarvo::logger::get("quarvo.cycle_objectives"));
  // A missing file is not created; it only produces the read warning counted below.
  co::detail::_update_completion_file(folder_ / "missing.md", {0});
  EXPECT_FALSE(fs::exists(folder_ / "missing.md"));
  fs::path invalid = write("# ===GOAL===\n\xff\n", "invalid.md");
  co::detail::_update_completion_file(invalid, {0});
  // Undecodable content is left byte for byte and logged as unreadable, not rewritten.
  EXPECT_EQ(read(invalid), "# ===GOAL===\n\xff\n");
  // A valid file with no ordinals must log nothing; the line total at the end depends on it.
  co::detail::_update_completion_file(write("# ===GOAL===\n", "untouched.md"), {});
  EXPECT_EQ(log.count("Unable to read completion file " + (folder_ / "missing.md").string() + ": "), 1u);
  EXPECT_EQ(log.count("Unable to read completion file " + invalid.string() + ": "), 1u);

  // A folder that refuses the temporary file leaves the old file whole.
  fs::path locked = write("# ===GOAL===\nB\n", "locked.md");
  // Without the write bit on the folder, creating the temporary file fails while the target stays
  // readable and writable.
  fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::remove);
  co::detail::_update_completion_file(locked, {0});
  fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add);
  // Root bypasses directory permission bits, so under euid 0 the write may succeed. There the
  // locked-file checks are skipped and two log lines are expected instead of three.
  if (::geteuid() != 0) {
    EXPECT_EQ(read(locked), "# ===GOAL===\nB\n");
    EXPECT_EQ(log.count("Unable to write completion file " + locked.string() + ": "), 1u);
  }
  EXPECT_EQ(log.lines().size(), ::geteuid() != 0 ? 3u : 2u);
}

TEST_F(GoalSetFileTest, CompletedOrdinalsFallBackToThePosition) {
  Json goal_set{
      {"goals",
       {Json{{"text", "a"}, {"complete", true}, {"_source_ordinal", 4}},
        Json{{"text", "b"}, {"complete", false}, {"_source_ordinal", 5}}, Json{{"text", "c"}, {"complete", true}},
        Json{{"text", "d"}, {"complete", true}, {"_source_ordinal", -1}},
        Json{{"text", "e"}, {"complete", true}, {"_source_ordinal", "7"}},
        Json{{"text", "f"}, {"complete", true}, {"_source_ordinal", true}},
        Json{{"text", "g"}, {"complete", true}, {"_source_ordinal", 4}}}}};
  // Only complete goals are listed, in list order, and duplicates stay. A missing, negative or
  // string ordinal falls back to the entry's zero-based position: c→2, d→3, e→4. A true ordinal
  // yields 1 (f), and g's 4 repeats a's.
  EXPECT_EQ(co::detail::_get_completed_goal_ordinals(goal_set), (std::vector<long long>{4, 2, 3, 4, 1, 4}));
  // A set without a goals key yields an empty list rather than an error.
  EXPECT_TRUE(co::detail::_get_completed_goal_ordinals(Json::object()).empty());
}

}  // namespace
