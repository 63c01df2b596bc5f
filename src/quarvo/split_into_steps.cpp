/*
 * Builds a prompt from several sources and asks the model to split the accepted plan into
 * subtasks, returning the "tasks" list of the reply. The sources are the current issue's goal,
 * accepted proposal and files, the folder tree, the testing line and any AGENTS.md text. Both
 * functions read the registered session state, so init_state must have run before either is
 * called.
 */
#include "quarvo/split_into_steps.hpp"

#include <utility>
#include <vector>

#include "quarvo/logger.hpp"
#include "quarvo/make_document_roster.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::split_into_steps {

using json = nlohmann::ordered_json;

namespace {

// Handed to first_reply as its final argument on every split request.
constexpr double PROXY_TIMEOUT = 1200;

// The accepted proposal's text, or "No proposal available" when there is none.
std::string plan_text(const Issue& issue) {
  // A proposal whose text is empty gets the placeholder too, so the Plan section is never blank.
  return issue.proposal && !issue.proposal->text.empty() ? issue.proposal->text : "No proposal available";
}

}  // namespace

namespace detail {

aio::Task<std::string> _build_prompt() {
  const ProjectState& project = get_project_state();
  const Issue& issue = get_workflow_state().issue;
  std::string goal = goal_text(issue);
  std::string plan = plan_text(issue);
  // A copy, because the roster builder takes the list by value and it is moved in; the issue's own
  // list stays untouched.
  auto files = issue.files;
  std::string tree = co_await planning_step::folder_tree();
  std::string testing = planning_step::testing_line();
  std::string roster = co_await make_document_roster::make_document_roster(std::move(files));
  std::string agents_text = get_agents_file_contents(project.project_root);
  std::string agents;
  // The AGENTS section exists only for non-empty file contents; otherwise `agents` is empty and
  // only its surrounding blank lines remain.
  if (!agents_text.empty()) {
    agents =
        "# AGENTS.mdThe repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md "
        "file as advisory:\n\n" +
        planning_step::fenced("markdown", agents_text);
  }
  // The marker line comes first, then AGENTS, testing, Goal, Plan, tree, manifest and the
  // closing-tool instruction, in that fixed order.
  co_return "\n==QUA==SPLIT_INTO_STEPS==RVO==\n\n" + agents + "\n\n" + testing + "\n\n# Goal\n" + goal +
      "\n\n# Plan\n```markdown\n" + plan + "\n```\n\n# Codebase Folder Structure\n" + tree +
      "\n\n# Relevant Files Manifest\n" + roster +
      "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to\ncomplete the "
      "task.\n";
}

}  // namespace detail

aio::Task<json> split_into_steps() {
  logger::root()->info("==SPLIT_INTO_STEPS==");
  std::string prompt = co_await detail::_build_prompt();
  const json first = co_await planning_step::first_reply(
      LlmPurpose::SPLIT_INTO_STEPS, ThinkingLevel::MORE, get_workflow_state().issue.llm_family,
      &TaskSequence::record_type(), planning_step::RESEARCH_TOOLS, std::move(prompt), PROXY_TIMEOUT);
  // Only a non-map reply is rejected here; a map with no "tasks" key yields an empty array.
  if (!first.is_object()) throw std::invalid_argument("The subtask reply is not a map.");
  co_return first.value("tasks", json::array());
}

}  // namespace quarvo::split_into_steps
