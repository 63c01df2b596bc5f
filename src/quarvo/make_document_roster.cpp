/*
 * Builds the manifest text by looking up each requested path in the stored brief summaries and
 * using the fallback text for any path without one.
 */
#include "quarvo/make_document_roster.hpp"

#include "quarvo/fetch_brief_digests.hpp"

namespace quarvo::make_document_roster {

aio::Task<std::string> make_document_roster(std::optional<std::vector<std::string>> filepaths) {
  const auto summaries = co_await fetch_brief_digests::fetch_brief_digests(filepaths);
  std::string out;
  if (!filepaths) co_return out;
  for (const auto& path : *filepaths) {
    // Compares addresses, not text, so only the first element goes without a leading newline, and
    // a repeated path still gets its own line.
    if (&path != &filepaths->front()) out += '\n';
    auto it = summaries.find(path);
    out += "- " + path + " : " + (it != summaries.end() ? it->second : std::string(FALLBACK_SUMMARY));
  }
  co_return out;
}

}  // namespace quarvo::make_document_roster
