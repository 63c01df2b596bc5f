#pragma once

// One-line hints on using Quarvo, one of which the spinner shows while work runs.

#include <array>
#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

extern const std::array<std::string_view, 45> TIPS;

}  // namespace quarvo::config

QUARVO_EXPORT_END
