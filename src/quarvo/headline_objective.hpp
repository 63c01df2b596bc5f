#pragma once

// The goal headline step: a one-line summary of the current goal for the
// first line of its commit message. Every model problem falls back to goal
// text, so the caller always has a line to commit with.

#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::headline_objective {

// The model's one-line summary of the current issue's goal (its clarified goal
// when non-empty), trimmed; the goal without directives when the model gives
// nothing usable; the goal when the goal is empty of words or the
// request fails. Only a missing goal, or cancellation, propagates.
aio::Task<std::string> headline_objective();

// The prompt that asks for the summary of `processed_goal`.
std::string build_one_line_goal_prompt(const std::string& processed_goal);

namespace detail {
// `text` with every goal directive removed (any letter case), trimmed once.
std::string _strip_all_directives(const std::string& text);
}  // namespace detail

}  // namespace quarvo::headline_objective

QUARVO_EXPORT_END
