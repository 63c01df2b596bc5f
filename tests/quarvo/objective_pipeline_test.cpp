// The goal driver against the local cloud's scripted model and a recording
// window: the sign-in and balance gate, preparation, the command-line
// directive merge, file selection, the outcome of a failed or cancelled run
// and Ctrl+R.

#include "quarvo/objective_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/assemble_ticket.hpp"
#include "quarvo/billing_fixture.hpp"
#include "quarvo/env.hpp"
#include "quarvo/job_supervisor.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/split_objective_switches.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "quarvo/summary_replies.hpp"
#include "quarvo/utils.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_model.hpp"

namespace {

namespace op = quarvo::objective_pipeline;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using Paths = std::vector<std::string>;
using test_support::ScriptedRule;
using test_support::ScriptedTurn;

// SetUp writes these files to disk and also lists them as the project's files.
const Paths PROJECT_FILES = {"src/app.py", "src/util.py", "docs/readme.md"};
// A marker looked for in the request text to tell file-selection requests apart from other model
// requests.
const std::string SELECT_FILES = "SELECT_FILE_INSTRUCTIONS";

using quarvo::test_support::closing;

// A scripted closing turn whose "files" value is the selection the model returns.
ScriptedTurn files_reply(Paths files) { return closing({{"files", files}}); }

// Waits until the window shows `status`, then presses Ctrl+R; true when the
// goal task then ends cancelled.
aio::Task<bool> reset_once_showing(quarvo::test_support::RecordingWindow* window, std::string status,
                                   aio::Handle<void> goal) {
  // Polls every 20 ms until the spinner entry appears in the window's input calls, which shows the
  // goal has reached that step.
  while (std::find(window->input_calls.begin(), window->input_calls.end(), status) == window->input_calls.end()) {
    co_await aio::sleep(std::chrono::milliseconds(20));
  }
  // Waits a further 200 ms after the spinner appears before the abort is issued.
  co_await aio::sleep(std::chrono::milliseconds(200));
  // This is the Ctrl+R action under test.
  co_await quarvo::job_supervisor::abort_process();
  try {
    // join rethrows the goal's cancellation, which yields true; a goal that ends normally yields
    // false, and any other exception propagates.
    co_await goal.join();
  } catch (const aio::Cancelled&) {
    co_return true;
  }
  co_return false;
}

class ObjectivePipelineTest : public quarvo::test_support::BillingTest {
 protected:
  // Each project file gets a one-line heading; src/app.py gets a stored summary; the balance is
  // 50000000 micros ($50) with auto-charge off, so the balance gate passes by default.
  void SetUp() override {
    BillingTest::SetUp();
    record_info_logs();
    // The built-in tools are registered so the scripted store_document call in the whole-goal test
    // can write its file.
    quarvo::ai::tools::register_builtin_tools();
    for (const auto& f : PROJECT_FILES) {
      std::filesystem::create_directories((project_ / f).parent_path());
      write(project_ / f, "# " + f + "\n");
    }
    write(project_ / std::string(quarvo::env::PROJECT_RC_FILE), "{}\n");
    quarvo::get_project_state().project_files = PROJECT_FILES;
    quarvo::test_support::store_summary_rows(project_, {{"src/app.py", R"({"summary": "The app."})", "App."}});
    balance("50000000");
    auto_charge(false);
    // By default no goal file is set and indexing is off, so preparation makes no model requests
    // unless a test changes these options.
    quarvo::get_state().cli_options = Json{{"goal", nullptr}, {"no_index", true}};
    // Captures only the objective_pipeline module's logger, whose lines read "level text" rather
    // than the "level|text" form of records().
    module_log_.emplace(quarvo::logger::get("quarvo.objective_pipeline"));
  }
  void TearDown() override {
    // The capture is released before the base fixture tears down.
    module_log_.reset();
    BillingTest::TearDown();
  }

