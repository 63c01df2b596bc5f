// quarvo-toolcall as a subprocess: steps in on stdin, one answer line each.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// One run of the program on a project root, fed a step at a time.
class Toolcall {
 public:
  explicit Toolcall(const fs::path& root) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = TOOLCALL, flag = "--root", dir = root.string();
    char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, TOOLCALL, &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Toolcall() {
    if (pid_ > 0) finish();
  }

  // Sends one line and returns the answer line, parsed.
  ordered_json ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
    return ordered_json::parse(answer);
  }

  // Closes the input and returns the exit status.
  int finish() {
    std::fclose(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class ToolcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "toolcall-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ToolcallTest, AnswersEveryStepAndGoesOnAfterErrors) {
  Toolcall run(root_);
  EXPECT_EQ(run.ask(R"({"tool": "closing_reply", "args": {"summary": "caf\u00e9", "items": [1, 2]}})"),
            (ordered_json{{"result", "{\n  \"summary\": \"caf\\u00e9\",\n  \"items\": [\n    1,\n    2\n  ]\n}"}}));
  struct Case {
    std::string line;
    std::string error_part;
  };
  const Case errors[] = {
      {"not json", "Bad JSON line"},
      {"[1, 2]", "JSON object"},
      {R"({"tool": "no_such_tool", "args": {}})", "ERROR - no tool for no_such_tool"},
      {R"({"op": "no_such_op"})", "no_such_op"},
      {R"({"op": "revert"})", "no checkpoint"},
      {R"({"tool": "closing_reply", "args": ["positional"]})", "ERROR executing closing_reply: "},
  };
  for (const auto& c : errors) {
    ordered_json answer = run.ask(c.line);
    ASSERT_EQ(answer.size(), 1u) << c.line;
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(run.ask(R"({"tool": "closing_reply"})"), (ordered_json{{"result", "{}"}}));
  EXPECT_EQ(run.finish(), 0);
}

TEST_F(ToolcallTest, RevertRestoresWhatTheCheckpointSaved) {
  {
    std::ofstream(root_ / "a.txt") << "before\n";
  }
  Toolcall run(root_);
  ordered_json taken = run.ask(R"({"op": "checkpoint", "files": ["a.txt"]})");
  ASSERT_TRUE(taken.contains("checkpoint")) << taken.dump();
  {
    std::ofstream(root_ / "a.txt") << "after\n";
  }
  EXPECT_EQ(run.ask(R"({"op": "revert"})"), (ordered_json{{"reverted", taken["checkpoint"]}}));
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");
  EXPECT_EQ(run.finish(), 0);
}

TEST(ToolcallUsage, RefusesAMissingRoot) {
  const std::string command = std::string("'") + TOOLCALL + "' --root /nonexistent/folder </dev/null 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
