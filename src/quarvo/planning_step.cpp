#include "quarvo/planning_step.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/state.hpp"

namespace quarvo::planning_step {

using json = nlohmann::ordered_json;

const std::vector<std::string> RESEARCH_TOOLS = {"folder_contents",     "fetch_document_digests", "open_document",
                                                 "terminal_restricted", "page_download",          "internet_lookup"};

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : pytext::py_str(value); }

json value_at(const json& issue, const char* key) {
  auto it = issue.find(key);
  return it == issue.end() ? json(nullptr) : *it;
}

std::string goal_text(const json& issue) {
  std::string goal = text_of(issue.at("goal"));
  json clarified = value_at(issue, "clarified_goal");
  if (clarified.is_string() && !clarified.get_ref<const std::string&>().empty()) return clarified.get<std::string>();
  return goal;
}

std::optional<ai::FamilyName> family_of(const json& issue) {
  json family = value_at(issue, "llm_family");
  if (family.is_null()) return std::nullopt;
  return ai::FamilyName(family.get<std::string>());
}

ThinkingLevel thinking_of(const json& issue) {
  json level = value_at(issue, "thinking");
  std::optional<ThinkingLevel> parsed;
  if (level.is_string()) parsed = from_string<ThinkingLevel>(level.get<std::string>());
  if (level.is_number_integer()) parsed = enum_from_value<ThinkingLevel>(level.get<int>());
  if (level.is_null()) return ThinkingLevel::DEFAULT;
  if (!parsed) throw std::invalid_argument("Unknown thinking level: " + text_of(level));
  return *parsed;
}

std::string testing_command() {
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return "";
  json testing = value_at(*config, "testing");
  if (!testing.is_object()) return "";
  json command = value_at(testing, "command");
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
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  co_return text;
}

std::string fenced(const std::string& language, const std::string& text) {
  return "```" + language + "\n" + text + "\n```\n";
}

}  // namespace quarvo::planning_step
