// Project path candidates for "@" mentions.

#include "quarvo/completions.hpp"

#include <gtest/gtest.h>

namespace quarvo::completions {
namespace {

using Paths = std::vector<std::string>;

TEST(PathCandidates, MatchFilesThenFoldersCaseInsensitivelyAnywhereInThePath) {
  struct Case {
    Paths files;
    std::optional<std::string_view> prefix;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {{"b.py", "A.md", "src/c.py"}, "", {"A.md", "b.py", "src/c.py", "src/"}},
      {{"b.py", "A.md", "src/c.py"}, std::nullopt, {"A.md", "b.py", "src/c.py", "src/"}},
      {{"README.md", "docs/readme.txt", "x.py"}, "readme", {"docs/readme.txt", "README.md"}},
      {{"src/main.py", "lib/domain/x.py", "b.c"}, "MAIN", {"lib/domain/x.py", "src/main.py", "lib/domain/"}},
      {{"src/app/main.py", "lib/src/x.py", "srcs.txt"},
       "src/",
       {"lib/src/x.py", "src/app/main.py", "lib/src/", "src/", "src/app/"}},
      {{"a_b.py", "a/b.py", "a.py"}, "", {"a.py", "a/b.py", "a_b.py", "a/"}},
      {{"./a.py", "a.py", "./", "/", "././b.py", "\\w\\x.py", "/./c.py"},
       "",
       {"./c.py", "a.py", "b.py", "w/x.py", "./", "w/"}},
      {{"a//b.py"}, "", {"a//b.py", "a/", "a//"}},
      {{"x.py", "y.md"}, "", {"x.py", "y.md"}},
      {{}, "", {}},
      {{}, "a", {}},
      {{"w/x.py"}, "w\\", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_repo_path_candidates(c.files, c.prefix), c.expected) << (c.prefix ? *c.prefix : "<none>");
  }
}

TEST(PathCandidates, QuoteOnlyPathsWithWhiteSpace) {
  // Only whitespace triggers backtick quoting, Unicode spaces included. A backtick already in the
  // path is neither escaped nor a reason to quote.
  EXPECT_EQ(format_path_for_insertion("notes/my plan.md"), "`notes/my plan.md`");
  EXPECT_EQ(format_path_for_insertion("notes/plan.md"), "notes/plan.md");
  EXPECT_EQ(format_path_for_insertion("a\u3000b"), "`a\u3000b`");  // ideographic space
  EXPECT_EQ(format_path_for_insertion("a`b"), "a`b");
}

}  // namespace
}  // namespace quarvo::completions
