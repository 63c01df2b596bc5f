// Clarification rounds, answers and the rewrite, and the review of the
// proposed solution, driven through the headless window against the
// scripted model.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvo/env.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/planning_fixture.hpp"
#include "quarvo/utils.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace op = quarvo::objective_pipeline;
using quarvo::InputMode;
using quarvo::env::CATCH_ALL_QUESTION;

namespace {

using Json = nlohmann::ordered_json;
using Line = quarvo::ConsoleCapture::Line;

// Also records, at each wait, what the input box holds and which plan the
// last-proposal file holds when a choice is asked.
class ReviewWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;

  // Snapshots the box contents and the workflow mode before delegating, so tests can see what a
  // prompt prefilled and which mode was active while the reply was awaited.
  aio::Task<std::string> wait_for_input() override {
    box_at_wait.push_back(input);
    modes_at_wait.push_back(quarvo::get_workflow_state().input_mode);
    return RecordingWindow::wait_for_input();
  }
  // Reads the last-proposal file each time a choice is asked, which proves the plan on screen was
  // saved before the user could answer.
  aio::Task<std::string> get_choice(std::optional<std::vector<std::string>> keys = std::nullopt) override {
    std::ifstream in(quarvo::get_project_state().project_root / std::string(quarvo::env::LAST_PROPOSAL_FILE));
    saved_proposal_at_choice.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return RecordingWindow::get_choice(std::move(keys));
  }
  void set_input_text(std::string_view text) override {
    // Throws before the base window sees the text, so the box keeps whatever it held, which is
    // empty in these tests.
    if (refuse_prefill) throw std::runtime_error("input box unavailable");
    RecordingWindow::set_input_text(text);
  }

  std::vector<std::string> box_at_wait;
  std::vector<InputMode> modes_at_wait;
  std::vector<std::string> saved_proposal_at_choice;
  bool refuse_prefill = false;
};

// All file lists default to empty arrays. `dev_time` is a Json so a number can be passed directly.
Json proposal(const std::string& text, Json dev_time, Json modify = Json::array(), Json context = Json::array(),
              Json remove = Json::array()) {
  return {{"text", text},
          {"dev_time", dev_time},
          {"modify_files", modify},
          {"context_files", context},
          {"remove_documents", remove}};
}

class PipelineReviewTest : public quarvo::test_support::PlanningStepTest {
 protected:
  void SetUp() override {
    PlanningStepTest::SetUp();
    // The window is emplaced after the base SetUp because it takes the global state, and reset in
    // TearDown before the base tears down.
    window_.emplace(quarvo::get_state());
  }
  void TearDown() override {
    window_.reset();
    PlanningStepTest::TearDown();
  }

  // These helpers wrap one closing model turn carrying clarification questions, a reworded goal or
  // a file selection.
  static ::test_support::ScriptedTurn questions(Json list) { return closing({{"questions", std::move(list)}}); }
  static ::test_support::ScriptedTurn reworded(const std::string& text) { return closing({{"clarified_goal", text}}); }
  static ::test_support::ScriptedTurn files(Json list) { return closing({{"files", std::move(list)}}); }

  bool printed(const Line& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  int count_printed(const std::string& text) const {
    int n = 0;
    // Counts by text only, in any style.
    for (const auto& l : lines()) n += l.text == text;
    return n;
  }
  // The printed lines from the first one equal to `first`, `count` of them.
  std::vector<Line> printed_from(const std::string& first, std::size_t count) const {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // `std::min` clamps the slice, so a match near the end returns fewer than `count` lines
      // instead of reading past the end.
      if (all[i].text == first) return {all.begin() + i, all.begin() + std::min(all.size(), i + count)};
    }
    // When no line matches, an empty vector is returned, so a comparison against expected lines
    // fails visibly.
    return {};
  }
  std::string saved(std::string_view file) const { return read(project_ / std::string(file)); }

  std::optional<ReviewWindow> window_;
};

