/*
 * Checks the gitignore-style matcher ignore::PathSpec against git itself and against a direct
 * reference model. GitAgreement makes one fresh repository for each CASES entry in a temporary
 * folder. It writes the patterns to .gitignore, creates the listed paths, and compares git
 * check-ignore with both match_file and a simulated walk that stops at matched folders. Other
 * tests pin down contract properties and wildmatch edge cases. A seeded random test checks that
 * match_file, match_below with a Trail built by extend, and trail_above all agree with
 * reference_match, which tries every pattern in order.
 */
#include "platform/ignore/ignore.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// One table row: the lines written to .gitignore, and the paths created on disk whose verdicts are
// compared with git's.
struct Case {
  std::vector<std::string> patterns;
  std::vector<std::string> paths;  // a trailing "/" makes a folder
  // Files below an excluded folder that a later negation names: git keeps them
  // excluded with their folder, the last pattern that applies re-includes them,
  // and a walk never reaches them.
  std::vector<std::string> reincluded_below_excluded = {};
};

// Each entry gets its own repository, named by its index, and failures report that index as
// "patterns #n". Patterns are written as given, so the "\r\n" and trailing-blank entries reach git
// unchanged.
const Case CASES[] = {
    {{"*.log"}, {"a.log", "d/b.log", "d/e/c.log", "a.txt", "x.log/", "x.log/inner.txt"}},
    {{"build/"}, {"build/", "build/out.o", "src/build/", "src/build/x", "build", "src/build"}},
    {{"build"}, {"build/", "build/out.o", "build", "src/build"}},
    {{"/root.txt"}, {"root.txt", "d/root.txt"}},
    {{"doc/*.md"}, {"doc/a.md", "doc/sub/a.md", "x/doc/a.md"}},
    {{"**/logs"}, {"logs/", "logs/x", "a/b/logs/", "a/b/logs/x", "logs"}},
    {{"logs/**"}, {"logs/", "logs/x", "logs/a/b", "other/logs/x"}},
    {{"a/**/b"}, {"a/b", "a/x/b", "a/x/y/b", "ab", "a/xb"}},
    {{"**"}, {"x", "d/", "d/y"}},
    {{"*.txt", "!keep.txt"}, {"a.txt", "keep.txt", "d/keep.txt", "d/other.txt"}},
    {{"*", "!*/", "!*.c"}, {"a.c", "a.h", "d/", "d/b.c", "d/b.h"}},
    {{"f?o", "[ab]x", "[!c]y", "n[0-9]", "[[:upper:]]z"},
     {"foo", "f/o", "ax", "cx", "by", "cy", "n5", "na", "Qz", "qz"}},
    {{"\\#hash", "\\!bang", "trail\\ "}, {"#hash", "!bang", "trail "}},
    {{"# comment", "", "   ", "x"}, {"# comment", "x"}},
    {{"*.o\r\n", "spaced.txt  \n"}, {"a.o", "spaced.txt"}},
    {{"d/", "!d/keep"}, {"d/", "d/other"}, {"d/keep"}},
    {{"build/**", "!build/keep.txt"}, {"build/", "build/keep.txt", "build/a.o", "build/sub/", "build/sub/x"}},
    {{"build/**", "!build/sub/keep.txt"}, {"build/", "build/a.o", "build/sub/"}, {"build/sub/keep.txt"}},
    {{"a/**/"}, {"a/", "a/f", "a/b/", "a/b/f"}},
    {{"build//", "foo///", "a//b", "a/b//", "/c//"},
     {"build/", "build/x", "foo/", "foo/y", "a/", "a/b/", "a/b/z", "c/", "c/w", "d/build/"}},
};

// Each test gets its own mkdtemp folder as dir_, and the whole folder is removed afterwards.
class GitAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/quarvo-ignore-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // git's answer for one path of a fresh repository with these patterns. A
  // folder is named without its trailing "/": git tells folders by their type,
  // and would match the "/" as text ("dir/**" against "dir/").
  bool git_ignored(const fs::path& repo, std::string path) {
    while (path.ends_with("/")) path.pop_back();
    // Both names are wrapped in single quotes for the shell, which keeps "trail " with its blank
    // intact; no path in CASES contains a quote. --no-index makes git judge by the patterns alone,
    // not by what is tracked.
    std::string cmd = "git -C '" + repo.string() + "' check-ignore --no-index -q '" + path + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // check-ignore -q exits 0 only for an ignored path. Exit 1 (not ignored) and a git that fails
    // to run both read as false.
    return WEXITSTATUS(rc) == 0;
  }

  fs::path dir_;
};

