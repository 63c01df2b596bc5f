// The test, lint and build repair steps against the local cloud's scripted
// model, on a fixture project whose test, lint and build commands are real
// shell scripts: the agent's edits are real tool calls, and only a real rerun
// of the command decides the outcome.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/compile_workspace.hpp"
#include "quarvo/detect_check_runner.hpp"
#include "quarvo/repair_checks.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/style_check_source.hpp"
#include "support/scripted_model.hpp"

using Json = nlohmann::ordered_json;
using test_support::ScriptedTurn;
using Line = quarvo::ConsoleCapture::Line;
namespace fs = std::filesystem;

namespace {

const std::string TEST_SCRIPT =
    "out=$(sh calc.sh)\n[ \"$out\" = 4 ] || { echo \"FAIL test_calc.sh: expected 4, got $out\"; exit 1; }\n";
const std::string LINT_SCRIPT = "if grep -q bad src.txt; then echo 'src.txt:1: bad style'; exit 1; fi\n";
// A failing build that prints far more than a prompt may hold, its error at the end.
const std::string BUILD_SCRIPT =
    "if grep -q broken main.c; then head -c 150000 /dev/zero | tr '\\0' x; echo; echo 'main.c:1: error: broken'; "
    "exit 1; fi\n";

ScriptedTurn text(std::string reply) { return {.text = std::move(reply)}; }
ScriptedTurn edit(std::string path, std::string contents) {
  return {.tool_calls = {{.name = "store_document", .arguments = {{"filepath", path}, {"contents", contents}}}}};
}
ScriptedTurn patch(std::string path, std::string old_text, std::string new_text) {
  return {.tool_calls = {{.name = "patch_document",
                          .arguments = {{"filepath", path}, {"old_string", old_text}, {"new_string", new_text}}}}};
}
ScriptedTurn failing_tests(std::vector<std::string> paths) {
  Json files = Json::array();
  for (const auto& p : paths) files.push_back({{"filepath", p}, {"why_failed", "- expected 4"}});
  return {.tool_calls = {{.name = "closing_reply", .arguments = {{"test_files", files}}}}};
}

class RepairStepsCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    record_info_logs();
    sign_in();
    quarvo::ai::tools::register_builtin_tools();
    write(project_ / "calc.sh", "echo 3\n");
    write(project_ / "test_calc.sh", TEST_SCRIPT);
    write(project_ / "lint.sh", LINT_SCRIPT);
    write(project_ / "build.sh", BUILD_SCRIPT);
    quarvo::get_project_state().project_files = {"calc.sh", "test_calc.sh", "lint.sh", "build.sh"};
    quarvo::get_project_state().project_config =
        Json{{"testing", {{"command", "sh test_calc.sh"}}},
             {"linting", {{"enabled", true}, {"check", " sh lint.sh "}, {"fix", "true"}}},
             {"building", {{"command", " sh build.sh "}}}};
    quarvo::get_workflow_state().issue = {.goal = "Fix calc", .modified_files = {"src.txt"}};
  }

  void run(aio::Task<void> step) {
    aio::Loop loop(2);
    aio::run(loop, std::move(step));
  }
  bool printed(const std::string& text, const std::string& style = "default") const {
    for (const auto& line : lines()) {
      if (line.text == text && line.style == style) return true;
    }
    return false;
  }
  std::string request_text(std::size_t i) const { return *model_->requests().at(i).plain_text; }
};

