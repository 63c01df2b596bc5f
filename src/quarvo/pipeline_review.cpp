// Clarification rounds, the goal rewrite after each round, and the review of
// the proposed solution (accept, edit the goal, or give feedback on the plan).

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/pytext/text.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/refine_objective.hpp"
#include "quarvo/reword_objective.hpp"
#include "quarvo/state.hpp"
#include "quarvo/suggest_approach.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::objective_pipeline {

namespace {

logger::Logger log() { return logger::get("quarvo.objective_pipeline"); }

Window& window() { return *get_state().tui; }

// A goal, plan or updated goal between two horizontal rules.
void print_between_rules(std::string_view text) { cout("---\n\n" + pytext::strip(text) + "\n\n---", "markdown"); }

// A missing "text" key gives an empty string.
std::string proposal_text(const Json& proposal) { return proposal.value("text", std::string()); }

// Only a JSON number counts as a time estimate, so a string such as "3" gives none.
std::optional<double> proposal_dev_time(const Json& proposal) {
  auto it = proposal.find("dev_time");
  if (it == proposal.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::vector<std::string> path_list(const Json& proposal, const char* key) {
  auto it = proposal.find(key);
  // A missing or null key gives an empty list; otherwise the value must be a list of strings.
  if (it == proposal.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

// Prints the header and the plan, and keeps the plan as the last proposal.
void show_proposal(const Json& proposal, std::string_view header, std::string_view style) {
  cout(header, style);
  print_between_rules(proposal_text(proposal));
  // The plan text is saved each time it is shown, so the last saved proposal is the latest plan.
  save_last_proposal(proposal_text(proposal));
}

// The user edits the goal (prefilled with the current one); the files are
// selected again and a fresh plan is made for the edited goal.
aio::Task<Json> regenerate_after_goal_edit(std::optional<double> dev_time) {
  cout("\nPlease edit the goal (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  window().enable_input();
  const Issue& current = get_workflow_state().issue;
  std::string prefill = current.clarified_goal ? *current.clarified_goal : current.goal;
  try {
    // Unlike the epic edit, the prefill is attempted even when the goal is empty; a failure is
    // only logged.
    window().set_input_text(prefill);
  } catch (const std::exception& e) {
    log()->error("Could not prefill input field\n{}", e.what());
  }
  std::string edited_text = co_await window().wait_for_input();

  WorkflowState& workflow = get_workflow_state();
  workflow.issue.clarified_goal = edited_text;
  // Earlier answers are cleared, since the edited goal replaces the goal they clarified.
  workflow.issue.clarification = std::vector<Clarification>{};
  workflow.last_goal = edited_text;
  cout("\nUpdated goal:\n", "green");
  print_between_rules(edited_text);
  save_last_goal(edited_text);
  log()->debug("Inline goal edit detected; regenerating proposal");

  co_await run_pick_documents();
  window().disable_input("Updating the solution");
  // Files are reselected first, then a new plan is made with no previous text or feedback; only
  // the time estimate carries over.
  Json proposal = co_await suggest_approach::suggest_approach(std::nullopt, std::nullopt, dev_time);
  show_proposal(proposal, "\nHere's the revised proposal:\n", "green");
  co_return proposal;
}

// The user comments on the plan; the model revises that plan from the comments.
aio::Task<Json> regenerate_after_feedback(std::string previous_text, std::optional<double> dev_time) {
  cout(
      "\nPlease provide feedback on the proposed implementation plan. If your feedback contradicts the goal, the goal "
      "takes priority. (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  window().enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  std::string feedback = co_await window().wait_for_input();
  cout("\nFeedback:", "bold");
  cout(feedback, "blue");

  window().disable_input("Updating the solution");
  // The previous plan text, the feedback and the time estimate go to the model, so the plan is
  // revised rather than replaced.
  Json proposal = co_await suggest_approach::suggest_approach(std::move(previous_text), feedback, dev_time);
  show_proposal(proposal, "\nHere's a revised proposal:\n", "bold");
  co_return proposal;
}

}  // namespace

aio::Task<void> run_refine_objective(bool epic) {
  {
    // Each run starts afresh: clarifications are emptied and the clarified goal is reset to the
    // raw goal.
    Issue& issue = get_workflow_state().issue;
    issue.clarification = std::vector<Clarification>{};
    issue.clarified_goal = issue.goal;
  }
  // At most env::MAX_CLARIFICATION_ROUNDS rounds run; a null or empty question list from the model
  // ends them early.
  for (int round = 0; round < env::MAX_CLARIFICATION_ROUNDS; ++round) {
    window().disable_input("Thinking about the " + get_workflow_state().workflow_mode);
    Json questions = co_await refine_objective::refine_objective(get_workflow_state().issue, epic);
    if (questions.is_null() || questions.empty()) break;

    cout("\nPlease provide answers to the following questions.", "green");
    cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white");
    cout(
        "\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave the answer blank; Quarvo "
        "will make an appropriate decision.",
        "white");
    std::vector<Clarification> answered;
    int number = 1;
    for (const Json& entry : questions) {
      // Each entry must carry a string "question", or at() or get() throws and ends the step.
      std::string question = entry.at("question").get<std::string>();
      cout("\nQ" + std::to_string(number) + ": " + question);
      std::string answer = co_await _get_clarification_answer(question);
      cout("A" + std::to_string(number) + ": " + answer, "blue");
      answered.push_back({std::move(question), std::move(answer)});
      ++number;
    }
    // Answers are appended only after the whole round is answered, then the goal is rewritten from
    // all answers so far.
    std::vector<Clarification>& clarification = get_workflow_state().issue.clarification.value();
    clarification.insert(clarification.end(), answered.begin(), answered.end());
    co_await run_reword_objective();
  }
  // Also printed when the round limit stops the loop.
  cout("\nNo further clarification needed.", "green");

  WorkflowState& workflow = get_workflow_state();
  if (epic) {
    // For an epic, the final clarified goal becomes the epic text that run_suggest_objectives will
    // prefer.
    if (!workflow.epic || !workflow.epic->is_object()) workflow.epic = Json::object();
    (*workflow.epic)["text"] = workflow.issue.clarified_goal.value_or(workflow.issue.goal);
  }
  workflow.input_mode = InputMode::COMMAND;
}

aio::Task<std::string> _get_clarification_answer(std::string question) {
  // The catch-all question gets its own default answer; every other question gets the general one.
  const std::string_view default_answer =
      question == env::CATCH_ALL_QUESTION ? env::DEFAULT_CATCH_ALL_ANSWER : env::DEFAULT_CLARIFICATION_ANSWER;
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  window().enable_input("Enter your answer (Ctrl+S/Ctrl+Enter to submit)");
  std::string answer = pytext::strip(co_await window().wait_for_input());
  // A blank or whitespace-only answer is replaced by the default, so every question gets an
  // answer.
  co_return answer.empty() ? std::string(default_answer) : answer;
}

aio::Task<void> run_reword_objective() {
  const std::string mode = get_workflow_state().workflow_mode;
  window().disable_input("Refining the " + mode + " based on clarifications");
  std::string before;
  {
    const Issue& issue = get_workflow_state().issue;
    // The goal before rewriting is kept to tell whether the rewrite changed anything.
    before = issue.clarified_goal ? *issue.clarified_goal : issue.goal;
  }
  std::string rewritten = co_await reword_objective::reword_objective(get_workflow_state().issue);

  WorkflowState& workflow = get_workflow_state();
  // The rewrite is stored even when unchanged, so clarified_goal is always set after this step.
  workflow.issue.clarified_goal = rewritten;
  if (rewritten == before) {
    cout("\nThe " + mode + " remains unchanged after clarification.", "yellow");
    co_return;
  }
  std::string final_goal = rewritten;
  // Directives are appended only to the shown and saved goal, while clarified_goal keeps the text
  // without them.
  for (const std::string& directive : workflow.issue.directives) final_goal += "\n" + directive;
  workflow.last_goal = final_goal;
  cout("\nThe " + mode + " has been updated based on your clarifications:\n", "green");
  print_between_rules(final_goal);
  save_last_goal(final_goal);
}

aio::Task<void> run_suggest_approach(bool auto_accept) {
  window().disable_input("Working on a solution");
  Json proposal = co_await suggest_approach::suggest_approach();
  show_proposal(proposal, "\nHere's the proposed implementation:\n", "bold");

  // In auto mode, the first plan is accepted without asking.
  if (auto_accept) {
    cout("\nProposal auto-accepted in #full-auto mode.", "yellow");
    _accept_proposal(proposal);
    get_workflow_state().input_mode = InputMode::COMMAND;
    co_return;
  }
  while (true) {
    cout("\nDo you accept the proposal?");
    cout("  (Y) Proceed with writing code", "green");
    cout("  (G) Edit the goal and regenerate", "yellow");
    cout("  (P) Feedback on proposal and regenerate", "yellow");
    cout("      (If they conflict, goal overrides feedback)", "white");
    cout("\nCtrl+R to reset.", "white");
    // The loop repeats until "y". Each "g" or "p" replaces the proposal, and its time estimate is
    // passed on.
    std::string choice = co_await window().get_choice(std::vector<std::string>{"y", "g", "p"});
    if (choice == "y") {
      _accept_proposal(proposal);
      break;
    }
    if (choice == "g") {
      proposal = co_await regenerate_after_goal_edit(proposal_dev_time(proposal));
    } else if (choice == "p") {
      proposal = co_await regenerate_after_feedback(proposal_text(proposal), proposal_dev_time(proposal));
    } else {
      cout("\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red");
    }
  }
  get_workflow_state().input_mode = InputMode::COMMAND;
}

void _accept_proposal(const Json& proposal) {
  // Throws invalid_argument when the proposal is not a map.
  if (!proposal.is_object()) throw std::invalid_argument("The proposal to accept is not a map.");
  Proposal accepted{.text = proposal_text(proposal),
                    .modify_files = path_list(proposal, "modify_files"),
                    .context_files = path_list(proposal, "context_files"),
                    .remove_documents = path_list(proposal, "remove_documents")};
  std::optional<double> dev_time = proposal_dev_time(proposal);
  // The Proposal keeps the estimate truncated toward zero, while issue.dev_time keeps the exact
  // value; for example, 2.7 becomes 2 and 2.7.
  if (dev_time) accepted.dev_time = static_cast<long long>(*dev_time);

  Issue& issue = get_workflow_state().issue;
  // The issue's current files are merged with the files to modify, the context files and the
  // documents to remove, then passed through codebase::filter_selections.
  std::vector<std::string> selections = issue.files;
  for (const auto* planned : {&accepted.modify_files, &accepted.context_files, &accepted.remove_documents}) {
    selections.insert(selections.end(), planned->begin(), planned->end());
  }
  issue.proposal = std::move(accepted);
  issue.dev_time = dev_time;
  issue.files = codebase::filter_selections(selections);
}

std::string _get_goal_text(const Issue& issue) { return goal_text(issue); }

// Empty when no proposal has been accepted.
std::string _get_proposal_text(const Issue& issue) { return issue.proposal ? issue.proposal->text : std::string(); }

}  // namespace quarvo::objective_pipeline
