// The usage-metrics file: the line built from loosely typed figures, the
// path expansion, failures that are only logged, and appends from two
// processes at once.

#include "quarvo/record_consumption_log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/pytext/json.hpp"
#include "quarvo/session_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace qd = quarvo::detail;
using Json = nlohmann::ordered_json;

// Reads the file in binary mode, so no newline translation happens. getline splits on line feeds,
// so a last line without a line feed still counts as a line, and a final line feed adds no empty
// entry.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives the raw bytes, so callers can check that the last byte is a line feed, which read_lines
// hides.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The line without its timestamp member.
std::string figures_of(const std::string& line) {
  // The pattern is anchored at the start, so the timestamp must be the first member, in UTC with
  // whole seconds. It is static, so it is compiled only once.
  static const std::regex stamp(R"(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)");
  std::smatch m;
  // Returning a marked string instead of failing means the EXPECT_EQ that follows prints the whole
  // unexpected line.
  if (!std::regex_search(line, m, stamp)) return "no timestamp: " + line;
  // m.length() covers the trailing comma too, so the rest begins at "input_tokens" and ends with
  // the closing brace.
  return line.substr(m.length());
}

class RecordConsumptionLogTest : public quarvo::test_support::SessionTest {
 protected:
  // aio::run blocks until the append coroutine finishes. A conversion error raised inside it
  // reaches the caller, which is what EXPECT_THROW relies on.
  void record(const std::string& path, Json in, Json out, Json cost, Json dev) {
    aio::run(quarvo::record_consumption_log(path, std::move(in), std::move(out), std::move(cost), std::move(dev)));
  }
};

TEST_F(RecordConsumptionLogTest, EachCallAppendsOneCompactJsonLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The expected figures trace the conversions. Token counts are cut toward zero (12.9 gives 12,
  // -3.7 gives -3). true and the padded string " 42 " are also accepted. Cost and dev_time are
  // rounded to two places: 3.456 gives 3.46, 2.675 gives 2.67 because its double lies just below,
  // and -0.001 keeps its sign as -0.0. NaN and infinities, whether as strings or doubles, are
  // written as null.
  struct Case {
    Json in, out, cost, dev;
    std::string figures;
  } cases[] = {
      {nullptr, 0, false, "", R"("input_tokens":0,"output_tokens":0,"cost":0.0,"dev_time":0.0})"},
      {1200, 345, 0.12, 1.5, R"("input_tokens":1200,"output_tokens":345,"cost":0.12,"dev_time":1.5})"},
      {12.9, -3.7, 5, 1.005, R"("input_tokens":12,"output_tokens":-3,"cost":5.0,"dev_time":1.0})"},
      {true, " 42 ", 0.1 + 0.2, 0.125, R"("input_tokens":1,"output_tokens":42,"cost":0.3,"dev_time":0.12})"},
      {0, 0, " 3.456 ", -0.001, R"("input_tokens":0,"output_tokens":0,"cost":3.46,"dev_time":-0.0})"},
      {0, 0, 2.675, 1e16, R"("input_tokens":0,"output_tokens":0,"cost":2.67,"dev_time":1e+16})"},
      {0, 0, "nan", "-inf", R"("input_tokens":0,"output_tokens":0,"cost":null,"dev_time":null})"},
      {0, 0, nan, true, R"("input_tokens":0,"output_tokens":0,"cost":null,"dev_time":1.0})"},
  };
  const fs::path file = project_ / "usage.jsonl";
  // Every case appends to the same file in order, so line i must match case i.
  for (const auto& c : cases) record(file.string(), c.in, c.out, c.cost, c.dev);
  const std::string text = read_all(file);
  ASSERT_TRUE(text.ends_with("}\n"));
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(figures_of(lines[i]), cases[i].figures) << i;
    // Checks that each line is valid JSON on its own, so NaN must appear as null and never as a
    // bare token.
    EXPECT_NO_THROW(pytext::parse_json(lines[i])) << lines[i];
  }

  // A figure that does not convert fails before the file is touched.
  for (Json bad : {Json("12.5"), Json("many"), Json(nan), Json::array({1})}) {
    // Each iteration uses a fresh path, so the check on the next lines shows the conversion fails
    // before any file is opened or created. The string "12.5" is rejected as a token count even
    // though the number 12.9 is accepted.
    const fs::path untouched = project_ / "never.jsonl";
    EXPECT_THROW(record(untouched.string(), bad, 0, 0, 0), std::invalid_argument) << bad.dump();
    EXPECT_FALSE(fs::exists(untouched));
  }
  EXPECT_THROW(record(file.string(), 0, 0, "cheap", 0), std::invalid_argument);
  // The rejected cost left the existing file with the same line count.
  EXPECT_EQ(read_lines(file).size(), std::size(cases));
}

