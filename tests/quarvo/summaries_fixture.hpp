#pragma once

// Writes rows of the summaries table of a project with the tree's DB class.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/aio/aio.hpp"
#include "quarvo/db.hpp"

namespace quarvo::test_support {

// (rel_path, data_json) pairs stored into <project>/.quarvo/codebase_index.sqlite.
inline void store_summaries(const std::filesystem::path& project,
                            std::vector<std::pair<std::string, std::string>> rows) {
  db::DB store((project / ".quarvo/codebase_index.sqlite").string());
  aio::Loop loop(2);
  aio::run(loop, [](db::DB* d, std::vector<std::pair<std::string, std::string>> items) -> aio::Task<void> {
    co_await d->start_writer();
    for (auto& [path, data] : items) {
      co_await d->enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, ?, 's', 'c')",
          db::Positional{path, data});
    }
    co_await d->flush_and_close();
  }(&store, std::move(rows)));
}

}  // namespace quarvo::test_support
