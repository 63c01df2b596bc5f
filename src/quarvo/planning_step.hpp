#pragma once

// Pieces that the planning steps share: the research tools, the previous
// goal's section, the project's testing command and the folders-only project
// tree of their prompts.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/issue_record.hpp"

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {
class RecordType;
}

namespace quarvo::planning_step {

// The read-only research tools that the planning steps offer, in order.
extern const std::vector<std::string> RESEARCH_TOOLS;

// A value as a prompt shows it: text as it is, anything else in its Python text form.
std::string text_of(const nlohmann::ordered_json& value);

// The map's value under `key`, or null when the key is absent.
nlohmann::ordered_json value_at(const nlohmann::ordered_json& map, const char* key);

// "# Previous Goal Context" with the fenced summary of the previous goal;
// empty when the issue has none or an empty one.
std::string previous_goal_section(const Issue& issue);

// The project's "testing" "command", trimmed; empty when the settings, the
// map or the command are missing or empty.
std::string testing_command();

// "Testing command: `<command>`" for a configured testing command, else empty.
std::string testing_line();

// The folders-only tree of every project file with the folder summaries,
// its lines joined by "\n".
aio::Task<std::string> folder_tree();

// The first reply of one planning request: `prompt` to the models of
// `purpose` at `thinking` for `family`, offering `tools` (MCP tools read-only)
// and asking for a reply shaped as `reply_model`.
aio::Task<nlohmann::ordered_json> first_reply(LlmPurpose purpose, ThinkingLevel thinking,
                                              std::optional<LlmFamily> family, const RecordType* reply_model,
                                              std::vector<std::string> tools, std::string prompt,
                                              std::optional<double> proxy_timeout);

// `text` between an opening fence (three backquotes and `language`) and a
// closing fence, each on its own line: "```<language>\n<text>\n```\n".
std::string fenced(const std::string& language, const std::string& text);

}  // namespace quarvo::planning_step

QUARVO_EXPORT_END
