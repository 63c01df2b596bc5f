/*
 * Turns an Issue into an insertion-ordered JSON map and keeps PathSet's vector and hash set in
 * step. PathSet::insert checks the hash set first, so the vector receives each path once, and
 * iteration follows first-insertion order. to_json writes the fixed fields in a set key order. It
 * then appends each optional field only when it is engaged. Nested records go through the local
 * delta and proposal helpers and the SubTask overload.
 */
#include "quarvo/issue_record.hpp"

namespace quarvo {

using Json = nlohmann::ordered_json;

PathSet::PathSet(std::initializer_list<std::string> paths) {
  // Duplicates are dropped by insert, so {"a", "b", "a"} gives size 2 in the order a, b.
  for (const auto& path : paths) insert(path);
}

bool PathSet::insert(const std::string& path) {
  // The hash set decides membership. Returning before push_back keeps paths_ free of repeats and
  // both containers the same size.
  if (!index_.insert(path).second) return false;
  paths_.push_back(path);
  return true;
}

void PathSet::clear() {
  // Both containers are emptied together, or contains() and iteration would disagree.
  paths_.clear();
  index_.clear();
}

namespace {

Json delta_json(const FileDelta& delta) {
  return Json{{"filepath", delta.filepath}, {"explanation", delta.explanation}, {"deleted", delta.deleted}};
}

Json proposal_json(const Proposal& proposal) {
  return Json{{"text", proposal.text},
              {"dev_time", proposal.dev_time},
              {"modify_files", proposal.modify_files},
              {"context_files", proposal.context_files},
              {"remove_documents", proposal.remove_documents}};
}

}  // namespace

const std::string& goal_text(const Issue& issue) {
  // An engaged but empty clarified_goal counts as absent: "" falls back to goal, while any
  // non-empty text wins.
  return issue.clarified_goal && !issue.clarified_goal->empty() ? *issue.clarified_goal : issue.goal;
}

Json to_json(const SubTask& task) {
  return Json{{"task_id", task.task_id},
              {"short_desc", task.short_desc},
              {"instructions", task.instructions},
              {"dev_time", task.dev_time},
              {"modify_files", task.modify_files},
              {"context_files", task.context_files},
              {"remove_documents", task.remove_documents}};
}

Json to_json(const Issue& issue) {
  Json out = Json::object();
  out["goal"] = issue.goal;
  out["files"] = issue.files;
  out["focus"] = issue.focus;
  out["ignore"] = issue.ignore;
  out["modified_files"] = issue.modified_files.paths();
  Json deltas = Json::array();
  for (const auto& delta : issue.deltas) deltas.push_back(delta_json(delta));
  out["deltas"] = std::move(deltas);
  out["full_auto"] = issue.full_auto;
  out["clarify"] = issue.clarify;
  out["no_clarify"] = issue.no_clarify;
  out["commit"] = issue.commit;
  out["no_commit"] = issue.no_commit;
  out["yolo"] = issue.yolo;
  // The enum is stored by member name through enum_name, not by number.
  out["thinking"] = std::string(enum_name(issue.thinking));
  // A missing family becomes JSON null, so this key is always written, unlike the optional keys
  // below.
  out["llm_family"] = issue.llm_family ? Json(std::string(enum_name(*issue.llm_family))) : Json(nullptr);
  out["directives"] = issue.directives;
  out["test"] = issue.test;
  out["no_test"] = issue.no_test;
  out["build"] = issue.build;
  out["no_build"] = issue.no_build;
  out["user_lists"] = Json{{"focus", issue.user_lists.focus}, {"ignore", issue.user_lists.ignore}};

  if (issue.prev_goal_context) {
    // The outer optional decides whether the key appears at all. An engaged outer holding no inner
    // text writes null, the "present but empty" case.
    out["prev_goal_context"] = *issue.prev_goal_context ? Json(**issue.prev_goal_context) : Json(nullptr);
  }
  if (issue.epic_text) out["epic_text"] = *issue.epic_text;
  if (issue.clarification) {
    Json entries = Json::array();
    for (const auto& entry : *issue.clarification)
      entries.push_back({{"question", entry.question}, {"answer", entry.answer}});
    out["clarification"] = std::move(entries);
  }
  if (issue.clarified_goal) out["clarified_goal"] = *issue.clarified_goal;
  if (issue.proposal) out["proposal"] = proposal_json(*issue.proposal);
  if (issue.dev_time) out["dev_time"] = *issue.dev_time;
  if (issue.task_sequence) {
    Json tasks = Json::array();
    for (const auto& task : *issue.task_sequence) tasks.push_back(to_json(task));
    out["task_sequence"] = std::move(tasks);
  }
  if (issue.checkpoint_id) out["checkpoint_id"] = *issue.checkpoint_id;
  if (issue.line_change_count) out["line_change_count"] = *issue.line_change_count;
  if (issue.thinking_boost) out["thinking_boost"] = *issue.thinking_boost;
  return out;
}

}  // namespace quarvo
