// quarvo-toolcall as a subprocess: steps in on stdin, one answer line each.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The test's own environment, handed to posix_spawn so the program starts with the same variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// One run of the program on a project root, fed a step at a time.
class Toolcall {
 public:
  // Starts the program with --root on two pipes: the program reads its stdin from `in` and writes
  // its stdout into `out`, while its stderr stays the test's own.
  explicit Toolcall(const fs::path& root) {
    int in[2], out[2];
    // For each pipe, index 0 is the read end and index 1 the write end.
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must close its copies of the parent's ends: an open write end of `in` in the child
    // would keep its stdin from ever reaching end of file, so the program would never leave its
    // read loop.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = TOOLCALL, flag = "--root", dir = root.string();
    char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, TOOLCALL, &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of `in` and the read end of `out`, wrapped as stdio
    // streams; the other ends were closed just above so that end of file can reach each side.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Reaps the child if finish has not run, for example when an ASSERT left the test early.
  ~Toolcall() {
    if (pid_ > 0) finish();
  }

  // Sends one line and returns the answer line, parsed.
  ordered_json ask(const std::string& line) {
    // The program reads a step per line, so the newline ends the step, and the flush is needed or
    // the step stays buffered while ask waits for an answer that never comes.
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string answer;
    // Reads up to the newline the program writes after each answer; if the program exits first,
    // the text read so far is parsed, and an empty answer makes parse throw.
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
    return ordered_json::parse(answer);
  }

  // Closes the input and returns the exit status.
  int finish() {
    // Closing the input gives the program end of file, which ends its loop; waiting before this
    // would hang. The status is waitpid's raw value, so 0 means exit code 0.
    std::fclose(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
    // Marks the child as reaped so the destructor does not wait for it again.
    pid_ = -1;
    return status;
  }

 private:
  // -1 until posix_spawn fills it in, and again after finish.
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Each test gets a fresh temporary base_ with the project root inside it, so paths that leave the
// root still lie under base_ and TearDown removes both.
class ToolcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the name of the folder it
    // made.
    std::string pattern = (fs::temp_directory_path() / "toolcall-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "project";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;  // holds the project root and what lies outside it
  fs::path root_;
};

// Every path under `dir` (links not followed) with a regular file's contents
// or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // A sorted map, so two snapshots compare equal only when the same paths hold the same contents
  // or link targets.
  std::map<std::string, std::string> seen;
  // The iterator does not descend into linked folders, so a link out of the root is recorded as a
  // link, not walked.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    // The link check comes first because is_regular_file follows links; a link to a file would
    // otherwise be recorded as the target's contents.
    if (entry.is_symlink()) {
      seen[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path());
      seen[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      // Folders are recorded by name alone, so a folder that appears or disappears still changes
      // the snapshot.
      seen[name] = "/";
    }
  }
  return seen;
}

// A missing file reads as an empty string.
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
  // Each case must give a one-member error answer containing error_part, and the program must keep
  // answering after it.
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
    // Exactly one member, so no step answers with both "error" and "result".
    ASSERT_EQ(answer.size(), 1u) << c.line;
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos) << answer.dump();
  }
  // Without "args" the tool gets an empty object, which proves the program is still running after
  // all the errors.
  EXPECT_EQ(run.ask(R"({"tool": "closing_reply"})"), (ordered_json{{"result", "{}"}}));
  EXPECT_EQ(run.finish(), 0);
}

