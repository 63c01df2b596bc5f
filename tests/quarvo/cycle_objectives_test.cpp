// The goal-set run against the local cloud's scripted model and a recording
// window: goals read from a goal-set file run one after the other, each
// success is ticked in the file, and the first failure ends the run.

#include "quarvo/cycle_objectives.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/billing_fixture.hpp"
#include "quarvo/env.hpp"
#include "quarvo/import_objectives.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "quarvo/summary_replies.hpp"
#include "support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace co = quarvo::cycle_objectives;
namespace io = quarvo::import_objectives;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;
using quarvo::test_support::closing;

// Each test starts from a small project: two files with one-line contents, an empty JSON rc file,
// a stored summary for src/app.py only, a credit balance with auto-charge off, and CLI options
// with no goal and indexing off.
class CycleObjectivesTest : public quarvo::test_support::BillingTest {
 protected:
  void SetUp() override {
    BillingTest::SetUp();
    // Tools are registered before any goal runs so that the scripted store_document call in
    // push_successful_goal is carried out and writes its file.
    quarvo::ai::tools::register_builtin_tools();
    for (const auto& f : {"src/app.py", "docs/readme.md"}) {
      fs::create_directories((project_ / f).parent_path());
      write(project_ / f, std::string("# ") + f + "\n");
    }
    write(project_ / std::string(quarvo::env::PROJECT_RC_FILE), "{}\n");
    quarvo::get_project_state().project_files = {"src/app.py", "docs/readme.md"};
    quarvo::test_support::store_summary_rows(project_, {{"src/app.py", R"({"summary": "The app."})", "App."}});
    balance("50000000");
    auto_charge(false);
    quarvo::get_state().cli_options = Json{{"goal", nullptr}, {"no_index", true}};
  }

  // The model turns of one full-auto goal that writes `file`.
  void push_successful_goal(const std::string& file) {
    // The four turns are consumed in this order, and a goal left with fewer meets an empty model
    // and fails. The second turn names `file` as the only file to modify, and the third writes it
    // with the content read back later.
    model_->push(closing({{"files", Paths{"src/app.py"}}}));
    model_->push(closing({{"text", "Write " + file + "."},
                          {"dev_time", 1},
                          {"modify_files", Json::array({file})},
                          {"context_files", Json::array({"src/app.py"})},
                          {"remove_documents", Json::array()}}));
    model_->push(
        {.tool_calls = {{.name = "store_document", .arguments = {{"filepath", file}, {"contents", "DONE = True\n"}}}}});
    model_->push(
        closing({{"deltas", Json::array({{{"filepath", file}, {"deleted", false}, {"explanation", "Written."}}})}}));
  }

  // How many model requests mention `text`.
  std::size_t requests_naming(const std::string& text) const {
    std::size_t n = 0;
    // Counts requests, not occurrences, and skips any request without plain text.
    for (const auto& r : model_->requests()) n += r.plain_text && r.plain_text->find(text) != std::string::npos;
    return n;
  }
};

