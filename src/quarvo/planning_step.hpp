#pragma once

// Pieces that the planning steps share: the goal text they plan from, the
// family preference of their model list, the project's testing command and
// the folders-only project tree of their prompts.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/enums.hpp"

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::planning_step {

// The read-only research tools that the planning steps offer, in order.
extern const std::vector<std::string> RESEARCH_TOOLS;

// A value as a prompt shows it: text as it is, anything else in its Python text form.
std::string text_of(const nlohmann::ordered_json& value);

// The issue's value under `key`, or null when the key is absent.
nlohmann::ordered_json value_at(const nlohmann::ordered_json& issue, const char* key);

// The issue's "clarified_goal" when it is a non-empty text, else its "goal";
// the "goal" must be present either way.
std::string goal_text(const nlohmann::ordered_json& issue);

// The issue's "llm_family", or none when it is absent or null.
std::optional<ai::FamilyName> family_of(const nlohmann::ordered_json& issue);

// The issue's "thinking" level (a member name or value); DEFAULT when absent.
ThinkingLevel thinking_of(const nlohmann::ordered_json& issue);

// The project's "testing" "command", trimmed; empty when the settings, the
// map or the command are missing or empty.
std::string testing_command();

// "Testing command: `<command>`" for a configured testing command, else empty.
std::string testing_line();

// The folders-only tree of every project file with the folder summaries,
// its lines joined by "\n".
aio::Task<std::string> folder_tree();

// `text` between an opening fence (three backquotes and `language`) and a
// closing fence, each on its own line: "```<language>\n<text>\n```\n".
std::string fenced(const std::string& language, const std::string& text);

}  // namespace quarvo::planning_step

QUARVO_EXPORT_END