TEST_F(ToolcallTest, RevertRestoresWhatTheCheckpointSaved) {
  {
    std::ofstream(root_ / "a.txt") << "before\n";
  }
  Toolcall run(root_);
  // This checkpoint saves a.txt as it is now, with "before".
  ordered_json taken = run.ask(R"({"op": "checkpoint", "files": ["a.txt"]})");
  ASSERT_TRUE(taken.contains("checkpoint")) << taken.dump();
  {
    std::ofstream(root_ / "a.txt") << "after\n";
  }
  // The revert names the checkpoint just taken, since that is the current one.
  EXPECT_EQ(run.ask(R"({"op": "revert"})"), (ordered_json{{"reverted", taken["checkpoint"]}}));
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");

  // A file the model changes is saved by the tool itself; one it creates is
  // removed.
  taken = run.ask(R"({"op": "checkpoint"})");
  // A checkpoint with no files; what it restores comes from the tool saving each file before
  // changing it.
  ASSERT_TRUE(taken.contains("checkpoint")) << taken.dump();
  // An absolute path inside the root is saved under its relative form.
  for (const std::string& path : {std::string("a.txt"), std::string("new/b.txt"), (root_ / "c.txt").string()}) {
    // The three writes change an existing file, create a file in a new folder, and write through
    // an absolute path inside the root.
    ordered_json written =
        run.ask(R"({"tool": "store_document", "args": {"filepath": ")" + path + R"(", "contents": "model\n"}})");
    ASSERT_TRUE(written.contains("result")) << written.dump();
  }
  EXPECT_EQ(read_file(root_ / "new" / "b.txt"), "model\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "model\n");
  // Reverting to the second checkpoint restores a.txt to what it held before store_document and
  // removes both created files.
  EXPECT_EQ(run.ask(R"({"op": "revert"})"), (ordered_json{{"reverted", taken["checkpoint"]}}));
  EXPECT_EQ(read_file(root_ / "a.txt"), "before\n");
  EXPECT_FALSE(fs::exists(root_ / "new" / "b.txt"));
  EXPECT_FALSE(fs::exists(root_ / "c.txt"));
  EXPECT_EQ(run.finish(), 0);
}

TEST_F(ToolcallTest, FileToolsRefuseOutsideAndProtectedPathsAndChangeNothing) {
  fs::create_directories(base_ / "outside");
  fs::create_directories(root_ / ".git");
  fs::create_directories(root_ / ".quarvo");
  const std::map<fs::path, std::string> files = {{base_ / "outside" / "x", "secret\n"},
                                                 {root_ / ".git" / "config", "secret\n"},
                                                 {root_ / ".quarvo" / "mcp.json", "secret\n"},
                                                 {root_ / ".quarvorc", "secret\n"}};
  for (const auto& [path, text] : files) std::ofstream(path) << text;
  // Two links leading out of the root: one to a folder and one to a file.
  fs::create_symlink(base_ / "outside", root_ / "out_link");
  fs::create_symlink(base_ / "outside" / "x", root_ / "x_link");
  // The snapshot covers base_, so any change inside or outside the root shows.
  const auto before = snapshot(base_);

  const std::string outside = (base_ / "outside").string();
  // Four ways out of the root: a parent step, an absolute path, a link to a file, and a path
  // through a linked folder.
  const std::vector<std::string> leaving = {"../outside/x", outside + "/x", "x_link", "out_link/x"};
  const std::vector<std::string> protected_paths = {".git/config", ".quarvo/mcp.json", ".quarvorc"};
  struct Tool {
    std::string name;
    std::string extra_args;  // after the path argument
    std::string answer_start;
  };
  // Each tool's refusal starts with answer_start, then the path and a closing quote.
  const std::vector<Tool> changing = {
      {"store_document", R"(, "contents": "changed")", "Error writing to file '"},
      {"patch_document", R"(, "old_string": "secret", "new_string": "changed")",
       "An error occurred during patch_document in '"},
      {"remove_document", "", "Error deleting file '"},
      {"pattern_substitute", R"(, "regex_pattern": "s(e)cret", "replace_string": "\\1")",
       "An error occurred during find and replace in '"},
  };
  struct Case {
    std::string step;
    std::string answer_start;
  };
  // In all 35 cases: 4 reads, 3 folder listings, and 4 changing tools times 7 paths.
  std::vector<Case> cases;
  for (const auto& path : leaving) {
    cases.push_back(
        {R"({"tool": "open_document", "args": {"filepath": ")" + path + R"("}})", "Error getting file contents: "});
  }
  for (const auto& path : {std::string("../outside"), outside, std::string("out_link")}) {
    cases.push_back({R"({"tool": "folder_contents", "args": {"folder_path": ")" + path + R"("}})",
                     "Error: Folder '" + path + "' is outside the project root."});
  }
  for (const auto& tool : changing) {
    for (const auto& group : {leaving, protected_paths}) {
      for (const auto& path : group) {
        // extra_args starts with a comma, so it adds the tool's other arguments after "filepath"
        // before the closing braces.
        cases.push_back(
            {R"({"tool": ")" + tool.name + R"(", "args": {"filepath": ")" + path + "\"" + tool.extra_args + "}}",
             tool.answer_start + path + "'"});
      }
    }
  }

  Toolcall run(root_);
  for (const auto& c : cases) {
    ordered_json answer = run.ask(c.step);
    // A refusal is the tool's normal answer under "result", not a failing tool's "error".
    ASSERT_TRUE(answer.contains("result")) << c.step << " -> " << answer.dump();
    const std::string text = answer["result"];
    EXPECT_TRUE(text.starts_with(c.answer_start)) << c.step << " -> " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.step << " -> " << text;
  }
  EXPECT_EQ(run.finish(), 0);
  // After all the refused steps, nothing under base_ changed, links included.
  EXPECT_EQ(snapshot(base_), before);
}

