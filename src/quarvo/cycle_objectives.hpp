#pragma once

// The goal-set run: works through the goals of a goal set that are not yet
// complete, one goal workflow at a time inside the calling task, marks each
// goal that succeeded complete and ticks it in the goal-set file, and stops at
// the first goal that does not succeed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::cycle_objectives {

using Json = nlohmann::ordered_json;

// Validates `goals` (GoalValidationError leaves before any goal runs), then
// runs its incomplete goals in order with the set's epic text (condensed once
// when longer than MAX_EPIC_LENGTH). Returns SUCCESS, or FAILED at the first
// goal whose goal_status is not "success" (after writing "Failed to complete
// goal: <text>" to standard output). After each success the goal's "complete"
// becomes true in `*goals` and, with a `filename`, every complete goal is
// ticked in that file. A cancellation passes through; the running goal is
// neither marked nor ticked.
aio::Task<EpicIterationStatus> cycle_objectives(std::shared_ptr<Json> goals,
                                                std::optional<std::filesystem::path> filename = std::nullopt);

namespace detail {
// The source ordinals of the complete entries of `goals`, in list order.
std::vector<long long> _get_completed_goal_ordinals(const Json& goals);

// Ticks the goals with these source ordinals in the goal-set file, keeping
// every other byte; rewrites the file (atomically, mode kept) only when a line
// changed. Read and write failures are logged as warnings, never thrown.
void _update_completion_file(const std::filesystem::path& filename, const std::vector<long long>& source_goal_ordinals);
}  // namespace detail

}  // namespace quarvo::cycle_objectives

QUARVO_EXPORT_END
