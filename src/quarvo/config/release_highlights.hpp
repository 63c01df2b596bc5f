#pragma once

// What the current release adds, printed in the welcome text in this order.

#include <array>
#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

extern const std::array<std::string_view, 5> RELEASE_HIGHLIGHTS;

}  // namespace quarvo::config

QUARVO_EXPORT_END
