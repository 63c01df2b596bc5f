/*
 * Chooses a goal's relevant files through one model call. _build_prompt joins the goal,
 * clarification, proposal and previous-goal sections with a project listing. pick_documents sends
 * that prompt with read-only tools and the Selections reply shape, then dedupes and filters the
 * returned paths.
 */
#include "quarvo/pick_documents.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/project_inventory.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::pick_documents {

using json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

namespace {

// The read-only tools the model may use while it chooses.
const Paths PICK_TOOLS = {"folder_contents", "fetch_document_digests", "open_document", "terminal_restricted"};

std::string clarification_section(const Issue& issue) {
  // An absent or empty clarification list gives an empty section, leaving only extra blank lines
  // in the prompt.
  if (!issue.clarification || issue.clarification->empty()) return "";
  return "# Clarification\n" + print_clarification(*issue.clarification);
}

std::string proposal_section(const Issue& issue) {
  if (!issue.proposal || issue.proposal->text.empty()) return "";
  return "# Proposal\n" + issue.proposal->text;
}

}  // namespace

namespace detail {

// Empty sections are still joined with blank lines, so the prompt's layout is the same for every
// issue.
aio::Task<std::string> _build_prompt(Issue issue) {
  std::string goal = "# Goal\n" + goal_text(issue);
  std::string clarification = clarification_section(issue);
  std::string proposal = proposal_section(issue);
  std::string previous_goal = planning_step::previous_goal_section(issue);
  // The listing uses the typed focus and ignore lists that append_patterns fills from CLI
  // directives.
  std::string listing = co_await project_inventory::project_inventory(get_project_state().project_files, issue.files,
                                                                      issue.user_lists.focus, issue.user_lists.ignore);
  co_return "\n==QUA==SELECT_FILE_INSTRUCTIONS==RVO==\n\nHere is the information to get started:\n\n" + goal + "\n\n" +
      clarification + "\n\n" + proposal + "\n\n" + previous_goal + "\n\n" + listing +
      "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n";
}

}  // namespace detail

aio::Task<Paths> pick_documents(Issue issue) {
  auto log = logger::root();
  log->info("==PICK_DOCUMENTS==");
  ai::ModelCallParams params;
  params.response_format = &Selections::record_type();
  params.tools = PICK_TOOLS;
  std::string prompt = co_await detail::_build_prompt(issue);
  log->debug("Calling AI to select relevant files.");
  auto models =
      ai::get_engine_catalog(LlmPurpose::PICK_DOCUMENTS, ThinkingLevel::DEFAULT, ai::family_choice(issue.llm_family));
  json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  log->debug("AI call complete for pick_documents.");
  // An empty or non-array reply yields an empty selection, which makes run_pick_documents try once
  // more.
  if (!replies.is_array() || replies.empty()) {
    log->warn("No response from AI; returning empty selection.");
    co_return Paths{};
  }
  const json& first = replies.at(0);
  json files = json::array();
  // Only the first reply is read. A missing "files" key gives an empty list, while a non-list
  // value throws.
  if (first.is_object() && first.contains("files")) files = first.at("files");
  if (!files.is_array()) {
    log->error("Unexpected format for 'files' in AI response; expected list.");
    throw std::invalid_argument("Invalid 'files' in AI response");
  }
  std::set<std::string> unique;
  // The set drops duplicates and sorts, so ["b", "a", "b"] becomes ["a", "b"] before filtering. A
  // non-string entry throws from get.
  for (const auto& path : files) unique.insert(path.get<std::string>());
  Paths kept = codebase::filter_selections(Paths(unique.begin(), unique.end()));
  log->info("pick_documents returning {} files.", kept.size());
  co_return kept;
}

}  // namespace quarvo::pick_documents