  // How many of the module's records at `level` contain `text`.
  std::size_t module_logged(const std::string& level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : module_log_->lines()) {
      // A line counts only if it starts with the level and a space and contains the text anywhere
      // after it.
      n += line.starts_with(level + " ") && line.find(text) != std::string::npos;
    }
    return n;
  }
  // The goal's own analytics events, and then cleared.
  std::vector<std::string> take_goal_events() {
    std::vector<std::string> out;
    // take_events empties the whole event list, including events that are filtered out here.
    for (auto& event : take_events()) {
      if (event.starts_with("qc_goal") || event.starts_with("qc_low") || event.starts_with("qc_auto")) {
        out.push_back(event);
      }
    }
    return out;
  }
  static std::string transcript(const Lines& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  std::optional<::test_support::LogCapture> module_log_;

  // The options of a run started with a goal file and `tokens` on the command line.
  static Json goal_file_options(const std::vector<std::string>& tokens) {
    namespace sw = quarvo::split_objective_switches;
    // A non-null "goal" marks a run started from a goal file; command-line directives are merged
    // only in that case.
    Json options = Json{{"goal", "goal.md"}, {"no_index", true}};
    // The tokens are split against the CLI_DIRECTIVES table, and update() overwrites keys that are
    // already present.
    options.update(sw::to_json(sw::split_objective_switches(tokens, quarvo::env::CLI_DIRECTIVES.rows)));
    return options;
  }

  // Grants of an earlier goal, to be cleared.
  static void grant_everything() {
    // Sets yolo plus one approved shell command and one MCP invocation, so expect_no_grants can
    // show that a run cleared each of them.
    auto& workflow = quarvo::get_workflow_state();
    workflow.issue.yolo = true;
    workflow.approved_shell_commands.insert("make");
    workflow.approved_mcp_invocations.insert({"server", "tool", "{}"});
  }
  static void expect_no_grants() {
    const auto& workflow = quarvo::get_workflow_state();
    EXPECT_FALSE(workflow.issue.yolo);
    EXPECT_TRUE(workflow.approved_shell_commands.empty());
    EXPECT_TRUE(workflow.approved_mcp_invocations.empty());
  }
  std::size_t command_inputs() const {
    // Each "command input" entry marks one hand-back of the input to the user.
    return static_cast<std::size_t>(
        std::count(window_->input_calls.begin(), window_->input_calls.end(), "command input"));
  }
  std::size_t select_requests() const {
    std::size_t n = 0;
    // plain_text is optional, so requests without it are not counted.
    for (const auto& r : model_->requests()) n += r.plain_text && r.plain_text->find(SELECT_FILES) != std::string::npos;
    return n;
  }
};

TEST_F(ObjectivePipelineTest, TheGateEndsTheRunBeforeAnyIssueIsBuilt) {
  struct Case {
    const char* name;
    bool user_id, token;
    const char* balance_micros;
    Lines lines;
    std::vector<std::string> events;
  } cases[] = {
      {"no user id", false, true, "50000000", {"red|\nYou must be logged in to use Quarvo."}, {}},
      {"no token", true, false, "50000000", {"red|\nYou must be logged in to use Quarvo."}, {}},
      {"balance refused",
       true,
       true,
       "100000",
       {"styled|\nYour balance ($0.10) is below the minimum threshold ($0.20). Auto-charge is disabled. Use /add-funds "
        "to add credit.",
        "red|\nInsufficient balance, unable to continue."},
       {"qc_auto_top_up_failure auto_charge_disabled", "qc_low_balance"}},
  };
  // The fixture's token is copied once so each case can drop or restore it.
  const std::string token = *auth_->skyvault_id_token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears either the user id or the token, or keeps both and lowers the balance to
    // $0.10, which is below the $0.20 threshold.
    auth_->user_id = c.user_id ? std::optional(uid_) : std::nullopt;
    auth_->skyvault_id_token = c.token ? std::optional(token) : std::nullopt;
    balance(c.balance_micros);
    auto& workflow = quarvo::get_workflow_state();
    // A previous goal and status are planted to show that the gate clears the status but never
    // replaces the issue.
    workflow.issue = quarvo::Issue{.goal = "the previous goal"};
    workflow.goal_status = "success";
    grant_everything();
    const std::size_t before = command_inputs();
    take_lines();
    take_events();

    aio::run(op::objective_pipeline("Add a flag #yolo"));

    EXPECT_EQ(take_lines(), c.lines);
    EXPECT_EQ(take_goal_events(), c.events);
    EXPECT_EQ(workflow.goal_status, std::nullopt);
    EXPECT_EQ(workflow.issue.goal, "the previous goal");
    // The goal is saved as the last goal even though the gate stops the run.
    EXPECT_EQ(quarvo::load_last_goal(), "Add a flag #yolo");
    // The second-to-last input call is the start spinner, and the last is the single hand-back
    // that command_inputs counts.
    EXPECT_EQ(window_->input_calls[window_->input_calls.size() - 2], "disable: Starting goal execution");
    EXPECT_EQ(command_inputs(), before + 1);
    expect_no_grants();
    // The model was never asked anything, because the gate runs before any issue is built.
    EXPECT_EQ(model_->requests().size(), 0u);
  }
}

