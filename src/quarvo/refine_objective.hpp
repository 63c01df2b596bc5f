#pragma once

// The clarifying-questions step: the model reads the goal (or the epic), the
// answers given so far and the goal's files, may look around with read-only
// tools, and asks what the user should answer before the work is planned.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/issue_record.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::refine_objective {

// The model's questions in its order, each as {"question": text}, followed by
// CATCH_ALL_QUESTION when there is at least one; empty when the model asks
// none. Failures pass through.
aio::Task<nlohmann::ordered_json> refine_objective(Issue issue, bool epic = false);

namespace detail {
aio::Task<std::string> _build_goal_prompt(Issue issue);
aio::Task<std::string> _build_epic_prompt(Issue issue);
}  // namespace detail

}  // namespace quarvo::refine_objective

QUARVO_EXPORT_END
