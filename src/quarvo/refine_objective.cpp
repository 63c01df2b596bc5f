/*
 * Builds the clarifying-questions prompt for a goal or an epic and turns the model's structured
 * reply into the list of questions shown to the user. refine_objective picks one of the two detail
 * builders; each joins the goal text, the numbered clarification history and the file roster, the
 * goal form adding the previous-goal section and the epic form the read-only MCP research note.
 * The prompt goes to planning_step::first_reply with the research tools and the Questions record
 * type, and the reply's "questions" array is wrapped as objects, with the catch-all question
 * appended.
 */
#include "quarvo/refine_objective.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_document_roster.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/reply_shapes.hpp"

namespace quarvo::refine_objective {

using json = nlohmann::ordered_json;

namespace {

const char* const TASK_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n"
    "If no questions are to be asked, invoke `closing_reply` with an empty array.\n";

const char* const MCP_RESEARCH =
    "\n## MCP Research Access (read-only)\nThe preceding tool restrictions do not apply to the MCP research tools "
    "below.\nWhen external context can help clarify the request, use `seek_server_capabilities` and\n"
    "`seek_server_assets` to find relevant metadata, `enable_server_capability` to inspect a\nverified schema, and "
    "`open_server_asset` to read a resource. Loading a schema\ndoes not execute its tool. Invoke only MCP tools "
    "explicitly classified as\nread-only; do not perform actions that change external state.\n";

// Empty when the goal has no clarification list or an empty one; otherwise the pairs are numbered
// from 1, so two entries give "Q1: …\nA1: …" and then "Q2: …\nA2: …", each pair followed by a
// blank line.
std::string history_section(const Issue& issue) {
  if (!issue.clarification || issue.clarification->empty()) return "";
  std::string text = "# Clarification History\n\n";
  std::size_t number = 0;
  for (const Clarification& entry : *issue.clarification) {
    std::string n = std::to_string(++number);
    text += "Q" + n + ": " + entry.question + "\nA" + n + ": " + entry.answer + "\n\n";
  }
  return text;
}

aio::Task<std::string> roster_of(const Issue& issue) {
  co_return co_await make_document_roster::make_document_roster(issue.files);
}

}  // namespace

namespace detail {

aio::Task<std::string> _build_goal_prompt(Issue issue) {
  std::string goal = issue.goal;
  std::string history = history_section(issue);
  std::string previous_goal = planning_step::previous_goal_section(issue);
  std::string roster = co_await roster_of(issue);
  // Sections are joined with fixed blank lines even when history or previous_goal is empty, so
  // those cases leave extra blank lines in the prompt.
  co_return "\n==QUA==REFINE_OBJECTIVE_INSTRUCTIONS==RVO==\n\nHere's the context:\n\n# Goal\n" + goal + "\n\n" +
      history + "\n\n" + previous_goal + "\n\n# Relevant Files Manifest\n" + roster + TASK_COMPLETION;
}

aio::Task<std::string> _build_epic_prompt(Issue issue) {
  std::string goal = issue.goal;
  std::string history = history_section(issue);
  std::string roster = co_await roster_of(issue);
  // Only the epic prompt carries the MCP research note, placed after the completion rule.
  co_return "\n==QUA==CLARIFY_EPIC_INSTRUCTIONS==RVO==\n\nHere's the context:\n\n# Epic\n" + goal + "\n\n" + history +
      "\n\n# Relevant Files Manifest\n" + roster + TASK_COMPLETION + MCP_RESEARCH;
}

}  // namespace detail

aio::Task<json> refine_objective(Issue issue, bool epic) {
  auto log = logger::root();
  log->info("==REFINE_OBJECTIVE==");
  std::string prompt;
  if (epic) {
    prompt = co_await detail::_build_epic_prompt(issue);
  } else {
    prompt = co_await detail::_build_goal_prompt(issue);
  }
  log->debug("{}", prompt);
  const json reply = co_await planning_step::first_reply(
      LlmPurpose::REFINE_OBJECTIVE, ThinkingLevel::DEFAULT, issue.llm_family, &Questions::record_type(),
      planning_step::RESEARCH_TOOLS, std::move(prompt), std::nullopt);
  // A reply without "questions" counts as no questions; the catch-all is added only when the model
  // asked at least one, so an empty result means there is nothing to ask.
  json questions = reply.value("questions", json::array());
  if (!questions.empty()) questions.push_back(std::string(env::CATCH_ALL_QUESTION));
  json result = json::array();
  // Each entry is wrapped as {"question": value} as it stands, without checking that it is text.
  for (const json& question : questions) result.push_back({{"question", question}});
  co_return result;
}

}  // namespace quarvo::refine_objective
