#pragma once

// The goal rewording step: the goal (or epic) and the answers to the
// clarifying questions become one self-contained goal text.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/issue_record.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::reword_objective {

// The reply's "clarified_goal"; the issue's goal when the reply has none.
// Failures pass through.
aio::Task<std::string> reword_objective(Issue issue);

namespace detail {
std::string _build_prompt(const Issue& issue);
}  // namespace detail

}  // namespace quarvo::reword_objective

QUARVO_EXPORT_END
