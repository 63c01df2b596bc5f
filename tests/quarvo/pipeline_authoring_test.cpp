// Code writing of a goal (whole or subtask by subtask, with the revert and
// rerun after a failed subtask), the change notes, the explanations and the
// goal-context file, against the scripted model, real files and checkpoints.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/planning_fixture.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/scripted_model.hpp"

namespace op = quarvo::objective_pipeline;
namespace fs = std::filesystem;
using quarvo::FileDelta;
using quarvo::SubTask;
using quarvo::test_support::RecordingWindow;
using test_support::ScriptedRule;
using test_support::ScriptedTurn;

namespace {

using Json = nlohmann::ordered_json;
using Deltas = std::vector<FileDelta>;

// Change notes and note maps compared as plain JSON (key order aside).
nlohmann::json notes_json(const Deltas& deltas) { return nlohmann::json(deltas); }
// Both overloads return nlohmann::json, whose objects ignore key order. Parsing the dump of an
// ordered_json drops its insertion order, so notes from the model and from the issue compare by
// content.
nlohmann::json notes_json(const Json& notes) { return nlohmann::json::parse(notes.dump()); }

// A model turn that calls store_document, which writes `contents` to `path` in the project.
ScriptedTurn store(const std::string& path, const std::string& contents) {
  return {.tool_calls = {{.name = "store_document", .arguments = {{"filepath", path}, {"contents", contents}}}}};
}

// A model turn that ends an authoring run with its change notes, one object per file.
ScriptedTurn closing_notes(Json deltas) {
  return {.tool_calls = {{.name = "closing_reply", .arguments = {{"deltas", std::move(deltas)}}}}};
}

// One change note in the same field layout FileDelta serialises to, so both sides of a comparison
// line up.
Json note(const std::string& path, const std::string& explanation, bool deleted = false) {
  return {{"filepath", path}, {"deleted", deleted}, {"explanation", explanation}};
}

// Every subtask's instructions read "Carry out <id> now.". That text is the marker `answer`
// matches on and `requested` searches for.
SubTask subtask(const std::string& id, const std::string& desc, std::vector<std::string> modify = {}) {
  return {.task_id = id,
          .short_desc = desc,
          .instructions = "Carry out " + id + " now.",
          .dev_time = 4,
          .modify_files = std::move(modify),
          .context_files = {},
          .remove_documents = {}};
}

// Fixture for the authoring steps, with a window that records its input calls and printed lines.
class PipelineAuthoringTest : public quarvo::test_support::PlanningStepTest {
 protected:
  void SetUp() override {
    PlanningStepTest::SetUp();
    window_.emplace(quarvo::get_state());
    // base.txt starts as "base\n". The checkpoint and revert checks below compare against this
    // text.
    write(project_ / "base.txt", "base\n");
    quarvo::Issue issue = goal_issue();
    // The proposal names base.txt as the file to modify, with an estimate of 20.
    issue.proposal = quarvo::Proposal{.text = "Write the files.",
                                      .dev_time = 20,
                                      .modify_files = {"base.txt"},
                                      .context_files = {},
                                      .remove_documents = {}};
    set_issue(issue);
  }
  void TearDown() override {
    // The recording window is dropped before the base fixture tears down the state it was built
    // on.
    window_.reset();
    PlanningStepTest::TearDown();
  }

  // A reference into the live workflow state, so edits made here are what the step reads.
  quarvo::Issue& issue() { return quarvo::get_workflow_state().issue; }
  bool exists(const std::string& path) const { return fs::exists(project_ / path); }
  std::vector<std::string> printed_texts() const {
    std::vector<std::string> texts;
    for (const auto& line : window_->printed) texts.push_back(line.text);
    return texts;
  }
  static std::vector<std::string> texts(const std::vector<quarvo::ConsoleCapture::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
  }
  // Whether some request carried `text`.
  bool requested(const std::string& text) const {
    for (const auto& request : model_->requests()) {
      if (carries(request, text)) return true;
    }
    return false;
  }
  // Answers every request that carries `marker` first with `turns` in order.
  void answer(const std::string& marker, std::vector<ScriptedTurn> turns) {
    // Each turn becomes a rule matched on `marker` and used once. Requests carrying the marker get
    // the turns in the given order, and later matching requests fall through to other rules.
    std::vector<ScriptedRule> rules;
    for (auto& turn : turns) rules.push_back({.when = marker, .turn = std::move(turn), .times = 1});
    model_->add_rules(std::move(rules));
  }