// The agent's edit makes the failing test pass and the driver's own rerun
// confirms it; a pass that leaves the test failing gets a second pass.
TEST_F(RepairStepsCloudTest, RepairsAFailingTestScriptAndConfirmsItWithARerun) {
  struct Case {
    const char* name;
    std::vector<ScriptedTurn> agent_turns;
    std::string verdict;
    std::string calc;
  };
  const Case cases[] = {
      {"first pass fixes", {edit("calc.sh", "echo 4\n"), text("sh test_calc.sh")}, "PASSED", "echo 4\n"},
      {"second pass fixes",
       {text("sh test_calc.sh"), edit("calc.sh", "echo 4\n"), text("```\nsh test_calc.sh\n```")},
       "PASSED",
       "echo 4\n"},
      // The agent's word is not taken: its claim to have fixed it fails the rerun twice.
      {"unable to fix", {text("sh test_calc.sh"), text("sh test_calc.sh")}, "FAILED (unable to fix)", "echo 3\n"},
      {"deleted", {text("DELETED")}, "DELETED", "echo 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(project_ / "calc.sh", "echo 3\n");
    const std::size_t before = model_->requests().size();
    model_->push(failing_tests({"test_calc.sh"}));
    for (const auto& turn : c.agent_turns) model_->push(turn);
    run(quarvo::repair_checks::repair_checks("sh test_calc.sh"));
    EXPECT_EQ(model_->remaining(), 0u);
    EXPECT_EQ(model_->requests().size() - before, 1 + c.agent_turns.size());
    EXPECT_EQ(read(project_ / "calc.sh"), c.calc);
    EXPECT_TRUE(printed("\nThe following files have failing tests:", "yellow"));
    EXPECT_TRUE(printed("  test_calc.sh", "white"));
    EXPECT_TRUE(printed("  test_calc.sh: " + c.verdict));
    // Each file is repaired under a checkpoint of its own.
    EXPECT_FALSE(quarvo::get_workflow_state().issue.checkpoint_id.value_or("").empty());
  }
  // The finder saw the real failure output; the agent got the ten tools and the goal.
  const std::string finder = request_text(0);
  EXPECT_NE(finder.find("FAIL test_calc.sh: expected 4, got 3"), std::string::npos);
  const std::string agent = request_text(1);
  for (const char* tool : {"store_document", "remove_document", "terminal_unrestricted", "internet_lookup"}) {
    EXPECT_NE(agent.find(std::string("\"") + tool + "\""), std::string::npos) << tool;
  }
  EXPECT_NE(agent.find("# Goal\\nFix calc"), std::string::npos);
  EXPECT_NE(agent.find("==QUA==REPAIR_CHECKS_INSTRUCTIONS==RVO=="), std::string::npos);

  // A passing test command asks no model.
  const std::size_t before = model_->requests().size();
  run(quarvo::repair_checks::repair_checks("true"));
  EXPECT_TRUE(printed("\nRelated tests have passed!", "green"));
  EXPECT_EQ(model_->requests().size(), before);
}

// Lint repair reports a pass only when a last run of the check exits with 0.
TEST_F(RepairStepsCloudTest, LintRepairTrustsOnlyALastRunOfTheCheck) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<ScriptedTurn> turns;
    std::vector<Line> outcome;
  };
  const Case cases[] = {
      {"the first check passes", "good\n", {}, {{"\nLinting checks have passed!", "green"}}},
      {"a fix that does not hold",
       "bad\n",
       {text("SUCCESS")},
       {{"\nThe following files still have linting errors:", "red"}}},
      {"the model's edit holds",
       "bad\n",
       {patch("src.txt", "bad", "good"), text("SUCCESS")},
       {{"\nLinting checks have passed!", "green"}}},
      {"files named by the model",
       "bad\n",
       {text("src.txt, other.py")},
       {{"\nThe following files still have linting errors:", "red"}, {"  src.txt\n   other.py", "default"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(project_ / "src.txt", c.source);
    const std::size_t before_lines = lines().size();
    const std::size_t before = model_->requests().size();
    for (const auto& turn : c.turns) model_->push(turn);
    run(quarvo::style_check_source::style_check_source());
    EXPECT_EQ(model_->remaining(), 0u);
    EXPECT_EQ(model_->requests().size() - before, c.turns.size());
    const auto all = lines();
    EXPECT_EQ(std::vector<Line>(all.begin() + static_cast<long>(before_lines), all.end()), c.outcome);
    if (!c.turns.empty()) {
      const std::string prompt = request_text(before);
      EXPECT_NE(prompt.find("  - Lint check: `sh lint.sh`\\n  - Lint fix: `true`"), std::string::npos);
      EXPECT_NE(prompt.find("  - src.txt"), std::string::npos);
    }
  }
}

// A failed build's long output reaches the model cut in the middle, keeping
// the error at its end; success is printed only when the build runs clean.
TEST_F(RepairStepsCloudTest, BuildRepairCutsLongOutputAndTrustsOnlyALastBuild) {
  struct Case {
    const char* name;
    std::vector<ScriptedTurn> turns;
    std::vector<Line> outcome;
  };
  const Case cases[] = {
      {"the model claims success", {text("SUCCESS")}, {{"\nBuild failed.", "red"}}},
      {"the model gives a reason",
       {text("Missing header.")},
       {{"\nBuild failed.", "red"}, {"Missing header.", "white"}}},
      {"the model's edit holds",
       {patch("main.c", "broken", "int main(void) { return 0; }"), text("SUCCESS")},
       {{"\nBuild succeeded!", "green"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(project_ / "main.c", "broken\n");
    const std::size_t before_lines = lines().size();
    const std::size_t before = model_->requests().size();
    for (const auto& turn : c.turns) model_->push(turn);
    run(quarvo::compile_workspace::compile_workspace());
    EXPECT_EQ(model_->remaining(), 0u);
    const auto all = lines();
    EXPECT_EQ(std::vector<Line>(all.begin() + static_cast<long>(before_lines), all.end()), c.outcome);
    const std::string prompt = request_text(before);
    EXPECT_NE(prompt.find("Build command: `sh build.sh`"), std::string::npos);
    EXPECT_NE(prompt.find("characters cut from the middle ...]"), std::string::npos);
    EXPECT_NE(prompt.find("main.c:1: error: broken"), std::string::npos);
    EXPECT_LT(prompt.size(), 100000u);
  }
  // A clean build asks no model.
  const std::size_t before = model_->requests().size();
  run(quarvo::compile_workspace::compile_workspace());
  EXPECT_TRUE(printed("\nProject build succeeded!", "green"));
  EXPECT_EQ(model_->requests().size(), before);
}

TEST_F(RepairStepsCloudTest, DiscoveredTestCommandIsOneCommandLineOrNone) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"sh test_calc.sh", "sh test_calc.sh"},
      {"```bash\nsh test_calc.sh\n```", "sh test_calc.sh"},
      {"None.", std::nullopt},
      {"sh test_calc.sh\nrm -rf .", std::nullopt},
  };
  for (const auto& [reply, expected] : cases) {
    model_->push(text(reply));
    aio::Loop loop(2);
    EXPECT_EQ(aio::run(loop, quarvo::detect_check_runner::detect_check_runner()), expected) << reply;
  }
  const std::string prompt = request_text(0);
  EXPECT_NE(prompt.find("\"terminal_restricted\""), std::string::npos);
  EXPECT_EQ(prompt.find("\"terminal_unrestricted\""), std::string::npos);
  EXPECT_TRUE(logged("info", "Testing command: sh test_calc.sh"));

  // Every model failing: the failure is reported, and the step gives none so the goal goes on.
  aio::Loop loop(2);
  EXPECT_EQ(aio::run(loop, quarvo::detect_check_runner::discover_test_command()), std::nullopt);
  bool reported = false;
  for (const auto& line : lines()) reported |= line.text.starts_with("\nTest command discovery failed: ");
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logged("error", "Test command discovery failed: "));
}

}  // namespace