TEST_F(GitAgreement, MatcherAgreesWithGitCheckIgnore) {
  // Counts repositories; after the increment, n - 1 is the index of the current case in the
  // messages.
  int n = 0;
  for (const auto& c : CASES) {
    fs::path repo = dir_ / std::to_string(n++);
    fs::create_directories(repo);
    // A failed git init stops the whole test, because every later comparison would be meaningless.
    ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
    {
      // Binary mode keeps a pattern's own "\r\n" byte for byte.
      std::ofstream gi(repo / ".gitignore", std::ios::binary);
      // A newline is appended only when the pattern does not already end in one.
      for (const auto& p : c.patterns) gi << p << (p.ends_with("\n") ? "" : "\n");
    }
    // Paths in both lists are created, so that git can answer for the re-included files too.
    for (const auto* list : {&c.paths, &c.reincluded_below_excluded}) {
      for (const auto& p : *list) {
        fs::path full = repo / p;
        // A trailing "/" creates a folder. Otherwise the parents are created and then a one-byte
        // file. An existing path is left alone: in the "build" case, "build/" comes first, so the
        // later "build" is already a folder and stays one.
        if (p.ends_with("/")) {
          fs::create_directories(full);
        } else if (!fs::exists(full)) {
          fs::create_directories(full.parent_path());
          std::ofstream(full) << "x";
        }
      }
    }
    // Built from the same lines, including their line endings, that git reads.
    ignore::PathSpec spec(c.patterns);
    // Whether a walk that does not enter matched folders leaves the path out.
    auto walk_excludes = [&](const std::string& path) {
      // The bound i + 1 < size skips a trailing slash, so "a/b/" tests "a/" as a prefix and then
      // "a/b/" once, as the path itself.
      for (std::size_t i = path.find('/'); i != std::string::npos && i + 1 < path.size(); i = path.find('/', i + 1)) {
        if (spec.match_file(path.substr(0, i + 1))) return true;
      }
      return spec.match_file(path);
    };
    for (const auto& p : c.paths) {
      // The type on disk decides the trailing slash: "build", which exists as a folder in case
      // two, is tested as "build/".
      bool is_dir = fs::is_directory(repo / p);
      std::string tested = p;
      if (is_dir && !tested.ends_with("/")) tested += "/";
      // git gets the path as listed, and git_ignored strips any slash.
      bool git = git_ignored(repo, p);
      EXPECT_EQ(spec.match_file(tested), git) << "patterns #" << (n - 1) << " path " << p;
      EXPECT_EQ(walk_excludes(tested), git) << "walk, patterns #" << (n - 1) << " path " << p;
    }
    // For these files git and the walk exclude them with their folder, while the last pattern that
    // applies re-includes them.
    for (const auto& p : c.reincluded_below_excluded) {
      EXPECT_TRUE(git_ignored(repo, p)) << "patterns #" << (n - 1) << " path " << p;
      EXPECT_FALSE(spec.match_file(p)) << "patterns #" << (n - 1) << " path " << p;
      EXPECT_TRUE(walk_excludes(p)) << "walk, patterns #" << (n - 1) << " path " << p;
    }
  }
}

TEST(PathSpec, ContractProperties) {
  // An empty pattern list matches nothing.
  EXPECT_FALSE(ignore::PathSpec(std::vector<std::string>{}).match_file("anything"));
  // The trailing newline is stripped. A folder-only pattern matches the folder at any depth and
  // everything below it, but not a name given without "/", which counts as a file.
  ignore::PathSpec dirs({"node_modules/\n"});
  EXPECT_TRUE(dirs.match_file("a/node_modules/"));
  EXPECT_TRUE(dirs.match_file("a/node_modules/pkg/index.js"));
  EXPECT_FALSE(dirs.match_file("node_modules"));
  // The last pattern that applies decides, also below a matched folder.
  ignore::PathSpec reinclude({"build/", "!build/keep.txt"});
  EXPECT_TRUE(reinclude.match_file("build/"));
  EXPECT_FALSE(reinclude.match_file("build/keep.txt"));
  // White space around a pattern is disregarded.
  EXPECT_TRUE(ignore::PathSpec({"  spaced.txt \r\n"}).match_file("spaced.txt"));
  // A pattern ending in a lone backslash has nothing to escape and is refused at construction.
  EXPECT_THROW(ignore::PathSpec({"bad\\"}), ignore::PatternError);
}

