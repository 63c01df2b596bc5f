/*
 * Builds the solution-proposal prompt and sends it as one request to the model, which may use only
 * the tools listed here. The prompt is built from several parts: the current issue's goal, the
 * folder tree, the testing line, a roster of the issue's files and any AGENTS.md text. A revision
 * section is added only when both a previous proposal and feedback are given. A prior estimate can
 * raise the thinking level from DEFAULT to MORE. After the reply, the issue's thinking_boost flag
 * is cleared. Project and workflow state come from shared getters, so both must be set before the
 * call.
 */
#include "quarvo/suggest_approach.hpp"

#include <utility>
#include <vector>

#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_document_roster.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::suggest_approach {

using json = nlohmann::ordered_json;
using planning_step::fenced;

namespace {

// These are the only tools offered to the model in this step; adding a name here makes it callable
// by the model.
const std::vector<std::string> PROPOSAL_TOOLS = {"folder_contents",     "fetch_document_digests", "open_document",
                                                 "terminal_restricted", "page_download",          "internet_lookup",
                                                 "record_saved_hours"};

constexpr double PROXY_TIMEOUT = 1200;

// A missing optional and an empty string are treated alike, so a revision needs real text in both
// inputs.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

namespace detail {

ThinkingLevel _set_thinking_level(std::optional<double> dev_time) {
  ThinkingLevel level = get_workflow_state().issue.thinking;
  // For example, with an estimate above the threshold and a goal at DEFAULT, the result is MORE. A
  // goal already at another level keeps that level, and a missing estimate never raises it.
  if (dev_time && *dev_time > env::DEV_TIME_THINKING_TRANSITION && level == ThinkingLevel::DEFAULT) {
    return ThinkingLevel::MORE;
  }
  return level;
}

aio::Task<std::string> _build_prompt(std::optional<std::string> previous_proposal,
                                     std::optional<std::string> feedback) {
  const ProjectState& project = get_project_state();
  const Issue& issue = get_workflow_state().issue;
  std::string goal = goal_text(issue);
  // This is a copy because `issue` is a const reference into shared state and cannot be moved
  // from; the copy is moved into the roster call instead.
  std::vector<std::string> files = issue.files;
  std::string tree = co_await planning_step::folder_tree();
  std::string testing = planning_step::testing_line();
  std::string roster = co_await make_document_roster::make_document_roster(std::move(files));
  std::string agents_text = get_agents_file_contents(project.project_root);

  std::string agents;
  if (!agents_text.empty()) {
    agents =
        "The repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md file as "
        "advisory:\n\n" +
        fenced("markdown", agents_text);
  }
  std::string revision;
  // If only one of the two is given, it is dropped without notice and the prompt asks for a fresh
  // proposal.
  if (non_empty(previous_proposal) && non_empty(feedback)) {
    revision =
        "\n# Previous Proposal\n" + fenced("markdown", *previous_proposal) + "\n# User Feedback\n" + *feedback + "\n";
  }
  std::string previous_goal = planning_step::previous_goal_section(issue);
  // Sections are joined in a fixed order. An empty section still leaves its surrounding blank
  // lines in the text.
  co_return "\n==QUA==SUGGEST_APPROACH_INSTRUCTIONS==RVO==\n\n" + agents + "\n\n" + testing +
      "\n\nHere's the information to get started:\n\n# Goal\n" + goal + "\n\n" + revision + "\n\n" + previous_goal +
      "\n\n# Codebase Folder Structure\n" + tree + "\n\n# Relevant Files Manifest\n" + roster +
      "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n";
}

}  // namespace detail

aio::Task<json> suggest_approach(std::optional<std::string> previous_proposal, std::optional<std::string> feedback,
                                 std::optional<double> dev_time) {
  logger::root()->info("==SUGGEST_APPROACH==");
  std::string prompt = co_await detail::_build_prompt(std::move(previous_proposal), std::move(feedback));
  // This reads the issue's level at the moment of the call, after the prompt's awaits have
  // finished.
  ThinkingLevel thinking = detail::_set_thinking_level(dev_time);
  json proposal =
      co_await planning_step::first_reply(LlmPurpose::SUGGEST_APPROACH, thinking, get_workflow_state().issue.llm_family,
                                          &Proposal::record_type(), PROPOSAL_TOOLS, std::move(prompt), PROXY_TIMEOUT);
  // The flag is reset only after a reply arrives. If first_reply throws, the flag stays as it was.
  get_workflow_state().issue.thinking_boost = false;
  co_return proposal;
}

}  // namespace quarvo::suggest_approach
