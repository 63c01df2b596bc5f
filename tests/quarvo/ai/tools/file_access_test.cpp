// Reaching project files from the tools: confinement, protected paths, text
// reading and whole-file replacement.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"
#include "quarvo/utils.hpp"

namespace fs = std::filesystem;
using quarvo::ai::tools::ProtectedPathError;
using quarvo::ai::tools::read_project_text;
using quarvo::ai::tools::resolve_tool_path;
using quarvo::ai::tools::write_project_text;

namespace {

// The fixture gives the project a .git folder, .quarvo/checkpoints, a .quarvorc file and
// src/a.txt. It also adds a link "out" pointing outside the root and a relative link "git-link" to
// .git, so the tests can show that links are followed before confinement and protection are
// judged.
class FileAccessTest : public quarvo::test_support::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Resolved paths are compared with canon_, because resolve_tool_path returns canonical paths
    // even when the temporary root itself sits behind links.
    canon_ = fs::canonical(project_);
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
    fs::create_directories(project_ / ".git");
    fs::create_directories(project_ / ".quarvo" / "checkpoints");
    fs::create_directories(project_ / "src");
    write(project_ / ".git" / "config", "[core]\n");
    write(project_ / ".quarvorc", "{}");
    write(project_ / "src" / "a.txt", "a\n");
    fs::create_symlink(outside_, project_ / "out");
    fs::create_symlink(".git", project_ / "git-link");
  }

  fs::path canon_;
  fs::path outside_;
};

// The escapes use "..", a link, and absolute paths, and each is refused for reading and for change
// alike. The two accepted spellings of src/a.txt resolve to the same canonical path.
TEST_F(FileAccessTest, PathsLeavingTheRootAreRefused) {
  const std::vector<std::string> escapes = {"../outside/x.txt", "src/../../outside/x.txt", "out/x.txt",
                                            (outside_ / "x.txt").string(), "/etc/passwd"};
  for (const auto& path : escapes) {
    for (bool for_change : {false, true}) {
      SCOPED_TRACE(path);
      EXPECT_THROW(resolve_tool_path(path, for_change), quarvo::PathOutsideProject);
    }
  }
  EXPECT_EQ(resolve_tool_path("src/./a.txt", true), canon_ / "src" / "a.txt");
  EXPECT_EQ(resolve_tool_path((canon_ / "src" / "a.txt").string(), true), canon_ / "src" / "a.txt");
}

// Protection is judged on where the path lands. "src/../.git/hooks/pre-commit" and
// "git-link/config" both end inside .git, so they are refused for change but still resolve for
// reading.
TEST_F(FileAccessTest, ProtectedPathsAreReadableButNotChangeable) {
  const std::vector<std::string> guarded = {".git/config",     ".git",        ".quarvo/checkpoints/m.json",
                                            ".quarvorc",       "./.quarvorc", "src/../.git/hooks/pre-commit",
                                            "git-link/config", ".quarvo/"};
  for (const auto& path : guarded) {
    SCOPED_TRACE(path);
    EXPECT_THROW(resolve_tool_path(path, true), ProtectedPathError);
    EXPECT_NO_THROW(resolve_tool_path(path, false));
  }
  // These pass for change: names that only resemble protected ones, or the same names inside a
  // subfolder.
  for (const std::string path : {"src/.quarvorc", ".quarvorc.bak", ".gitignore", "src/.git/x", ".github/ci.yml"}) {
    SCOPED_TRACE(path);
    EXPECT_NO_THROW(resolve_tool_path(path, true));
  }
  // The refusal message must contain the word "protected".
  try {
    resolve_tool_path(".quarvorc", true);
  } catch (const ProtectedPathError& e) {
    EXPECT_NE(std::string(e.what()).find("protected"), std::string::npos);
  }
  EXPECT_EQ(read_project_text(resolve_tool_path(".git/config", false)), "[core]\n");
}

