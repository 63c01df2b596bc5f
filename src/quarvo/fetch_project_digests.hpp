#pragma once

// Stored file summaries read from the summaries database, keyed by the stored
// project-relative path. A read-only view: it never creates the database and
// turns every database or data fault into an empty answer and a log entry.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/db.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::fetch_project_digests {

// The largest number of paths that one query names.
inline constexpr std::size_t BATCH_SIZE = 100;

// The stored summaries of `filepaths` (each matched exactly as given), or of
// every stored file when none are given: a map from path to its parsed summary
// object. Paths without a usable row are absent. Raises only when the session
// record is not set up, and on cancellation.
aio::Task<nlohmann::ordered_json> fetch_project_digests(
    std::optional<std::vector<std::string>> filepaths = std::nullopt);

namespace detail {
// The summaries database of the session's project.
std::filesystem::path _summaries_db_path();
// Consecutive slices of at most `batch_size` paths, in order.
std::vector<std::vector<std::string>> _chunk_filepaths(const std::vector<std::string>& filepaths,
                                                       std::size_t batch_size);
// `select` restricted to the rows whose rel_path is one of `batch`: the
// statement "<select> WHERE rel_path IN (?,...,?)" and the paths as its values.
std::pair<std::string, db::Positional> _batch_query(std::string_view select, const std::vector<std::string>& batch);
// The parsed text when it is a JSON object; null for any other JSON value, and
// null after an error log entry naming `rel_path` when it is not JSON at all.
nlohmann::ordered_json _parse_data(const std::string& raw_json, const std::string& rel_path);
// Stores the usable rows of one read into `results`.
void _collect_rows(const std::vector<db::Row>& rows, nlohmann::ordered_json& results);
}  // namespace detail

}  // namespace quarvo::fetch_project_digests

QUARVO_EXPORT_END
