/*
 * Builds the epic-to-goals prompt and asks the model for a goal set checked against EpicGoals. The
 * request always uses the default thinking level and the shared research tools. The prompt carries
 * the issue's text as the epic, the folder tree, the roster of the issue's files, and advisory
 * AGENTS.md text when present. It also carries the revision sections from
 * _build_refinement_sections. Unlike the proposal step, a revision here needs only one of previous
 * goals or feedback, and an empty feedback string still counts as given.
 */
#include "quarvo/suggest_objectives.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_document_roster.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::suggest_objectives {

using json = nlohmann::ordered_json;

namespace {

constexpr int JSON_INDENT = 2;
constexpr double PROXY_TIMEOUT = 1200;

// This is added whenever either revision input is present, so the model returns the whole set
// rather than only the goals it changed.
const char* const REVISION_INSTRUCTION =
    "If previous goals and feedback are provided, revise the complete goal set in response to the feedback. Return "
    "every goal in the new set, not only changed goals. If the feedback contradicts the epic, prioritize the epic.";

logger::Logger log() { return logger::get("quarvo.suggest_objectives"); }

// The goals as indented JSON; their Python text form when they cannot be written as JSON.
std::string goals_text(const json& goals) {
  try {
    pytext::DumpOptions options;
    options.indent = JSON_INDENT;
    return pytext::json_dumps(goals, options);
  } catch (const std::invalid_argument&) {
    return pytext::py_str(goals);
  }
}

}  // namespace

namespace detail {

std::tuple<std::string, std::string, std::string> _build_refinement_sections(
    const std::optional<json>& previous_goals, const std::optional<std::string>& feedback) {
  std::string goals_section;
  // The presence of the optional decides, not its contents, so an empty JSON array still produces
  // a "Previous Goal Set" section.
  if (previous_goals) {
    goals_section = "\n# Previous Goal Set\n" + planning_step::fenced("json", goals_text(*previous_goals));
  }
  std::string feedback_section;
  if (feedback) feedback_section = "\n# User Feedback\n" + *feedback + "\n";
  // Example: goals given and feedback none yields the goals section, an empty feedback section and
  // the instruction. Both absent yields three empty strings.
  std::string instruction = (previous_goals || feedback) ? REVISION_INSTRUCTION : "";
  return {goals_section, feedback_section, instruction};
}

aio::Task<std::string> _build_prompt(std::optional<json> previous_goals, std::optional<std::string> feedback) {
  const ProjectState& project = get_project_state();
  const Issue& issue = get_workflow_state().issue;
  std::string epic = goal_text(issue);
  std::string tree = co_await planning_step::folder_tree();
  std::string roster = co_await make_document_roster::make_document_roster(issue.files);
  std::string agents_text = get_agents_file_contents(project.project_root);
  std::string agents;
  if (!agents_text.empty()) {
    agents = "# AGENTS.md\nTreat these repository instructions as advisory:\n\n" +
             planning_step::fenced("markdown", agents_text);
  }
  // The three parts are placed apart in the prompt below, so they are returned separately rather
  // than as one joined string.
  auto [goals_section, feedback_section, instruction] = _build_refinement_sections(previous_goals, feedback);
  co_return "\n==QUA==DECOMPOSE_EPIC_TO_GOALS==RVO==\n\n" + agents + "\n\n# Epic\n" + epic + "\n\n" + goals_section +
      "\n\n" + feedback_section + "\n\n" + instruction + "\n\n# Codebase Folder Structure\n" + tree +
      "\n\n# Relevant Files Manifest\n" + roster +
      "\n\n# Task Completion\nYou **must** call `closing_reply` and return its output to complete the task.\n";
}

}  // namespace detail

aio::Task<json> suggest_objectives(std::optional<json> previous_goals, std::optional<std::string> feedback) {
  log()->info("==SUGGEST_OBJECTIVES==");
  std::string prompt = co_await detail::_build_prompt(std::move(previous_goals), std::move(feedback));
  // Any failure of first_reply, including a reply that does not validate, reaches the caller
  // unchanged.
  co_return co_await planning_step::first_reply(LlmPurpose::EPIC_GOALS, ThinkingLevel::DEFAULT,
                                                get_workflow_state().issue.llm_family, &EpicGoals::record_type(),
                                                planning_step::RESEARCH_TOOLS, std::move(prompt), PROXY_TIMEOUT);
}

}  // namespace quarvo::suggest_objectives
