#pragma once

// The model's tool for the stored summaries of chosen project files.

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

inline constexpr const char* NO_SUMMARY_TEXT = "No summary found for this file.";
inline constexpr const char* DIGESTS_ERROR_TEXT = "Error getting file summaries.";

// `args`: {"filepaths": [...]} and nothing else (std::invalid_argument
// otherwise). Answers with one line of JSON mapping every distinct path, in the
// order of first occurrence, to its stored summary or to NO_SUMMARY_TEXT; any
// failure gives DIGESTS_ERROR_TEXT.
aio::Task<nlohmann::ordered_json> fetch_document_digests(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