// CRLF and a lone CR both become LF, so "\r\r\n\n" reads as CR, CRLF, LF, which is three newlines.
TEST_F(FileAccessTest, ReadsStrictUtf8WithUniversalNewlines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb\rc\n", "a\nb\nc\n"},           {"\r\r\n\n", "\n\n\n"},
      {"\xEF\xBB\xBFx\r", "\xEF\xBB\xBFx\n"},  // a byte order mark stays
      {"caf\xC3\xA9", "caf\xC3\xA9"},         {"", ""},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    write(project_ / "f.txt", bytes);
    EXPECT_EQ(read_project_text(canon_ / "f.txt"), text);
  }
  // Malformed UTF-8 raises runtime_error. A missing file or a folder raises filesystem_error
  // instead.
  for (const std::string bytes : {"ok\n\xFF", "\xC3", "\xED\xA0\x80"}) {  // bad byte, cut sequence, surrogate
    write(project_ / "bad.txt", bytes);
    EXPECT_THROW(read_project_text(canon_ / "bad.txt"), std::runtime_error);
  }
  EXPECT_THROW(read_project_text(canon_ / "missing.txt"), fs::filesystem_error);
  EXPECT_THROW(read_project_text(canon_ / "src"), fs::filesystem_error);
}

// Replacing a file keeps its 0750 mode. A new file gets 0666 masked by umask 022, which is 0644.
// The umask is restored at once so later tests are unaffected. The sorted listing afterwards
// proves that no temporary file is left in src.
TEST_F(FileAccessTest, WriteReplacesKeepingModeAndLeavesNoTemporaryFile) {
  fs::path script = project_ / "src" / "run.sh";
  write(script, "old");
  ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
  write_project_text(canon_ / "src" / "run.sh", "new\n");
  EXPECT_EQ(read(script), "new\n");
  struct stat st{};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  mode_t mask = ::umask(022);
  write_project_text(canon_ / "src" / "fresh.txt", "x");
  ::umask(mask);
  ASSERT_EQ(::stat((project_ / "src" / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(project_ / "src")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "fresh.txt", "run.sh"}));

  EXPECT_THROW(write_project_text(canon_ / "src", "x"), fs::filesystem_error);  // a folder
  // A missing parent folder is an error and is not created.
  EXPECT_THROW(write_project_text(canon_ / "nodir" / "f.txt", "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(project_ / "nodir"));
}

// The path is resolved while src is a real folder, then src is swapped for a link to the outside
// before the write. The write must fail, leave outside empty and leave the real a.txt unchanged.
// Both opening methods are run, and the swap and the openat2 setting are undone each round; since
// EXPECT failures are not fatal, the undo always runs.
TEST_F(FileAccessTest, WriteThroughAFolderSwappedForALinkStaysInside) {
  for (bool openat2 : {true, false}) {  // both ways of opening beneath the root
    SCOPED_TRACE(openat2);
    bool previous = quarvo::detail::set_openat2_enabled(openat2);
    fs::path resolved = resolve_tool_path("src/a.txt", true);
    fs::rename(project_ / "src", project_ / "src-real");
    fs::create_symlink(outside_, project_ / "src");
    EXPECT_THROW(write_project_text(resolved, "escaped"), std::exception);
    EXPECT_TRUE(fs::is_empty(outside_));
    EXPECT_EQ(read(project_ / "src-real" / "a.txt"), "a\n");
    fs::remove(project_ / "src");
    fs::rename(project_ / "src-real", project_ / "src");
    quarvo::detail::set_openat2_enabled(previous);
  }
}

// filepath is required and start_line optional, and key order does not matter. A missing required
// name, an unknown name or a non-object raises invalid_argument.
TEST_F(FileAccessTest, ArgumentNamesAreChecked) {
  using quarvo::ai::tools::check_tool_arguments;
  using J = nlohmann::ordered_json;
  EXPECT_NO_THROW(check_tool_arguments(J{{"filepath", "a"}}, "open_document", {"filepath"}, {"start_line"}));
  EXPECT_NO_THROW(
      check_tool_arguments(J{{"start_line", 1}, {"filepath", "a"}}, "open_document", {"filepath"}, {"start_line"}));
  for (const J& args : {J::object(), J{{"start_line", 1}}, J{{"filepath", "a"}, {"path", "b"}}, J::array()}) {
    SCOPED_TRACE(args.dump());
    EXPECT_THROW(check_tool_arguments(args, "open_document", {"filepath"}, {"start_line"}), std::invalid_argument);
  }
}

}  // namespace
