#include "quarvo/pick_documents.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/logger.hpp"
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

// Whether a value counts as given: not null, and not an empty text, list or map.
bool present(const json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

json value_at(const json& issue, const char* key) {
  auto it = issue.find(key);
  return it == issue.end() ? json(nullptr) : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A path list of the issue; null stands for none.
std::optional<Paths> paths_of(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<Paths>();
}

std::string goal_section(const json& issue) {
  json goal = value_at(issue, "clarified_goal");
  if (!present(goal)) goal = value_at(issue, "goal");
  return "# Goal\n" + (goal.is_null() ? std::string() : text_of(goal));
}

std::string clarification_section(const json& issue) {
  json clarification = value_at(issue, "clarification");
  if (!present(clarification)) return "";
  return "# Clarification\n" + print_clarification(clarification);
}

std::string proposal_section(const json& issue) {
  json proposal = value_at(issue, "proposal");
  if (!present(proposal) || !proposal.is_object()) return "";
  json text = value_at(proposal, "text");
  if (!present(text)) return "";
  return "# Proposal\n" + text_of(text);
}

std::string previous_goal_section(const json& issue) {
  json context = value_at(issue, "prev_goal_context");
  if (!present(context)) return "";
  return "\n# Previous Goal Context\n```markdown\n" + text_of(context) + "\n```\n";
}

std::optional<ai::FamilyName> family_of(const json& issue) {
  json family = value_at(issue, "llm_family");
  if (family.is_null()) return std::nullopt;
  return ai::FamilyName(family.get<std::string>());
}

}  // namespace

namespace detail {

aio::Task<std::string> _build_prompt(json issue) {
  std::string goal = goal_section(issue);
  std::string clarification = clarification_section(issue);
  std::string proposal = proposal_section(issue);
  std::string previous_goal = previous_goal_section(issue);
  const json& lists = issue.at("user_lists");
  std::string listing =
      co_await project_inventory::project_inventory(get_project_state().project_files, paths_of(issue.at("files")),
                                                    paths_of(lists.at("focus")), paths_of(lists.at("ignore")));
  co_return "\n==QUA==SELECT_FILE_INSTRUCTIONS==RVO==\n\nHere is the information to get started:\n\n" + goal + "\n\n" +
      clarification + "\n\n" + proposal + "\n\n" + previous_goal + "\n\n" + listing +
      "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n";
}

}  // namespace detail

aio::Task<Paths> pick_documents(json issue) {
  auto log = logger::root();
  log->info("==PICK_DOCUMENTS==");
  ai::ModelCallParams params;
  params.response_format = &Selections::record_type();
  params.tools = PICK_TOOLS;
  std::string prompt = co_await detail::_build_prompt(issue);
  log->debug("Calling AI to select relevant files.");
  auto models = ai::get_engine_catalog(LlmPurpose::PICK_DOCUMENTS, ThinkingLevel::DEFAULT, family_of(issue));
  json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  log->debug("AI call complete for pick_documents.");
  if (!replies.is_array() || replies.empty()) {
    log->warn("No response from AI; returning empty selection.");
    co_return Paths{};
  }
  const json& first = replies.at(0);
  json files = json::array();
  if (first.is_object() && first.contains("files")) files = first.at("files");
  if (!files.is_array()) {
    log->error("Unexpected format for 'files' in AI response; expected list.");
    throw std::invalid_argument("Invalid 'files' in AI response");
  }
  std::set<std::string> unique;
  for (const auto& path : files) unique.insert(path.get<std::string>());
  Paths kept = codebase::filter_selections(Paths(unique.begin(), unique.end()));
  log->info("pick_documents returning {} files.", kept.size());
  co_return kept;
}

}  // namespace quarvo::pick_documents