TEST_F(ObjectivePipelineTest, ACommandLineDirectiveAppliesUnlessTheGoalTextCarriesIt) {
  struct Case {
    const char* name;
    std::string goal;
    std::vector<std::string> tokens;
    bool from_goal_file;
    std::string printed;  // the applied entries, empty when nothing is printed
  } cases[] = {
      {"interactive start", "Fix it", {"--full-auto", "--focus", "src/**"}, false, ""},
      {"typed flag wins in any case", "Fix it #Full-Auto", {"--full-auto=false"}, true, ""},
      {"table order, member shown in lower case",
       "Fix it",
       {"--focus", "src/**", "--thinking", "more", "--full-auto"},
       true,
       "--full-auto, thinking=more, focus appended: src/**"},
      {"typed focus wins", "Fix it #focus(src/**)", {"--focus", "tests/**"}, true, ""},
      {"repeatable option appended in order",
       "Fix it",
       {"--ignore", "a/*", "--ignore", "b/*"},
       true,
       "ignore appended: a/*, b/*"},
      {"a typed negative flag blocks only its own row", "Fix it #no-commit", {"--commit"}, true, "--commit"},
      {"a false flag", "Fix it", {"--no-test=false"}, true, "--no-test=false"},
      {"family shown in lower case", "Fix it", {"--llm-family", "gemini"}, true, "llm_family=gemini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = goal_file_options(c.tokens);
    // Clearing the goal file makes this an interactive start.
    if (!c.from_goal_file) options["goal"] = nullptr;
    quarvo::get_state().cli_options = options;
    // The issue is first built from the typed goal alone, and `typed` keeps that version for
    // comparison.
    quarvo::get_workflow_state().issue = quarvo::assemble_ticket::assemble_ticket(c.goal);
    const quarvo::Issue typed = quarvo::get_workflow_state().issue;
    take_lines();

    op::merge_cli_directives_into_issue();

    const quarvo::Issue& issue = quarvo::get_workflow_state().issue;
    EXPECT_EQ(take_lines(), c.printed.empty() ? Lines{} : Lines{"yellow|\nApplied CLI directives: " + c.printed});
    if (c.printed.empty()) {
      // When nothing is printed, the issue must be unchanged field for field, compared through its
      // JSON form.
      EXPECT_EQ(quarvo::to_json(issue), quarvo::to_json(typed));
    }
  }
  // What the applied entries set, and the typed lists that file selection reads.
  quarvo::get_state().cli_options = goal_file_options({"--focus", "src/**", "--ignore", "src/util.py", "--thinking",
                                                       "more", "--llm-family", "gemini", "--no-test=false"});
  quarvo::get_workflow_state().issue = quarvo::assemble_ticket::assemble_ticket("Fix it #no-commit #no-test");
  op::merge_cli_directives_into_issue();
  const quarvo::Issue& issue = quarvo::get_workflow_state().issue;
  // The default "**" focus is kept and the command-line entry is appended after it, while
  // user_lists records only the entries added from the command line.
  EXPECT_EQ(issue.focus, (Paths{"**", "src/**"}));
  EXPECT_EQ(issue.ignore, Paths{"src/util.py"});
  EXPECT_EQ(issue.user_lists.focus, Paths{"src/**"});
  EXPECT_EQ(issue.user_lists.ignore, Paths{"src/util.py"});
  EXPECT_EQ(issue.thinking, quarvo::ThinkingLevel::MORE);
  EXPECT_EQ(issue.llm_family, quarvo::LlmFamily::GEMINI);
  EXPECT_TRUE(issue.no_test);  // typed, so the command line's false is not applied
}

TEST_F(ObjectivePipelineTest, ABadCommandLineValueIsLoggedAndStopsTheMerge) {
  Json options = goal_file_options({"--full-auto"});
  // The non-string 7 inside focus makes the merge fail when it reaches the focus row.
  options["focus"] = Json::array({"src/**", 7});
  quarvo::get_state().cli_options = options;
  quarvo::get_workflow_state().issue = quarvo::assemble_ticket::assemble_ticket("Fix it");
  take_lines();
  op::merge_cli_directives_into_issue();
  // The failure is logged once and nothing is printed, and the rows after full_auto keep their
  // values: focus stays at its default.
  EXPECT_EQ(module_logged("error", "Error merging CLI directives"), 1u);
  EXPECT_EQ(take_lines(), Lines{});
  EXPECT_TRUE(quarvo::get_workflow_state().issue.full_auto);  // merged before the failure
  EXPECT_EQ(quarvo::get_workflow_state().issue.focus, Paths{"**"});
}

TEST_F(ObjectivePipelineTest, CommandLineFocusAndIgnoreNarrowTheFileSelection) {
  quarvo::get_state().cli_options = goal_file_options({"--focus", "src/**", "--ignore", "src/util.py"});
  // Preparation builds the issue and merges the command line's focus and ignore into it.
  aio::run(op::prep_system("Tidy the code"));
  model_->push(files_reply({"docs/readme.md", "src/util.py", "src/app.py"}));
  aio::run(op::run_pick_documents());
  // Of the three files the model picked, docs/readme.md is outside the focus and src/util.py is
  // ignored, so only src/app.py is kept.
  EXPECT_EQ(quarvo::get_workflow_state().issue.files, Paths{"src/app.py"});
}

TEST_F(ObjectivePipelineTest, PreparationBuildsTheIssueAndEchoesTheGoal) {
  struct Case {
    const char* name;
    const char* mode;
    bool continue_previous, no_index;
    Lines lines;  // after the heading and the echo
  } cases[] = {
      {"goal without indexing", "goal", false, true, {"yellow|\nSkipping codebase indexing due to --no-index flag."}},
      {"epic continuing the previous goal",
       "epic",
       true,
       true,
       {"yellow|\nSkipping codebase indexing due to --no-index flag."}},
      {"goal with indexing", "goal", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.no_index) {
      Json items = Json::array();
      for (const auto& f : PROJECT_FILES) items.push_back(quarvo::test_support::group_item(f));
      // With indexing on, these rules answer the index's group, file and folder summary requests,
      // so the run does not stall waiting for a reply.
      model_->add_rules(
          {{.when = quarvo::test_support::GROUP_REQUEST, .turn = closing({{"summaries", items}})},
           {.when = quarvo::test_support::FILE_REQUEST, .turn = closing(quarvo::test_support::file_summary("single"))},
           {.when = "Current summary for folder '", .turn = {.text = "Yes, it changed"}},
           {.when = "summary request for ", .turn = {.text = "Summary of the folder"}}});
    }
    quarvo::get_state().cli_options["no_index"] = c.no_index;
    auto& workflow = quarvo::get_workflow_state();
    workflow.workflow_mode = c.mode;
    grant_everything();
    // The file list is emptied, and the checks below expect preparation to list every project file
    // again, each exactly once.
    quarvo::get_project_state().project_files = {};
    window_->input_calls.clear();
    take_lines();

    // The goal has surrounding whitespace; the echo shows it trimmed with the directive kept,
    // while the issue's goal drops the directive.
    aio::run(op::prep_system("  \n Add a --verbose flag #no-commit\n\n", c.continue_previous));

    const Lines lines = take_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("green|\nWorking on the following ") + c.mode + ":\n");
    EXPECT_EQ(lines[1], "markdown|---\n\nAdd a --verbose flag #no-commit\n\n---");
    const std::string skip = "yellow|\nSkipping codebase indexing due to --no-index flag.";
    if (c.no_index) {
      EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), Lines{skip});
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), skip), 0);
      // When indexing runs, it prints one "Indexed: src/" line.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "white|Indexed: src/"), 1);
    }
    EXPECT_GE(module_logged("info", "==PREP_SYSTEM=="), 1u);
    EXPECT_EQ(workflow.issue.goal, "Add a --verbose flag");
    EXPECT_TRUE(workflow.issue.no_commit);
    EXPECT_TRUE(workflow.approved_shell_commands.empty());
    EXPECT_TRUE(workflow.approved_mcp_invocations.empty());
    const Paths& files = quarvo::get_project_state().project_files;
    for (const auto& f : PROJECT_FILES) EXPECT_EQ(std::count(files.begin(), files.end(), f), 1) << f;
    Lines spinner = {"disable: Updating codebase index"};
    if (c.continue_previous) spinner.insert(spinner.begin(), "disable: Summarising previous goal context");
    EXPECT_EQ(window_->input_calls, spinner);
    // No goal-context file: the summary is stored as none, without a model request.
    if (c.continue_previous) {
      ASSERT_TRUE(workflow.issue.prev_goal_context.has_value());
      EXPECT_EQ(*workflow.issue.prev_goal_context, std::nullopt);
    } else {
      EXPECT_FALSE(workflow.issue.prev_goal_context.has_value());
    }
    // Without indexing, preparation makes no model requests at all.
    if (c.no_index) EXPECT_EQ(model_->requests().size(), 0u);
  }
}

