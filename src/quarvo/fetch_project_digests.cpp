/*
 * Reads stored file summaries out of the project's summaries database and returns them as one JSON
 * object keyed by rel_path. fetch_project_digests first checks that the database file exists. It
 * then runs read_closing under aio::settle; read_closing opens a database of its own and hands it
 * to read_summaries. read_summaries either reads the whole file_summaries table in one query, or
 * splits the de-duplicated paths into batches of BATCH_SIZE and runs one IN query per batch.
 * _collect_rows parses each row's data_json and merges the usable objects into the result. A
 * failed read is logged and answered with an empty object, while cancellation is raised again.
 */
#include "quarvo/fetch_project_digests.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "platform/pytext/json.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::fetch_project_digests {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace detail {

fs::path _summaries_db_path() { return get_project_state().project_root / std::string(env::SUMMARIES_DB); }

std::vector<std::vector<std::string>> _chunk_filepaths(const std::vector<std::string>& filepaths,
                                                       std::size_t batch_size) {
  // A zero step would leave start at 0 forever, so it is refused before the loop.
  if (batch_size == 0) throw std::invalid_argument("batch_size must be positive");
  std::vector<std::vector<std::string>> out;
  for (std::size_t start = 0; start < filepaths.size(); start += batch_size) {
    // The last slice may be short: 250 paths with batch_size 100 give the slices [0,100),
    // [100,200) and [200,250).
    std::size_t end = std::min(filepaths.size(), start + batch_size);
    out.emplace_back(filepaths.begin() + static_cast<std::ptrdiff_t>(start),
                     filepaths.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

std::pair<std::string, db::Positional> _batch_query(std::string_view select, const std::vector<std::string>& batch) {
  std::string marks;
  db::Positional params;
  for (const auto& p : batch) {
    // Each path gets one placeholder, with commas only between them, so three paths give "?,?,?".
    // The paths are bound as values and never pasted into the SQL text.
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(p);
  }
  return {std::string(select) + " WHERE rel_path IN (" + marks + ")", std::move(params)};
}

json _parse_data(const std::string& raw_json, const std::string& rel_path) {
  json value;
  try {
    value = pytext::parse_json(raw_json);
  } catch (const json::parse_error& e) {
    logger::root()->error("Invalid JSON for entry {}: {}", rel_path, e.what());
    return nullptr;
  }
  // Arrays, strings, numbers and null come back as null, so the caller drops them exactly like
  // text that is not JSON.
  return value.is_object() ? value : json(nullptr);
}

void _collect_rows(const std::vector<db::Row>& rows, json& results) {
  for (const auto& row : rows) {
    const db::Value* path = row.find("rel_path");
    // A missing rel_path column or a NULL value skips the row. Any other non-text type throws, and
    // fetch_project_digests logs that and returns an empty object.
    if (path == nullptr || std::holds_alternative<std::monostate>(*path)) continue;
    const auto* rel_path = std::get_if<std::string>(path);
    if (rel_path == nullptr) throw std::runtime_error("rel_path is neither text nor null");
    if (rel_path->empty()) continue;
    std::string raw;
    // Without a data_json column, raw stays empty and goes through the same parse; the row is kept
    // only if that parse yields an object.
    if (const db::Value* data = row.find("data_json")) {
      const auto* text = std::get_if<std::string>(data);
      if (text == nullptr) throw std::runtime_error("data_json of " + *rel_path + " is not text");
      raw = *text;
    }
    json parsed = _parse_data(raw, *rel_path);
    // Empty objects are dropped as well, so a path appears only with at least one field. A later
    // row for the same path replaces an earlier one.
    if (!parsed.is_object() || parsed.empty()) continue;
    results[*rel_path] = std::move(parsed);
  }
}

}  // namespace detail

namespace {

constexpr std::string_view SELECT_SUMMARIES = "SELECT rel_path, data_json FROM file_summaries";

aio::Task<json> read_summaries(db::DB* database, std::optional<std::vector<std::string>> filepaths) {
  json results = json::object();
  if (!filepaths) {
    detail::_collect_rows(co_await database->fetch_all(std::string(SELECT_SUMMARIES)), results);
    co_return results;
  }
  // unique_in_order drops repeated paths but keeps the order in which they first appear, so no
  // path is bound twice. Every batch merges into the same results object.
  for (const auto& batch : detail::_chunk_filepaths(pytext::unique_in_order(*filepaths), BATCH_SIZE)) {
    auto [sql, params] = detail::_batch_query(SELECT_SUMMARIES, batch);
    detail::_collect_rows(co_await database->fetch_all(std::move(sql), std::move(params)), results);
  }
  co_return results;
}

// The reads on a database of their own, closed on every way out.
aio::Task<json> read_closing(std::string db_path, std::optional<std::vector<std::string>> filepaths) {
  // The database lives in this coroutine's frame, so the pointer handed to read_summaries stays
  // valid for the whole read.
  db::DB database(std::move(db_path));
  co_return co_await aio::finally(read_summaries(&database, std::move(filepaths)), database.close());
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // An exception with an empty message, or one not derived from std::exception, falls through to
    // "unknown error".
    if (*e.what() != '\0') return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

aio::Task<json> fetch_project_digests(std::optional<std::vector<std::string>> filepaths) {
  const fs::path db_path = detail::_summaries_db_path();
  std::error_code ec;
  // The error_code overload keeps a failed existence check from throwing; that case counts as
  // absent, and the function returns before anything is opened.
  if (!fs::exists(db_path, ec)) {
    logger::root()->info("Summaries DB {} not found. Returning empty summaries.", db_path.string());
    co_return json::object();
  }
  // An explicit empty list asks for nothing, so the database is not opened at all.
  if (filepaths && filepaths->empty()) co_return json::object();

  // settle captures success, failure or cancellation instead of throwing. raise_if_cancelled
  // rethrows cancellation first, so only real errors are logged and swallowed.
  auto outcome = co_await aio::settle(read_closing(db_path.string(), std::move(filepaths)));
  outcome.raise_if_cancelled();
  if (outcome.failed()) {
    logger::root()->error("Error reading summaries from {}: {}", db_path.string(), message_of(outcome.error()));
    co_return json::object();
  }
  co_return outcome.get();
}

}  // namespace quarvo::fetch_project_digests