TEST(Wildmatch, StarsAndBrackets) {
  EXPECT_TRUE(ignore::wildmatch("*.c", "a.c"));
  // A single star never crosses "/".
  EXPECT_FALSE(ignore::wildmatch("*.c", "d/a.c"));
  EXPECT_TRUE(ignore::wildmatch("**/a.c", "a.c"));
  EXPECT_TRUE(ignore::wildmatch("x/**/y", "x/y"));
  // An unclosed bracket matches nothing, not even a literal "[".
  EXPECT_FALSE(ignore::wildmatch("[a", "a"));
  // A "]" right after "[" is a member of the set, not its end.
  EXPECT_TRUE(ignore::wildmatch("[]]", "]"));
  EXPECT_TRUE(ignore::wildmatch("a*b*c*d*e*f*g*h*i*j*k", "aXbXcXdXeXfXgXhXiXjXk"));
  // The text has no 'b', so the answer is false whatever the stars take. The test checks the
  // answer over a long run of 'a's against many stars.
  EXPECT_FALSE(ignore::wildmatch("a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

// The matcher's verdicts written out directly: every pattern tested against
// the path and each folder above it, in order.
bool reference_match(const ignore::PathSpec& spec, std::string_view path) {
  // The trailing slash marks the path as a folder and is then stripped. A path that is empty or
  // all slashes matches nothing.
  bool trailing = !path.empty() && path.back() == '/';
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  // Each folder prefix is a folder candidate, and the path itself comes last with its own folder
  // flag. "a/b/c/" gives ("a", folder), ("a/b", folder), ("a/b/c", folder); a leading "/" at index
  // 0 adds no empty prefix.
  std::vector<std::pair<std::string_view, bool>> candidates;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i > 0) candidates.emplace_back(path.substr(0, i), true);
  }
  candidates.emplace_back(path, trailing);
  bool ignored = false;
  int current = 0;
  // For each pattern, priority is 2 if it matches the path itself, 1 if it matches only a folder
  // above, and 0 otherwise.
  for (const auto& pat : spec.patterns()) {
    int priority = 0;
    // k == 0 tries the path itself first, then the folders from the top down. The loop stops at
    // the first match, so a match on the path always wins priority 2.
    for (std::size_t k = 0; k < candidates.size() && priority == 0; ++k) {
      std::size_t i = k == 0 ? candidates.size() - 1 : k - 1;
      auto [text, is_dir] = candidates[i];
      if (pat.dir_only && !is_dir) continue;
      auto slash = text.rfind('/');
      // An unanchored pattern sees only the last component, so "*.c" tests "b.c" for "d/b.c". An
      // anchored pattern sees the whole relative text.
      std::string_view tested = pat.anchored || slash == std::string_view::npos ? text : text.substr(slash + 1);
      if (ignore::wildmatch(pat.glob, tested)) priority = i + 1 == candidates.size() ? 2 : 1;
    }
    if (priority == 0) continue;
    // A verdict at least as strong as the current one wins, and so does any exclusion through a
    // folder above. A negation matching only a folder cannot undo a match on the path itself. For
    // {"build/", "!build/keep.txt"} and "build/keep.txt": the folder "build" gives priority 1 and
    // ignored; the negation then matches the path, priority 2, so the result is false.
    if ((!pat.negated && priority == 1) || priority >= current) {
      ignored = !pat.negated;
      current = priority;
    }
  }
  return ignored;
}

TEST(PathSpec, AgreesWithTestingEveryPatternOnGeneratedCases) {
  // A fixed seed makes every run draw the same patterns and paths, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> glob_segments = {"a",    "b",  "a.c", "b.c",     "*", "?",
                                                  "[ab]", "**", "*.c", "*.tar.c", "a*"};
  const std::vector<std::string> path_segments = {"a", "b", "ab", "a.c", "b.c", "x.tar.c", "c"};
  int decided = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> lines;
    // Each spec has 1 to 8 lines. About a third are negated, a quarter start with "/", each has 1
    // to 3 glob segments, and a third end with "/".
    for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) {
      std::string line = rng() % 3 == 0 ? "!" : "";
      if (rng() % 4 == 0) line += "/";
      for (int depth = 1 + static_cast<int>(rng() % 3); depth > 0; --depth) {
        line += pick(glob_segments);
        if (depth > 1) line += "/";
      }
      if (rng() % 3 == 0) line += "/";
      lines.push_back(line);
    }
    ignore::PathSpec spec(lines);
    for (int n = 0; n < 40; ++n) {
      std::string path;
      // The trail grows alongside the path. After each folder segment, extend gets the path so far
      // without its slash: for "a/b.c", extend(trail, "a") runs before "b.c" is added. At the end
      // the trail describes every folder above the last component.
      ignore::PathSpec::Trail trail;
      for (int depth = 1 + static_cast<int>(rng() % 4); depth > 0; --depth) {
        path += pick(path_segments);
        if (depth > 1) {
          trail = spec.extend(trail, path);
          path += "/";
        }
      }
      // About a third of the paths are folders, shown with a trailing slash.
      bool is_dir = rng() % 3 == 0;
      std::string shown = path + (is_dir ? "/" : "");
      bool expected = reference_match(spec, shown);
      decided += expected ? 1 : 0;
      // All three views must agree: match_file on the shown text, match_below with the trail and
      // the bare path plus its folder flag, and trail_above rebuilt from the shown path. ASSERT
      // stops at the first disagreement and prints the pattern lines.
      ASSERT_EQ(spec.match_file(shown), expected) << ::testing::PrintToString(lines) << " path " << shown;
      ASSERT_EQ(spec.match_below(trail, path, is_dir), expected) << ::testing::PrintToString(lines) << " " << shown;
      ASSERT_EQ(spec.trail_above(shown), trail) << shown;
    }
  }
  // Both verdicts occur often enough for the comparison to mean something.
  EXPECT_GT(decided, 1000);
  // 400 rounds of 40 paths give 16000 checks, so these bounds require both verdicts to be common.
  EXPECT_LT(decided, 15000);
}

}  // namespace