TEST_F(RecordConsumptionLogTest, ThePathIsExpandedAndFailuresAreOnlyLogged) {
  ::setenv("QUARVO_USAGE_DIR", (root_ / "from-var").c_str(), 1);
  ::unsetenv("QUARVO_UNSET_VAR");
  // A leading "~" is expanded to the fixture's home directory, and missing parent folders are
  // created.
  record("~/deep/er/u.jsonl", 1, 2, 3, 4);
  EXPECT_EQ(read_lines(home_ / "deep" / "er" / "u.jsonl").size(), 1u);
  record("$QUARVO_USAGE_DIR/a/u.jsonl", 1, 2, 3, 4);
  // Both the $VAR and ${VAR} forms expand, so the second line lands in the same file, giving two
  // lines.
  record("${QUARVO_USAGE_DIR}/a/u.jsonl", 1, 2, 3, 4);
  EXPECT_EQ(read_lines(root_ / "from-var" / "a" / "u.jsonl").size(), 2u);
  record("${QUARVO_UNSET_VAR}/u.jsonl", 1, 2, 3, 4);
  // An unset variable stays literally in the path, and the relative result lands under project_.
  EXPECT_EQ(read_lines(project_ / "${QUARVO_UNSET_VAR}" / "u.jsonl").size(), 1u);
  ::unsetenv("QUARVO_USAGE_DIR");

  // A last line without its line feed: the new line follows it directly.
  const fs::path partial = project_ / "partial.jsonl";
  // This writes a record with no trailing line feed.
  std::ofstream(partial, std::ios::binary) << "{\"old\":1}";
  record(partial.string(), 1, 2, 3, 4);
  auto lines = read_lines(partial);
  ASSERT_EQ(lines.size(), 1u);
  // The new record starts on the same line as the old one, with no separator, so the file holds
  // one line.
  EXPECT_TRUE(lines[0].starts_with("{\"old\":1}{\"timestamp\":")) << lines[0];

  // A directory in the file's place, and a regular file in a folder's place.
  fs::create_directories(project_ / "a-dir");
  // A directory as the target is only logged and does not throw.
  record((project_ / "a-dir").string(), 1, 2, 3, 4);
  EXPECT_TRUE(logged("error", "All write methods failed for usage file " + (project_ / "a-dir").string()));
  // partial is a regular file, so its "child" path cannot be created.
  const std::string under_file = (partial / "u.jsonl").string();
  record(under_file, 1, 2, 3, 4);
  EXPECT_TRUE(logged("error", "Failed to append usage metrics to " + under_file));
}

// Two forked writers wait on a pipe so they start together. Each then appends its own numbered
// lines through the blocking path.
TEST_F(RecordConsumptionLogTest, TwoProcessesAppendingAtOnceLeaveOnlyWholeLines) {
  const fs::path file = project_ / "shared" / "usage.jsonl";
  constexpr int LINES_PER_WRITER = 400;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> writers;
  for (int writer = 1; writer <= 2; ++writer) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child process. It ends with _exit so that it skips the test framework's exit handling
    // inherited from the parent.
    if (pid == 0) {
      ::close(start[1]);
      char go;
      (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
      for (int i = 0; i < LINES_PER_WRITER; ++i) {
        std::string line = qd::_serialize_metrics(qd::_build_metrics(writer, i, writer * 1000.5, i));
        qd::_blocking_append_usage(file.string(), line);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(read_all(file).ends_with("\n"));
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u * LINES_PER_WRITER);
  std::map<long long, int> next;  // each writer's lines arrive whole and in its own order
  for (const auto& line : lines) {
    Json parsed = pytext::parse_json(line);
    long long writer = parsed.at("input_tokens").get<long long>();
    // Each writer's lines must appear whole and in its own order; interleaving between writers is
    // allowed.
    EXPECT_EQ(parsed.at("output_tokens").get<int>(), next[writer]++) << line;
    EXPECT_EQ(parsed.at("cost").get<double>(), writer * 1000.5) << line;
  }
  EXPECT_EQ(next[1], LINES_PER_WRITER);
  EXPECT_EQ(next[2], LINES_PER_WRITER);
}

}  // namespace