TEST_F(ObjectivePipelineTest, FileSelectionRetriesOnceAndListsWhatItKept) {
  struct Case {
    const char* name;
    Paths before;
    std::vector<Paths> replies;
    std::string spinner;
    Paths files;
    Lines lines;
  } cases[] = {
      {"first answer kept",
       {},
       {{"src/app.py", "src/util.py"}},
       "Identifying relevant files",
       Paths{"src/app.py", "src/util.py"},
       {"bold|\nRelevant files:", "blue|  - src/app.py", "blue|  - src/util.py"}},
      {"retry after nothing",
       {"src/app.py"},
       {{}, {"docs/readme.md"}},
       "Recompiling list of relevant files",
       Paths{"docs/readme.md"},
       {"bold|\nRelevant files:", "blue|  - docs/readme.md"}},
      {"nothing twice clears the list",
       {"src/app.py"},
       {{}, {}},
       "Recompiling list of relevant files",
       Paths{},
       {"yellow|\nNo relevant files identified."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvo::get_workflow_state().issue = quarvo::Issue{.goal = "Fix the app", .files = c.before};
    for (const auto& r : c.replies) model_->push(files_reply(r));
    window_->input_calls.clear();
    const std::string retry = "No files selected in first attempt. Retrying file selection.";
    const std::size_t retries_before = module_logged("info", retry);
    take_lines();

    aio::run(op::run_pick_documents());

    // A remaining count of zero shows each pushed reply was used, which is one request, or two
    // when the first came back empty.
    EXPECT_EQ(model_->remaining(), 0u);
    // The spinner reads "Recompiling" when the issue already had files and "Identifying" when it
    // had none.
    EXPECT_EQ(window_->input_calls, Lines{"disable: " + c.spinner});
    EXPECT_EQ(quarvo::get_workflow_state().issue.files, c.files);
    EXPECT_EQ(take_lines(), c.lines);
    // The retry message is counted as a difference, because the module's log builds up across
    // cases.
    EXPECT_EQ(module_logged("info", retry) - retries_before, c.replies.size() == 2 ? 1u : 0u);
  }
}

// A whole goal with the scripted model: the clarification rule decides
// whether questions are asked (and files are selected again after answers),
// the proposal is accepted, a new file is written, and the closing lines end
// with the time saved.
TEST_F(ObjectivePipelineTest, AWholeGoalRunsEveryStepAndEndsWithTheTimeSaved) {
  struct Case {
    const char* name;
    std::string directives;
    double dev_time, rate;
    const char* skipped;  // the skip line, or null when clarification runs
    std::string saved;    // the time-saved line, empty when none
  } cases[] = {
      {"no directive clarifies", "", 3, 50, nullptr,
       "\nPS: You saved ~3h 0m of developer time, saving you ~$150 [$50/h]"},
      {"full-auto skips", " #full-auto", 40, 62.5, "\n#full-auto directive detected. Skipping clarification step.",
       "\nPS: You saved ~40h 0m of developer time, saving you ~$2,500 [$62.50/h]"},
      {"full-auto with clarify clarifies", " #full-auto #clarify", 3, 50, nullptr,
       "\nPS: You saved ~3h 0m of developer time, saving you ~$150 [$50/h]"},
      {"no-clarify skips", " #no-clarify", 0, 50, "\n#no-clarify directive detected. Skipping clarification step.", ""},
      {"no-clarify with clarify clarifies", " #no-clarify #clarify", 3, 50, nullptr,
       "\nPS: You saved ~3h 0m of developer time, saving you ~$150 [$50/h]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool clarifies = c.skipped == nullptr;
    const bool full_auto = c.directives.find("#full-auto") != std::string::npos;
    quarvo::get_project_state().project_config = Json{{"dev_rate", c.rate}};
    std::filesystem::remove(project_ / "src/flag.py");
    const double total_before = quarvo::get_state().usage.total_dev_time;
    const std::size_t requests_before = model_->requests().size();
    window_->answers.clear();
    take_lines();
    take_events();

    // Every run starts with one file selection; replies are used in the order they are pushed.
    model_->push(files_reply({"src/app.py"}));
    if (clarifies) {
      // The clarifying path is: one question, a clarified goal, then an empty question list that
      // ends the questions, then a second selection.
      model_->push(closing({{"questions", Json::array({"Which flag name?"})}}));
      model_->push(closing({{"clarified_goal", "Add a --verbose flag to the app"}}));
      model_->push(closing({{"questions", Json::array()}}));
      model_->push(files_reply({"src/app.py", "src/util.py"}));
      window_->answers.insert(window_->answers.end(), {"--verbose", ""});  // the catch-all question left blank
    }
    model_->push(closing({{"text", "Write src/flag.py with the flag."},
                          {"dev_time", c.dev_time},
                          {"modify_files", Json::array({"src/flag.py"})},
                          {"context_files", Json::array({"src/app.py"})},
                          {"remove_documents", Json::array()}}));
    // Without #full-auto the run asks for the proposal to be accepted, and "y" answers that.
    if (!full_auto) window_->answers.push_back("y");
    // Only proposals estimated above 16 hours get a reply with an empty task list, and
    // model_->remaining() == 0 checks that the run used it.
    if (c.dev_time > 16) model_->push(closing({{"tasks", Json::array()}}));
    model_->push({.tool_calls = {{.name = "store_document",
                                  .arguments = {{"filepath", "src/flag.py"}, {"contents", "VERBOSE = True\n"}}}}});
    model_->push(closing(
        {{"deltas", Json::array({{{"filepath", "src/flag.py"}, {"deleted", false}, {"explanation", "The flag."}}})}}));

    aio::run(op::objective_pipeline("Add a flag" + c.directives));

    const auto& workflow = quarvo::get_workflow_state();
    const Lines lines = take_lines();
    // If the run did not succeed, the whole printed transcript is shown.
    ASSERT_EQ(workflow.goal_status, "success") << transcript(lines);
    EXPECT_EQ(model_->remaining(), 0u);
    EXPECT_TRUE(window_->answers.empty());
    EXPECT_EQ(read(project_ / "src/flag.py"), "VERBOSE = True\n");
    // The selection after the answers replaced the first one.
    EXPECT_EQ(workflow.issue.files, clarifies ? (Paths{"src/app.py", "src/util.py"}) : Paths{"src/app.py"});
    std::size_t selections = 0;
    auto requests = model_->requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      selections += requests[i].plain_text && requests[i].plain_text->find(SELECT_FILES) != std::string::npos;
    }
    // Selection requests are counted only from this case onward: two when questions were answered,
    // otherwise one.
    EXPECT_EQ(selections, clarifies ? 2u : 1u);

    auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    if (c.skipped) EXPECT_TRUE(has(std::string("yellow|") + c.skipped));
    EXPECT_EQ(has("blue|A1: --verbose"), clarifies);
    EXPECT_TRUE(has("green|\nTask completed! Quarv on! \U0001F918"));
    if (c.saved.empty()) {
      EXPECT_EQ(lines.back(), "green|\nTask completed! Quarv on! \U0001F918");
      EXPECT_EQ(quarvo::get_state().usage.total_dev_time, total_before);
    } else {
      EXPECT_TRUE(has("styled|" + c.saved)) << c.saved;
      EXPECT_EQ(quarvo::get_state().usage.total_dev_time, total_before + c.dev_time);
    }
    EXPECT_EQ(take_goal_events(), std::vector<std::string>{"qc_goal_success"});
    // window_ is not cleared between cases and each run hands the input back once, so after case i
    // the count is i + 1; for example, 3 after the third case.
    EXPECT_EQ(command_inputs(), &c - cases + 1u);
    expect_no_grants();
  }
}

TEST_F(ObjectivePipelineTest, AFailingStepEndsTheRunAsAFailure) {
  // Every file-selection request gets a 500 reply; #no-clarify means selection is attempted once
  // before the run fails.
  model_->add_rules({ScriptedRule{.when = SELECT_FILES, .turn = {.status = 500}}});
  take_events();
  aio::run(op::objective_pipeline("Add a flag #yolo #no-clarify"));
  const auto& workflow = quarvo::get_workflow_state();
  EXPECT_EQ(workflow.goal_status, "failure");
  const Lines lines = take_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "red|\nFailed to complete goal.");
  EXPECT_EQ(module_logged("error", "Failed to complete goal."), 1u);
  const auto events = take_goal_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("qc_goal_fail ")) << events[0];
  // The failure event carries text after its prefix.
  EXPECT_GT(events[0].size(), std::string("qc_goal_fail ").size());
  EXPECT_EQ(workflow.issue.goal, "Add a flag");
  EXPECT_TRUE(workflow.issue.files.empty());
  expect_no_grants();
  EXPECT_EQ(command_inputs(), 1u);
}

TEST_F(ObjectivePipelineTest, CtrlRCancelsTheRunningGoal) {
  // Selection replies only after 120 seconds, so an end within 90 seconds shows that the abort cut
  // the wait short.
  model_->add_rules({ScriptedRule{.when = SELECT_FILES, .turn = {.delay = std::chrono::seconds(120)}}});
  auto& workflow = quarvo::get_workflow_state();

  const auto start = std::chrono::steady_clock::now();
  const bool cancelled = aio::run([](quarvo::test_support::RecordingWindow* window) -> aio::Task<bool> {
    // The goal is spawned and registered as the current goal task before the abort is issued.
    auto goal = aio::spawn(op::objective_pipeline("Add a flag #yolo"), "goal");
    quarvo::get_workflow_state().current_goal_task = goal;
    co_return co_await reset_once_showing(window, "disable: Identifying relevant files", goal);
  }(window_.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));

  EXPECT_TRUE(cancelled);
  EXPECT_EQ(workflow.goal_status, "cancelled");
  EXPECT_EQ(workflow.issue.goal, "Add a flag");
  expect_no_grants();
  // The goal hands the input back as it ends, and the abort once more.
  EXPECT_EQ(command_inputs(), 2u);
}

}  // namespace
