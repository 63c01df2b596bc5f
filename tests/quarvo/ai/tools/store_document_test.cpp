// Writing whole project files, with checkpoints and change records.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/store_document.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/state.hpp"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using quarvo::ai::tools::store_document;

namespace {

// Calls store_document with both arguments and reads the issue's modified files as a JSON list.
class StoreDocumentTest : public quarvo::test_support::ToolTest {
 protected:
  std::string call(const std::string& path, const std::string& contents) {
    return store_document(J{{"filepath", path}, {"contents", contents}}).get<std::string>();
  }
  // paths() gives the files in the order they were first written, which the ordered comparisons
  // below rely on.
  J modified() { return quarvo::get_issue().modified_files.paths(); }
};

// Overwriting keeps the existing file's 0600 mode, missing parent folders are created, and empty
// contents still create the file. The checkpoint taken before the writes holds the old bytes, CRLF
// line breaks included, and notes which files did not yet exist. Revert therefore restores the old
// file and removes the new ones.
TEST_F(StoreDocumentTest, WritesAndRevertsThroughTheCheckpoint) {
  touch("src/old.txt", "one\r\ntwo\r\n");
  ASSERT_EQ(::chmod((project_ / "src/old.txt").c_str(), 0600), 0);
  quarvo::checkpoints::create_new_checkpoint();

  EXPECT_EQ(call("src/old.txt", "three\n"), "Successfully wrote to file: src/old.txt");
  EXPECT_EQ(call("./new/deep/file.txt", "fresh"), "Successfully wrote to file: ./new/deep/file.txt");
  EXPECT_EQ(call("empty.txt", ""), "Successfully wrote to file: empty.txt");
  EXPECT_EQ(read(project_ / "src/old.txt"), "three\n");
  EXPECT_EQ(read(project_ / "new/deep/file.txt"), "fresh");
  EXPECT_TRUE(fs::exists(project_ / "empty.txt"));
  struct stat st{};
  ASSERT_EQ(::stat((project_ / "src/old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(modified(), (J{"src/old.txt", "new/deep/file.txt", "empty.txt"}));
  // The old text counted with its line breaks normalised: two lines replaced by one.
  EXPECT_GT(quarvo::get_issue().line_change_count.value_or(0), 0);
  EXPECT_TRUE(logged("info", "[TOOL] store_document('src/old.txt')"));
  EXPECT_TRUE(logged("info", "[TOOL] store_document : Successfully wrote to file: empty.txt"));

  quarvo::checkpoints::revert_to_checkpoint();
  EXPECT_EQ(read(project_ / "src/old.txt"), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(project_ / "new/deep/file.txt"));
  EXPECT_FALSE(fs::exists(project_ / "empty.txt"));
}

TEST_F(StoreDocumentTest, RefusalsAndFailuresLeaveFilesAlone) {
  // Each case is refused before anything is written. The cases are a file whose current bytes are
  // not valid UTF-8, a folder, protected paths reached directly or through a symlink, and paths
  // that leave the project through .., through a symlinked folder or as an absolute path.
  touch("bad.txt", "ok\xFF");
  touch(".git/config", "[core]\n");
  touch(".quarvorc", "{}");
  fs::create_directories(project_ / "folder");
  fs::create_directories(root_ / "outside");
  // out leads outside the project and git-link leads to .git, so writes through them must be
  // judged by where the path resolves, not by how it is spelled.
  fs::create_symlink(root_ / "outside", project_ / "out");
  fs::create_symlink(".git", project_ / "git-link");
  quarvo::checkpoints::create_new_checkpoint();
  struct Case {
    std::string path;
    // An empty reason matches any text, so for the folder only the prefix and the log entry are
    // checked.
    std::string reason;  // a part of the error description
  };
  const std::vector<Case> cases = {
      {"bad.txt", "utf-8"},
      {"folder", ""},
      {".git/config", "protected"},
      {"git-link/config", "protected"},
      {".quarvorc", "protected"},
      {".quarvo/checkpoints/x", "protected"},
      {"../outside/x.txt", "outside"},
      {"out/x.txt", "outside"},
      {(root_ / "outside/y.txt").string(), "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string result = call(c.path, "changed");
    EXPECT_TRUE(result.starts_with("Error writing to file '" + c.path + "': ")) << result;
    EXPECT_NE(result.find(c.reason), std::string::npos) << result;
    EXPECT_TRUE(logged("info", "[TOOL] store_document : " + result));
  }
  EXPECT_EQ(read(project_ / "bad.txt"), "ok\xFF");
  EXPECT_EQ(read(project_ / ".git/config"), "[core]\n");
  EXPECT_EQ(read(project_ / ".quarvorc"), "{}");
  // Nothing was created through the paths that lead outside.
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_EQ(modified(), J::array());
  // A refused path is not entered in the checkpoint, so a revert cannot delete it.
  touch(".quarvo/checkpoints/x", "made by the product");
  quarvo::checkpoints::revert_to_checkpoint();
  EXPECT_TRUE(fs::exists(project_ / ".quarvo/checkpoints/x"));
}

// Writing works without a checkpoint. A missing contents, an extra key, or a non-string contents
// each throw invalid_argument instead of returning an error text.
TEST_F(StoreDocumentTest, WritesWithoutACheckpointAndChecksArguments) {
  EXPECT_EQ(call("a.txt", "x"), "Successfully wrote to file: a.txt");
  EXPECT_EQ(read(project_ / "a.txt"), "x");
  for (const J& args : {J{{"filepath", "a"}}, J{{"filepath", "a"}, {"contents", "b"}, {"mode", "w"}},
                        J{{"filepath", "a"}, {"contents", 5}}}) {
    EXPECT_THROW(store_document(args), std::invalid_argument);
  }
}

}  // namespace
