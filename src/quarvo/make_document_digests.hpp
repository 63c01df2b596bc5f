#pragma once

// File summaries: finds the project files that are new or changed since they
// were last summarised, has the model summarise them (several small files per
// request within a token budget, large files in overlapping chunks), stores
// one row of file_summaries per file and deletes the rows of files that have
// left the project.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/db.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::make_document_digests {

using Json = nlohmann::ordered_json;
using SemaphorePtr = std::shared_ptr<aio::Semaphore>;

// (processed, deleted): the project-relative paths whose summary this run
// stored and those whose row it deleted, both sorted ascending.
using DigestResult = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Brings file_summaries up to date for the current project. `db`, when given,
// is started and then flushed and closed at the end of the run (it cannot be
// used afterwards); none: the run opens its own on SUMMARIES_DB under the root.
// A failure is logged and raised as std::runtime_error "Problem generating
// summaries: ..." (QuarvoAbortChat passes through as it is); on any way out the
// run's unfinished model requests are cancelled and awaited before the
// database is closed.
aio::Task<DigestResult> make_document_digests(db::DB* db = nullptr);

// ---- change detection ------------------------------------------------------

// The sorted, distinct paths of `filepaths` whose file is a regular text file
// inside the project root and has no stored row, no usable stored checksum or
// a stored checksum that no longer matches its content.
aio::Task<std::vector<std::string>> _get_files_to_summarise(std::vector<std::string> filepaths,
                                                            std::filesystem::path project_root, db::DB* db);

// (size in bytes, modification time in ns) of the file a project-relative path
// leads to; file-system errors are thrown.
std::pair<std::int64_t, std::int64_t> _get_file_stats(const std::string& filepath);
aio::Task<std::pair<std::int64_t, std::int64_t>> _a_get_file_stats(std::string filepath);

// The content sniffer's MIME type, else the extension table's, else "text/plain".
// Never throws.
std::string _get_mime_type(const std::string& file_path);
aio::Task<std::string> _a_get_mime_type(std::string file_path);

// Lower-case hex digest of the file's bytes: "blake2b" (any letter case) is
// BLAKE2b with a 16-byte digest, "sha256" SHA-256. None for a missing file or
// an unknown algorithm (both logged); other read errors are thrown.
std::optional<std::string> _gen_checksum(const std::string& file_path, const std::string& algorithm = "blake2b");
aio::Task<std::optional<std::string>> _a_gen_checksum(std::string file_path, std::string algorithm = "blake2b");

// ---- stored record -----------------------------------------------------------

// Lines of the file's text (LF, CR LF and a lone CR end a line; a last line
// without an ending counts); none after a logged failure.
std::optional<std::int64_t> _get_num_lines(const std::string& filepath);
aio::Task<std::optional<std::int64_t>> _a_get_num_lines(std::string filepath);

// Queues the upsert of the file's row with its summary, checksum, size and time.
aio::Task<void> _enqueue_summary_update(db::DB* db, std::string rel_path, Json summary_data, std::int64_t size,
                                        std::int64_t mtime_ns);

// ---- grouping and group summaries -------------------------------------------

// The files in input order packed into groups of at most `token_limit` tokens;
// a file above the limit sits alone, a file of 0 tokens joins no group.
aio::Task<std::vector<std::vector<std::string>>> _group_files(std::vector<std::string> files_to_summarise,
                                                              std::size_t token_limit);

// One "<path>\n```\n<text>\n```\n\n" block per readable file of the group.
std::string _get_file_group_contents(const std::vector<std::string>& file_group);

// The summary items the model gives for a group (a JSON list); a one-file
// group is summarised as a single file.
aio::Task<Json> _summarise_group(std::vector<std::string> file_group, SemaphorePtr semaphore);

// ---- single files and chunks -------------------------------------------------

// An empty list when the file is gone, else a list of the file's one summary item.
aio::Task<Json> _summarise_file(std::string rel_path, SemaphorePtr semaphore);

// The combined summary of a large file from summaries of overlapping chunks:
// a list of one summary item, or an empty list when no chunk got a summary.
aio::Task<Json> _summarise_in_chunks(std::string filepath, std::string contents, std::size_t chunk_size,
                                     SemaphorePtr semaphore);

// The reply texts of the chunk requests that succeeded, in chunk order.
aio::Task<std::vector<std::string>> _get_chunk_summaries(std::string filepath, std::string contents,
                                                         std::size_t chunk_size, SemaphorePtr semaphore);

inline constexpr auto group_files = _group_files;
inline constexpr auto summarise_group = _summarise_group;
inline constexpr auto summarise_file = _summarise_file;
inline constexpr auto summarise_in_chunks = _summarise_in_chunks;
inline constexpr auto get_chunk_summaries = _get_chunk_summaries;

namespace detail {

// Greedy packing of (path, token count) pairs, as _group_files does once the
// files are counted.
std::vector<std::vector<std::string>> _pack_groups(const std::vector<std::pair<std::string, std::size_t>>& counted,
                                                   std::size_t token_limit);

// Token ranges [start, end) of the chunks of a text of `total_length` tokens:
// chunk_size tokens each, neighbours overlapping by a tenth of chunk_size.
std::vector<std::pair<std::size_t, std::size_t>> _chunk_bounds(std::size_t total_length, std::size_t chunk_size);

}  // namespace detail

}  // namespace quarvo::make_document_digests

QUARVO_EXPORT_END
