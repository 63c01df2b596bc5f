#pragma once

// One-line file summaries read from the summaries database, keyed by the
// stored project-relative path. A read never creates the project's private
// folder or the database: without a database the answer is empty. Every other
// fault of the database reaches the caller.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/db.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::fetch_brief_digests {

// The largest number of paths that one query names.
inline constexpr std::size_t BATCH_SIZE = 100;

using ShortSummaries = std::map<std::string, std::string>;

// The stored one-line summaries of `filepaths` (each matched exactly as
// given), or of every stored file when none are given, exactly as stored.
// Paths without a row are absent.
aio::Task<ShortSummaries> fetch_brief_digests(std::optional<std::vector<std::string>> filepaths = std::nullopt);

namespace detail {
// The rows of every batch's read of `requested_paths` (distinct, not empty),
// batch after batch.
aio::Task<std::vector<db::Row>> _fetch_batched_rows(db::DB* db, std::vector<std::string> requested_paths);
}  // namespace detail

}  // namespace quarvo::fetch_brief_digests

QUARVO_EXPORT_END
