#pragma once

// The file manifest that planning prompts carry: one line per file, "- ", the
// path, " : " and its stored one-line summary. Writes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::make_document_roster {

// Stands in the line of a file without a stored one-line summary.
inline constexpr std::string_view FALLBACK_SUMMARY = "Unable to retrieve summary";

// The lines of `filepaths` in their order (a path listed twice gives two
// lines), joined by "\n" with none after the last; empty for no path.
aio::Task<std::string> make_document_roster(std::optional<std::vector<std::string>> filepaths);

}  // namespace quarvo::make_document_roster

QUARVO_EXPORT_END