  std::optional<RecordingWindow> window_;
};

TEST_F(PipelineAuthoringTest, FewerThanTwoDescribedSubtasksWriteTheWholeGoalBehindOneCheckpoint) {
  struct Case {
    const char* name;
    std::optional<std::vector<SubTask>> task_sequence;
    std::vector<std::string> listed;
  };
  // Only subtasks with a non-empty short description count. Three subtasks with one described
  // still take the whole-goal path, and only "Second" is listed.
  const Case cases[] = {
      {"no subtasks", std::nullopt, {}},
      {"one subtask", std::vector<SubTask>{subtask("ST-1", "Only step")}, {"  \u2500 Only step"}},
      {"three subtasks, one described",
       std::vector<SubTask>{subtask("ST-1", ""), subtask("ST-2", "Second"), subtask("ST-3", "")},
       {"  \u2500 Second"}},
  };
  const Json notes = Json::array({note("base.txt", "Rewrote it.")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left "goal\n" in base.txt, so the file is reset before the checkpoint is
    // taken.
    write(project_ / "base.txt", "base\n");
    quarvo::ConsoleCapture console;
    issue().task_sequence = c.task_sequence;
    model_->push(store("base.txt", "goal\n"));
    model_->push(closing_notes(notes));

    aio::run(op::run_author_source());

    // The step ends by disabling input with the "Writing code" label.
    EXPECT_EQ(window_->input_calls.back(), "disable: Writing code");
    EXPECT_EQ(notes_json(issue().deltas), notes_json(notes));
    EXPECT_EQ(read(project_ / "base.txt"), "goal\n");
    EXPECT_EQ(model_->remaining(), 0u);
    EXPECT_FALSE(requested("Carry out ST-")) << "a subtask prompt was sent";
    std::vector<std::string> expected;
    // The header appears whenever a subtask list exists, even one that leads to the whole-goal
    // path. It is absent when the list is std::nullopt.
    if (c.task_sequence) expected.push_back("\nQuarvo will now work through the following subtasks:");
    expected.insert(expected.end(), c.listed.begin(), c.listed.end());
    EXPECT_EQ(texts(console.lines()), expected);
    // The goal's checkpoint held the plan's file as it was before the run.
    quarvo::checkpoints::revert_to_checkpoint();
    EXPECT_EQ(read(project_ / "base.txt"), "base\n");
  }
}

TEST_F(PipelineAuthoringTest, SubtasksRunInOrderAndTheirNotesMergePerFile) {
  issue().task_sequence = {subtask("ST-1", "First", {"one.txt"}), subtask("ST-2", ""),
                           subtask("ST-3", "Third", {"one.txt"})};
  answer("Carry out ST-1", {store("one.txt", "1\n"), closing_notes(Json::array({note("one.txt", "Made it.")}))});
  answer("Carry out ST-2", {closing_notes(Json::array())});
  // "./one.txt" is treated as one.txt, so both notes merge into one entry, joined by a blank line.
  answer("Carry out ST-3", {store("one.txt", "3\n"), closing_notes(Json::array({note("./one.txt", "Changed it.")}))});

  aio::run(op::run_author_source());

  EXPECT_EQ(notes_json(issue().deltas), notes_json(Json::array({note("one.txt", "Made it.\n\nChanged it.")})));
  EXPECT_EQ(read(project_ / "one.txt"), "3\n");
  // Every subtask prints a status line, including the undescribed ST-2 as ": COMPLETED". The
  // opening list, by contrast, skips undescribed subtasks and ends with a lone "\n".
  EXPECT_EQ(printed_texts(), (std::vector<std::string>{"First: COMPLETED", ": COMPLETED", "Third: COMPLETED"}));
  EXPECT_EQ(texts(lines()), (std::vector<std::string>{"\nQuarvo will now work through the following subtasks:",
                                                      "  \u2500 First", "  \u2500 Third", "\n"}));
}

TEST_F(PipelineAuthoringTest, AFailedSubtaskIsRevertedAndTheGoalRerunKeepingTheCompletedNotes) {
  ::test_support::LogCapture capture(quarvo::logger::get("quarvo.objective_pipeline"));
  issue().task_sequence = {subtask("ST-1", "First", {"one.txt"}), subtask("ST-2", "Second", {"two.txt", "base.txt"}),
                           subtask("ST-3", "Third", {"three.txt"})};
  answer("Carry out ST-1", {store("one.txt", "1\n"), closing_notes(Json::array({note("one.txt", "Made one.")}))});
  // The second subtask edits two files, then every model fails.
  answer("Carry out ST-2", {store("two.txt", "2\n"), store("base.txt", "broken\n")});
  model_->add_rules({{.when = "Carry out ST-2", .turn = {.status = 500}}});
  // The rerun of the whole goal.
  answer("Fix the app", {store("rerun.txt", "r\n"),
                         closing_notes(Json::array({note("rerun.txt", "Rerun."), note("src//../one.txt", "Kept.")}))});

  aio::run(op::run_author_source());

  // The failure stops the subtask loop: neither ST-2 nor ST-3 prints a status.
  EXPECT_EQ(printed_texts(), std::vector<std::string>{"First: COMPLETED"});
  EXPECT_EQ(capture.count("Error running subtasks"), 1u);
  EXPECT_FALSE(requested("Carry out ST-3"));
  // The first subtask's file stays, the second's edits are gone, the rerun's file is there.
  EXPECT_EQ(read(project_ / "one.txt"), "1\n");
  EXPECT_FALSE(exists("two.txt"));
  EXPECT_EQ(read(project_ / "base.txt"), "base\n");
  EXPECT_EQ(read(project_ / "rerun.txt"), "r\n");
  EXPECT_EQ(notes_json(issue().deltas),
            notes_json(Json::array({note("one.txt", "Made one.\n\nKept."), note("rerun.txt", "Rerun.")})));
  // The rerun asked the models of the raised thinking level (a list of its own).
  ASSERT_NE(first_model(quarvo::LlmPurpose::AUTHOR_SOURCE, quarvo::ThinkingLevel::MORE),
            first_model(quarvo::LlmPurpose::AUTHOR_SOURCE));
  auto requests = model_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(sent_model(requests.back()), first_model(quarvo::LlmPurpose::AUTHOR_SOURCE, quarvo::ThinkingLevel::MORE));
  EXPECT_EQ(model_->remaining(), 0u);
}

TEST_F(PipelineAuthoringTest, CancellationDuringASubtaskRevertsNothingAndStartsNoRerun) {
  using namespace std::chrono_literals;
  ::test_support::LogCapture capture(quarvo::logger::get("quarvo.objective_pipeline"));
  issue().task_sequence = {subtask("ST-1", "First", {"one.txt"}), subtask("ST-2", "Second", {"two.txt"})};
  // A note recorded before the run must survive unchanged, and nothing from the cancelled run may
  // be added to it.
  issue().deltas = {{.filepath = "earlier.txt", .deleted = false, .explanation = "Earlier."}};
  answer("Carry out ST-1", {store("one.txt", "1\n"), closing_notes(Json::array({note("one.txt", "Made one.")}))});
  // The 60-second delay keeps ST-2's closing reply pending, giving the test a window in which to
  // cancel.
  ScriptedTurn slow = closing_notes(Json::array());
  slow.delay = 60s;
  answer("Carry out ST-2", {store("two.txt", "2\n"), slow});

  // Cancelled while the second subtask's model is still answering (after its file was written).
  const bool cancelled = aio::run([](std::filesystem::path written) -> aio::Task<bool> {
    aio::Handle<void> run = aio::spawn(op::run_author_source(), "run_author_source");
    std::error_code ec;
    for (int i = 0; i < 6000 && !std::filesystem::exists(written, ec); ++i) co_await aio::sleep(10ms);
    co_await aio::sleep(100ms);
    run.cancel();
    co_await run.wait_done();
    // The coroutine returns whether the spawned run ended as cancelled, rather than finishing or
    // failing.
    co_return run.cancelled();
  }(project_ / "two.txt"));
  EXPECT_TRUE(cancelled);

  // A cancellation is not treated as a subtask failure: no error is logged, nothing is reverted,
  // and two.txt keeps its "2\n".
  EXPECT_EQ(capture.count("Error running subtasks"), 0u);
  EXPECT_EQ(read(project_ / "two.txt"), "2\n");
  // Every request carries a subtask marker, so no whole-goal rerun was started.
  for (const auto& request : model_->requests()) EXPECT_TRUE(carries(request, "Carry out ST-")) << "a rerun request";
  EXPECT_EQ(notes_json(issue().deltas), notes_json(Json::array({note("earlier.txt", "Earlier.")})));
  EXPECT_EQ(printed_texts(), std::vector<std::string>{"First: COMPLETED"});
}

TEST_F(PipelineAuthoringTest, SplitHappensOnlyAboveTheThresholdAndAFailedSplitIsLogged) {
  ::test_support::LogCapture capture(quarvo::logger::get("quarvo.objective_pipeline"));
  // The single-task list the model returns for the split. The check after the run expects it back
  // field for field.
  const Json tasks = Json::array({{{"task_id", "ST-1"},
                                   {"short_desc", "One"},
                                   {"instructions", "Do one."},
                                   {"dev_time", 9},
                                   {"modify_files", {"a.txt"}},
                                   {"context_files", Json::array()},
                                   {"remove_documents", Json::array()}}});
  struct Case {
    const char* name;
    bool proposal;
    std::optional<double> dev_time;
    bool asks, split;
  };
  // The split threshold is 16. An estimate of exactly 16 does not split, and 16.5 does. With no
  // estimate or no proposal, no model is asked at all.
  const Case cases[] = {
      {"exactly the threshold", true, 16, false, false}, {"no estimate", true, std::nullopt, false, false},
      {"no proposal", false, 40, false, false},          {"above the threshold", true, 16.5, true, true},
      {"the split fails", true, 16.5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvo::Issue fresh = goal_issue();
    // The estimate is set on the issue itself; a default Proposal only has to be present.
    if (c.proposal) fresh.proposal = quarvo::Proposal();
    fresh.dev_time = c.dev_time;
    set_issue(fresh);
    window_->input_calls.clear();
    // No turn for the failing split: every model is refused.
    if (c.split) model_->push(closing(Json{{"tasks", tasks}}));
    // Requests accumulate across cases, so the count taken before the run shows whether this case
    // asked a model.
    const std::size_t before = model_->requests().size();

    aio::run(op::run_split_into_steps());

    EXPECT_EQ(model_->requests().size() > before, c.asks);
    EXPECT_EQ(window_->input_calls,
              c.asks ? std::vector<std::string>{"disable: Generating subtasks"} : std::vector<std::string>{});
    ASSERT_EQ(issue().task_sequence.has_value(), c.split);
    if (c.split) EXPECT_EQ(nlohmann::json(*issue().task_sequence), nlohmann::json::parse(tasks.dump()));
    // Only a split that asked and got nothing usable logs the failure, and it leaves task_sequence
    // unset.
    EXPECT_EQ(capture.count("split_into_steps failed"), c.asks && !c.split ? 1u : 0u);
    EXPECT_TRUE(lines().empty());
  }
}

TEST(CollateDeltas, MergesNotesPerNormalisedPathInFirstAppearanceOrder) {
  auto d = [](std::string path, std::string explanation, bool deleted = false) {
    return FileDelta{.filepath = std::move(path), .deleted = deleted, .explanation = std::move(explanation)};
  };
  struct Case {
    const char* name;
    Deltas in, out;
  };
  // The first spelling of a path is kept, and later notes are joined with blank lines. Once a path
  // is deleted, its entry stays deleted even if a later note re-creates it. Paths differing only
  // in letter case stay separate, and empty input gives empty output.
  const Case cases[] = {
      {"spellings of one path",
       {d("src/a.txt", "1"), d("src/./a.txt", "2"), d("src//a.txt", "3")},
       {d("src/a.txt", "1\n\n2\n\n3")}},
      {"first appearance order", {d("b", "b1"), d("a", "a1"), d("b", "b2")}, {d("b", "b1\n\nb2"), d("a", "a1")}},
      {"changed then deleted",
       {d("x/../f.py", "edit"), d("f.py", "gone", true)},
       {d("x/../f.py", "edit\n\ngone", true)}},
      {"deleted then re-created", {d("f.py", "gone", true), d("f.py/", "back")}, {d("f.py", "gone\n\nback", true)}},
      {"distinct files and letter case", {d("A.txt", "1"), d("a.txt", "2")}, {d("A.txt", "1"), d("a.txt", "2")}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notes_json(op::_collate_deltas(c.in)), notes_json(c.out));
  }
}

class GoalContextFileTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    // save_context writes under the project root, so the root must point at the test's project
    // folder.
    quarvo::get_project_state().project_root = project_;
  }
  fs::path file() const { return project_ / quarvo::env::PREV_GOAL_CONTEXT_FILE; }
};

TEST_F(GoalContextFileTest, SavedFileHoldsTheFourSectionsExactly) {
  quarvo::Issue only_goal{.goal = "Add a flag"};
  // With only a goal, each missing section shows "(Not provided)" and the change list shows its
  // no-changes sentence.
  op::save_context(only_goal);
  EXPECT_EQ(read(file()),
            "## Goal\n\nAdd a flag\n\n## Implementation Plan\n\n(Not provided)\n\n## Code changes\n\nNo code changes "
            "were generated.\n\n## Previous Goal Context\n\n(Not provided)");
  EXPECT_EQ(
      lines(),
      (std::vector<quarvo::ConsoleCapture::Line>{{"\nSaved goal context to .quarvo/prev_goal_context.md", "blue"}}));

  quarvo::Issue full{.goal = "Add a flag"};
  // The clarified goal replaces the goal, and a heading inside it is copied as is.
  full.clarified_goal = "Add a --verbose flag.\n\n# Detail";
  full.proposal = quarvo::Proposal();
  full.proposal->text = "1. Parse it.\n```\ncode\n```";
  // A deleted file is marked "(DELETED)". Its empty explanation still leaves the blank lines
  // between entries.
  full.deltas = {{.filepath = "src/cli.cpp", .deleted = false, .explanation = "Parses --verbose.\nTwo lines."},
                 {.filepath = "old.cpp", .deleted = true, .explanation = ""}};
  // The previous context goes inside a markdown fence verbatim, leading space and trailing newline
  // included, plus one more newline before the closing fence.
  full.prev_goal_context = std::optional<std::string>(" The earlier goal added logging.\n");
  op::save_context(full);
  EXPECT_EQ(read(file()),
            "## Goal\n\nAdd a --verbose flag.\n\n# Detail\n\n## Implementation Plan\n\n1. Parse it.\n```\ncode\n```"
            "\n\n## Code changes\n\n- src/cli.cpp\nParses --verbose.\nTwo lines.\n\n- old.cpp (DELETED)\n\n\n## "
            "Previous Goal Context\n\n```markdown\n The earlier goal added logging.\n\n```");

  // An empty summary counts as none.
  quarvo::Issue empty_summary{.goal = ""};
  empty_summary.prev_goal_context = std::optional<std::string>("");
  EXPECT_EQ(op::_compose_goal_context(empty_summary),
            "## Goal\n\n(Not provided)\n\n## Implementation Plan\n\n(Not provided)\n\n## Code changes\n\nNo code "
            "changes were generated.\n\n## Previous Goal Context\n\n(Not provided)");
}

TEST_F(GoalContextFileTest, AWriteFailureIsOnlyLogged) {
  ::test_support::LogCapture capture(quarvo::logger::get("quarvo.objective_pipeline"));
  // A plain file where the .quarvo folder belongs makes the write fail. The failure is only
  // logged, nothing is printed, and the file is left as it was.
  write(project_ / quarvo::env::QUARVO_DIR, "a file where the folder belongs");
  op::save_context(quarvo::Issue{.goal = "Add a flag"});
  EXPECT_EQ(capture.count("Error saving goal context to .quarvo/prev_goal_context.md"), 1u);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(read(project_ / quarvo::env::QUARVO_DIR), "a file where the folder belongs");
}

TEST_F(GoalContextFileTest, ExplanationsListEachNoteOrSayThereAreNone) {
  // With no notes yet, the header is followed by a yellow no-changes line.
  op::print_explanations();
  EXPECT_EQ(lines(), (std::vector<quarvo::ConsoleCapture::Line>{{"\nExplanation of code changes:", "underline"},
                                                                {"No code changes were generated.", "yellow"}}));
  quarvo::ConsoleCapture console;
  // Each note prints its path in blue, or in red with "(DELETED)", followed by its explanation in
  // markdown style, even when empty.
  quarvo::get_workflow_state().issue.deltas = {{.filepath = "a.py", .deleted = false, .explanation = "# Added\n- x"},
                                               {.filepath = "b.py", .deleted = true, .explanation = ""}};
  op::print_explanations();
  EXPECT_EQ(console.lines(), (std::vector<quarvo::ConsoleCapture::Line>{{"\nExplanation of code changes:", "underline"},
                                                                        {"\na.py", "blue"},
                                                                        {"# Added\n- x", "markdown"},
                                                                        {"\nb.py (DELETED)", "red"},
                                                                        {"", "markdown"}}));
}

}  // namespace
