#pragma once

// The model's tool for deleting one project file, and the scope that limits,
// for the running task, which files it may delete.

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Argument: "filepath" (text), the file relative to the project root. Saves
// the file into the current checkpoint, deletes it and records it as modified;
// symbolic links, paths outside the project, protected paths, paths the
// current deletion authorization does not list and anything but a regular
// file are refused. Returns the result text; never raises but for a missing
// or unknown argument (std::invalid_argument). Blocking.
nlohmann::ordered_json remove_document(nlohmann::ordered_json args);

// While it lives, the running task (and the workers it hands tool calls to)
// may delete only the listed files: `filepaths` is null (no limit) or a list
// of project-relative paths, normalised now through the project path guard
// (entries the guard refuses, and null entries, are skipped). An entry of
// another kind raises std::invalid_argument and leaves the limit unchanged.
// Destroying it restores the previous limit. Scopes nest.
class goal_deletion_authorization {
 public:
  explicit goal_deletion_authorization(const nlohmann::ordered_json& filepaths);
  ~goal_deletion_authorization();
  goal_deletion_authorization(const goal_deletion_authorization&) = delete;
  goal_deletion_authorization& operator=(const goal_deletion_authorization&) = delete;

 private:
  std::shared_ptr<const std::set<std::string>> previous_;
};

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
