/*
 * Builds the prompt pieces that the planning steps share: the research tool names, a previous-goal
 * section, the trimmed testing command read from the project settings, a folders-only project
 * tree, and a single model request. testing_line builds on testing_command, which reads the
 * settings through value_at and text_of. previous_goal_section wraps the stored summary with
 * fenced. first_reply takes the engine catalog for a purpose, thinking level and family, sends one
 * prompt, and keeps only the first reply.
 */
#include "quarvo/planning_step.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/state.hpp"

namespace quarvo::planning_step {

using json = nlohmann::ordered_json;

const std::vector<std::string> RESEARCH_TOOLS = {"folder_contents",     "fetch_document_digests", "open_document",
                                                 "terminal_restricted", "page_download",          "internet_lookup"};

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : pytext::py_str(value); }

json value_at(const json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? json(nullptr) : *it;
}

std::string previous_goal_section(const Issue& issue) {
  // Both optional layers are checked before the summary is read, so a missing, null or empty
  // summary gives an empty section rather than an empty fence.
  if (!issue.prev_goal_context || !*issue.prev_goal_context || (*issue.prev_goal_context)->empty()) return "";
  return "\n# Previous Goal Context\n" + fenced("markdown", **issue.prev_goal_context);
}

std::string testing_command() {
  const auto& config = get_project_state().project_config;
  // Settings that are missing or are not a map give no command, and so does a "testing" value that
  // is not a map.
  if (!config || !config->is_object()) return "";
  json testing = value_at(*config, "testing");
  if (!testing.is_object()) return "";
  json command = value_at(testing, "command");
  // Only a null command counts as absent. A number or other non-text value is shown in its Python
  // text form and then trimmed, so 42 becomes "42".
  if (command.is_null()) return "";
  return pytext::strip(text_of(command));
}

std::string testing_line() {
  std::string command = testing_command();
  return command.empty() ? "" : "Testing command: `" + command + "`";
}

aio::Task<std::string> folder_tree() {
  std::vector<std::string> lines =
      co_await codebase::build_tree(get_project_state().project_files, /*folders_only=*/true,
                                    /*include_summaries=*/true);
  std::string text;
  // A separator goes only between lines, so the text has no trailing newline and an empty tree
  // gives "".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  co_return text;
}

std::string fenced(const std::string& language, const std::string& text) {
  return "```" + language + "\n" + text + "\n```\n";
}

aio::Task<nlohmann::ordered_json> first_reply(LlmPurpose purpose, ThinkingLevel thinking,
                                              std::optional<LlmFamily> family, const RecordType* reply_model,
                                              std::vector<std::string> tools, std::string prompt,
                                              std::optional<double> proxy_timeout) {
  ai::ModelCallParams params;
  params.response_format = reply_model;
  params.tools = std::move(tools);
  auto models = ai::get_engine_catalog(purpose, thinking, ai::family_choice(family));
  nlohmann::ordered_json replies =
      co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params), proxy_timeout, false,
                                /*enable_tool_server_catalog=*/true, MCPAccessPolicy::READ_ONLY);
  // at(0) throws when the replies are empty or are not an array; any later replies are dropped.
  co_return replies.at(0);
}

}  // namespace quarvo::planning_step
