// Deleting project files, and the scope that limits what may be deleted.

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/ai/tools/remove_document.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/state.hpp"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using quarvo::ai::tools::goal_deletion_authorization;
using quarvo::ai::tools::remove_document;

namespace {

// The refusal for a path that passes every other check but is not covered by the active deletion
// scope.
const std::string UNAUTHORIZED =
    "This file cannot be deleted because the plan does not specify that it should be deleted.";

class RemoveDocumentTest : public quarvo::test_support::ToolTest {
 protected:
  // Builds a project holding an ordinary file, a nested folder and a differently cased directory.
  // It adds protected paths under .git, .quarvorc and .quarvo, plus four kinds of symlink: to a
  // folder, to a file, to a file outside the project, and to nothing.
  void SetUp() override {
    ToolTest::SetUp();
    touch("src/a.py", "a = 1\n");
    touch("src/x/keep.txt");
    touch("SRC2/b.py");
    touch(".git/config", "[core]\n");
    touch(".quarvorc", "{}");
    touch(".quarvo/goals.md");
    fs::create_directories(root_ / "outside");
    write(root_ / "outside/o.txt", "o");
    // A relative symlink target resolves against the link's own folder, so dirlink points to
    // project_/src and filelink to project_/src/a.py.
    fs::create_symlink("src", project_ / "dirlink");
    fs::create_symlink("src/a.py", project_ / "filelink");
    fs::create_symlink(root_ / "outside/o.txt", project_ / "outlink");
    fs::create_symlink("gone", project_ / "dangling");
  }
  std::string call(const std::string& path) { return remove_document(J{{"filepath", path}}).get<std::string>(); }
  static std::string outside(const std::string& path) {
    return "Error deleting file '" + path + "': path is outside the project root or unsafe.";
  }
  static std::string symlink(const std::string& path) {
    return "Error deleting file '" + path + "': symlinks cannot be deleted.";
  }
  static std::string not_found(const std::string& path) { return "Error: File not found at '" + path + "'"; }
};

// Each path fails one check that comes before the scope, and the expected text is that check's
// message. Afterwards nothing has been deleted and modified_files is still empty.
TEST_F(RemoveDocumentTest, RefusalsComeInOrder) {
  goal_deletion_authorization none(J::array());  // even under a scope that forbids all, these texts come first
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {(project_ / "src/a.py").string(), outside((project_ / "src/a.py").string())},
      {"../outside/o.txt", outside("../outside/o.txt")},
      {"", outside("")},
      {".", outside(".")},
      {"filelink", symlink("filelink")},
      {"outlink", symlink("outlink")},
      {"dangling", symlink("dangling")},
      {".git/config", "Error deleting file '.git/config': " + std::string(quarvo::ai::tools::PROTECTED_PATH_TEXT)},
      {".quarvorc", "Error deleting file '.quarvorc': " + std::string(quarvo::ai::tools::PROTECTED_PATH_TEXT)},
      {"src/a.py", UNAUTHORIZED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call(c.path), c.want);
  }
  // symlink_status looks at the links themselves, not at what they point to.
  for (auto kept : {"src/a.py", "filelink", "outlink", ".git/config", ".quarvorc"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(project_ / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(root_ / "outside/o.txt"));
  EXPECT_TRUE(quarvo::get_issue().modified_files.empty());
}

// With no scope open, any file in the project may be deleted. The path is recorded in
// modified_files in normalised form, "src/a.py", while the reply and the log keep it as given. A
// folder is reported as not found rather than removed, and the checkpoint taken first lets revert
// restore the deleted file's contents.
TEST_F(RemoveDocumentTest, DeletesWithoutAScopeAndRevertBringsItBack) {
  quarvo::checkpoints::create_new_checkpoint();
  EXPECT_EQ(call("./src//a.py"), "Successfully deleted file: ./src//a.py");
  EXPECT_FALSE(fs::exists(project_ / "src/a.py"));
  EXPECT_EQ(quarvo::get_issue().modified_files, quarvo::PathSet{"src/a.py"});
  EXPECT_TRUE(logged("info", "[TOOL] remove_document('./src//a.py')"));
  EXPECT_TRUE(logged("info", "[TOOL] remove_document : Successfully deleted file: ./src//a.py"));
  EXPECT_EQ(call("src/a.py"), not_found("src/a.py"));
  EXPECT_EQ(call("src/x"), not_found("src/x"));
  EXPECT_TRUE(fs::exists(project_ / "src/x/keep.txt"));
  quarvo::checkpoints::revert_to_checkpoint();
  EXPECT_EQ(read(project_ / "src/a.py"), "a = 1\n");
}

// Scope entries match only the exact normalised relative path. "sRC2/b.py" and an absolute path do
// not authorise SRC2/b.py, and a listed folder does not cover the files inside it.
// "dirlink/x/../a.py" resolves through the symlinked folder to src/a.py, which is listed, so it is
// deleted. A null entry is accepted, but a number makes the constructor throw.
TEST_F(RemoveDocumentTest, ScopeMatchesNormalisedPathsOnly) {
  goal_deletion_authorization scope(
      J{"src/a.py", "sRC2/b.py", (project_ / "SRC2/b.py").string(), nullptr, "src/x", "../outside/o.txt"});
  for (const std::string path : {"SRC2/b.py", "src/x/keep.txt"}) EXPECT_EQ(call(path), UNAUTHORIZED) << path;
  EXPECT_EQ(call("src/x"), not_found("src/x"));
  EXPECT_EQ(call("dirlink/x/../a.py"), "Successfully deleted file: dirlink/x/../a.py");
  EXPECT_FALSE(fs::exists(project_ / "src/a.py"));
  EXPECT_EQ(quarvo::get_issue().modified_files, quarvo::PathSet{"src/a.py"});
  EXPECT_THROW(goal_deletion_authorization(J{"a", 5}), std::invalid_argument);
  EXPECT_EQ(call("SRC2/b.py"), UNAUTHORIZED);  // the failed open left the limit as it was
}

// Scopes belong to a task. nullptr opens a scope without limits, and an empty array opens one that
// allows nothing. The inner unlimited scope lets SRC2/b.py go even inside the empty outer one, and
// closing it brings the outer limit back. Calls moved to a thread by to_thread see the scope of
// the task that awaits them, and once the outer scope ends, src/a.py can be deleted.
TEST_F(RemoveDocumentTest, ScopesNestAndFollowTheTask) {
  aio::Loop loop(2);
  auto results = aio::run(loop, []() -> aio::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto attempt = [](std::string path) { return remove_document(J{{"filepath", path}}).get<std::string>(); };
    {
      goal_deletion_authorization outer(J::array());
      {
        goal_deletion_authorization inner(nullptr);
        seen.push_back(co_await aio::to_thread([attempt] { return attempt("SRC2/b.py"); }));
      }
      seen.push_back(co_await aio::to_thread([attempt] { return attempt("src/a.py"); }));
      // A scope unwound by an exception ends like any other, so the next call is again under the
      // empty outer scope.
      try {
        goal_deletion_authorization failing(nullptr);
        throw std::runtime_error("request failed");
      } catch (const std::runtime_error&) {
      }
      seen.push_back(attempt("src/a.py"));
      // A task started inside the scope starts with its limit.
      auto child =
          aio::spawn([](decltype(attempt) f) -> aio::Task<std::string> { co_return f("src/a.py"); }(attempt), "child");
      seen.push_back(co_await child.join());
    }
    seen.push_back(attempt("src/a.py"));
    co_return seen;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"Successfully deleted file: SRC2/b.py", UNAUTHORIZED, UNAUTHORIZED,
                                               UNAUTHORIZED, "Successfully deleted file: src/a.py"}));
  // A missing filepath key throws to the caller instead of producing a reply text.
  EXPECT_THROW(remove_document(J{{"path", "x"}}), std::invalid_argument);
}

}  // namespace
