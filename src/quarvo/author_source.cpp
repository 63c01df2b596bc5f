/*
 * Runs the model step that writes source changes, either for the whole goal or for one subtask,
 * and returns the file deltas from its reply. The prompt is assembled from the shared workflow and
 * project state: the issue's goal, plan and epic, a folder tree, a document roster and any
 * AGENTS.md instructions. author_source picks the thinking level with _select_thinking_for_call
 * (issue first, then the caller's override, then the subtask's dev_time). It sets the deletion
 * scope for the length of the model call. The reply must follow the GoalDeltas record type, and
 * only its first entry is read.
 */
#include "quarvo/author_source.hpp"

#include <algorithm>
#include <utility>

#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tools/remove_document.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_document_roster.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::author_source {

using json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

// Sent as the tool list of every author_source call.
const std::vector<std::string> AUTHOR_SOURCE_TOOLS = {
    "folder_contents", "fetch_document_digests", "open_document",         "store_document", "patch_document",
    "remove_document", "pattern_substitute",     "terminal_unrestricted", "page_download",  "internet_lookup",
};

namespace detail {

const std::string_view GOAL_INTRODUCTION =
    "# Task\n"
    "You are a coding assistant. Your task is to change the codebase so that it achieves the goal\n"
    "specified below. You are given the following information:\n"
    "\n"
    "    - Goal: The goal that the user wants to achieve.\n"
    "\n"
    "    - Plan: The agreed implementation plan, describing the changes needed to\n"
    "      achieve the goal.\n"
    "\n"
    "    - Codebase Folder Structure: A hierarchical overview of the folder structure\n"
    "      of the codebase.\n"
    "\n"
    "    - Relevant Files Manifest: The list of files relevant to the changes needed\n"
    "      for the stated goal.\n"
    "\n"
    "    - Epic (Optional): The context of the epic, given when the goal is part of a\n"
    "      larger epic.\n"
    "\n"
    "==QUA==AUTHOR_SOURCE_INSTRUCTIONS==RVO==\n"
    "\n";

const std::string_view SUBTASK_INTRODUCTION =
    "# Task\n"
    "You are a coding assistant. Your task is to implement the changes required by one specific\n"
    "subtask of a larger implementation plan. You are given the following information:\n"
    "\n"
    "    - Subtask Instructions: Precise instructions that must be followed exactly to\n"
    "      complete the subtask.\n"
    "\n"
    "    - Goal: The goal that the user wants to achieve, to which this subtask\n"
    "      contributes; given for context.\n"
    "\n"
    "    - Plan: The full implementation plan, which this subtask implements in part;\n"
    "      given for context.\n"
    "\n"
    "    - Codebase Folder Structure: A hierarchical overview of the folder structure\n"
    "      of the codebase.\n"
    "\n"
    "    - Relevant Files Manifest: The list of files relevant to the changes.\n"
    "\n"
    "Use the goal text for context only. Treat the subtask's requirements and acceptance criteria as\n"
    "the boundaries of the work, and do not implement broader goal work that the subtask does not\n"
    "need: separate subtasks cover the other parts of the goal.\n"
    "\n"
    "==QUA==AUTHOR_SOURCE_INSTRUCTIONS==RVO==\n"
    "\n";

// The text ends with the "# Subtask Instructions" heading, so the subtask prompt places it
// directly before the instructions text.
const std::string_view MCP_TOOL_USE =
    "\n\n# MCP Tool Use\n"
    "To find an MCP tool, search by capability with `seek_server_capabilities`. Its result is a JSON\n"
    "array of registry-verified metadata entries, not schemas: the metadata describes a tool but is\n"
    "not a callable schema. To inspect a tool's full schema, call `enable_server_capability` with the\n"
    "entry's exact `server_name` and `tool_name`. Loading a tool only makes it available: invoke the\n"
    "tool itself in a later tool call, which is subject to approval.\n"
    "\n"
    "When the task depends on reference material available through MCP that the codebase or the\n"
    "context does not already answer, look it up as an MCP resource: first call `seek_server_assets`,\n"
    "select only a relevant result, then call `open_server_asset` with that result's exact\n"
    "`server_name` as the `server` argument and its exact `uri`. Never guess or alter identifiers."
    "\n\n# Subtask Instructions\n";

}  // namespace detail

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::string_view NO_PROPOSAL = "No proposal available";
constexpr std::string_view EPIC_SCOPE_NOTE =
    "Use the epic text for context, but treat this goal's requirements and acceptance criteria as the boundaries of "
    "the work. **Do not** implement broader epic work that is not needed to satisfy this goal; other parts of the "
    "epic will be covered by separate goals.";
// Appended to both the goal prompt and the subtask prompt.
constexpr std::string_view GOAL_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to\ncomplete the task.\n";
constexpr std::string_view SUBTASK_MANDATE =
    "\nRemember, **do not** exceed the mandate of this subtask, **only** do as\nthe subtask's requirements and "
    "acceptance criteria dictate.\n";

logger::Logger step_log() { return logger::get("quarvo.author_source"); }

