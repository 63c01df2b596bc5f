#pragma once

// The model's tool for creating or replacing a whole project text file.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "filepath" and "contents" (text). Saves the file into the current
// checkpoint, writes the contents (parent folders created) and reports the
// change. Returns the success or error text. Blocking. Raises
// std::invalid_argument for a missing or unknown argument.
nlohmann::ordered_json store_document(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
