#pragma once

// The goal driver: carries one goal, or one epic, from the typed text to the
// outcome in the workflow record's goal_status.

#include <optional>
#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::objective_pipeline {

// Runs the goal (or with `epic` the epic) typed as `user_input`. Only a
// cancellation, or a failure before the sign-in check, reaches the caller;
// every other failure is recorded as "failure".
aio::Task<void> objective_pipeline(std::string user_input, bool continue_previous = false, bool epic = false,
                                   std::optional<std::string> epic_text = std::nullopt);

}  // namespace quarvo::objective_pipeline

QUARVO_EXPORT_END
