#pragma once

// The model's tool for reading a project text file by windows of lines.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "filepath" (text), optional "start_line" (default 1) and
// "end_line" (default 2000, inclusive), 1-based. Returns the window's text,
// with a notice when lines follow it, or an error text. Blocking. Raises
// std::invalid_argument for a missing or unknown argument.
nlohmann::ordered_json open_document(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
