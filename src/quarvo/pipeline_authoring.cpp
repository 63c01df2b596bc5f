/*
 * Writes the goal's code and records what changed. run_split_into_steps asks for subtasks only for
 * a proposal whose dev_time passes a threshold. run_author_source then writes the whole goal
 * behind one checkpoint, or each subtask behind its own. If a subtask fails, it reverts and
 * rewrites the whole goal with more thinking. Notes are merged per path into issue.deltas, which
 * save_context writes as markdown with the goal, plan and previous context, and which
 * print_explanations shows.
 */
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/richtext/text.hpp"
#include "quarvo/author_source.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/split_into_steps.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::objective_pipeline {

namespace {

namespace fs = std::filesystem;

logger::Logger log() { return logger::get("quarvo.objective_pipeline"); }

// Fewer described subtasks than this and the goal is written in one run.
constexpr int MIN_LISTED_SUBTASKS = 2;

// The checkpoint is made on a worker thread and its result is discarded.
aio::Task<void> checkpoint_files(std::vector<std::string> files) {
  co_await aio::to_thread([files = std::move(files)] { return checkpoints::create_new_checkpoint(files); });
}

// The path as a merge key: separators and "." parts collapsed, "dir/.." folded,
// no trailing separator; the file system is not consulted.
std::string delta_key(const std::string& filepath) {
  // "src/./a//b/../c.cpp" becomes "src/a/c.cpp", "dir/" becomes "dir", and "" becomes ".".
  std::string key = fs::path(filepath).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key.empty() ? "." : key;
}

// Writes the whole goal in one run behind one checkpoint of the plan's files.
aio::Task<void> author_whole_goal() {
  // The checkpoint covers the proposal's modified files and then its removed ones; without a
  // proposal the list is empty.
  co_await checkpoint_files(_get_goal_checkpoint_files(get_workflow_state().issue));
  std::vector<FileDelta> deltas = co_await author_source::author_source();
  get_workflow_state().issue.deltas = std::move(deltas);
}

}  // namespace

aio::Task<void> run_split_into_steps() {
  const Issue& issue = get_workflow_state().issue;
  // Splitting needs both a proposal and a dev_time strictly above SUBTASKS_TRANSITION_TIME; a
  // dev_time equal to it writes the goal in one run.
  if (!issue.proposal || !issue.dev_time || *issue.dev_time <= env::SUBTASKS_TRANSITION_TIME) co_return;
  std::optional<std::string> failure;
  try {
    get_state().tui->disable_input("Generating subtasks");
    Json tasks = co_await split_into_steps::split_into_steps();
    // The reply is re-parsed from text to turn the ordered json into the type SubTask converts
    // from. A malformed reply throws and is only logged, leaving task_sequence as it was.
    auto task_sequence = nlohmann::json::parse(tasks.dump()).get<std::vector<SubTask>>();
    get_workflow_state().issue.task_sequence = std::move(task_sequence);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log()->error("split_into_steps failed\n{}", *failure);
}

aio::Task<void> run_author_source() {
  get_state().tui->disable_input("Writing code");
  std::optional<std::vector<SubTask>> task_sequence = get_workflow_state().issue.task_sequence;
  // _list_tasks runs only for a non-empty sequence, and it prints the list even when it then falls
  // back. With three subtasks of which one has a short_desc, the count is 1 and the whole goal is
  // written in one run.
  if (!task_sequence || task_sequence->empty() || _list_tasks(*task_sequence) < MIN_LISTED_SUBTASKS) {
    co_await author_whole_goal();
    co_return;
  }

  // The notes of the subtasks that completed: their changes stay on disk
  // when a later subtask fails, so they join the rerun's notes.
  std::vector<FileDelta> completed;
  std::optional<std::string> failure;
  try {
    std::vector<FileDelta> deltas = co_await _execute_subtasks(std::move(*task_sequence), &completed);
    get_workflow_state().issue.deltas = std::move(deltas);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) co_return;

  log()->error("Error running subtasks\n{}", *failure);
  // The rerun gets no subtask and ThinkingLevel::MORE. Its notes follow the completed ones and are
  // collated, so a path touched by both gets one entry with both explanations.
  co_await aio::to_thread([] { checkpoints::revert_to_checkpoint(); });
  std::vector<FileDelta> rerun = co_await author_source::author_source(std::nullopt, ThinkingLevel::MORE);
  completed.insert(completed.end(), rerun.begin(), rerun.end());
  get_workflow_state().issue.deltas = _collate_deltas(completed);
}

// Subtasks with an empty short_desc are neither shown nor counted.
int _list_tasks(const std::vector<SubTask>& task_sequence) {
  cout("\nQuarvo will now work through the following subtasks:", "green");
  int listed = 0;
  for (const SubTask& subtask : task_sequence) {
    if (subtask.short_desc.empty()) continue;
    cout("  \u2500 " + subtask.short_desc);
    ++listed;
  }
  return listed;
}

// Modified files come before removed ones, and duplicates are kept.
std::vector<std::string> _get_goal_checkpoint_files(const Issue& issue) {
  if (!issue.proposal) return {};
  std::vector<std::string> files = issue.proposal->modify_files;
  files.insert(files.end(), issue.proposal->remove_documents.begin(), issue.proposal->remove_documents.end());
  return files;
}

// Each subtask is checkpointed just before it is written. Its notes go to `completed` at once, but
// the merged result is returned only when every subtask finishes.
aio::Task<std::vector<FileDelta>> _execute_subtasks(std::vector<SubTask> task_sequence,
                                                    std::vector<FileDelta>* completed) {
  std::vector<FileDelta> collected;
  cout("\n");
  for (const SubTask& subtask : task_sequence) {
    std::vector<std::string> files = subtask.modify_files;
    files.insert(files.end(), subtask.remove_documents.begin(), subtask.remove_documents.end());
    co_await checkpoint_files(std::move(files));
    std::vector<FileDelta> deltas = co_await author_source::author_source(to_json(subtask));
    collected.insert(collected.end(), deltas.begin(), deltas.end());
    if (completed) completed->insert(completed->end(), deltas.begin(), deltas.end());
    print_runs({{subtask.short_desc + ": ", "white"}, {"COMPLETED", "green"}});
  }
  co_return _collate_deltas(collected);
}

// Entries keep the order and path text of each path's first appearance. Later notes for the same
// key add their explanation after a blank line, and deleted stays true once any note sets it.
// "a/b.cpp" followed by a deleted "a/./b.cpp" gives one deleted "a/b.cpp" entry.
std::vector<FileDelta> _collate_deltas(const std::vector<FileDelta>& accumulated_deltas) {
  std::vector<FileDelta> merged;
  std::map<std::string, std::size_t> index;
  for (const FileDelta& delta : accumulated_deltas) {
    auto [slot, inserted] = index.try_emplace(delta_key(delta.filepath), merged.size());
    if (inserted) {
      merged.push_back(delta);
      continue;
    }
    FileDelta& stored = merged[slot->second];
    stored.explanation += "\n\n" + delta.explanation;
    stored.deleted = stored.deleted || delta.deleted;
  }
  return merged;
}

std::string _format_delta_entry(const FileDelta& file_info) {
  return "- " + file_info.filepath + (file_info.deleted ? " (DELETED)" : "") + "\n" + file_info.explanation;
}

std::string _format_deltas_section(const std::vector<FileDelta>& deltas) {
  std::string section = "## Code changes\n\n";
  if (deltas.empty()) return section + "No code changes were generated.";
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (i > 0) section += "\n\n";
    section += _format_delta_entry(deltas[i]);
  }
  return section;
}

