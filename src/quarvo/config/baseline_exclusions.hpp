#pragma once

// The default content of the project ignore file, in gitignore syntax.

#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

// Begins with a newline and ends with a newline after the last pattern.
extern const std::string_view BASELINE_EXCLUSIONS;

}  // namespace quarvo::config

QUARVO_EXPORT_END
