#pragma once

// The goal-set step: the model breaks the current epic into an ordered set of
// goals, or revises a previous set after the user's feedback.

#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::suggest_objectives {

// The goal-set map ({"slug", "goals"}) validated against EpicGoals. The epic is
// the current issue's; `previous_goals` and `feedback` ask for a revision of
// that set. Failures pass through.
aio::Task<nlohmann::ordered_json> suggest_objectives(
    std::optional<nlohmann::ordered_json> previous_goals = std::nullopt,
    std::optional<std::string> feedback = std::nullopt);

namespace detail {

aio::Task<std::string> _build_prompt(std::optional<nlohmann::ordered_json> previous_goals = std::nullopt,
                                     std::optional<std::string> feedback = std::nullopt);

// The previous-goals section, the feedback section and the revision
// instruction of a revision prompt; each empty when its input is none (the
// instruction is there when either input is given).
std::tuple<std::string, std::string, std::string> _build_refinement_sections(
    const std::optional<nlohmann::ordered_json>& previous_goals, const std::optional<std::string>& feedback);

}  // namespace detail

}  // namespace quarvo::suggest_objectives

QUARVO_EXPORT_END
