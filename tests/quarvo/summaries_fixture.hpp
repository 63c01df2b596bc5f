#pragma once

// Writes rows of the summaries table of a project with the tree's DB class.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/aio/aio.hpp"
#include "quarvo/db.hpp"

namespace quarvo::test_support {

struct SummaryRow {
  std::string rel_path;
  std::string data_json;
  std::string short_summary = "s";
};

// Rows stored into <project>/.quarvo/codebase_index.sqlite.
inline void store_summary_rows(const std::filesystem::path& project, std::vector<SummaryRow> rows) {
  db::DB store((project / ".quarvo/codebase_index.sqlite").string());
  aio::Loop loop(2);
  aio::run(loop, [](db::DB* d, std::vector<SummaryRow> items) -> aio::Task<void> {
    co_await d->start_writer();
    for (auto& row : items) {
      co_await d->enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, ?, ?, 'c')",
          db::Positional{row.rel_path, row.data_json, row.short_summary});
    }
    co_await d->flush_and_close();
  }(&store, std::move(rows)));
}

// The part of a batched read's statement that names exactly `n` paths.
inline std::string batch_of(int n) {
  std::string marks = "IN (";
  for (int i = 0; i < n; ++i) marks += i == 0 ? "?" : ",?";
  return marks + ")";
}

// (rel_path, data_json) pairs stored with the short summary "s".
inline void store_summaries(const std::filesystem::path& project,
                            std::vector<std::pair<std::string, std::string>> rows) {
  std::vector<SummaryRow> full;
  for (auto& [path, data] : rows) full.push_back({std::move(path), std::move(data)});
  store_summary_rows(project, std::move(full));
}

}  // namespace quarvo::test_support
