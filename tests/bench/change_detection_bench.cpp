// Prints the wall time of file summary change detection over a project whose
// files all have their summary rows stored and none changed since, beside a
// plain loop that reads the status of every file.
//
//   quarvo-change-detection-bench [--runs N] [--files N]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "quarvo/db.hpp"
#include "quarvo/make_document_digests.hpp"
#include "quarvo/state.hpp"

namespace fs = std::filesystem;
namespace md = quarvo::make_document_digests;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds as a double, so fractions of a millisecond are kept.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Stores a summary row for every file, as a finished run leaves them.
aio::Task<void> store_rows(fs::path db_file, std::vector<std::string> files) {
  // The writer is started before rows are queued; flush_and_close waits until the queued updates
  // are written.
  quarvo::db::DB store(db_file.string());
  co_await store.start_writer();
  for (const auto& rel : files) {
    // The stored size and modification time are what the unchanged files are later matched
    // against.
    auto [size, mtime_ns] = md::_get_file_stats(rel);
    nlohmann::ordered_json summary = {{"summary", "s"}, {"short_summary", "s"}, {"filepath", rel}, {"num_lines", 1}};
    co_await md::_enqueue_summary_update(&store, rel, std::move(summary), size, mtime_ns);
  }
  co_await store.flush_and_close();
}

aio::Task<std::size_t> detect(fs::path db_file, std::vector<std::string> files, fs::path root) {
  quarvo::db::DB store(db_file.string());
  co_await store.start_writer();
  // The files selected for summarising; with nothing changed the count should be 0, as the warning
  // in main checks.
  auto selected = co_await md::_get_files_to_summarise(std::move(files), std::move(root), &store);
  co_await store.flush_and_close();
  co_return selected.size();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int count = 20000;
  // Flags are read in pairs; a trailing flag without a value is ignored, e.g. "--runs 3 --files"
  // stops after the first pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    // atoi returns 0 for text that is not a number, so such values are rejected along with zero
    // and negatives.
    if (value <= 0 || (flag != "--runs" && flag != "--files")) {
      std::cerr << "usage: quarvo-change-detection-bench [--runs N] [--files N]\n";
      return 2;
    }
    (flag == "--runs" ? runs : count) = value;
  }
  char tmpl[] = "/tmp/quarvo-digest-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates a fresh directory.
  const fs::path project = mkdtemp(tmpl);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    // Files spread over 100 folders: i = 250 gives "pkg50/mod250.py".
    std::string rel = "pkg" + std::to_string(i % 100) + "/mod" + std::to_string(i) + ".py";
    fs::create_directories(project / rel.substr(0, rel.find('/')));
    std::ofstream(project / rel) << "def f" << i << "():\n    return " << i << "\n";
    files.push_back(rel);
  }
  // The state and project root are set before any digest call.
  quarvo::init_state(std::make_shared<quarvo::LiveContext>());
  quarvo::get_project_state().project_root = project;
  const fs::path db_file = project / ".quarvo/codebase_index.sqlite";
  fs::create_directories(db_file.parent_path());
  {
    aio::Loop loop;
    aio::run(loop, store_rows(db_file, files));
  }

  std::vector<double> ours;
  for (int r = 0; r < runs; ++r) {
    // A fresh loop each run; the timing includes opening the database and starting its writer.
    aio::Loop loop;
    auto start = Clock::now();
    const std::size_t selected = aio::run(loop, detect(db_file, files, project));
    ours.push_back(ms_since(start));
    if (selected != 0) std::cerr << "warning: " << selected << " unchanged files were selected\n";
  }
  std::vector<double> stats;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    struct stat st{};
    // The baseline reads each file's status and ignores the result.
    for (const auto& rel : files) ::stat((project / rel).c_str(), &st);
    stats.push_back(ms_since(start));
  }
  // After sorting, the middle element is the median: with 5 runs it is index 2; with an even count
  // it is the upper of the two middle values.
  std::sort(ours.begin(), ours.end());
  std::sort(stats.begin(), stats.end());
  std::printf("change detection, %d unchanged files   %10.2f ms   stat of each file %10.2f ms   (median of %d)\n",
              count, ours[ours.size() / 2], stats[stats.size() / 2], runs);
  // Removes the temporary project along with its database.
  fs::remove_all(project);
  return 0;
}
