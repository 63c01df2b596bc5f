#pragma once

// The planning step that chooses a goal's files: the model sees the goal, its
// clarifications, the proposal, the previous goal's context and the codebase
// listing, may look around the project with read-only tools, and names the
// relevant files. Only project files that the goal's focus and ignore
// patterns admit are kept.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/issue_record.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::pick_documents {

// The selected paths of the goal `issue`, each once, in no particular order.
// Lists the issue's files and the focus and ignore patterns
// typed with the goal. Throws std::invalid_argument "Invalid 'files' in AI response"
// when the reply's "files" is not a list; model failures pass through.
aio::Task<std::vector<std::string>> pick_documents(Issue issue);

namespace detail {
// The step's prompt for `issue`.
aio::Task<std::string> _build_prompt(Issue issue);
}  // namespace detail

}  // namespace quarvo::pick_documents

QUARVO_EXPORT_END