// The value under `key`, null when the map lacks it (or is no map).
json value_at(const json& map, std::string_view key) {
  // Missing keys and non-map values both give null, so callers can read optional fields without
  // catching exceptions.
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? json(nullptr) : *it;
}

// A prompt value in its default text form.
std::string text_of(const json& value) { return pytext::py_str(value); }

// The path list under `key`; empty when absent or null.
Paths path_list(const json& map, std::string_view key) {
  json value = value_at(map, key);
  // A value that is neither null nor a list of strings makes nlohmann's get throw a type_error.
  return value.is_null() ? Paths{} : value.get<Paths>();
}

std::string plan_text(const Issue& issue) { return issue.proposal ? issue.proposal->text : std::string(NO_PROPOSAL); }

std::string deletion_lines(const json& list) {
  // Null, a non-list and an empty list all print "(None)". For example, ["a.py", "b.py"] prints "-
  // a.py" and "- b.py" on separate lines.
  if (!list.is_array() || list.empty()) return "(None)";
  std::string out;
  for (const auto& entry : list) {
    if (!out.empty()) out += "\n";
    out += "- " + text_of(entry);
  }
  return out;
}

aio::Task<std::string> folder_tree(Paths project_files) {
  Paths lines = co_await codebase::build_tree(std::move(project_files), true, true);
  std::string out;
  // The lines are joined with newlines, with none after the last line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  co_return out;
}

std::string agents_section(const std::filesystem::path& project_root) {
  std::string agents = get_agents_file_contents(project_root);
  // When there are no AGENTS.md contents, the whole section is left out of the prompt.
  if (agents.empty()) return "";
  return "# AGENTS.md\nThe repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md "
         "file as advisory:\n\n" +
         std::string(FENCE) + "markdown\n" + agents + "\n" + std::string(FENCE) + "\n";
}

// The subtask's own files, each once, in first-seen order.
Paths subtask_files(const json& subtask) {
  Paths files;
  // The keys are read in this order. For example, modify_files ["a"] and context_files ["a", "b"]
  // give ["a", "b"].
  for (const char* key : {"modify_files", "context_files", "remove_documents"}) {
    for (auto& path : path_list(subtask, key)) {
      if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
    }
  }
  return files;
}

// The paths the model may delete: in goal mode the subtask's or the accepted
// proposal's "remove_documents" (absent or null counts as none); elsewhere no limit.
json deletion_scope(const std::optional<json>& subtask) {
  const WorkflowState& workflow = get_workflow_state();
  // Null means no deletion limit. In goal mode with no subtask, an issue without a proposal gets
  // an empty list, so nothing may be deleted.
  if (workflow.workflow_mode != "goal") return nullptr;
  if (!subtask) return workflow.issue.proposal ? json(workflow.issue.proposal->remove_documents) : json::array();
  json listed = value_at(*subtask, "remove_documents");
  return listed.is_null() ? json::array() : listed;
}

std::vector<FileDelta> deltas_of(const json& replies) {
  // Throws when the replies have no first element. A missing or null "deltas" gives an empty list.
  json deltas = value_at(replies.at(0), "deltas");
  return deltas.is_null() ? std::vector<FileDelta>{} : deltas.get<std::vector<FileDelta>>();
}

}  // namespace

