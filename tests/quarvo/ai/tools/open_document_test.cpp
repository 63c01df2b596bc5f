// Reading project files by windows of lines.

#include <gtest/gtest.h>

#include "quarvo/ai/tools/open_document.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using quarvo::ai::tools::open_document;

namespace {

class OpenDocumentTest : public quarvo::test_support::ToolTest {
 protected:
  // Builds "line N\n" for each N from from to to inclusive; from > to gives an empty string.
  static std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }

  // Footer expected after a window that stops before the file's end; notice(1, 2, 2, 3, 5) reads
  // one line, 2 to 2, leaving 3 of 5.
  static std::string notice(int read, int start, int end, int remaining, int total) {
    return "\n\n[--- File content truncated ---]\nLines read: " + std::to_string(read) + " (from line " +
           std::to_string(start) + " to " + std::to_string(end) +
           ")\nRemaining lines in file: " + std::to_string(remaining) +
           "\nTotal lines in file: " + std::to_string(total) +
           "\n\nCall open_document again with updated start_line and end_line parameters to read more of the file.";
  }

  std::string call(J args) { return open_document(std::move(args)).get<std::string>(); }
};

TEST_F(OpenDocumentTest, WindowsAndNotices) {
  write(project_ / "big.txt", lines(1, 2500));
  // CRLF, a lone CR and no final newline; the expected "a  \nb\nc" shows both endings read as line
  // breaks and the trailing spaces kept.
  write(project_ / "small.txt", "a  \r\nb\rc");
  write(project_ / "five.txt", "1\n2 \t\n3\n4\n5\n");
  std::string first2000 = lines(1, 2000);
  first2000.pop_back();
  struct Case {
    J args;
    std::string want;
  };
  // With only start_line, end_line still defaults to 2000, so 2501 fails; a negative end_line is
  // reported as 0 and a negative start_line acts as 1; a window reaching the last line has no
  // notice and keeps its final newline, while the one-line window "2 \t" is trimmed to "2" before
  // its notice.
  const std::vector<Case> cases = {
      {{{"filepath", "big.txt"}}, first2000 + notice(2000, 1, 2000, 500, 2500)},
      {{{"filepath", "big.txt"}, {"start_line", 2001}, {"end_line", 3000}}, lines(2001, 2500)},
      {{{"filepath", "big.txt"}, {"start_line", 2501}}, "ERROR: end_line (2000) is less than start_line (2501)."},
      {{{"filepath", "big.txt"}, {"end_line", 0}}, "ERROR: end_line (0) is less than start_line (1)."},
      {{{"filepath", "big.txt"}, {"end_line", -5}}, "ERROR: end_line (0) is less than start_line (1)."},
      {{{"filepath", "small.txt"}, {"start_line", -3}}, "a  \nb\nc"},
      {{{"filepath", "small.txt"}, {"start_line", 4}, {"end_line", 9}}, ""},
      {{{"filepath", "five.txt"}, {"start_line", 2}, {"end_line", 2}}, "2" + notice(1, 2, 2, 3, 5)},
      {{{"filepath", "five.txt"}, {"start_line", 4}, {"end_line", 5}}, "4\n5\n"},
      {{{"filepath", "five.txt"}, {"start_line", 2.0}, {"end_line", 3}}, "2 \t\n3" + notice(2, 2, 3, 2, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.args), c.want);
  }
  // The logged range has defaults applied, 2501 and 2000, though only start_line was passed.
  EXPECT_TRUE(logged("info", "[TOOL] open_document(big.txt, 2501, 2000)"));
  EXPECT_TRUE(logged("info", "[TOOL] open_document : 2000 lines read from 'big.txt'"));
}

TEST_F(OpenDocumentTest, FailuresAreTexts) {
  fs::create_directories(project_ / "dir");
  write(project_ / "bad.txt", "fine\n\xFF\n");
  write(root_ / "secret.txt", "secret");
  fs::create_symlink(root_ / "secret.txt", project_ / "leak.txt");
  EXPECT_EQ(call({{"filepath", "missing.txt"}}), "File not found: missing.txt");
  EXPECT_EQ(call({{"filepath", "nodir/missing.txt"}}), "File not found: nodir/missing.txt");
  EXPECT_TRUE(logged("info", "[TOOL] open_document : File not found: missing.txt"));
  // A directory, invalid UTF-8, a parent-relative path, a symlink leaving the project and an
  // outside absolute path all answer with text, not an exception.
  for (const std::string& path :
       std::vector<std::string>{"dir", "bad.txt", "../secret.txt", "leak.txt", (root_ / "secret.txt").string()}) {
    SCOPED_TRACE(path);
    std::string result = call({{"filepath", path}, {"end_line", 1}});
    EXPECT_TRUE(result.starts_with("Error getting file contents: ")) << result;
  }
  // The path is resolved before the range is checked.
  EXPECT_TRUE(call({{"filepath", "../x"}, {"end_line", 0}}).starts_with("Error getting file contents: "));
  // Protected files are readable.
  fs::create_directories(project_ / ".git");
  write(project_ / ".git" / "HEAD", "ref\n");
  EXPECT_EQ(call({{"filepath", ".git/HEAD"}}), "ref\n");
}

// These throw instead: no filepath, an unknown key, a non-string filepath and a string start_line,
// though the float 2.0 above is accepted.
TEST_F(OpenDocumentTest, ArgumentErrorsAreRaised) {
  for (const J& args : {J::object(), J{{"filepath", "a"}, {"lines", 3}}, J{{"filepath", 3}},
                        J{{"filepath", "a"}, {"start_line", "5"}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_THROW(open_document(args), std::invalid_argument);
  }
  // Nothing is logged, so these arguments are rejected before the call is recorded.
  EXPECT_TRUE(records().empty());
}

}  // namespace
