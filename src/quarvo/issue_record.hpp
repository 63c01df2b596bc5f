#pragma once

// The record of one goal: built by assemble_ticket from the typed goal text,
// then read and extended in place by the goal's steps and tools.
//
// The first twenty fields are always there, in the order of their keys; the
// fields after them are empty optionals until their writer has run.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// A set of paths that iterates in insertion order.
class PathSet {
 public:
  PathSet() = default;
  PathSet(std::initializer_list<std::string> paths);

  // Adds `path` unless present; true when it was added.
  bool insert(const std::string& path);
  bool contains(const std::string& path) const { return index_.contains(path); }
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  void clear();
  auto begin() const { return paths_.begin(); }
  auto end() const { return paths_.end(); }
  const std::vector<std::string>& paths() const { return paths_; }

  friend bool operator==(const PathSet& a, const PathSet& b) { return a.paths_ == b.paths_; }

 private:
  std::vector<std::string> paths_;
  std::unordered_set<std::string> index_;
};

// One answered clarifying question.
struct Clarification {
  std::string question;
  std::string answer;

  friend bool operator==(const Clarification&, const Clarification&) = default;
};

// The focus and ignore patterns as typed in the goal text, kept apart from
// later additions to the issue's own lists.
struct UserLists {
  std::vector<std::string> focus = {"**"};
  std::vector<std::string> ignore = {};
};

struct Issue {
  std::string goal;
  std::vector<std::string> files = {};
  std::vector<std::string> focus = {"**"};
  std::vector<std::string> ignore = {};
  PathSet modified_files = {};
  std::vector<FileDelta> deltas = {};
  bool full_auto = false;
  bool clarify = false;
  bool no_clarify = false;
  bool commit = false;
  bool no_commit = false;
  bool yolo = false;
  ThinkingLevel thinking = ThinkingLevel::DEFAULT;
  std::optional<LlmFamily> llm_family = std::nullopt;
  std::vector<std::string> directives = {};
  bool test = false;
  bool no_test = false;
  bool build = false;
  bool no_build = false;
  UserLists user_lists = {};

  // Absent until written. prev_goal_context is present but empty when no
  // summary of the previous goal could be made.
  std::optional<std::optional<std::string>> prev_goal_context = std::nullopt;
  std::optional<std::string> epic_text = std::nullopt;
  std::optional<std::vector<Clarification>> clarification = std::nullopt;
  std::optional<std::string> clarified_goal = std::nullopt;
  std::optional<Proposal> proposal = std::nullopt;
  std::optional<double> dev_time = std::nullopt;
  std::optional<std::vector<SubTask>> task_sequence = std::nullopt;
  std::optional<std::string> checkpoint_id = std::nullopt;
  std::optional<long long> line_change_count = std::nullopt;
  std::optional<bool> thinking_boost = std::nullopt;
};

// The goal to plan from: the clarified goal when it is a non-empty text,
// else the typed goal.
const std::string& goal_text(const Issue& issue);

// The issue as a map in key order: the twenty first keys, then each later key
// that is present. `thinking` and `llm_family` are member names (null for no
// family), `modified_files` a list in insertion order.
nlohmann::ordered_json to_json(const Issue& issue);

// A subtask as a map of its fields in their order.
nlohmann::ordered_json to_json(const SubTask& task);

}  // namespace quarvo

QUARVO_EXPORT_END
