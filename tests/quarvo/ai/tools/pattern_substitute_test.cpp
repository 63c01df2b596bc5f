/*
 * Tests pattern_substitute, which applies a regular expression replacement to one project file and
 * answers with text. The fixture raises the root logger to info before starting the session, so
 * the logged() checks see info entries, and restores the old level afterwards. Rows check match
 * counting, line endings, named groups and the wording of pattern errors; later tests check the
 * checkpoint manifest, the change record, refused paths and the backtracking limit.
 */
#include "quarvo/ai/tools/pattern_substitute.hpp"

#include <stdexcept>
#include <string>

#include "quarvo/checkpoints.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"

using namespace quarvo;
using namespace quarvo::ai::tools;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

class PatternSubstituteTest : public test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    saved_level_ = logger::root()->level();
    logger::root()->set_level(spdlog::level::info);
    start_session();
  }
  void TearDown() override {
    logger::root()->set_level(saved_level_);
    SessionTest::TearDown();
  }
  static std::string call(const std::string& path, const std::string& pattern, const std::string& replacement) {
    return pattern_substitute({{"filepath", path}, {"regex_pattern", pattern}, {"replace_string", replacement}})
        .get<std::string>();
  }
  // True when the file is in the current issue's modified_files.
  static bool recorded(const std::string& path) { return get_issue().modified_files.contains(path); }
  spdlog::level::level_enum saved_level_{};
};

TEST_F(PatternSubstituteTest, ReplacesAndAnswersAsTheModelExpects) {
  struct Row {
    std::string before;
    std::string pattern;
    std::string replacement;
    std::string result;  // with F for the path
    std::string after;   // the file afterwards
  };
  const std::string invalid = "Error: Invalid regular expression pattern: ";
  // Empty matches count: x* matches at 3 places in "ab". "$" matches before the final newline and
  // at the very end, 2 places. CRs are removed before matching, so "\r" finds nothing and the file
  // keeps its CRLFs. \w matches the non-ASCII letter, so the first word is captured whole.
  const Row rows[] = {
      {"ab", "x*", "-", "Successfully performed 3 replacements in 'F'.", "-a-b-"},
      {"a\nb\n", "$", "E", "Successfully performed 2 replacements in 'F'.", "a\nbE\nE"},
      {"a\r\nb\rc", "b", "B", "Successfully performed 1 replacements in 'F'.", "a\nB\nc"},
      {"a\r\nb\r\n", "\\r", "", "No occurrences of the pattern were found in 'F'. No changes made.", "a\r\nb\r\n"},
      {"caf\u00e9 x", "(?P<w>\\w+)", "<\\g<w>>", "Successfully performed 2 replacements in 'F'.", "<caf\u00e9> <x>"},
      {"abc", "(a)", "\\2", invalid + "invalid group reference 2 at position 1", "abc"},
      {"abc", "(z)", "\\2", invalid + "invalid group reference 2 at position 1", "abc"},
      {"abc", "(", "-", invalid + "missing ), unterminated subpattern at position 0", "abc"},
      {"abc", "a", "\\g<x>", "An error occurred during find and replace in 'F': unknown group name 'x'", "abc"},
  };
  // A reference to a group the pattern lacks is an invalid pattern even when nothing matches, as
  // "(z)" shows; an unknown group name instead takes the general error text, logged at error
  // level.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern + " on " + json(row.before).dump());
    write(project_ / "f.txt", row.before);
    std::string want = row.result;
    // at + 1 is the F inside the quotes, replaced by the file name.
    if (auto at = want.find("'F'"); at != std::string::npos) want.replace(at + 1, 1, "f.txt");
    EXPECT_EQ(call("f.txt", row.pattern, row.replacement), want);
    EXPECT_EQ(read(project_ / "f.txt"), row.after);
  }
  EXPECT_TRUE(logged("info", "[TOOL] pattern_substitute('f.txt', 'x*', '-')"));
  EXPECT_TRUE(logged("info", "[TOOL] pattern_substitute : Successfully performed 3 replacements in 'f.txt'."));
  EXPECT_TRUE(logged("error", "[TOOL] pattern_substitute : An error occurred during find and replace in 'f.txt'"));
}

TEST_F(PatternSubstituteTest, CheckpointsAndChangeRecords) {
  std::string id = checkpoints::create_new_checkpoint();
  fs::path manifest = project_ / ".quarvo" / "checkpoints" / id / "checkpoint_manifest.jsonl";
  // A missing file is still offered to the checkpoint; an unbalanced pattern loses to the missing file.
  EXPECT_EQ(call("missing.txt", "(", "-"), "Error: File not found at 'missing.txt'");
  // The manifest names missing.txt, so the file was offered to the checkpoint before the lookup
  // failed.
  EXPECT_NE(read(manifest).find("missing.txt"), std::string::npos);
  fs::create_directories(project_ / "dir");
  EXPECT_EQ(call("dir", "a", "b"), "Error: File not found at 'dir'");

  write(project_ / "same.txt", "ab");
  // A replacement that reproduces the match still counts and puts the file in the change record,
  // while no match leaves it out.
  EXPECT_EQ(call("same.txt", "a", "\\g<0>"), "Successfully performed 1 replacements in 'same.txt'.");
  EXPECT_TRUE(recorded("same.txt"));
  write(project_ / "none.txt", "ab");
  EXPECT_EQ(call("none.txt", "z", "y"), "No occurrences of the pattern were found in 'none.txt'. No changes made.");
  EXPECT_FALSE(recorded("none.txt"));
}

TEST_F(PatternSubstituteTest, RefusalsAndFailuresAnswerWithTheErrorText) {
  fs::create_directories(project_ / ".git");
  write(project_ / ".git" / "config", "a");
  write(project_ / ".quarvorc", "a");
  write(root_ / "outside.txt", "a");
  write(project_ / "bad.txt", "a\xff");
  write(project_ / "slow.txt", std::string(40, 'a') + "b");
  // bad.txt is paired with the unbalanced "(" and still gets the general error, not the pattern
  // one; (a+)+$ on 40 "a"s and a "b" is stopped for backtracking.
  const std::pair<std::string, std::string> refused[] = {
      {".git/config", "a"}, {".quarvorc", "a"}, {"../outside.txt", "a"}, {"bad.txt", "("}, {"slow.txt", "(a+)+$"}};
  for (const auto& [path, pattern] : refused) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(call(path, pattern, "x").starts_with("An error occurred during find and replace in '" + path + "': "));
  }
  // No refused file changed.
  EXPECT_EQ(read(project_ / ".git" / "config"), "a");
  EXPECT_EQ(read(project_ / ".quarvorc"), "a");
  EXPECT_EQ(read(root_ / "outside.txt"), "a");
  EXPECT_EQ(read(project_ / "slow.txt"), std::string(40, 'a') + "b");
  // The message of the backtracking failure names backtracking.
  EXPECT_NE(call("slow.txt", "(a+)+$", "x").find("backtracking"), std::string::npos);
}

TEST_F(PatternSubstituteTest, ArgumentErrorsAreRaised) {
  write(project_ / "f.txt", "a");
  // A missing replace_string or an unknown key throws, and the file is left alone.
  EXPECT_THROW(pattern_substitute({{"filepath", "f.txt"}, {"regex_pattern", "a"}}), std::invalid_argument);
  EXPECT_THROW(
      pattern_substitute({{"filepath", "f.txt"}, {"regex_pattern", "a"}, {"replace_string", "b"}, {"count", 1}}),
      std::invalid_argument);
  EXPECT_EQ(read(project_ / "f.txt"), "a");
}

}  // namespace