namespace detail {

std::string _build_epic_context_section(const Issue& issue) {
  // An epic that is missing or only whitespace leaves the section out entirely.
  if (!issue.epic_text || pytext::strip(*issue.epic_text).empty()) return "";
  return "\n\n# Epic\n" + std::string(FENCE) + "\n" + *issue.epic_text + "\n" + std::string(FENCE) + "\n\n" +
         std::string(EPIC_SCOPE_NOTE) + "\n\n";
}

aio::Task<std::string> _build_prompt_for_goal() {
  const ProjectState& project = get_project_state();
  // The issue is copied before the awaits below, so state changes made while they run do not alter
  // this prompt.
  const Issue issue = get_workflow_state().issue;
  std::string tree = co_await folder_tree(project.project_files);
  std::string roster = co_await make_document_roster::make_document_roster(issue.files);
  std::string agents = agents_section(project.project_root);
  std::string epic = _build_epic_context_section(issue);
  std::string goal = goal_text(issue);
  // With no proposal the deletion list is null, which prints as "(None)".
  json deletions = issue.proposal ? json(issue.proposal->remove_documents) : json(nullptr);
  // Section order: introduction, AGENTS.md, goal, plan, deletions, folder tree, manifest, epic,
  // completion.
  co_return std::string(GOAL_INTRODUCTION) + agents + "\n\n# Goal\n" + goal + "\n\n# Plan\n" + std::string(FENCE) +
      "markdown\n" + plan_text(issue) + "\n" + std::string(FENCE) + "\n\n# Files Authorized for Deletion\n" +
      deletion_lines(deletions) + "\n\n# Codebase Folder Structure\n" + tree + "\n\n# Relevant Files Manifest\n" +
      roster + "\n\n" + epic + std::string(GOAL_COMPLETION);
}

aio::Task<std::string> _build_prompt_for_subtask(json subtask) {
  const Issue issue = get_workflow_state().issue;
  const ProjectState& project = get_project_state();
  std::string tree = co_await folder_tree(project.project_files);
  // The manifest lists only the subtask's own files, not issue.files.
  std::string roster = co_await make_document_roster::make_document_roster(subtask_files(subtask));
  std::string agents = agents_section(project.project_root);
  // A subtask without "instructions" makes nlohmann's at throw out_of_range.
  std::string instructions = text_of(subtask.at("instructions"));
  co_return std::string(SUBTASK_INTRODUCTION) + agents + std::string(MCP_TOOL_USE) + instructions + "\n\n# Goal\n" +
      goal_text(issue) + "\n\n# Plan\n" + std::string(FENCE) + "markdown\n" + plan_text(issue) + "\n" +
      std::string(FENCE) + "\n\n# Files Authorized for Deletion in This Subtask\n" +
      deletion_lines(value_at(subtask, "remove_documents")) + "\n\n# Codebase File Structure\n" + tree +
      "\n\n# Relevant Files Manifest\n" + roster + std::string(GOAL_COMPLETION) + std::string(SUBTASK_MANDATE);
}

ThinkingLevel _normalize_issue_thinking(const json& raw) {
  if (!raw.is_string()) return ThinkingLevel::DEFAULT;
  // Matching ignores letter case. Non-strings and unknown names fall back to DEFAULT.
  return enum_from_name<ThinkingLevel>(pytext::upper(raw.get_ref<const std::string&>()))
      .value_or(ThinkingLevel::DEFAULT);
}

ThinkingLevel _normalize_issue_thinking(const std::optional<ThinkingChoice>& raw) {
  if (!raw) return ThinkingLevel::DEFAULT;
  // A level is used as it is, while a text goes through the name lookup above.
  if (const auto* level = std::get_if<ThinkingLevel>(&*raw)) return *level;
  return _normalize_issue_thinking(json(std::get<std::string>(*raw)));
}

std::optional<double> _parse_dev_time(const json& value) {
  // true counts as 1.0 and false as 0.0. A text that parse_py_float cannot read gives no value,
  // and so does any other type.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return pytext::parse_py_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

ThinkingLevel _select_thinking_for_call(const std::optional<json>& subtask,
                                        const std::optional<ThinkingChoice>& thinking_override) {
  // The issue's own level outranks the caller's override. Only when both are DEFAULT is dev_time
  // consulted.
  ThinkingLevel level = _normalize_issue_thinking(ThinkingChoice(get_workflow_state().issue.thinking));
  if (level != ThinkingLevel::DEFAULT) return level;
  level = _normalize_issue_thinking(thinking_override);
  if (level != ThinkingLevel::DEFAULT) return level;
  // An absent, null or empty subtask stops here. A subtask that is not a map reaches the check
  // below but finds no dev_time there.
  if (!subtask || subtask->is_null() || (subtask->is_object() && subtask->empty())) return ThinkingLevel::DEFAULT;
  std::optional<double> dev_time = _parse_dev_time(value_at(*subtask, "dev_time"));
  // The comparison is strict: a dev_time equal to the threshold keeps DEFAULT.
  if (dev_time && *dev_time > env::DEV_TIME_THINKING_TRANSITION) {
    json task_id = value_at(*subtask, "task_id");
    step_log()->info("Elevating thinking to MORE for subtask {} due to dev_time={}",
                     task_id.is_null() ? std::string("<unknown>") : text_of(task_id), pytext::float_repr(*dev_time));
    return ThinkingLevel::MORE;
  }
  return ThinkingLevel::DEFAULT;
}

}  // namespace detail

aio::Task<std::vector<FileDelta>> author_source(std::optional<json> subtask,
                                                std::optional<ThinkingChoice> thinking_override) {
  step_log()->info("==AUTHOR_SOURCE==");
  // Only one branch runs, so only one prompt is built and awaited.
  std::string prompt =
      subtask ? co_await detail::_build_prompt_for_subtask(*subtask) : co_await detail::_build_prompt_for_goal();
  ai::ModelCallParams params;
  // Makes the model reply follow the GoalDeltas record type, which deltas_of then reads.
  params.response_format = &GoalDeltas::record_type();
  params.tools = AUTHOR_SOURCE_TOOLS;
  ThinkingLevel thinking = detail::_select_thinking_for_call(subtask, thinking_override);
  json scope = deletion_scope(subtask);
  json replies;
  {
    // The authorization object is destroyed when this block closes, right after the model call
    // returns, so its lifetime spans exactly that call.
    ai::tools::goal_deletion_authorization authorized(scope);
    // The model list depends on the purpose, the chosen thinking level and the issue's #llm-family
    // choice.
    auto models = ai::get_engine_catalog(LlmPurpose::AUTHOR_SOURCE, thinking,
                                         ai::family_choice(get_workflow_state().issue.llm_family));
    replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params), std::nullopt, false,
                                        true, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  }
  co_return deltas_of(replies);
}

}  // namespace quarvo::author_source
