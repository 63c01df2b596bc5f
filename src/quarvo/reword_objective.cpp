/*
 * Asks a language model to rewrite an issue's goal and its clarifications into one self-contained
 * goal text. _build_prompt puts the goal and the printed clarifications into a fixed prompt.
 * reword_objective logs that prompt, asks for the ClarifiedGoal reply shape from the engine
 * catalog for this step and the issue's model family, and awaits the model call.
 */
#include "quarvo/reword_objective.hpp"

#include <utility>

#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::reword_objective {

using json = nlohmann::ordered_json;
using planning_step::text_of;

namespace detail {

std::string _build_prompt(const Issue& issue) {
  const std::string& goal = issue.goal;
  std::vector<Clarification> none;
  // When the issue has no clarifications, an empty local list is printed instead. The list lives
  // until the return, so the reference stays valid.
  const std::vector<Clarification>& clarification = issue.clarification ? *issue.clarification : none;
  return "\n==QUA==REWORD_OBJECTIVE==RVO==\n\n## Inputs\n\n### Original Goal/Epic\n```\n" + goal +
         "\n```\n\n### Clarifications\n```\n" + print_clarification(clarification) +
         "\n```\n\n## Notes\nEnsure the goal/epic is self-contained and that delegated decisions are documented\n"
         "**only when they exist**.\n\n## Task Completion\nTo complete your task, you *must* call the `closing_reply` "
         "tool and return\nits output as your final response.\n";
}

}  // namespace detail

aio::Task<std::string> reword_objective(Issue issue) {
  auto log = logger::root();
  log->info("==REWORD_OBJECTIVE==");
  std::string prompt = detail::_build_prompt(issue);
  log->debug("{}", prompt);
  ai::ModelCallParams params;
  // The pointer refers to the record's static, so it stays valid while the call is awaited.
  params.response_format = &ClarifiedGoal::record_type();
  auto models =
      ai::get_engine_catalog(LlmPurpose::REWORD_OBJECTIVE, ThinkingLevel::DEFAULT, ai::family_choice(issue.llm_family));
  json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  // at(0) throws rather than reading past the end when there is no first reply.
  const json& first = replies.at(0);
  // A reply without "clarified_goal" falls back to the original goal unchanged.
  if (first.contains("clarified_goal")) co_return text_of(first.at("clarified_goal"));
  co_return issue.goal;
}

}  // namespace quarvo::reword_objective