TEST_F(PipelineReviewTest, ClarificationAnswerTrimsTheReplyAndDefaultsABlankOne) {
  const std::string catch_all(CATCH_ALL_QUESTION);
  struct Case {
    std::string question, reply, expected;
  };
  const Case cases[] = {
      {"Which db?", "", "Implementer to decide"},
      {"Which db?", " \t\n ", "Implementer to decide"},
      {catch_all, "", "No"},
      {catch_all, "\n  \n", "No"},
      {"Which db?", "  sqlite\n  and a cache \n", "sqlite\n  and a cache"},
      {"Which db?", "I don't know", "I don't know"},
      {"is there anything else you'd like to add?", " ", "Implementer to decide"},
      {catch_all + " ", "", "Implementer to decide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question + " / '" + c.reply + "'");
    window_->answers = {c.reply};
    window_->input_calls.clear();
    // Each case restarts from COMMAND mode, so the checks show the step itself switched to
    // WAITING_FOR_TEXT.
    quarvo::get_workflow_state().input_mode = InputMode::COMMAND;
    EXPECT_EQ(aio::run(op::_get_clarification_answer(c.question)), c.expected);
    EXPECT_EQ(window_->input_calls,
              std::vector<std::string>{"enable: Enter your answer (Ctrl+S/Ctrl+Enter to submit)"});
    EXPECT_EQ(window_->modes_at_wait.back(), InputMode::WAITING_FOR_TEXT);
    EXPECT_EQ(quarvo::get_workflow_state().input_mode, InputMode::WAITING_FOR_TEXT);
  }
  EXPECT_TRUE(lines().empty());  // the caller prints the question and the answer
}

TEST_F(PipelineReviewTest, RoundsRecordAnswersRewordAndReattachTheDirectives) {
  quarvo::Issue issue = goal_issue();
  // Directives are not sent through the rewrite; they are appended back, one per line, in their
  // own case, after the final reworded goal.
  issue.directives = {"#commit", "#Focus(src/**)"};
  // The stale rewrite and the old clarification must not survive. The first request lacks "Old.",
  // so clarifications start afresh.
  issue.clarified_goal = "stale rewrite";
  issue.clarification = std::vector<quarvo::Clarification>{{"Old?", "Old."}};
  set_issue(issue);
  quarvo::get_workflow_state().last_goal = "earlier";

  // There are three rounds: a question and a rewording, two questions and an unchanged rewording,
  // then no questions, which ends the loop. That makes five requests.
  model_->push(questions(Json::array({"Which db?"})));
  model_->push(reworded("Fix the app with sqlite"));
  model_->push(questions(Json::array({"Tests?", "Docs?"})));
  model_->push(reworded("Fix the app with sqlite"));  // unchanged by the second round
  model_->push(questions(Json::array()));
  // Each round adds the catch-all question after the model's questions, so two rounds of one and
  // two questions take five answers: "  sqlite " becomes "sqlite", the blank catch-all becomes
  // "No", the blank "Docs?" becomes "Implementer to decide", and "  " to the catch-all becomes
  // "No".
  window_->answers = {"  sqlite ", "", "yes\nunit tests", "", "  "};

  aio::run(op::run_refine_objective());

  const std::string catch_all(CATCH_ALL_QUESTION);
  const auto& wf = quarvo::get_workflow_state();
  std::vector<quarvo::Clarification> expected = {{"Which db?", "sqlite"},
                                                 {catch_all, "No"},
                                                 {"Tests?", "yes\nunit tests"},
                                                 {"Docs?", "Implementer to decide"},
                                                 {catch_all, "No"}};
  EXPECT_EQ(wf.issue.clarification, expected);
  EXPECT_EQ(wf.issue.clarified_goal, "Fix the app with sqlite");
  // The last goal is the reworded text followed by each directive on its own line, and the same
  // text is written to the last-goal file.
  const std::string final_goal = "Fix the app with sqlite\n#commit\n#Focus(src/**)";
  EXPECT_EQ(wf.last_goal, final_goal);
  EXPECT_EQ(saved(quarvo::env::LAST_GOAL_FILE), final_goal);
  EXPECT_EQ(wf.input_mode, InputMode::COMMAND);

  // Numbers restart in every round; defaulted answers are shown as given.
  EXPECT_EQ(printed_from("\nPlease provide answers to the following questions.", 8),
            (std::vector<Line>{{"\nPlease provide answers to the following questions.", "green"},
                               {"\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white"},
                               {"\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave "
                                "the answer blank; Quarvo will make an appropriate decision.",
                                "white"},
                               {"\nQ1: Which db?", "default"},
                               {"A1: sqlite", "blue"},
                               {"\nQ2: " + catch_all, "default"},
                               {"A2: No", "blue"},
                               {"\nThe goal has been updated based on your clarifications:\n", "green"}}));
  EXPECT_TRUE(printed({"---\n\n" + final_goal + "\n\n---", "markdown"}));
  EXPECT_TRUE(printed({"\nQ3: " + catch_all, "default"}));
  EXPECT_TRUE(printed({"A2: Implementer to decide", "blue"}));
  EXPECT_TRUE(printed({"\nThe goal remains unchanged after clarification.", "yellow"}));
  EXPECT_EQ(lines().back(), (Line{"\nNo further clarification needed.", "green"}));
  EXPECT_EQ(count_printed("\nPlease provide answers to the following questions."), 2);

  // The model saw the answers of the first round when asked again.
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_FALSE(carries(requests[0], "Old."));
  EXPECT_TRUE(carries(requests[2], "sqlite"));
  EXPECT_EQ(window_->input_calls.front(), "disable: Thinking about the goal");
  // The calls are ordered as: disable while thinking, enable for each of the two answers, then
  // disable while refining.
  EXPECT_EQ(window_->input_calls[3], "disable: Refining the goal based on clarifications");
}

TEST_F(PipelineReviewTest, RoundsStopAtTheCapAndAnEpicKeepsTheClarifiedText) {
  struct Case {
    const char* name;
    bool model_keeps_asking;
    std::size_t expected_requests;
    std::string expected_text;
  };
  const Case cases[] = {
      {"five rounds, then no sixth request", true, 10u, "The epic, clarified"},
      {"no question: the epic as typed", false, 1u, "Build the shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = model_->requests().size();
    quarvo::Issue issue = goal_issue();
    issue.goal = "Build the shop";
    set_issue(issue);
    auto& wf = quarvo::get_workflow_state();
    wf.workflow_mode = "epic";
    wf.epic = Json::object();
    window_->input_calls.clear();
    if (c.model_keeps_asking) {
      // Each rule answers up to five times, giving five question rounds and five rewordings. Each
      // round takes two answers, the question and the catch-all.
      model_->add_rules(
          {{.when = "CLARIFY_EPIC_INSTRUCTIONS", .turn = questions(Json::array({"Which payments?"})), .times = 5},
           {.when = "REWORD_OBJECTIVE==RVO", .turn = reworded("The epic, clarified"), .times = 5}});
      window_->answers = {"card", "", "card", "", "card", "", "card", "", "card", ""};
    } else {
      model_->push(questions(Json::array()));
    }

    aio::run(op::run_refine_objective(true));

    // With the model always asking, the loop stops after five rounds. That makes ten requests,
    // with no sixth question request.
    EXPECT_EQ(model_->requests().size() - before, c.expected_requests);
    // In epic mode, the final text goes into the epic as well as into `clarified_goal`. Without
    // questions it is the epic as typed.
    EXPECT_EQ(wf.epic->at("text"), c.expected_text);
    EXPECT_EQ(wf.issue.clarified_goal, c.expected_text);
    // Each capped round records two clarifications, which makes ten.
    EXPECT_EQ(wf.issue.clarification->size(), c.model_keeps_asking ? 10u : 0u);
    EXPECT_TRUE(window_->answers.empty());
    EXPECT_EQ(window_->input_calls.front(), "disable: Thinking about the epic");
    EXPECT_EQ(lines().back(), (Line{"\nNo further clarification needed.", "green"}));
    EXPECT_EQ(wf.input_mode, InputMode::COMMAND);
  }
  EXPECT_TRUE(printed({"\nThe epic has been updated based on your clarifications:\n", "green"}));
  // Only the first rewording changes the text; the four later ones return the same text and are
  // reported as unchanged.
  EXPECT_EQ(count_printed("\nThe epic remains unchanged after clarification."), 4);
  EXPECT_EQ(count_printed("\nQ1: Which payments?"), 5);
  // An epic without directives is saved as reworded.
  EXPECT_EQ(saved(quarvo::env::LAST_GOAL_FILE), "The epic, clarified");
}

TEST_F(PipelineReviewTest, ReviewLoopTakesAnInvalidKeyAGoalEditAndFeedbackBeforeAccepting) {
  quarvo::Issue issue = goal_issue({"src/app.py"});
  issue.clarified_goal = "Fix the app well";
  issue.clarification = std::vector<quarvo::Clarification>{{"Which db?", "sqlite"}};
  issue.user_lists.ignore = {"docs/**"};
  set_issue(issue);

  const Json first = proposal("  Plan A  ", 3, Json::array({"src/app.py"}));
  const Json second = proposal("Plan B", 5, Json::array({"src/util.py"}));
  const Json third = proposal("Plan C", 7, Json::array({"src/util.py", "new/missing.py"}),
                              Json::array({"docs/readme.md"}), Json::array({"src/app.py"}));
  model_->push(closing(first));
  model_->push(files(Json::array({"src/util.py"})));  // the reselection after the goal edit
  model_->push(closing(second));
  model_->push(closing(third));
  // The answers run as follows: an invalid key, a goal edit with its new text, feedback with its
  // text, then accept.
  window_->answers = {"x", "g", "Fix the app and the util", "p", "  Keep it small\n", "y"};

  aio::run(op::run_suggest_approach());

  const auto& wf = quarvo::get_workflow_state();
  // Only the plan current at "y" is stored; files: the reselection, then the filtered plan.
  ASSERT_TRUE(wf.issue.proposal);
  EXPECT_EQ(wf.issue.proposal->text, "Plan C");
  EXPECT_EQ(wf.issue.proposal->dev_time, 7);
  EXPECT_EQ(wf.issue.proposal->remove_documents, std::vector<std::string>{"src/app.py"});
  EXPECT_EQ(wf.issue.dev_time, 7.0);
  // The reselection gives `src/util.py`. Accepting Plan C drops the missing and the ignored files,
  // but adds `src/app.py` from `remove_documents`. New names are appended after existing ones.
  EXPECT_EQ(wf.issue.files, (std::vector<std::string>{"src/util.py", "src/app.py"}));
  EXPECT_EQ(wf.issue.clarified_goal, "Fix the app and the util");
  // A goal edit clears the clarifications and replaces the last goal and the last-goal file.
  EXPECT_EQ(wf.issue.clarification, std::vector<quarvo::Clarification>{});
  EXPECT_EQ(wf.last_goal, "Fix the app and the util");
  EXPECT_EQ(saved(quarvo::env::LAST_GOAL_FILE), "Fix the app and the util");
  EXPECT_EQ(wf.input_mode, InputMode::COMMAND);

  // Every plan shown was saved before the next choice.
  EXPECT_EQ(window_->saved_proposal_at_choice,
            (std::vector<std::string>{"  Plan A  ", "  Plan A  ", "Plan B", "Plan C"}));
  EXPECT_EQ(saved(quarvo::env::LAST_PROPOSAL_FILE), "Plan C");
  EXPECT_EQ(window_->asked_keys, std::vector<std::vector<std::string>>(4, {"y", "g", "p"}));
  // The edit box starts with the clarified goal; the feedback box empty.
  EXPECT_EQ(window_->box_at_wait, (std::vector<std::string>{"Fix the app well", ""}));
  // The goal edit waits in WAITING_FOR_GOAL with the clarified goal prefilled; feedback waits in
  // WAITING_FOR_TEXT with an empty box.
  EXPECT_EQ(window_->modes_at_wait, (std::vector<InputMode>{InputMode::WAITING_FOR_GOAL, InputMode::WAITING_FOR_TEXT}));
  EXPECT_EQ(window_->input_calls,
            (std::vector<std::string>{
                "disable: Working on a solution", "enable: ", "disable: Recompiling list of relevant files",
                "disable: Updating the solution", "enable: Enter your feedback (Ctrl+S/Ctrl+Enter to submit)",
                "disable: Updating the solution"}));

  EXPECT_EQ(printed_from("\nHere's the proposed implementation:\n", 8),
            (std::vector<Line>{{"\nHere's the proposed implementation:\n", "bold"},
                               {"---\n\nPlan A\n\n---", "markdown"},
                               {"\nDo you accept the proposal?", "default"},
                               {"  (Y) Proceed with writing code", "green"},
                               {"  (G) Edit the goal and regenerate", "yellow"},
                               {"  (P) Feedback on proposal and regenerate", "yellow"},
                               {"      (If they conflict, goal overrides feedback)", "white"},
                               {"\nCtrl+R to reset.", "white"}}));
  EXPECT_TRUE(printed({"\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red"}));
  EXPECT_TRUE(printed({"\nPlease edit the goal (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):", "default"}));
  EXPECT_TRUE(printed({"\nUpdated goal:\n", "green"}));
  EXPECT_TRUE(printed({"---\n\nFix the app and the util\n\n---", "markdown"}));
  EXPECT_TRUE(printed({"\nHere's the revised proposal:\n", "green"}));
  EXPECT_TRUE(printed({"\nFeedback:", "bold"}));
  EXPECT_TRUE(printed({"  Keep it small\n", "blue"}));  // feedback is taken as typed
  EXPECT_TRUE(printed({"\nHere's a revised proposal:\n", "bold"}));
  EXPECT_EQ(count_printed("\nDo you accept the proposal?"), 4);

  // The edit asks afresh; the feedback sends the plan it replaces and the feedback only.
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(carries(requests[2], "Fix the app and the util"));
  // After a goal edit, the proposal is requested afresh, without the plan it replaces.
  EXPECT_FALSE(carries(requests[2], "# Previous Proposal"));
  EXPECT_TRUE(carries(requests[3], "# Previous Proposal\n```markdown\nPlan B\n```"));
  EXPECT_TRUE(carries(requests[3], "# User Feedback\n  Keep it small\n"));
  // Feedback sends only the plan shown last (Plan B) and the feedback as typed, untrimmed.
  EXPECT_FALSE(carries(requests[3], "Plan A"));
}

TEST_F(PipelineReviewTest, GoalEditPrefillsTheBoxFromTheClarifiedGoalOrTheGoal) {
  struct Case {
    const char* name;
    std::optional<std::string> clarified_goal;
    bool refuse_prefill;
    std::string expected_box;
  };
  const Case cases[] = {
      {"clarified goal", "Fix the app well", false, "Fix the app well"},
      {"no clarified goal: the goal", std::nullopt, false, "Fix the app"},
      {"an empty clarified goal stays empty", "", false, ""},
      {"a failing prefill leaves the box empty", "Fix the app well", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvo::Issue issue = goal_issue();
    issue.clarified_goal = c.clarified_goal;
    set_issue(issue);
    window_->refuse_prefill = c.refuse_prefill;
    window_->box_at_wait.clear();
    auto before = model_->requests().size();
    model_->push(closing(proposal("Plan A", 12)));
    model_->push(files(Json::array({"src/app.py"})));
    model_->push(closing(proposal("Plan B", 2)));
    window_->answers = {"g", "Edited", "y"};
    ::test_support::LogCapture log(quarvo::logger::get("quarvo.objective_pipeline"));

    aio::run(op::run_suggest_approach());

    EXPECT_EQ(window_->box_at_wait, std::vector<std::string>{c.expected_box});
    EXPECT_EQ(log.has("error Could not prefill input field\ninput box unavailable"), c.refuse_prefill);
    EXPECT_TRUE(log.has("debug Inline goal edit detected; regenerating proposal"));
    EXPECT_EQ(quarvo::get_workflow_state().issue.proposal->text, "Plan B");
    EXPECT_EQ(quarvo::get_workflow_state().issue.dev_time, 2.0);
    // Each case makes three requests: the first plan, the file reselection after the edit, and the
    // regenerated plan.
    EXPECT_EQ(model_->requests().size() - before, 3u);
  }
}

TEST_F(PipelineReviewTest, AModelFailurePassesThroughAndKeepsWhatWasWritten) {
  // Every request beyond the pushed turns fails.
  model_->add_rules({{.when = ".", .turn = {.status = 500}}});
  // Starting from CHAT lets the final check show that a failed step never reaches the switch back
  // to COMMAND.
  quarvo::get_workflow_state().input_mode = InputMode::CHAT;

  // A failed rewrite: the round's answers are kept, the goal text is not replaced.
  set_issue(goal_issue());
  model_->push(questions(Json::array({"Which db?"})));
  // Answers to the question and to the catch-all; the rewrite request that follows gets the
  // failure.
  window_->answers = {"sqlite", ""};
  EXPECT_ANY_THROW(aio::run(op::run_refine_objective()));
  auto& wf = quarvo::get_workflow_state();
  // The round's two answers are already stored when the rewrite fails, but the goal text and the
  // last-goal file are not written.
  EXPECT_EQ(wf.issue.clarification->size(), 2u);
  EXPECT_EQ(wf.issue.clarified_goal, "Fix the app");
  EXPECT_EQ(count_printed("\nNo further clarification needed."), 0);
  EXPECT_FALSE(std::filesystem::exists(project_ / std::string(quarvo::env::LAST_GOAL_FILE)));

  // A failed plan after a goal edit: the edit and the reselected files stay.
  model_->push(closing(proposal("Plan A", 3)));
  model_->push(files(Json::array({"src/util.py"})));
  // After the goal edit and reselection, the regenerated proposal request fails.
  window_->answers = {"g", "Edited goal"};
  EXPECT_ANY_THROW(aio::run(op::run_suggest_approach()));
  EXPECT_EQ(wf.issue.clarified_goal, "Edited goal");
  EXPECT_EQ(wf.issue.clarification, std::vector<quarvo::Clarification>{});
  EXPECT_EQ(wf.issue.files, std::vector<std::string>{"src/util.py"});
  EXPECT_EQ(wf.last_goal, "Edited goal");
  // The edited goal, cleared clarifications and reselected files are kept, but no proposal is
  // stored.
  EXPECT_FALSE(wf.issue.proposal);
  EXPECT_NE(wf.input_mode, InputMode::COMMAND);
}

TEST_F(PipelineReviewTest, AutoAcceptStoresTheFirstPlanWithoutAMenu) {
  quarvo::Issue issue = goal_issue({});
  issue.user_lists.ignore = {"docs/**"};
  set_issue(issue);
  // The plan names a missing file and an ignored file, which accepting drops.
  model_->push(closing(proposal("  The plan \n", 4, Json::array({"src/app.py", "gone.py"}),
                                Json::array({"docs/readme.md", "src/util.py"}))));

  aio::run(op::run_suggest_approach(true));

  const auto& wf = quarvo::get_workflow_state();
  // Only the trimmed plan and the auto-accept notice are printed, with no menu. The plan is stored
  // and saved untrimmed.
  EXPECT_EQ(lines(), (std::vector<Line>{{"\nHere's the proposed implementation:\n", "bold"},
                                        {"---\n\nThe plan\n\n---", "markdown"},
                                        {"\nProposal auto-accepted in #full-auto mode.", "yellow"}}));
  EXPECT_TRUE(window_->asked_keys.empty());
  EXPECT_EQ(saved(quarvo::env::LAST_PROPOSAL_FILE), "  The plan \n");
  ASSERT_TRUE(wf.issue.proposal);
  EXPECT_EQ(wf.issue.proposal->text, "  The plan \n");
  EXPECT_EQ(wf.issue.dev_time, 4.0);
  EXPECT_EQ(wf.issue.files, (std::vector<std::string>{"src/app.py", "src/util.py"}));
  EXPECT_EQ(wf.input_mode, InputMode::COMMAND);
  EXPECT_EQ(window_->input_calls, std::vector<std::string>{"disable: Working on a solution"});
}

TEST_F(PipelineReviewTest, AcceptingAMapWithoutAnEstimateLeavesTheGoalWithoutOne) {
  quarvo::Issue issue = goal_issue({"src/app.py", "docs/readme.md"});
  issue.dev_time = 9.0;
  set_issue(issue);
  // A proposal without `dev_time` clears the issue's earlier estimate of 9. The new file is
  // appended after the existing ones, and duplicates are not repeated.
  op::_accept_proposal({{"text", "Plan"}, {"modify_files", Json::array({"src/util.py", "src/app.py"})}});
  const auto& wf = quarvo::get_workflow_state();
  EXPECT_EQ(wf.issue.dev_time, std::nullopt);
  EXPECT_EQ(wf.issue.proposal->text, "Plan");
  EXPECT_EQ(wf.issue.files, (std::vector<std::string>{"src/app.py", "docs/readme.md", "src/util.py"}));
  // A proposal that is not an object is rejected with `invalid_argument`.
  EXPECT_THROW(op::_accept_proposal(Json::array({"Plan"})), std::invalid_argument);
}

TEST_F(PipelineReviewTest, GoalAndProposalTextsFallBackByEmptiness) {
  struct Case {
    const char* name;
    std::string goal;
    std::optional<std::string> clarified_goal;
    std::optional<std::string> proposal_text;
    std::string expected_goal, expected_proposal;
  };
  const Case cases[] = {
      {"clarified goal and plan", "Fix", "Fix well", "Plan", "Fix well", "Plan"},
      {"empty clarified goal: the goal", "Fix", "", std::nullopt, "Fix", ""},
      {"no clarified goal, empty plan text", "Fix", std::nullopt, "", "Fix", ""},
      {"nothing", "", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the fields read by the two helpers are set; the rest of the issue is left at its
    // defaults.
    quarvo::Issue issue{.goal = c.goal};
    issue.clarified_goal = c.clarified_goal;
    if (c.proposal_text) {
      issue.proposal = quarvo::Proposal{};
      issue.proposal->text = *c.proposal_text;
    }
    EXPECT_EQ(op::_get_goal_text(issue), c.expected_goal);
    EXPECT_EQ(op::_get_proposal_text(issue), c.expected_proposal);
  }
}

}  // namespace