// The root does not exist, so the program exits with 2 and system returns non-zero.
TEST(ToolcallUsage, RefusesAMissingRoot) {
  const std::string command = std::string("'") + TOOLCALL + "' --root /nonexistent/folder </dev/null 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace

// The shell-command check as the program answers it, on a project with the
// configured test command "pytest" and a link leading out of the project.
TEST_F(ToolcallTest, CheckCommandBlocksBypassesAndAdmitsOrdinaryCommands) {
  // A folder outside the root with a link to it from inside, for the commands that leave the root.
  fs::create_directories(base_ / "other");
  fs::create_symlink(base_ / "other", root_ / "out_link");
  Toolcall run(root_);
  // Starts with a comma and ends with the object's closing brace, so it can take the place of a
  // dumped step's last brace.
  const std::string config = R"(, "project_config": {"testing": {"command": "pytest"}}})";
  // Dumps the step, drops its final brace and appends config; so
  // {"op":"check_command","command":"ls"} gains "project_config" as its third member.
  auto check = [&](const std::string& command) {
    ordered_json step{{"op", "check_command"}, {"command", command}};
    std::string line = step.dump();
    line.pop_back();
    return run.ask(line + config);
  };
  const std::string outside = (base_ / "other").string();
  // Each command must be blocked with a "BLOCKED: " message; the last one runs the configured test
  // command on a path outside the root.
  for (const std::string& command : {std::string("$PSVersionTable rm -rf ~"),
                                     std::string("env sh -c 'touch x'"),
                                     std::string("time rm x"),
                                     std::string("nice rm x"),
                                     std::string("xargs rm"),
                                     std::string("sed -n '1e touch x' f"),
                                     std::string("sed 's/a/b/w out' f"),
                                     std::string("find . -delete"),
                                     std::string("find . -fprint out"),
                                     std::string("find . -okdir rm {} +"),
                                     std::string("sort -o out f"),
                                     std::string("sort --output=out f"),
                                     std::string("uniq in out"),
                                     std::string("tree -o out"),
                                     std::string("rg --pre sh x"),
                                     std::string("git ls-remote --upload-pack='touch x' ."),
                                     std::string("git fetch --dry-run --receive-pack=x"),
                                     std::string("git grep -Ocat x"),
                                     std::string("git grep --open-files-in-pager=cat x"),
                                     std::string("git diff --output=f"),
                                     std::string("git --exec-path=. status"),
                                     std::string("git -C ../other status"),
                                     std::string("git --git-dir=" + outside + "/.git log"),
                                     std::string("git --work-tree=../other status"),
                                     std::string("cat ~/.ssh/id_rsa"),
                                     std::string("cat " + outside + "/x"),
                                     std::string("cat ../other/x"),
                                     std::string("cat out_link/x"),
                                     std::string("pytest -k name " + outside)}) {
    ordered_json answer = check(command);
    ASSERT_TRUE(answer.contains("check")) << command << ": " << answer.dump();
    EXPECT_TRUE(answer["check"]["blocked"].get<bool>()) << command;
    EXPECT_TRUE(answer["check"]["message"].get<std::string>().starts_with("BLOCKED: ")) << command;
  }
  for (const std::string& command :
       {std::string("git status"), std::string("ls -la src"), std::string("pytest -k name"),
        std::string("grep -rn x src"), std::string("pytest -k name tests --maxfail=1"),
        std::string("cat " + (root_ / "README").string())}) {
    // An admitted command answers blocked false and a null message; the configured test command is
    // admitted with paths inside the root, and so is an absolute path under root_.
    EXPECT_EQ(check(command), (ordered_json{{"check", {{"blocked", false}, {"message", nullptr}}}})) << command;
  }
  // This line has no project_config, and the non-string command is refused before the check runs.
  EXPECT_EQ(run.ask(R"({"op": "check_command", "command": 3})"),
            (ordered_json{{"error", "\"command\" must be a text."}}));
  EXPECT_EQ(run.finish(), 0);
}

// terminal_restricted runs what the check admits, in the project root, and
// runs nothing it refuses.
TEST_F(ToolcallTest, RestrictedShellRunsOnlyAdmittedCommands) {
  // keep.txt is the only file in the root, so ls must list exactly it.
  std::ofstream(root_ / "keep.txt") << "kept\n";
  Toolcall run(root_);
  // The answer reports the command trimmed, and its output lists keep.txt, showing it ran in the
  // project root.
  ordered_json listed = run.ask(R"({"tool": "terminal_restricted", "args": {"command": "  ls  "}})");
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  ordered_json result = ordered_json::parse(listed["result"].get<std::string>());
  EXPECT_EQ(result["command"], "ls");
  EXPECT_EQ(result["stdout"], "keep.txt\n");
  EXPECT_EQ(result["returncode"], 0);

  for (const std::string command : {"find . -name keep.txt -delete", "sed -n '1e rm keep.txt' keep.txt"}) {
    ordered_json step{{"tool", "terminal_restricted"}, {"args", {{"command", command}}}};
    ordered_json refused = run.ask(step.dump());
    ASSERT_TRUE(refused.contains("result")) << refused.dump();
    ordered_json doc = ordered_json::parse(refused["result"].get<std::string>());
    // The refusal names the command's first word, and a null returncode shows nothing ran.
    EXPECT_EQ(doc["stderr"], "BLOCKED: Command `" + command.substr(0, command.find(' ')) + "` is not authorised.");
    EXPECT_EQ(doc["returncode"], nullptr);
  }
  // keep.txt still holds its text, so neither refused command was run.
  EXPECT_EQ(read_file(root_ / "keep.txt"), "kept\n");
  EXPECT_EQ(run.finish(), 0);
}
