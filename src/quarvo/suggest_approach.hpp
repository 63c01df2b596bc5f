#pragma once

// The solution proposal step: for the current goal the model writes a
// Markdown proposal, estimates the developer hours it takes and lists the
// files to change, to consult and to delete. It may look around with
// read-only tools and report its estimate as it works, which can move the
// running request to a stronger model.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::suggest_approach {

// The proposal map of the current issue, as validated against Proposal.
// `previous_proposal` and `feedback` (both non-empty) ask for a revision;
// `dev_time`, the previous estimate, can raise the thinking level. Clears the
// issue's "thinking_boost" after the reply; failures pass through.
aio::Task<nlohmann::ordered_json> suggest_approach(std::optional<std::string> previous_proposal = std::nullopt,
                                                   std::optional<std::string> feedback = std::nullopt,
                                                   std::optional<double> dev_time = std::nullopt);

namespace detail {
aio::Task<std::string> _build_prompt(std::optional<std::string> previous_proposal = std::nullopt,
                                     std::optional<std::string> feedback = std::nullopt);
// MORE when the estimate is above DEV_TIME_THINKING_TRANSITION and the goal is
// at the default level; otherwise the goal's own level.
ThinkingLevel _set_thinking_level(std::optional<double> dev_time);
}  // namespace detail

}  // namespace quarvo::suggest_approach

QUARVO_EXPORT_END
