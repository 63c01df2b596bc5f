// Editing project files by exact text.

#include <gtest/gtest.h>

#include "quarvo/ai/tools/patch_document.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/state.hpp"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using quarvo::ai::tools::patch_document;

namespace {

class PatchDocumentTest : public quarvo::test_support::ToolTest {
 protected:
  // Unwraps the tool's text answer.
  std::string call(J args) { return patch_document(std::move(args)).get<std::string>(); }
};

TEST_F(PatchDocumentTest, ReplacementsByMode) {
  struct Case {
    std::string bytes;
    J args;  // filepath "f.txt" is added
    std::string want;
    std::string after;  // the file's bytes afterwards
  };
  // Replacing text with itself still succeeds; a replacement containing old_string is applied once
  // per original match, giving "xx xx xx"; 1.0 counts as 1, and 0 or null with no match gives the
  // plain not-found error.
  const std::string ok1 = "Successfully performed 1 replacements in 'f.txt'.";
  const std::string not_found = "Error: `old_string` not found in 'f.txt'. No changes made.";
  // Matches are non-overlapping from the left, so "aa" in "aaa" matches once. An empty old_string
  // matches at every character boundary: 10 characters give 11, an empty file gives 1, and three
  // characters in five bytes give 4, not 6. Line endings become "\n" before matching and in the
  // written file, so a search for "\r\n" fails and the file stays as it was; the three leading
  // bytes before "keep" are written back unchanged.
  const std::vector<Case> cases = {
      {"aaa", {{"old_string", "aa"}, {"new_string", "b"}}, ok1, "ba"},
      {"0123456789",
       {{"old_string", ""}, {"new_string", "X"}},
       "Error: Found 11 occurrences of `old_string` in 'f.txt', but expected 1. Please provide a more specific "
       "`old_string` to ensure a unique match, or specify `expected_replacements`.",
       "0123456789"},
      {"", {{"old_string", ""}, {"new_string", "X"}}, ok1, "X"},
      {"\xC3\xA9t\xC3\xA9",
       {{"old_string", ""}, {"new_string", "-"}, {"expected_replacements", 4}},
       "Successfully performed 4 replacements in 'f.txt'.",
       "-\xC3\xA9-t-\xC3\xA9-"},
      {"a\r\nb\rc\n", {{"old_string", "b"}, {"new_string", "B"}}, ok1, "a\nB\nc\n"},
      {"a\r\nb\n", {{"old_string", "a\r\n"}, {"new_string", "x"}}, not_found, "a\r\nb\n"},
      {"\xEF\xBB\xBFkeep", {{"old_string", "keep"}, {"new_string", "kept"}}, ok1, "\xEF\xBB\xBFkept"},
      {"same", {{"old_string", "same"}, {"new_string", "same"}}, ok1, "same"},
      {"x x x",
       {{"old_string", "x"}, {"new_string", "y"}, {"expected_replacements", 2}},
       "Error: Found 3 occurrences of `old_string` in 'f.txt', but `expected_replacements` was set to 2. No changes "
       "made.",
       "x x x"},
      {"x x x",
       {{"old_string", "x"}, {"new_string", "xx"}, {"expected_replacements", 3}},
       "Successfully performed 3 replacements in 'f.txt'.",
       "xx xx xx"},
      {"x", {{"old_string", "x"}, {"new_string", "y"}, {"expected_replacements", 1.0}}, ok1, "y"},
      {"x",
       {{"old_string", "x"}, {"new_string", "y"}, {"expected_replacements", "1"}},
       "Error: Found 1 occurrences of `old_string` in 'f.txt', but `expected_replacements` was set to 1. No changes "
       "made.",
       "x"},
      {"abc", {{"old_string", "z"}, {"new_string", "y"}, {"expected_replacements", 0}}, not_found, "abc"},
      {"abc", {{"old_string", "z"}, {"new_string", "y"}, {"expected_replacements", nullptr}}, not_found, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    write(project_ / "f.txt", c.bytes);
    J args = c.args;
    args["filepath"] = "f.txt";
    EXPECT_EQ(call(args), c.want);
    EXPECT_EQ(read(project_ / "f.txt"), c.after);
  }
  // A not-found answer is logged at info level, not as an error.
  EXPECT_TRUE(logged("info", "[TOOL] patch_document('f.txt')"));
  EXPECT_TRUE(logged("info", "[TOOL] patch_document : " + not_found));
}

TEST_F(PatchDocumentTest, CheckpointAndChangeRecord) {
  touch("src/a.txt", "before\n");
  // The checkpoint is taken first so the revert below has a state to return to.
  quarvo::checkpoints::create_new_checkpoint();
  EXPECT_EQ(call({{"filepath", "./src/a.txt"}, {"old_string", "before"}, {"new_string", "after"}}),
            "Successfully performed 1 replacements in './src/a.txt'.");
  EXPECT_EQ(read(project_ / "src/a.txt"), "after\n");
  // The answer echoes the path as given, "./src/a.txt", but the change record holds it normalised
  // to "src/a.txt".
  EXPECT_EQ(quarvo::get_issue().modified_files, quarvo::PathSet{"src/a.txt"});
  EXPECT_EQ(call({{"filepath", "gone.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
            "Error: File not found at 'gone.txt'");
  // Reverting restores the contents from before the edit.
  quarvo::checkpoints::revert_to_checkpoint();
  EXPECT_EQ(read(project_ / "src/a.txt"), "before\n");
}

TEST_F(PatchDocumentTest, FailuresAndRefusals) {
  touch("bad.txt", "x\xFF");
  touch(".git/config", "x");
  touch(".quarvorc", "x");
  fs::create_directories(project_ / "dir");
  fs::create_directories(root_ / "outside");
  write(root_ / "outside/o.txt", "x");
  fs::create_symlink(root_ / "outside", project_ / "out");
  // A directory is reported as missing, like a nonexistent file.
  EXPECT_EQ(call({{"filepath", "dir"}, {"old_string", "x"}, {"new_string", "y"}}), "Error: File not found at 'dir'");
  struct Case {
    std::string path;
    std::string reason;
  };
  // Each refusal names its reason, invalid UTF-8, a protected path or a path outside the project
  // through a symlink or "..", and is logged at error level.
  for (const Case& c : std::vector<Case>{{"bad.txt", "utf-8"},
                                         {".git/config", "protected"},
                                         {".quarvorc", "protected"},
                                         {"out/o.txt", "outside"},
                                         {"../outside/o.txt", "outside"}}) {
    SCOPED_TRACE(c.path);
    std::string result = call({{"filepath", c.path}, {"old_string", "x"}, {"new_string", "y"}});
    EXPECT_TRUE(result.starts_with("An error occurred during patch_document in '" + c.path + "': ")) << result;
    EXPECT_NE(result.find(c.reason), std::string::npos) << result;
    EXPECT_TRUE(logged("error", "[TOOL] patch_document : " + result));
  }
  // None of the refused files changed.
  EXPECT_EQ(read(project_ / "bad.txt"), "x\xFF");
  EXPECT_EQ(read(project_ / ".git/config"), "x");
  EXPECT_EQ(read(root_ / "outside/o.txt"), "x");
  // A missing new_string or an unknown key throws instead of answering.
  for (const J& args : {J{{"filepath", "a"}, {"old_string", "x"}},
                        J{{"filepath", "a"}, {"old_string", "x"}, {"new_string", "y"}, {"count", 1}}}) {
    EXPECT_THROW(patch_document(args), std::invalid_argument);
  }
}

}  // namespace