// Parent folders are created and the file is truncated. An open or write failure throws
// runtime_error, which save_context catches.
void _write_context_file(const std::string& content) {
  const fs::path file = get_project_state().project_root / env::PREV_GOAL_CONTEXT_FILE;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot open " + file.string() + " for writing");
  out << content;
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// A failed save is only logged; the run goes on to the checks.
void save_context(const Issue& issue) {
  try {
    _write_context_file(_compose_goal_context(issue));
    cout("\nSaved goal context to " + std::string(env::PREV_GOAL_CONTEXT_FILE), "blue");
  } catch (const std::exception& e) {
    log()->error("Error saving goal context to {}\n{}", env::PREV_GOAL_CONTEXT_FILE, e.what());
  }
}

// There are four sections separated by blank lines. The code-changes section has its own heading
// and its own text for no changes.
std::string _compose_goal_context(const Issue& issue) {
  return _build_section("Goal", _get_goal_text(issue)) + "\n\n" +
         _build_section("Implementation Plan", _get_proposal_text(issue)) + "\n\n" +
         _format_deltas_section(issue.deltas) + "\n\n" +
         _build_section("Previous Goal Context", _prior_objective_background(issue));
}

std::string _build_section(std::string_view title, std::string_view body) {
  // An empty body becomes "(Not provided)", as with a goal that has no previous context.
  return "## " + std::string(title) + "\n\n" + std::string(body.empty() ? "(Not provided)" : body);
}

std::string _prior_objective_background(const Issue& issue) {
  // An absent outer or inner value, or empty text, gives an empty body, which _build_section shows
  // as "(Not provided)".
  if (!issue.prev_goal_context || !*issue.prev_goal_context || (*issue.prev_goal_context)->empty()) return "";
  return "```markdown\n" + **issue.prev_goal_context + "\n```";
}

void print_explanations() {
  cout("\nExplanation of code changes:", "underline");
  const std::vector<FileDelta>& deltas = get_workflow_state().issue.deltas;
  if (deltas.empty()) {
    cout("No code changes were generated.", "yellow");
    return;
  }
  for (const FileDelta& delta : deltas) {
    // Deleted files are shown in red with a "(DELETED)" mark; each explanation is rendered as
    // markdown.
    if (delta.deleted) {
      cout("\n" + delta.filepath + " (DELETED)", "red");
    } else {
      cout("\n" + delta.filepath, "blue");
    }
    cout(delta.explanation, "markdown");
  }
}

}  // namespace quarvo::objective_pipeline
