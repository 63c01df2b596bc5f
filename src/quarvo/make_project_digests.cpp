#include "quarvo/make_project_digests.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "quarvo/make_directory_digests.hpp"
#include "quarvo/make_document_digests.hpp"
#include "quarvo/state.hpp"

namespace quarvo::make_project_digests {

namespace {

namespace fs = std::filesystem;

// The refresh lock of each project root, made on first use and kept for the
// process's life. Touched on the loop thread only.
aio::Lock& project_lock(const fs::path& project_root) {
  static auto* locks = new std::map<std::string, std::unique_ptr<aio::Lock>>();
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(project_root, ec), ec);
  if (ec) key = project_root.lexically_normal();
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<aio::Lock>();
  return *slot;
}

// The current project root, or none before the session record exists (the
// stages then fail on their own access to it).
std::optional<fs::path> current_project_root() {
  try {
    return get_project_state().project_root;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

logger::Logger _get_logger() { return logger::get(LOGGER_NAME); }

aio::Task<void> make_project_digests(db::DB* db) {
  auto log = _get_logger();
  aio::Lock::Guard guard;
  if (auto root = current_project_root()) guard = co_await project_lock(*root).acquire();

  log->info("Starting file-level summaries.");
  auto [processed, deleted] = co_await make_document_digests::make_document_digests(db);
  log->info("Completed file-level summaries: {} files processed, {} files deleted.", processed.size(), deleted.size());
  co_await make_directory_digests::make_directory_digests(std::move(processed), std::move(deleted), db);
  log->info("Completed folder-level summaries.");
}

}  // namespace quarvo::make_project_digests
