#pragma once

// The model's tool for listing one project folder, a page at a time, with the
// stored summaries of its entries.

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "folder_path" (text, relative to the project root), optional
// "start" (default 1) and "end" (default 500, inclusive), 1-based positions in
// the listing (folders first, then files, each by name). Returns the listing
// or an error text. Raises std::invalid_argument for a missing or unknown
// argument, and file-system failures of the scan or of an ignore file.
aio::Task<nlohmann::ordered_json> folder_contents(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