TEST_F(CycleObjectivesTest, GoalsRunInOrderAreTickedAndTheFirstFailureStopsTheRun) {
  // The directives written in the file reach the goal: #full-auto skips the
  // clarification and the plan's approval, so no answer is scripted.
  const std::string file_text =
      "# ===EPIC===\r\n\r\nShip it\r\n\r\n"
      "# ===GOAL===\r\n - [X] **Complete**\r\n\r\nAlready done\r\n\r\n"
      "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\nWrite one #full-auto\r\n\r\n"
      "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\nWrite two #full-auto\r\n\r\n"
      "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\nWrite three #full-auto\r\n";
  struct Case {
    const char* name;
    int successes;  // goals scripted to succeed before the model runs dry
    quarvo::EpicIterationStatus status;
    std::string printed;
  } cases[] = {
      {"the second pending goal fails", 1, quarvo::EpicIterationStatus::FAILED,
       "Failed to complete goal: Write two #full-auto\n"},
      {"every pending goal succeeds", 3, quarvo::EpicIterationStatus::SUCCESS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each case so that ticks made by the previous case do not carry
    // over.
    fs::path path = project_ / "goals.md";
    write(path, file_text);
    // The model's request log keeps the earlier case's requests, so only growth past this count
    // shows that the third goal ran.
    const std::size_t third_before = requests_naming("Write three");
    // Scripting only `successes` goals is what makes the next pending goal fail: with 1, "Write
    // two" finds no turns left.
    for (int i = 1; i <= c.successes; ++i) push_successful_goal("src/out" + std::to_string(i) + ".py");
    // Shared so that cycle_objectives marks goals complete in the very Json checked below.
    auto goals = std::make_shared<Json>(io::import_objectives(path));

    ::testing::internal::CaptureStdout();
    quarvo::EpicIterationStatus status = aio::run(co::cycle_objectives(goals, path));
    // Only a failed run prints, and it names the text of the goal that failed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(model_->remaining(), 0u);
    // The third pending goal of a failed run never starts.
    EXPECT_EQ(requests_naming("Write three") > third_before, c.successes == 3);
    std::string ticked = file_text;
    for (int i = 1; i <= c.successes; ++i) {
      std::string open = "- [ ] **Complete**\r\n\r\nWrite " + std::string(i == 1 ? "one" : i == 2 ? "two" : "three");
      // 18 is the length of "- [ ] **Complete**". The ticked form gains the leading space used by
      // the already-done goal, and the CRLF line ends stay. Searching with the goal's own text,
      // such as "...Write two", picks only that goal's box.
      ticked.replace(ticked.find(open), 18, " - [X] **Complete**");
    }
    EXPECT_EQ(read(path), ticked);
    std::vector<bool> complete;
    for (const Json& goal : (*goals)["goals"]) complete.push_back(goal["complete"].get<bool>());
    // The first entry is the goal already ticked in the file, and the second is "Write one", which
    // succeeds in both cases.
    EXPECT_EQ(complete, (std::vector<bool>{true, true, c.successes == 3, c.successes == 3}));
    EXPECT_EQ(read(project_ / "src/out1.py"), "DONE = True\n");
    // The epic section's text arrives without its CRLF line ends and surrounding blank lines.
    EXPECT_EQ(quarvo::get_workflow_state().issue.epic_text, "Ship it");
    fs::remove(project_ / "src/out1.py");
    fs::remove(project_ / "src/out2.py");
    fs::remove(project_ / "src/out3.py");
  }
}

TEST_F(CycleObjectivesTest, AnInvalidSetOrNothingPendingRunsNoGoal) {
  // A "complete" value of 1 rather than a bool is rejected before any goal runs.
  auto invalid = std::make_shared<Json>(Json{{"goals", {Json{{"text", "a"}, {"complete", 1}}}}});
  EXPECT_THROW(aio::run(co::cycle_objectives(invalid)), io::GoalValidationError);
  auto done = std::make_shared<Json>(Json{{"goals", {Json{{"text", "a"}, {"complete", true}}}}});
  // With every goal complete, the run succeeds without asking the model, and nothing is written at
  // the given path.
  EXPECT_EQ(aio::run(co::cycle_objectives(done, project_ / "missing.md")), quarvo::EpicIterationStatus::SUCCESS);
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_FALSE(fs::exists(project_ / "missing.md"));
}

TEST_F(CycleObjectivesTest, TheReaderReadsBackWhatTheGoalSetWriterWrites) {
  Json goal_set{{"slug", "round-trip"},
                {"goals",
                 {Json{{"text", "First\n# ===GOAL===\n\\# ===GOAL===\n\\\\==EPIC==\nstill the first"}},
                  Json{{"text", "  ==== epic ====  \nSecond"}}}}};
  // The epic's #full-auto and each goal's #no-test are appended after a blank line, as the
  // expected Json shows, and the marker-like lines inside the texts come back unchanged rather
  // than starting new sections.
  fs::path path =
      quarvo::objective_pipeline::_write_epic_goals(goal_set, "The epic\n# ===EPIC===", {"#full-auto"}, {"#no-test"});
  Json read_back = io::import_objectives(path);
  EXPECT_EQ(
      read_back,
      (Json{{"goals",
             {Json{{"text", "First\n# ===GOAL===\n\\# ===GOAL===\n\\\\==EPIC==\nstill the first\n\n#no-test"},
                   {"complete", false},
                   {"_source_ordinal", 0}},
              Json{{"text", "==== epic ====  \nSecond\n\n#no-test"}, {"complete", false}, {"_source_ordinal", 1}}}},
            {"epic", "The epic\n# ===EPIC===\n\n#full-auto"}}));
}

}  // namespace
