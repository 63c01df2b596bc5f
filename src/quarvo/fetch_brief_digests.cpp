/*
 * Reads the rel_path and short_summary columns of file_summaries into a map keyed by path. The
 * entry point removes duplicate requested paths and returns empty when the database file is
 * absent. Otherwise it opens the database and reads either every row in one query or the requested
 * paths in batches of at most BATCH_SIZE, using the chunker and query builder of
 * fetch_project_digests. It hands the close to aio::finally together with the read.
 */
#include "quarvo/fetch_brief_digests.hpp"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/pytext/text.hpp"
#include "quarvo/fetch_project_digests.hpp"

namespace quarvo::fetch_brief_digests {

namespace fs = std::filesystem;
namespace fpd = quarvo::fetch_project_digests;

namespace {

constexpr std::string_view SELECT_SHORT_SUMMARIES = "SELECT rel_path, short_summary FROM file_summaries";

const std::string& text_column(const db::Row& row, const std::string& column) {
  // A stored null or number in the column throws rather than being skipped.
  const auto* text = std::get_if<std::string>(&row.at(column));
  if (text == nullptr) throw std::runtime_error("Stored " + column + " is not text");
  return *text;
}

aio::Task<std::vector<db::Row>> read_rows(db::DB* database, std::optional<std::vector<std::string>> filepaths) {
  // No path list means one unfiltered query over every stored file.
  if (!filepaths) co_return co_await database->fetch_all(std::string(SELECT_SHORT_SUMMARIES));
  co_return co_await detail::_fetch_batched_rows(database, std::move(*filepaths));
}

aio::Task<std::vector<db::Row>> read_closing(std::string db_path, std::optional<std::vector<std::string>> filepaths) {
  db::DB database(std::move(db_path));
  // The database object lives in this coroutine's frame, so the pointer given to read_rows stays
  // valid while the read is awaited.
  co_return co_await aio::finally(read_rows(&database, std::move(filepaths)), database.close());
}

}  // namespace

namespace detail {

aio::Task<std::vector<db::Row>> _fetch_batched_rows(db::DB* db, std::vector<std::string> requested_paths) {
  std::vector<db::Row> rows;
  // For example, 250 paths give three queries, and their rows are appended in batch order.
  for (const auto& batch : fpd::detail::_chunk_filepaths(requested_paths, BATCH_SIZE)) {
    auto [sql, params] = fpd::detail::_batch_query(SELECT_SHORT_SUMMARIES, batch);
    for (auto& row : co_await db->fetch_all(std::move(sql), std::move(params))) rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace detail

aio::Task<ShortSummaries> fetch_brief_digests(std::optional<std::vector<std::string>> filepaths) {
  const fs::path db_path = fpd::detail::_summaries_db_path();
  if (filepaths) {
    // Keeping the first occurrence means no path is queried twice, and an emptied list returns at
    // once instead of reading every row.
    filepaths = pytext::unique_in_order(*filepaths);
    if (filepaths->empty()) co_return ShortSummaries{};
  }
  // The database layer would create the folder and the file on a first read.
  std::error_code ec;
  // A set error code means the path could not be checked at all, which is reported instead of
  // being treated as absent.
  if (!fs::exists(db_path, ec)) {
    if (ec) throw fs::filesystem_error("Cannot reach the summaries database", db_path, ec);
    co_return ShortSummaries{};
  }
  std::vector<db::Row> rows = co_await read_closing(db_path.string(), std::move(filepaths));
  ShortSummaries out;
  // If two rows share a path, the later one wins.
  for (const auto& row : rows) out.insert_or_assign(text_column(row, "rel_path"), text_column(row, "short_summary"));
  co_return out;
}

}  // namespace quarvo::fetch_brief_digests
