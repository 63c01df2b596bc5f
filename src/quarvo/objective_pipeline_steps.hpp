#pragma once

// The steps of the goal road that the driver awaits one after the other. Each
// reads and extends the current issue through get_workflow_state().

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/issue_record.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::objective_pipeline {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Driver and preparation (objective_pipeline.cpp)

void _reset_goal_authorizations();
void _restore_objective_pipeline_input();
aio::Task<void> prep_system(std::string user_input, bool continue_previous = false);
void merge_cli_directives_into_issue();
aio::Task<void> run_pick_documents();

// ---------------------------------------------------------------------------
// Clarification and proposal review (pipeline_review.cpp)

aio::Task<void> run_refine_objective(bool epic = false);
aio::Task<std::string> _get_clarification_answer(std::string question);
aio::Task<void> run_reword_objective();
aio::Task<void> run_suggest_approach(bool auto_accept = false);
void _accept_proposal(const Json& proposal);
std::string _get_goal_text(const Issue& issue);
std::string _get_proposal_text(const Issue& issue);

// ---------------------------------------------------------------------------
// Code writing, change notes and the goal-context file (pipeline_authoring.cpp)

aio::Task<void> run_split_into_steps();
aio::Task<void> run_author_source();
int _list_tasks(const std::vector<SubTask>& task_sequence);
std::vector<std::string> _get_goal_checkpoint_files(const Issue& issue);
// Runs the subtasks in order and returns their merged notes; the notes of
// each subtask that completes are also appended to `completed` when given,
// so they outlive a later subtask's failure.
aio::Task<std::vector<FileDelta>> _execute_subtasks(std::vector<SubTask> task_sequence,
                                                    std::vector<FileDelta>* completed = nullptr);
std::vector<FileDelta> _collate_deltas(const std::vector<FileDelta>& accumulated_deltas);
std::string _format_delta_entry(const FileDelta& file_info);
std::string _format_deltas_section(const std::vector<FileDelta>& deltas);
void _write_context_file(const std::string& content);
void save_context(const Issue& issue);
std::string _compose_goal_context(const Issue& issue);
std::string _build_section(std::string_view title, std::string_view body);
std::string _prior_objective_background(const Issue& issue);
void print_explanations();

// ---------------------------------------------------------------------------
// Tests, lint, build and commit (pipeline_checks.cpp)

aio::Task<void> run_repair_checks();
aio::Task<void> run_style_check_source();
aio::Task<void> run_compile_workspace();
aio::Task<void> run_auto_commit();

// ---------------------------------------------------------------------------
// Epic review and the goal-set file (pipeline_epic.cpp). A goal set is the
// map that suggest_objectives returns ("slug", "goals").

aio::Task<Json> run_suggest_objectives(bool auto_accept = false);
aio::Task<std::string> _get_epic_feedback();
aio::Task<Json> _regenerate_after_epic_edit();
std::string _safe_epic_slug(const Json& slug);
Json _get_epic_value(const Json& item, std::string_view key, Json fallback = nullptr);
void _attach_epic_context(const std::optional<std::string>& epic_text);
aio::Task<Json> _review_epic_goals(Json goal_set);
aio::Task<std::string> _get_epic_choice();
aio::Task<Json> _regenerate_after_epic_feedback(Json goal_set);
aio::Task<void> _edit_epic();
aio::Task<std::vector<std::string>> _get_goal_directives();
void _display_epic_goals(const Json& goal_set);
std::filesystem::path _write_epic_goals(const Json& goal_set, const std::string& epic_text,
                                        const std::vector<std::string>& epic_directives,
                                        const std::vector<std::string>& goal_directives);

}  // namespace quarvo::objective_pipeline

QUARVO_EXPORT_END
