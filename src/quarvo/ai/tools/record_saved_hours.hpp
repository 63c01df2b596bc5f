#pragma once

// The model's report of the developer hours it estimates for the goal; a large
// goal at the default thinking level gets the thinking boost for the rest of
// the proposal step.

#include <optional>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// The text given when the estimate is missing or no number.
inline constexpr const char* USAGE_ERROR =
    "ERROR: dev_time must be a number (e.g., 3 or 3.5). Call as: record_saved_hours(dev_time=<hours>)";

// Argument: optional "dev_time". Returns the acknowledgement, or USAGE_ERROR
// when the estimate is no number. Sets the "thinking_boost" for an
// estimate above DEV_TIME_THINKING_TRANSITION (NaN and infinity included) when
// the goal runs at the default thinking level; never lowers it. Blocking.
// Raises std::invalid_argument for an unknown argument.
nlohmann::ordered_json record_saved_hours(nlohmann::ordered_json args);

namespace detail {
// float(value) for a number, a boolean or a numeric text; none otherwise.
std::optional<double> _parse_dev_time(const nlohmann::ordered_json& value);
bool _should_enable_boost(double estimate);
}  // namespace detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
