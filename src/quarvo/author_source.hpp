#pragma once

// The code-writing step: one model request in which the model edits, writes
// and deletes project files through its tools and then reports each file it
// changed. The request is made for the whole goal or for one subtask of its
// plan; while it runs, the file-deletion tool may delete only the paths that
// the accepted plan (or the subtask) names for deletion.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/issue_record.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::author_source {

// A thinking level given by member or by its name (any letter case).
using ThinkingChoice = std::variant<ThinkingLevel, std::string>;

// The tools offered to the model, in order, for a goal and for a subtask alike.
extern const std::vector<std::string> AUTHOR_SOURCE_TOOLS;

// Writes the code of the running goal (`subtask` none) or of one `subtask`
// map of its plan ("task_id", "instructions", "dev_time", "modify_files",
// "context_files", "remove_documents"), and returns the model's account of
// the files it created, changed or deleted, in the model's order (empty when
// the reply carries none). In goal mode the deletion scope
// is the subtask's "remove_documents", or the accepted proposal's, an absent
// list being an empty one; in other modes deletion is not limited. The scope
// in force before the call is restored afterwards, also when it fails. Prompt
// failures (a subtask without "instructions", a failing tree or roster read)
// propagate before any model is called; model failures propagate after the
// scope was left.
aio::Task<std::vector<FileDelta>> author_source(std::optional<nlohmann::ordered_json> subtask = std::nullopt,
                                                std::optional<ThinkingChoice> thinking_override = std::nullopt);

namespace detail {

// The fixed texts that open the two prompts and the MCP guidance of the subtask prompt.
extern const std::string_view GOAL_INTRODUCTION;
extern const std::string_view SUBTASK_INTRODUCTION;
extern const std::string_view MCP_TOOL_USE;

// The goal prompt from the running goal's issue and the project state.
aio::Task<std::string> _build_prompt_for_goal();
// The prompt for one subtask map of the running goal's plan.
aio::Task<std::string> _build_prompt_for_subtask(nlohmann::ordered_json subtask);
// The epic section for `issue`; empty when its epic text is absent or blank.
std::string _build_epic_context_section(const Issue& issue);

// The level of the request: the issue's own level when it is not DEFAULT,
// else the override when it is not DEFAULT, else MORE for a subtask estimated
// above DEV_TIME_THINKING_TRANSITION hours, else DEFAULT.
ThinkingLevel _select_thinking_for_call(const std::optional<nlohmann::ordered_json>& subtask,
                                        const std::optional<ThinkingChoice>& thinking_override = std::nullopt);
// A member as it is; a text by member name in any letter case; DEFAULT otherwise.
ThinkingLevel _normalize_issue_thinking(const nlohmann::ordered_json& raw);
ThinkingLevel _normalize_issue_thinking(const std::optional<ThinkingChoice>& raw);
// A number or boolean as a double; a text as Python's float() reads it; none otherwise.
std::optional<double> _parse_dev_time(const nlohmann::ordered_json& value);

}  // namespace detail

}  // namespace quarvo::author_source

QUARVO_EXPORT_END
