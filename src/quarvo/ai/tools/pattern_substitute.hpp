#pragma once

// The model's tool for changing one project file by a Python regular
// expression and replacement template.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// `args`: {"filepath", "regex_pattern", "replace_string"} and nothing else
// (std::invalid_argument otherwise). Replaces every match in the file and
// answers with the outcome text; failures of the work are answered, not raised.
nlohmann::ordered_json pattern_substitute(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
