#pragma once

// The model's tool for changing a project file by exact text.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "filepath", "old_string", "new_string" (text) and optional
// "expected_replacements". Without a count exactly one occurrence of
// old_string must exist and is replaced; with one, the occurrences must number
// that many and all are replaced. Returns the result text. Blocking. Raises
// std::invalid_argument for a missing or unknown argument.
nlohmann::ordered_json patch_document(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
