/*
 * Exercises the codebase helpers: drawing a text tree from a path list, normalizing and filtering
 * glob patterns, filtering selections against the session's project state, gathering summary
 * targets, and walking the project folder under ignore files. Tests built on CodebaseTest start a
 * session and use project_ as a scratch project root. Async helpers are driven through run, which
 * makes a new loop for every call. The tree test first writes file and folder summaries into the
 * SQLite index under .quarvo, which build_tree then reads. The walk test checks its listing
 * against what git itself reports for the same tree.
 */
#include "quarvo/codebase.hpp"

#include <algorithm>
#include <cstdlib>

#include "quarvo/db.hpp"
#include "session_fixture.hpp"

using namespace quarvo;
using namespace quarvo::codebase;
namespace fs = std::filesystem;

namespace {

// Blocks until the task finishes and returns its value. The loop is local to the call, so when run
// returns, its workers have been joined and no work is left over between calls.
template <class T>
T run(aio::Task<T> main) {
  aio::Loop loop(4);
  return aio::run(loop, std::move(main));
}

class CodebaseTest : public test_support::SessionTest {
 protected:
  // Creates the parent folders first, so nested paths such as "src/utils/io.py" can be touched
  // directly. Each file gets the single byte "x".
  void touch(const std::string& rel) {
    fs::path p = project_ / rel;
    fs::create_directories(p.parent_path());
    write(p, "x");
  }
};

// Unsorted, with "src/main.py" listed twice. The expected trees show each entry once, sorted
// within its folder.
const std::vector<std::string> EXAMPLE = {"src/main.py",   "README.md",        "src/utils/io.py",
                                          "docs/guide.md", "src/utils/fmt.py", "src/main.py"};

TEST_F(CodebaseTest, TreeTextOfTheWorkedExample) {
  start_session();
  // The store is opened at the index path that build_tree reads when summaries are requested.
  db::DB store((project_ / ".quarvo/codebase_index.sqlite").string());
  run([](db::DB* d) -> aio::Task<void> {
    // The writer is started before anything is enqueued. flush_and_close at the end commits the
    // rows before build_tree reads them.
    co_await d->start_writer();
    // The newline in the stored summary comes out as a space in the rendered line "main.py: Entry
    // point. Parses options.".
    co_await d->enqueue(
        "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, '{}', ?, 'c')",
        db::Positional{std::string("src/main.py"), std::string("Entry point.\nParses options.")});
    // Folder summaries are keyed by path with a trailing slash, e.g. "src/".
    co_await d->enqueue("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                        db::Positional{std::string("src/"), std::string("Application code")});
    co_await d->enqueue("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                        db::Positional{std::string("src/utils/"), std::string("Shared utilities")});
    co_await d->flush_and_close();
  }(&store));

  // The second argument false asks for every file and the third true attaches summaries.
  auto full = run(build_tree(EXAMPLE, false, true));
  std::vector<std::string> want_full = {"./",
                                        "├── README.md",
                                        "├── docs/",
                                        "│   └── guide.md",
                                        "└── src/",
                                        "    ├── main.py: Entry point. Parses options.",
                                        "    └── utils/",
                                        "        ├── fmt.py",
                                        "        └── io.py"};
  EXPECT_EQ(full, want_full);
  // Folder-only mode replaces each folder's files with a count. The root has 1 file (README.md),
  // docs 1, src 1 (main.py is counted once despite the duplicate) and utils 2. Folder summaries
  // appear in parentheses, and file summaries are not shown.
  auto folders = run(build_tree(EXAMPLE, true, true));
  std::vector<std::string> want_folders = {"./",
                                           "├── 1 file",
                                           "├── docs/",
                                           "│   └── 1 file",
                                           "└── src/ (Application code)",
                                           "    ├── 1 file",
                                           "    └── utils/ (Shared utilities)",
                                           "        └── 2 files"};
  EXPECT_EQ(folders, want_folders);
  // Without summaries: the same lines without suffixes.
  auto plain = run(build_tree(EXAMPLE, true, false));
  // Indices 4 and 6 are the src/ and utils/ lines of the folder view above.
  EXPECT_EQ(plain[4], "└── src/");
  EXPECT_EQ(plain[6], "    └── utils/");
}

TEST(TreeText, EdgeCases) {
  // An empty list yields no lines at all, not even the "./" root.
  EXPECT_TRUE(render_tree({}, false, nullptr, nullptr).empty());
  EXPECT_EQ(render_tree({"a.txt"}, false, nullptr, nullptr), (std::vector<std::string>{"./", "└── a.txt"}));
  EXPECT_EQ(render_tree({"a.txt"}, true, nullptr, nullptr), (std::vector<std::string>{"./", "└── 1 file"}));
  // The root gets a count line even when it holds no files directly, giving "0 files".
  EXPECT_EQ(render_tree({"d/x", "e/y"}, true, nullptr, nullptr),
            (std::vector<std::string>{"./", "├── 0 files", "├── d/", "│   └── 1 file", "└── e/", "    └── 1 file"}));
  // "docs" given as a plain path and as the parent of "docs/guide.md" merges into a single folder
  // entry.
  EXPECT_EQ(render_tree({"docs", "docs/guide.md"}, false, nullptr, nullptr),
            (std::vector<std::string>{"./", "└── docs/", "    └── guide.md"}));
  // Paths are drawn as given, without normalizing. "./a" makes a folder named "./", and "b/" makes
  // folder b with one child whose name is empty.
  EXPECT_EQ(render_tree({"./a", "b/"}, false, nullptr, nullptr),
            (std::vector<std::string>{"./", "├── ./", "│   └── a", "└── b/", "    └── "}));
}

TEST(Filters, NormalizeAndFilter) {
  struct {
    std::string in, out;
  } norm[] = {{"src\\app.py", "src/app.py"},
              {"./src//util/", "src/util/"},
              {"a/./b/../c", "a/b/../c"},
              {"tests\\", "tests/"},
              {"", "."},
              {"./", "./"},
              {"/", "/"}};
  // Backslashes become slashes, a leading "./" and repeated slashes are removed, inner "."
  // segments are dropped but ".." is kept, and a trailing slash survives. An empty input becomes
  // ".", while "./" and "/" stay as they are.
  for (const auto& c : norm) EXPECT_EQ(_normalize_pattern_path(c.in), c.out) << c.in;

  std::vector<std::string> paths = {"README.md", "docs/a.md", "src\\x.py", "src/y.py", "src/y.py", "build/o.bin"};
  // With no patterns the input comes back unchanged, duplicates and backslash spellings included.
  EXPECT_EQ(filter_file_patterns(paths), paths);
  // An empty include list is not the same as none: it keeps nothing.
  EXPECT_TRUE(filter_file_patterns(paths, Patterns{}).empty());
  // "**" includes everything, and "*.md" then drops both markdown files, nested docs/a.md
  // included.
  EXPECT_EQ(filter_file_patterns(paths, Patterns{"**"}, Patterns{"*.md"}),
            (std::vector<std::string>{"src\\x.py", "src/y.py", "src/y.py", "build/o.bin"}));
  // With no include list, "!README.md" takes README.md back out of the "*.md" exclusion, and
  // "build/" removes everything under build.
  EXPECT_EQ(filter_file_patterns(paths, std::nullopt, Patterns{"*.md", "!README.md", "build/"}),
            (std::vector<std::string>{"README.md", "src\\x.py", "src/y.py", "src/y.py"}));
  // "src/" also matches "src\\x.py", so matching sees the normalized path, but the original
  // spelling is what gets returned.
  EXPECT_EQ(filter_file_patterns(paths, Patterns{"src/"}),
            (std::vector<std::string>{"src\\x.py", "src/y.py", "src/y.py"}));
  // When matched directly, a trailing-slash pattern matches only a path that also ends in a slash.
  EXPECT_TRUE(match_file_pattern("build/", {"build/"}));
  EXPECT_FALSE(match_file_pattern("build", {"build/"}));
  EXPECT_FALSE(match_file_pattern("anything", {}));
  // focus_selections draws the same line between no list (keep all) and an empty list (keep none).
  EXPECT_EQ(focus_selections(paths), paths);
  EXPECT_TRUE(focus_selections(paths, Patterns{}).empty());
  // Only the first occurrence is kept, in input order.
  EXPECT_EQ(_dedupe_preserve_order({"b", "a", "b"}), (std::vector<std::string>{"b", "a"}));
}

TEST_F(CodebaseTest, FilterSelectionsUsesProjectFilesAndGoalLists) {
  auto& ctx = start_session();
  (void)ctx;
  get_project_state().project_files = {"src/a.py", "src/b.py", "docs/c.md"};
  get_workflow_state().issue.user_lists = {{"src/"}, {"b.py"}};
  // Only src/a.py survives. docs/c.md fails "src/", src/b.py is dropped by the "b.py" list, and
  // "x" is not a project file. The "./" and backslash spellings and the repeated entry add nothing
  // beyond that one result.
  auto kept = filter_selections({"src/a.py", "./src/a.py", "src\\a.py", "src/b.py", "docs/c.md", "src/a.py", "x"});
  EXPECT_EQ(kept, (std::vector<std::string>{"src/a.py"}));
  get_workflow_state().issue.user_lists = {};
  // With no user lists, any project file passes.
  EXPECT_EQ(filter_selections({"docs/c.md"}).size(), 1u);
}

TEST_F(CodebaseTest, SummaryTargetsAndMissingDatabase) {
  start_session();
  auto [files, folders] =
      _gather_summary_targets({"b/x.py", "a/y.py", "b/z.py", "src/app/main.py", "README.md", "b/x.py"});
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(folders, (std::vector<std::string>{"b/", "a/", "src/", "src/app/"}));
  // Double slashes are not collapsed, so "a//b.py" has two prefixes.
  EXPECT_EQ(_directory_prefixes("a//b.py"), (std::vector<std::string>{"a/", "a//"}));
  // A path ending in a slash counts as its own prefix.
  EXPECT_EQ(_directory_prefixes("docs/"), (std::vector<std::string>{"docs/"}));
  // Without an index database both maps come back empty, and no .quarvo folder is created.
  auto maps = run(_load_summary_maps({"src/a.py"}));
  EXPECT_TRUE(maps.first.empty() && maps.second.empty());
  EXPECT_FALSE(fs::exists(project_ / ".quarvo"));
}

// git's list of the untracked, not ignored files of a work tree.
std::vector<std::string> git_listing(const fs::path& repo) {
  // The listing is written next to the repository rather than inside it, so the output file is not
  // itself an untracked file in the tree. Paths are single-quoted for the shell.
  std::string out_file = (repo.parent_path() / "git-list.txt").string();
  std::string cmd = "git -C '" + repo.string() + "' ls-files --others --exclude-standard > '" + out_file + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out_file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(CodebaseTest, WalkListsWhatGitListsAndEndsOnLinkLoops) {
  fs::path repo = project_;
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  for (auto f :
       {"README.md", "src/a.py", "src/a.pyc", "src/keep.log", "src/x.log", "build/out.o", "lib/build/inner.txt",
        "lib/build", "docs/guide.md", "docs/draft.md", "node_modules/p/i.js", "deep/er/notes.txt", ".quarvoignore"}) {
    // No file named "lib/build" is created. lib/build becomes a folder only through inner.txt,
    // which checks that "build/" also matches a nested folder.
    if (std::string(f) == "lib/build") continue;
    touch(f);
  }
  // The first rule ends in CRLF. The rules also mix a negation ("!keep.log"), a root-anchored path
  // and a slashless folder name.
  write(project_ / ".gitignore", "*.pyc\r\n*.log\n!keep.log\nbuild/\n/docs/draft.md\nnode_modules\n");
  // This negation only takes effect when .quarvoignore is passed after .gitignore.
  write(project_ / ".quarvoignore", "!src/x.log\n");
  // deep/er/loop points back up to deep, a cycle the walk has to end by itself. The other three
  // links point into src, at nothing, and outside the root.
  fs::create_directory_symlink(project_ / "deep", project_ / "deep/er/loop");
  fs::create_directory_symlink(project_ / "src", project_ / "alias");
  fs::create_symlink(project_ / "missing", project_ / "broken");
  fs::create_directory_symlink("/usr", project_ / "outside");

  // Only .gitignore is applied, so .quarvoignore shows up as an ordinary file. .git/ is removed
  // because git does not list its own folder.
  auto listed = gen_project_files_list(project_, std::vector<std::string>{".gitignore"});
  std::erase_if(listed, [](const std::string& p) { return p.starts_with(".git/"); });
  auto expected = git_listing(repo);
  // git does not follow links to folders: it lists each as one entry.
  std::erase_if(expected, [](const std::string& p) {
    return p == "alias" || p == "deep/er/loop" || p == "outside" || p == "broken";
  });
  // The walker follows the alias into src and keeps its ignore rules there: a.pyc and x.log are
  // left out. It lists nothing for the loop, the broken link or the link outside the root.
  for (auto f : {"alias/a.py", "alias/keep.log"}) expected.push_back(f);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // A negation in a later ignore file overrides the earlier one.
  auto both = gen_project_files_list(project_, std::vector<std::string>{".gitignore", ".quarvoignore"});
  EXPECT_NE(std::find(both.begin(), both.end(), "src/x.log"), both.end());
  // No ignore files: everything, hidden folders included.
  auto all = gen_project_files_list(project_);
  EXPECT_NE(std::find(all.begin(), all.end(), "src/a.pyc"), all.end());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& p) { return p.starts_with(".git/"); }));
  // A missing root throws rather than returning an empty list.
  EXPECT_THROW(gen_project_files_list(project_ / "nope"), fs::filesystem_error);
  // An ignore file that is a folder, or not UTF-8, ends the walk; a missing one is skipped.
  EXPECT_THROW(gen_project_files_list(project_, std::vector<std::string>{"src"}), fs::filesystem_error);
  write(project_ / "bad.ignore", "\xff\xfe\n");
  EXPECT_THROW(gen_project_files_list(project_, std::vector<std::string>{"bad.ignore"}), fs::filesystem_error);
  // The extra entry is bad.ignore, which was written after `all` was taken.
  EXPECT_EQ(gen_project_files_list(project_, std::vector<std::string>{"missing"}).size(), all.size() + 1);
}

TEST_F(CodebaseTest, CancellingTheWalkStopsItsWorker) {
  // Two links per level to the next level: a walk of 2^40 folders that only a
  // stop ends. The loop joins its workers when it closes, so it closes only if
  // the walk stopped.
  for (int level = 0; level < 40; ++level) {
    fs::path here = project_ / ("l" + std::to_string(level));
    fs::create_directories(here);
    write(here / "f.txt", "x");
    fs::path next = project_ / ("l" + std::to_string(level + 1));
    fs::create_directory_symlink(next, here / "a");
    fs::create_directory_symlink(next, here / "b");
  }
  auto started = std::chrono::steady_clock::now();
  // The walk is spawned as its own task, given 100 ms to get deep into the link tree, then
  // cancelled. The test awaits the task's end before reading its state.
  bool cancelled = run([](fs::path root) -> aio::Task<bool> {
    auto walk = aio::spawn(walk_project_files(std::move(root), {}), "walk");
    co_await aio::sleep(std::chrono::milliseconds(100));
    walk.cancel();
    co_await walk.wait_done();
    co_return walk.cancelled();
  }(project_));
  EXPECT_TRUE(cancelled);
  // The 10 s bound shows the cancel ended the walk rather than the walk running to completion.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A stop requested before the walk ends it at once.
  std::stop_source stop;
  stop.request_stop();
  // The third argument is a stop token. One already stopped makes the call throw aio::Cancelled.
  EXPECT_THROW(gen_project_files_list(project_, std::nullopt, stop.get_token()), aio::Cancelled);
}

TEST_F(CodebaseTest, SetProjectFilesReadsTheConfiguredIgnoreFiles) {
  start_session();
  touch("a.py");
  touch("b.tmp");
  write(project_ / ".gitignore", "*.tmp\n");
  // With no ignore_files in the project config, set_project_files applies no ignore file, so b.tmp
  // is listed despite the .gitignore rule.
  set_project_files();
  auto files = get_project_state().project_files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "a.py", "b.tmp"}));
  // Once the config names ignore files, .gitignore drops b.tmp and the missing .quarvoignore is
  // skipped.
  get_project_state().project_config = nlohmann::ordered_json{{"ignore_files", {".gitignore", ".quarvoignore"}}};
  set_project_files();
  files = get_project_state().project_files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "a.py"}));
}

}  // namespace
