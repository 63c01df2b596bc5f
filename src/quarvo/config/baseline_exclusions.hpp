#pragma once

// The default content of the project ignore file, in gitignore syntax.

#include <string_view>

namespace quarvo::config {

// Begins with a newline and ends with a newline after the last pattern.
extern const std::string_view BASELINE_EXCLUSIONS;

}  // namespace quarvo::config
