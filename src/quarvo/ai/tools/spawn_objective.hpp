#pragma once

// The chat model's goal-launch tool: turns a proposal made in chat into a goal
// run, then resumes the chat with a note of the outcome.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/live_context.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

inline constexpr const char* EMPTY_GOAL_REPLY = "No goal was launched because the proposed goal was empty.";

// Argument "goal" (required). A blank goal gives EMPTY_GOAL_REPLY. Otherwise
// notes the proposal in both chat histories, starts the launch handler in the
// background and raises QuarvoAbortChat, which ends the chat's request and
// the chat loop. Raises std::invalid_argument for wrong arguments.
aio::Task<nlohmann::ordered_json> spawn_objective(nlohmann::ordered_json args);

namespace detail {
// Offers the proposal, stripped of its directives and with "#no-clarify"
// added, for editing as the goal; runs the submitted goal in
// current_goal_task, notes its outcome in the chat and resumes the chat. A
// blank submission resumes the chat without a note; a cancellation ends it
// quietly and an error with a red line, both with command input again.
aio::Task<void> _handle_spawn_objective(std::string goal);
// Notes the finished goal in both histories when goal_status is "success" and
// clears current_goal_task; false (nothing written) otherwise.
bool _append_goal_completion_to_chat(WorkflowState& workflow_state, const std::string& submitted_goal);
void _append_goal_failure_to_chat();
nlohmann::ordered_json _build_goal_completion_message(const Issue& issue, const std::string& submitted_goal);
// "- `path` (DELETED): explanation"; " (DELETED)" only for a deleted file.
std::string _format_goal_delta(const FileDelta& delta);
// The first non-empty of the clarified goal, the goal and the submitted text, without directives.
std::string _get_final_goal(const Issue& issue, const std::string& submitted_goal);
}  // namespace detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
