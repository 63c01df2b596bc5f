// quarvo-toolcall as a subprocess: steps in on stdin, one answer line each.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class ToolcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "toolcall-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "project";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program on `lines` (joined with line breaks) and returns its
  // answer lines, parsed.
  std::vector<ordered_json> run(const std::vector<std::string>& lines) {
    {
      std::ofstream in(dir_ / "in.jsonl");
      for (const auto& line : lines) in << line << '\n';
    }
    const std::string command = std::string("'") + TOOLCALL + "' --root '" + root_.string() + "' < '" +
                                (dir_ / "in.jsonl").string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    std::vector<ordered_json> answers;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) answers.push_back(ordered_json::parse(line));
    return answers;
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(ToolcallTest, AnswersEveryStepAndGoesOnAfterErrors) {
  auto answers = run({
      R"({"tool": "closing_reply", "args": {"summary": "caf\u00e9", "items": [1, 2]}})",
      R"(not json)",
      R"({"tool": "no_such_tool", "args": {}})",
      R"({"op": "no_such_op"})",
      R"([1, 2])",
      R"({"tool": "closing_reply", "args": ["positional"]})",
      R"({"tool": "closing_reply"})",
  });
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0],
            (ordered_json{{"result", "{\n  \"summary\": \"caf\\u00e9\",\n  \"items\": [\n    1,\n    2\n  ]\n}"}}));
  EXPECT_EQ(answers[6], (ordered_json{{"result", "{}"}}));
  for (std::size_t i : {1, 2, 3, 4, 5}) {
    ASSERT_TRUE(answers[i].contains("error")) << answers[i].dump();
    EXPECT_EQ(answers[i].size(), 1u);
  }
  EXPECT_EQ(answers[2]["error"], "ERROR - no tool for no_such_tool");
  EXPECT_NE(answers[3]["error"].get<std::string>().find("no_such_op"), std::string::npos);
  EXPECT_NE(answers[5]["error"].get<std::string>().find("ERROR executing closing_reply: "), std::string::npos);
}

TEST(ToolcallUsage, RefusesAMissingRoot) {
  const std::string command = std::string("'") + TOOLCALL + "' --root /nonexistent/folder </dev/null 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
