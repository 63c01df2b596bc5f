/*
 * Finds the project's text files whose stored summary is missing or stale, asks the model for new
 * summaries, and keeps the file_summaries table in step with the project. make_document_digests
 * builds a Run and drives run_steps in order: change detection, where a pool of check_paths
 * checkers runs process_file over one read of the stored rows; grouping files under a token
 * budget; one model task per group through run_phase; one single-file retry for each target no
 * group reply covered; and deletion of rows for files that left the project. Every model request
 * waits on the run's semaphore, so at most MAX_AI_WORKERS requests are in flight, and files above
 * FILE_CHUNK_TOKEN_LIMIT are split into overlapping token chunks whose summaries a final request
 * combines. Blocking work such as stat, MIME sniffing, hashing, reading and token counting runs
 * through aio::to_thread. On every way out close_run cancels the unfinished tasks, then flushes
 * and closes the database.
 */
#include "quarvo/make_document_digests.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/bpe/bpe.hpp"
#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::make_document_digests {

namespace fs = std::filesystem;

namespace {

// Files are hashed 64 KiB at a time, so the memory used for a checksum does not grow with the
// file's size.
constexpr std::size_t READ_BLOCK = 65536;

// Prompt for a group of two or more files; each file's section is appended after it in the
// path-then-fenced-contents form it describes, and the reply is requested as a Summaries record.
const char* const GROUP_PROMPT =
    "\nI require summaries for a set of files from a codebase that will be used \nto provide context to a LLM. The "
    "contents of the files are provided below \nusing the following format.\n\n"
    "<filepath>\n```\n<file contents>\n```\n\n"
    "Generate summaries for each file provided; these summaries should adhere \nto the following instructions:\n\n"
    "  - Provide a complete but succint summary of the overall purpose of each \n    file; the summary should not "
    "exceed 250 words.\n\n"
    "  - The summary should describe what the code does; DO NOT include code.\n\n"
    "  - Also provide a short summary of each file; this should not exceed 150\n    characters in length.\n\n"
    "  - If there are function/class definitions within the file, provide a short \n    description of the purpose "
    "of each function/class. Class method definitions\n    should also get their own brief descriptions.\n\n"
    "  - For each file, include details of all dependencies (imports, requires etc.) \n    of other files within the "
    "codebase.\n\n"
    "  - If the file is a standard project configuration or data file, \n    e.g. package.json, .bazelrc, etc. then "
    "just use a single line to state \n    its purpose.\n\n"
    "  - If the file is a non-standard data or configuration file or something else,\n    try and describe its "
    "contents as concisely as possible. Do not exceed 250 \n    words to describe such files.\n\n"
    "To complete your task, you *must* call the `closing_reply` tool and return\nits output as your final "
    "response.\n\n"
    "=============\nFILE CONTENTS\n=============\n\n";

// Prompt for one whole file; the relative path, a blank line and the fenced contents are appended
// straight after its closing "Filepath: ".
const char* const FILE_PROMPT =
    "\nThe contents of a file from a codebase are provided below. Use the\ninstructions below to provide a summary of "
    "the file:\n\n"
    "  - Provide a complete but succint summary of the overall purpose of the \n    file; the summary should not "
    "exceed 250 words.\n\n"
    "  - The summary should describe what the code does; DO NOT include code.\n\n"
    "  - Also provide a short summary of the file; this should not exceed 150\n    characters in length.\n\n"
    "  - If there are function/class definitions within the file, provide a short \n    description of the purpose "
    "of each function/class. Class method definitions\n    should also get their own brief descriptions.\n\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n    files within the codebase.\n\n"
    "  - If the file is a standard project configuration or data file, \n    e.g. package.json, .bazelrc, etc. then "
    "just use a single line to state \n    its purpose.\n\n"
    "  - If the file is a non-standard data or configuration file or something else,\n    try and describe its "
    "contents as concisely as possible. Do not exceed 250 \n    words to describe the file.\n\n"
    "To complete your task, you *must* call the `closing_reply` tool and return\nits output as your final "
    "response.\n\n"
    "Filepath: ";

// Middle of a chunk prompt: it follows "...from the file: <path>", which is why it opens with ".",
// and is followed by the chunk's text and a closing fence.
const char* const CHUNK_PROMPT =
    ".\nIf the file chunk contains code, use the instructions below to provide\na summary of the chunk:\n\n"
    "  - Provide a description of the overall purpose of the code.\n\n"
    "  - The summary should describe what the code does; DO NOT include code.\n  \n"
    "  - If there are function/class definitions within the file chunk,\n    provide a short description of the "
    "purpose of each function/class.\n    Class method definitions should also get their own brief\n    "
    "descriptions.\n\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n    files within the file chunk.\n\n"
    "  - If the file chunk is of a standard project configuration or data file, \n    e.g. package.json, .bazelrc, "
    "etc. then just use a single line to state \n    its purpose.\n\n"
    "  - If the file chunk is from a non-standard data or configuration file\n    or something else, describe its "
    "contents as concisely as possible.\n    Do not exceed 300 words to describe such files.\n\n"
    "File Chunk Contents:\n```\n";

// Middle of the combine prompt: it closes the parenthesis opened after "large file (<path>" and is
// followed by the chunk summaries joined by "---" lines.
const char* const COMBINE_PROMPT =
    "). Combine the following summaries into one concise\nfinal summary that adheres to the following "
    "instructions:\n\n"
    "  - Provide a summary of the overall purpose of the file.\n\n"
    "  - The summary should describe what the code does; DO NOT include code.\n\n"
    "  - If there are function/class definitions within the file, provide a short \n    description of the purpose "
    "of each function/class. Class method definitions\n    should also get their own brief descriptions.\n\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n    files within the codebase.\n\n"
    "  - If the file is a standard project configuration or data file, \n    package.json, .bazelrc, etc. then just "
    "use a single line to state \n    its purpose.\n\n"
    "  - If the file is a non-standard data or configuration file or something else,\n    try and describe its "
    "contents as concisely as possible. Do not exceed 300 \n    words to describe such files.\n\n"
    "To complete your task, you *must* call the `closing_reply` tool and return\nits output as your final "
    "response.\n\n"
    "===============\nCHUNK SUMMARIES\n===============\n\n";

// Upsert keyed on rel_path: a new path inserts a row, an existing one has every summary column
// replaced and updated_at refreshed, so one statement serves first and repeat runs.
const char* const UPSERT_SQL =
    "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) VALUES (?, ?, ?, ?, ?, "
    "?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, checksum=excluded.checksum, "
    "short_summary=excluded.short_summary, size=excluded.size, mtime_ns=excluded.mtime_ns, "
    "updated_at=CURRENT_TIMESTAMP";

// Every log line of this file goes to the root logger.
logger::Logger log() { return logger::root(); }

// ---- small helpers -----------------------------------------------------------

void ensure_sodium() {
  // The initialisation result is computed once per process; a failed initialisation is remembered,
  // so every later call throws again instead of retrying.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Lower-case hex, two digits per byte with the high nibble first; e.g. byte 0x3a gives "3a", so a
// 16-byte digest becomes 32 characters and a 32-byte digest 64.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0xf]);
  }
  return out;
}

// The extension table of /etc/mime.types: lower-case extension to type.
const std::unordered_map<std::string, std::string>& extension_table() {
  // Built on first use and kept for the process; a missing or unreadable file yields an empty
  // table, so every extension guess then returns none.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    // Each line is "type ext1 ext2 ..." once a trailing # comment is cut off; lines with fewer
    // than two words name no extension and are skipped.
    while (std::getline(in, line)) {
      auto hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      auto words = pytext::split(line);
      if (words.size() < 2) continue;
      // emplace keeps the first type seen for an extension, so a later line naming the same
      // extension does not override it.
      for (std::size_t i = 1; i < words.size(); ++i) t.emplace(pytext::lower(words[i]), words[0]);
    }
    return t;
  }();
  return table;
}

// Looks up the text after the last dot of the file name, lower-cased: "Archive.TAR.GZ" looks up
// "gz"; a name with no dot, or ending in a dot, gives none.
std::optional<std::string> guess_type_by_extension(const std::string& file_path) {
  std::string name = fs::path(file_path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  const auto& table = extension_table();
  auto it = table.find(pytext::lower(name.substr(dot + 1)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The content sniffer of this worker thread; the handle is not shared between threads.
struct MagicHandle {
  magic_t cookie = nullptr;
  MagicHandle() {
    // MAGIC_SYMLINK makes the sniffer follow links to their target; a cookie whose database fails
    // to load is closed and left null so sniff_mime can report it.
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
    if (cookie != nullptr && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicHandle() {
    if (cookie != nullptr) magic_close(cookie);
  }
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;
};

// The sniffer's type, or none when it reports no kind. Throws
// std::filesystem::filesystem_error when the file cannot be read.
std::optional<std::string> sniff_mime(const std::string& file_path) {
  // One handle per thread, opened on that thread's first call; calls arriving through
  // aio::to_thread on different threads each use their own.
  thread_local MagicHandle handle;
  // This is a runtime_error rather than a filesystem_error, so _get_mime_type logs it as
  // unexpected and falls back to "text/plain".
  if (handle.cookie == nullptr) throw std::runtime_error("the MIME database could not be loaded");
  const char* type = magic_file(handle.cookie, file_path.c_str());
  // A null result with a non-zero errno is a read failure and is thrown; a null result with errno
  // zero is treated as no kind detected.
  if (type == nullptr) {
    int err = magic_errno(handle.cookie);
    const char* what = magic_error(handle.cookie);
    if (err != 0) {
      throw fs::filesystem_error(what ? what : "cannot read file", fs::path(file_path),
                                 std::error_code(err, std::generic_category()));
    }
    return std::nullopt;
  }
  std::string out(type);
  // An empty type string counts as no type, so _get_mime_type moves on to the extension table.
  if (out.empty()) return std::nullopt;
  return out;
}

// "[003/120] Analysed: path", both numbers zero-padded to `width` digits.
std::string progress_line(std::size_t done, std::size_t total, int width, const std::string& rel_path) {
  // Pads with leading zeros only when the number is shorter than width; a wider number is left as
  // it is.
  auto pad = [width](std::size_t n) {
    std::string s = std::to_string(n);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
  };
  return "[" + pad(done) + "/" + pad(total) + "] Analysed: " + rel_path;
}

// Passing none clears the spinner text; close_run does this once the run ends if any progress line
// was shown.
void show_spinner(std::optional<std::string> text) {
  try {
    if (Window* window = get_state().tui) window->set_spinner_action(std::move(text));
  } catch (const std::exception&) {
    // The spinner is cosmetic; no session or window leaves it alone.
  }
}

// Lets callers tell a file that vanished between listing and reading apart from other I/O errors,
// which they treat differently.
bool is_file_not_found(const fs::filesystem_error& e) { return e.code() == std::errc::no_such_file_or_directory; }

// Turns a none from ai::read_file_text into a not-found filesystem_error, so every caller sees one
// error kind for an unreadable file and can test it with is_file_not_found.
std::string read_text_or_throw(const fs::path& path) {
  auto text = ai::read_file_text(path);
  if (!text) {
    throw fs::filesystem_error("No such file or directory", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return std::move(*text);
}

// Awaits one model request under a permit of `semaphore`. A request that
// still fails on a payment-required status had its top-up refused: the run
// ends with QuarvoAbortChat instead of asking again for every file.
aio::Task<Json> invoke_under_permit(SemaphorePtr semaphore, std::string prompt, const RecordType* reply_model) {
  // The permit stays held until this coroutine returns, so it covers the whole model call, retries
  // included.
  auto permit = co_await semaphore->acquire();
  auto models = ai::get_engine_catalog(LlmPurpose::SUMMARIES);
  std::optional<ai::ModelCallParams> params;
  // With a reply_model the call asks for that structured record; with null, as for chunk requests,
  // no response format is set and the reply is used as returned.
  if (reply_model != nullptr) {
    params.emplace();
    params->response_format = reply_model;
  }
  auto reply = co_await aio::settle(ai::invoke_model(std::move(models), std::move(prompt), std::move(params)));
  // A cancel is raised before the failure check, so a cancelled request never reaches the top-up
  // check.
  reply.raise_if_cancelled();
  if (reply.failed()) ai::abort_on_refused_top_up(reply.error());
  // A failure that abort_on_refused_top_up does not turn into QuarvoAbortChat is raised here by
  // get().
  co_return reply.get();
}

// Cancels the tasks that have not finished and waits until all have.
aio::Task<void> cancel_and_wait(std::vector<aio::TaskRef> tasks) {
  // Waits only when something was actually cancelled; tasks that had already finished need no
  // waiting.
  bool any = false;
  for (auto& t : tasks) {
    if (!t.done()) {
      t.cancel();
      any = true;
    }
  }
  if (any) co_await aio::detail::wait_all_done(std::move(tasks));
}

// Awaits every task; a cancel of the caller cancels them and waits for them
// before passing on.
aio::Task<void> wait_all(std::vector<aio::TaskRef> tasks) {
  // settle keeps the wait's outcome instead of throwing, so the tasks can be cancelled and drained
  // before that outcome is raised again.
  auto waited = co_await aio::settle(aio::wait(tasks));
  if (!waited.ok()) {
    co_await cancel_and_wait(tasks);
    waited.raise_if_not_ok();
  }
}

}  // namespace

// ---- file functions ----------------------------------------------------------

std::pair<std::int64_t, std::int64_t> _get_file_stats(const std::string& filepath) {
  // The path is resolved against the project root before stat; a stat failure becomes a
  // filesystem_error carrying errno.
  fs::path abs_path = resolve_abs_path(filepath);
  struct stat st{};
  if (::stat(abs_path.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot read file status", abs_path, std::error_code(errno, std::generic_category()));
  }
  // Modification time in nanoseconds, e.g. tv_sec 12 and tv_nsec 5 give 12000000005; process_file
  // builds the same value, so stored and live times compare exactly.
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

aio::Task<std::pair<std::int64_t, std::int64_t>> _a_get_file_stats(std::string filepath) {
  co_return co_await aio::to_thread([filepath] { return _get_file_stats(filepath); });
}

// Tries content sniffing, then the extension table, then "text/plain"; every error also ends in
// "text/plain", so this never throws and an unreadable file is reported as text.
std::string _get_mime_type(const std::string& file_path) {
  try {
    if (auto sniffed = sniff_mime(file_path)) return *sniffed;
    if (auto guessed = guess_type_by_extension(file_path)) return *guessed;
    log()->info("MIME type for {} could not be determined. Falling back to 'text/plain'.", file_path);
  } catch (const fs::filesystem_error& e) {
    log()->warn("Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.", file_path, e.what());
  } catch (const std::exception& e) {
    log()->error("Unexpected error getting MIME type for {}: {}. Falling back to 'text/plain'.", file_path, e.what());
  }
  return "text/plain";
}

aio::Task<std::string> _a_get_mime_type(std::string file_path) {
  co_return co_await aio::to_thread([file_path] { return _get_mime_type(file_path); });
}

// Returns the lower-case hex digest, or none for an unsupported algorithm or a missing file; any
// other open or read error is thrown.
std::optional<std::string> _gen_checksum(const std::string& file_path, const std::string& algorithm) {
  ensure_sodium();
  // "blake2b" is matched in any letter case, "sha256" only in lower case.
  const bool blake = pytext::lower(algorithm) == "blake2b";
  if (!blake && algorithm != "sha256") {
    log()->error("Checksum generation: Unsupported algorithm \"{}\".", algorithm);
    return std::nullopt;
  }
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      log()->warn("Checksum generation: File \"{}\" not found.", file_path);
      return std::nullopt;
    }
    throw fs::filesystem_error("cannot open file for hashing", fs::path(file_path),
                               std::error_code(errno, std::generic_category()));
  }
  // UniqueFd closes the descriptor on every way out, the throws below included.
  UniqueFd closer(fd);
  crypto_generichash_state blake_state;
  crypto_hash_sha256_state sha_state;
  if (blake) {
    // An unkeyed 16-byte BLAKE2b digest, 32 hex characters, which process_file tells apart from a
    // 64-character SHA-256 digest by length.
    crypto_generichash_init(&blake_state, nullptr, 0, 16);
  } else {
    crypto_hash_sha256_init(&sha_state);
  }
  std::vector<unsigned char> buffer(READ_BLOCK);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported as a failure.
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot read file for hashing", fs::path(file_path),
                                 std::error_code(errno, std::generic_category()));
    }
    if (blake) {
      crypto_generichash_update(&blake_state, buffer.data(), static_cast<unsigned long long>(n));
    } else {
      crypto_hash_sha256_update(&sha_state, buffer.data(), static_cast<unsigned long long>(n));
    }
  }
  // Sized for SHA-256's 32 bytes, which also holds the 16-byte BLAKE2b digest.
  unsigned char digest[crypto_hash_sha256_BYTES];
  if (blake) {
    crypto_generichash_final(&blake_state, digest, 16);
    return to_hex(digest, 16);
  }
  crypto_hash_sha256_final(&sha_state, digest);
  return to_hex(digest, crypto_hash_sha256_BYTES);
}

aio::Task<std::optional<std::string>> _a_gen_checksum(std::string file_path, std::string algorithm) {
  co_return co_await aio::to_thread([file_path, algorithm] { return _gen_checksum(file_path, algorithm); });
}

std::optional<std::int64_t> _get_num_lines(const std::string& filepath) {
  try {
    const std::string text = read_text_or_throw(resolve_abs_path(filepath));
    // Counts newlines plus one for a final unterminated line: "a\nb" and "a\nb\n" both give 2, and
    // an empty file gives 0.
    std::int64_t lines = std::count(text.begin(), text.end(), '\n');
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
  } catch (const std::exception& e) {
    // Any error, a missing file included, gives none, which write_summary stores as a null
    // num_lines.
    log()->warn("Could not count lines for {}: {}", filepath, e.what());
    return std::nullopt;
  }
}

aio::Task<std::optional<std::int64_t>> _a_get_num_lines(std::string filepath) {
  co_return co_await aio::to_thread([filepath] { return _get_num_lines(filepath); });
}

// ---- change detection ------------------------------------------------------

namespace {

// Gives none for an absent column or one holding a non-text value such as NULL.
std::optional<std::string> stored_text(const db::Row& row, const char* column) {
  const db::Value* v = row.find(column);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> stored_int(const db::Row& row, const char* column) {
  const db::Value* v = row.find(column);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}

// Whether a stored row's size and modification time are valid (non-zero) and
// equal to the file's: the check that leaves a file out without opening it.
bool stored_matches(const db::Row& row, std::int64_t size, std::int64_t mtime_ns) {
  const auto stored_size = stored_int(row, "size");
  const auto stored_mtime_ns = stored_int(row, "mtime_ns");
  // Zero size or time counts as unknown, so a row stored with either one zero never takes this
  // shortcut.
  return stored_size && *stored_size != 0 && stored_mtime_ns && *stored_mtime_ns != 0 && *stored_size == size &&
         *stored_mtime_ns == mtime_ns;
}

// The stored rows of one change detection, read once for all its checks; or
// the error that reading them raised, which each check then reports.
struct StoredRows {
  // Keyed by rel_path; rows whose rel_path is not text are left out of the map.
  std::unordered_map<std::string, db::Row> rows;
  std::exception_ptr error;
};

// One file's check: `rel_path` when the file needs a new summary, none when it
// is left out.
aio::Task<std::optional<std::string>> process_file(std::string rel_path, fs::path project_root,
                                                   const StoredRows* stored) {
  // Checks run cheapest first: location, stat and file kind, the size-and-time shortcut, the MIME
  // type, then the stored checksum; an exception not handled below is logged and the file is left
  // out.
  std::optional<std::string> selected;
  try {
    fs::path abs_path = project_root / rel_path;
    // A path whose real location lies outside the root (a link leading out) is
    // never opened.
    try {
      // Only the throw matters here: resolve_abs_path reports a path whose real location lies
      // outside the root, and the resolved value is discarded.
      fs::path inside = resolve_abs_path(rel_path);
      (void)inside;
    } catch (const PathOutsideProject&) {
      log()->debug("_get_files_to_summarise: Skipping file outside the project root: {}", rel_path);
      co_return std::nullopt;
    } catch (const fs::filesystem_error&) {
      log()->debug("Skipping {}: stat failed (likely deleted or inaccessible).", rel_path);
      co_return std::nullopt;
    }
    struct stat st{};
    // stat follows links, so a link inside the root that points to a regular file is treated as a
    // regular file.
    if (::stat(abs_path.c_str(), &st) != 0) {
      log()->debug("Skipping {}: stat failed (likely deleted or inaccessible).", rel_path);
      co_return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      log()->debug("_get_files_to_summarise: Skipping non-regular file: {}", rel_path);
      co_return std::nullopt;
    }
    const std::int64_t size = st.st_size;
    // Built the same way as in _get_file_stats, so it can be compared with the stored mtime_ns.
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::optional<db::Row> row;
    // After a failed read of the stored rows no file has a row, so every text file is queued and
    // the warning below is logged once per file.
    if (!stored->error) {
      if (auto found = stored->rows.find(rel_path); found != stored->rows.end()) row = found->second;
    }
    // A stored file with its size and modification time unchanged is left out
    // whatever its type, so only the others pay for the MIME detection.
    const bool unchanged = row && stored_matches(*row, size, mtime_ns);
    if (!unchanged) {
      const std::string mime_type = co_await _a_get_mime_type(abs_path.string());
      // is_text_mime decides what gets summarised; a non-text file is left out whether or not it
      // has a row.
      if (!is_text_mime(mime_type)) {
        log()->debug("_get_files_to_summarise: Skipping non-text mime '{}' for {}", mime_type, rel_path);
        co_return std::nullopt;
      }
    }
    if (stored->error) {
      log()->warn("_get_files_to_summarise: Unexpected DB error for {}: {}", rel_path, message_of(stored->error));
    }
    if (!row) {
      log()->debug("_get_files_to_summarise: No DB row for {}; queueing re-summarisation.", rel_path);
      co_return rel_path;
    }
    const auto stored_checksum = stored_text(*row, "checksum");
    const auto stored_size = stored_int(*row, "size");
    const auto stored_mtime_ns = stored_int(*row, "mtime_ns");
    const bool size_valid = stored_size && *stored_size != 0;
    const bool mtime_valid = stored_mtime_ns && *stored_mtime_ns != 0;
    bool requires_checksum = false;
    if (!size_valid || !mtime_valid) {
      log()->debug("_get_files_to_summarise: Stored metadata incomplete for {}; scheduling checksum verification.",
                   rel_path);
      requires_checksum = true;
    }
    // Reached with valid stored metadata; e.g. stored size 100 and time T against a file of size
    // 100 and time T leaves the file out, while size 120 goes on to the checksum.
    if (!requires_checksum) {
      if (size == *stored_size && mtime_ns == *stored_mtime_ns) {
        log()->debug("_get_files_to_summarise: Size and mtime unchanged for {}; skipping.", rel_path);
        co_return std::nullopt;
      }
      log()->debug("_get_files_to_summarise: Size or mtime mismatch for {}; verifying checksum.", rel_path);
    }
    // With no stored checksum there is nothing to compare against, so the file is queued.
    if (!stored_checksum || stored_checksum->empty()) {
      log()->info("_get_files_to_summarise: Missing stored checksum for {}; queueing re-summarisation.", rel_path);
      co_return rel_path;
    }
    // The stored digest's length picks the algorithm: 64 hex characters means SHA-256, any other
    // length uses _a_gen_checksum's default, so rows written either way can be compared.
    auto computed = co_await aio::settle(stored_checksum->size() == 64 ? _a_gen_checksum(abs_path.string(), "sha256")
                                                                       : _a_gen_checksum(abs_path.string()));
    computed.raise_if_cancelled();
    // A failed checksum queues the file rather than dropping it, so an unverifiable file gets a
    // new summary.
    if (computed.failed()) {
      log()->warn("_get_files_to_summarise: Checksum computation failed for {}: {}", rel_path,
                  message_of(computed.error()));
      co_return rel_path;
    }
    const auto computed_checksum = computed.get();
    if (!computed_checksum) {
      log()->debug("_get_files_to_summarise: Checksum generation returned None for {}; queueing.", rel_path);
      co_return rel_path;
    }
    // Equal digests mean the content is unchanged despite a new size or time, such as a file only
    // touched, so no new summary is made.
    if (*computed_checksum != *stored_checksum) {
      log()->info("_get_files_to_summarise: Checksum mismatch for {}; queueing re-summarisation.", rel_path);
      co_return rel_path;
    }
    log()->debug("_get_files_to_summarise: Checksum matches stored value for {}; skipping.", rel_path);
  } catch (const std::exception& e) {
    log()->error("Error checking file {}: {}", rel_path, e.what());
  }
  // Every path that reaches this line, an exception caught above included, yields none.
  co_return selected;
}

}  // namespace

namespace {

// The paths of one change detection and their outcomes, shared by its checkers.
struct CheckList {
  std::vector<std::string> paths;
  fs::path project_root;
  StoredRows stored;
  // Shared cursor into paths; each checker takes an index and advances it before awaiting, so two
  // checkers never take the same path.
  std::size_t next = 0;
  // One slot per path, in path order; none means the file is left out.
  std::vector<std::optional<std::string>> results;
};

// Checks the next unchecked path until none is left.
aio::Task<void> check_paths(std::shared_ptr<CheckList> list) {
  while (list->next < list->paths.size()) {
    const std::size_t i = list->next++;
    list->results[i] = co_await process_file(list->paths[i], list->project_root, &list->stored);
  }
}

}  // namespace

aio::Task<std::vector<std::string>> _get_files_to_summarise(std::vector<std::string> filepaths,
                                                            std::filesystem::path project_root, db::DB* db) {
  // MAX_AI_WORKERS checkers share the list, so at most that many checks run at
  // once without a task per file.
  auto list = std::make_shared<CheckList>();
  list->paths = std::move(filepaths);
  list->project_root = std::move(project_root);
  // Sized up front so each checker writes only its own slot and the vector never reallocates
  // during checks.
  list->results.resize(list->paths.size());
  // One read of the stored rows serves every check.
  auto fetched = co_await aio::settle(db->fetch_all("SELECT rel_path, checksum, size, mtime_ns FROM file_summaries"));
  // A cancel ends detection; any other read failure is kept in stored.error so detection still
  // runs and each file reports it.
  fetched.raise_if_cancelled();
  if (fetched.failed()) {
    list->stored.error = fetched.error();
  } else {
    for (auto& row : fetched.get()) {
      if (auto key = stored_text(row, "rel_path")) list->stored.rows.emplace(std::move(*key), std::move(row));
    }
  }
  std::vector<aio::TaskRef> checkers;
  // Never more checkers than paths; with no paths none start and the result is empty.
  const auto count = std::min(list->paths.size(), static_cast<std::size_t>(env::MAX_AI_WORKERS));
  for (std::size_t i = 0; i < count; ++i) checkers.push_back(aio::spawn(check_paths(list), "process_file"));
  co_await wait_all(checkers);
  // The set drops duplicate paths and sorts the result.
  std::set<std::string> changed_files;
  for (auto& selected : list->results) {
    if (selected) changed_files.insert(std::move(*selected));
  }
  co_return std::vector<std::string>(changed_files.begin(), changed_files.end());
}

// ---- stored record -----------------------------------------------------------

aio::Task<void> _enqueue_summary_update(db::DB* db, std::string rel_path, Json summary_data, std::int64_t size,
                                        std::int64_t mtime_ns) {
  pytext::DumpOptions options;
  // With ensure_ascii off, non-ASCII text is stored as UTF-8 in data_json rather than escaped.
  options.ensure_ascii = false;
  std::string data_json = pytext::json_dumps(summary_data, options);
  // The checksum is taken at write time with the default algorithm; a file missing by then stores
  // NULL.
  std::optional<std::string> checksum = co_await _a_gen_checksum(resolve_abs_path(rel_path).string());
  std::string short_summary;
  // A summary without short_summary stores an empty string in that column.
  if (summary_data.is_object() && summary_data.contains("short_summary")) {
    short_summary = summary_data["short_summary"].get<std::string>();
  }
  db::Value checksum_value = checksum ? db::Value(*checksum) : db::Value(std::monostate{});
  co_await db->enqueue(UPSERT_SQL, db::Positional{rel_path, data_json, checksum_value, short_summary, size, mtime_ns});
}

// ---- grouping and group summaries -------------------------------------------

namespace detail {

// Packs files in order into groups whose token totals stay within token_limit; e.g. limit 100 with
// counts a=60, b=30, c=20, d=150, e=0 gives [a,b], [c], [d]: c would make 110, d alone exceeds the
// limit and closes the open group, and e is dropped.
std::vector<std::vector<std::string>> _pack_groups(const std::vector<std::pair<std::string, std::size_t>>& counted,
                                                   std::size_t token_limit) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> current;
  std::size_t total = 0;
  for (const auto& [file_path, count] : counted) {
    if (count == 0) {
      log()->debug("Skipping 0-token file: {}", file_path);
      continue;
    }
    // An oversized file goes alone into its own group, so _summarise_group hands it to
    // _summarise_file, which can chunk it.
    if (count > token_limit) {
      if (!current.empty()) {
        groups.push_back(std::move(current));
        current.clear();
        total = 0;
      }
      groups.push_back({file_path});
      continue;
    }
    if (total + count <= token_limit) {
      current.push_back(file_path);
      total += count;
    } else {
      groups.push_back(std::move(current));
      current = {file_path};
      total = count;
    }
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

// Overlapping token windows: the overlap is 10% of chunk_size rounded down and the step is what
// remains. With chunk_size 1000 and 2500 tokens: step 900, ceil(1500/900)+1 = 3 windows, (0,1000),
// (900,1900), (1800,2500).
std::vector<std::pair<std::size_t, std::size_t>> _chunk_bounds(std::size_t total_length, std::size_t chunk_size) {
  // A zero chunk_size would leave a zero step and windows that never advance.
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  const auto overlap = static_cast<std::size_t>(static_cast<double>(chunk_size) * 0.1);
  const std::size_t step = chunk_size - overlap;
  std::size_t num_chunks = 1;
  // Text no longer than one chunk gives a single window; zero tokens give the window (0,0).
  if (total_length > chunk_size) {
    num_chunks = static_cast<std::size_t>(
                     std::ceil(static_cast<double>(total_length - chunk_size) / static_cast<double>(step))) +
                 1;
  }
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  for (std::size_t i = 0; i < num_chunks; ++i) {
    const std::size_t start = i * step;
    // Ends are clamped to total_length, so the last window never runs past the text.
    bounds.emplace_back(std::min(start, total_length), std::min(start + chunk_size, total_length));
  }
  return bounds;
}

}  // namespace detail

// Counts each file's tokens in turn off the event loop, then packs them; a file missing when
// counted is skipped with a warning, and any other counting error ends the grouping.
aio::Task<std::vector<std::vector<std::string>>> _group_files(std::vector<std::string> files_to_summarise,
                                                              std::size_t token_limit) {
  std::vector<std::pair<std::string, std::size_t>> counted;
  for (const auto& file_path : files_to_summarise) {
    auto count = co_await aio::settle(aio::to_thread([file_path] {
      // A path that leads outside the root is not counted (and so not read).
      return ai::count_file_tokens(resolve_abs_path(file_path));
    }));
    if (count.failed()) {
      bool missing = false;
      try {
        std::rethrow_exception(count.error());
      } catch (const fs::filesystem_error& e) {
        missing = is_file_not_found(e);
      } catch (const std::exception&) {
      }
      if (!missing) count.raise_if_not_ok();
      log()->warn("File missing during grouping: {}", file_path);
      continue;
    }
    counted.emplace_back(file_path, count.get());
  }
  co_return detail::_pack_groups(counted, token_limit);
}

// Builds the file section of a group prompt: the path line, then the stripped contents fenced; a
// file that fails to read is logged and left out of the text, so its summary can only come from
// the retry phase.
std::string _get_file_group_contents(const std::vector<std::string>& file_group) {
  std::string contents;
  for (const auto& file_path : file_group) {
    const fs::path abs_path = resolve_abs_path(file_path);
    std::string text;
    try {
      text = pytext::strip(read_text_or_throw(abs_path));
    } catch (const std::exception& e) {
      log()->error("Error reading file {} in get_file_group_contents: {}", abs_path.string(), e.what());
      continue;
    }
    contents += file_path + "\n```\n" + text + "\n```\n\n";
  }
  return contents;
}

// An empty group yields an empty list and a single file takes the single-file path, which may
// chunk it; only groups of two or more use GROUP_PROMPT.
aio::Task<Json> _summarise_group(std::vector<std::string> file_group, SemaphorePtr semaphore) {
  if (file_group.empty()) co_return Json::array();
  if (file_group.size() == 1) co_return co_await _summarise_file(file_group.front(), std::move(semaphore));
  std::string contents = co_await aio::to_thread([file_group] { return _get_file_group_contents(file_group); });
  std::string prompt = std::string(GROUP_PROMPT) + contents + "\n";
  Json replies = co_await invoke_under_permit(std::move(semaphore), std::move(prompt), &Summaries::record_type());
  // The reply's "summaries" list is returned as it is; handle_group then filters its entries by
  // filepath.
  co_return replies.at(0).at("summaries");
}

// ---- single files and chunks -------------------------------------------------

aio::Task<Json> _summarise_file(std::string rel_path, SemaphorePtr semaphore) {
  const fs::path abs_path = resolve_abs_path(rel_path);
  auto read = co_await aio::settle(aio::to_thread([abs_path] { return read_text_or_throw(abs_path); }));
  // Only a missing file is tolerated, logged and returned as an empty list; any other read error
  // propagates to the task.
  if (read.failed()) {
    try {
      std::rethrow_exception(read.error());
    } catch (const fs::filesystem_error& e) {
      if (!is_file_not_found(e)) throw;
      log()->error("File not found during summarization: {}", abs_path.string());
    }
    co_return Json::array();
  }
  // Shared with the worker, which may outlive a cancelled wait.
  auto contents = std::make_shared<const std::string>(read.get());
  const std::size_t total_tokens =
      co_await aio::to_thread([contents] { return ai::count_tokens(*contents, "gpt-4o-mini"); });
  // A file above FILE_CHUNK_TOKEN_LIMIT tokens is chunked with that limit as the chunk size; any
  // other file goes in one request.
  const auto max_tokens = static_cast<std::size_t>(env::FILE_CHUNK_TOKEN_LIMIT);
  if (total_tokens > max_tokens) {
    co_return co_await _summarise_in_chunks(rel_path, *contents, max_tokens, std::move(semaphore));
  }
  std::string prompt = std::string(FILE_PROMPT) + rel_path + "\n\n```\n" + *contents + "\n```\n";
  Json replies =
      co_await invoke_under_permit(std::move(semaphore), std::move(prompt), &FileSummaryModel::record_type());
  Json summary = replies.at(0);
  // The filepath comes from the request rather than the model, so handle_group and handle_retry
  // always match it to the file asked about.
  summary["filepath"] = rel_path;
  co_return Json::array({std::move(summary)});
}

aio::Task<std::vector<std::string>> _get_chunk_summaries(std::string filepath, std::string contents,
                                                         std::size_t chunk_size, SemaphorePtr semaphore) {
  // Chunk windows are measured in the same encoding as the file's total token count, so chunk_size
  // compares like with like.
  const bpe::Encoding& encoding = bpe::encoding_for_model("gpt-4o-mini");  // lives until the process ends
  auto text = std::make_shared<const std::string>(std::move(contents));
  // Encoding runs off the event loop; the shared text stays alive for the worker even if this wait
  // is cancelled.
  const std::vector<std::uint32_t> all_tokens =
      co_await aio::to_thread([&encoding, text] { return encoding.encode(*text); });
  const auto bounds = detail::_chunk_bounds(all_tokens.size(), chunk_size);
  const std::size_t num_chunks = bounds.size();
  std::vector<aio::Handle<Json>> tasks;
  std::vector<std::size_t> chunk_numbers;
  for (std::size_t i = 0; i < num_chunks; ++i) {
    const auto [start, end] = bounds[i];
    // Each window is decoded back to text, so chunk boundaries fall between tokens rather than at
    // byte positions.
    std::string chunk_text = encoding.decode(std::span<const std::uint32_t>(all_tokens.data() + start, end - start));
    std::string chunk_prompt = "\nThe following is chunk " + std::to_string(i + 1) + " of " +
                               std::to_string(num_chunks) + " from the file: " + filepath + CHUNK_PROMPT + chunk_text +
                               "\n```\n";
    // A task that cannot be spawned is logged and skipped; chunk_numbers keeps the 1-based numbers
    // of the spawned ones so later logs name the right chunk.
    try {
      tasks.push_back(aio::spawn(invoke_under_permit(semaphore, std::move(chunk_prompt), nullptr), "chunk_summary"));
      chunk_numbers.push_back(i + 1);
    } catch (const std::exception& e) {
      log()->error("Error creating task for chunk {}/{} of file {}: {}", i + 1, num_chunks, filepath, e.what());
    }
  }
  std::vector<std::string> chunk_summaries;
  // All chunks are awaited together; if this coroutine is cancelled they are cancelled and drained
  // first.
  co_await wait_all(std::vector<aio::TaskRef>(tasks.begin(), tasks.end()));
  // Cancelled and failed chunks are skipped; the rest stay in chunk order, so the combine prompt
  // sees them in file order.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const auto& task = tasks[i];
    if (task.cancelled()) {
      log()->warn("Unexpected response structure for chunk {}/{} of file {}: {}", chunk_numbers[i], num_chunks,
                  filepath, "cancelled");
      continue;
    }
    if (task.exception()) {
      log()->error("Failed to get summary for chunk {}/{} of file {}: {}", chunk_numbers[i], num_chunks, filepath,
                   message_of(task.exception()));
      continue;
    }
    Json outcome = task.result();
    if (outcome.is_array() && !outcome.empty()) {
      const Json& first = outcome.front();
      // A first element that is not a string is turned into text instead of being dropped.
      chunk_summaries.push_back(first.is_string() ? first.get<std::string>() : pytext::py_str(first));
    } else {
      log()->warn("Unexpected response structure for chunk {}/{} of file {}: {}", chunk_numbers[i], num_chunks,
                  filepath, pytext::py_str(outcome));
    }
  }
  co_return chunk_summaries;
}

aio::Task<Json> _summarise_in_chunks(std::string filepath, std::string contents, std::size_t chunk_size,
                                     SemaphorePtr semaphore) {
  const std::vector<std::string> chunk_summaries =
      co_await _get_chunk_summaries(filepath, std::move(contents), chunk_size, semaphore);
  // With every chunk failed, the result is an empty list, the same as for a missing file.
  if (chunk_summaries.empty()) {
    log()->warn("No chunk summaries generated for large file: {}", filepath);
    co_return Json::array();
  }
  std::string aggregated_summaries;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    if (i > 0) aggregated_summaries += "\n---\n";
    aggregated_summaries += chunk_summaries[i];
  }
  std::string final_prompt = "\nThe following are summaries of sequential overlapping chunks of a\nlarge file (" +
                             filepath + COMBINE_PROMPT + aggregated_summaries + "\n\n";
  Json replies =
      co_await invoke_under_permit(std::move(semaphore), std::move(final_prompt), &FileSummaryModel::record_type());
  Json final_summary = replies.at(0);
  final_summary["filepath"] = filepath;
  co_return Json::array({std::move(final_summary)});
}

// ---- the run -----------------------------------------------------------------

namespace {

// State of one run, owned by make_document_digests and passed by pointer to every step.
struct Run {
  SemaphorePtr semaphore;
  fs::path project_root;
  std::vector<std::string> project_files;
  // The database in use: the caller's, or own_db's when run_steps opened one.
  db::DB* db = nullptr;
  std::unique_ptr<db::DB> own_db;
  std::vector<std::string> files_to_summarise;
  // Set form of files_to_summarise, used by handle_group to accept only replies for this run's
  // files.
  std::set<std::string> targets;
  // Paths written this run; its size is the progress count, and targets missing from it are
  // retried.
  std::set<std::string> new_summary_files;
  std::vector<std::string> keys_to_delete_from_db;
  std::size_t total_to_summarise = 0;
  // Digit count of total_to_summarise, so done and total in progress lines have the same width.
  int num_width = 1;
  // Every group and retry task the run started, cancelled on the way out when unfinished.
  std::vector<aio::TaskRef> started;
  bool spinner_shown = false;
};

// Step 7: stores one accepted summary and shows the progress.
aio::Task<void> write_summary(Run* run, std::string rel_path, Json summary_data) {
  // Line count, size and time are read at write time, so the stored size and time describe the
  // file when its summary is stored.
  auto num_lines = co_await _a_get_num_lines(rel_path);
  summary_data["num_lines"] = num_lines ? Json(*num_lines) : Json(nullptr);
  const auto [size, mtime_ns] = co_await _a_get_file_stats(rel_path);
  co_await _enqueue_summary_update(run->db, rel_path, std::move(summary_data), size, mtime_ns);
  // Recorded only after the enqueue, so a file whose write throws is not counted and still gets
  // its retry.
  run->new_summary_files.insert(rel_path);
  std::string line = progress_line(run->new_summary_files.size(), run->total_to_summarise, run->num_width, rel_path);
  cout(line, "white");
  show_spinner(line);
  run->spinner_shown = true;
}

// Step 6: writes the accepted items of a finished group task.
aio::Task<void> handle_group(Run* run, aio::Handle<Json> task, std::vector<std::string> group) {
  // The error is kept and logged after the try, so a QuarvoAbortChat passes on unchanged while any
  // other failure only leaves this group's remaining items to the retry phase.
  std::optional<std::string> failure;
  try {
    Json summaries = task.result();
    if (!summaries.is_array()) throw std::runtime_error("the group reply is not a list");
    for (auto& summary_data : summaries) {
      std::string rel_path;
      if (summary_data.is_object() && summary_data.contains("filepath") && summary_data["filepath"].is_string()) {
        rel_path = summary_data["filepath"].get<std::string>();
      }
      if (rel_path.empty()) {
        log()->debug("make_document_digests: summary missing 'filepath', skipping.");
        continue;
      }
      // Replies naming a file outside this run are dropped, so the model cannot overwrite an
      // unchanged file's row.
      if (!run->targets.contains(rel_path)) {
        log()->debug("make_document_digests: Ignoring summary for non-target file: {}", rel_path);
        continue;
      }
      // Only the first summary for a path is stored, whether the earlier one came from this reply
      // or from another group.
      if (run->new_summary_files.contains(rel_path)) {
        log()->debug("make_document_digests: Duplicate summary received for {}, skipping.", rel_path);
        continue;
      }
      co_await write_summary(run, rel_path, std::move(summary_data));
    }
  } catch (const QuarvoAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log()->error("Exception processing group with files {}: {}", pytext::py_repr(Json(group)), *failure);
  }
}

// Step 8.3: writes the summary of a finished retry task.
aio::Task<void> handle_retry(Run* run, aio::Handle<Json> task, std::string rel_path) {
  std::optional<std::string> failure;
  try {
    Json summary_list = task.result();
    // An empty reply leaves the file without a summary this run; it is not asked for again.
    if (!summary_list.is_array() || summary_list.empty()) {
      log()->warn("No summary returned for {} on retry.", rel_path);
    } else {
      co_await write_summary(run, rel_path, summary_list.front());
    }
  } catch (const QuarvoAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log()->error("Exception summarising file {} on retry: {}", rel_path, *failure);
}

// Starts one task per item and handles each as it finishes.
template <class Item, class Start, class Handle>
aio::Task<void> run_phase(Run* run, const std::vector<Item>& items, Start start, Handle handle, bool yield_every_10) {
  // index_of maps a task's core pointer back to its position, so a finished task can be paired
  // with its group or path.
  std::vector<aio::Handle<Json>> tasks;
  std::map<const void*, std::size_t> index_of;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each task joins run->started as soon as it exists, so close_run can cancel it if the run
    // ends early.
    auto task = background_task(start(items[i], run->semaphore));
    run->started.push_back(task);
    index_of[task.core().get()] = i;
    tasks.push_back(task);
    // With yield_every_10 the loop yields at i = 0, 10, 20 and so on, letting started tasks and
    // the display run while many groups are being created.
    if (yield_every_10 && i % 10 == 0) co_await aio::yield_now();
  }
  std::vector<aio::TaskRef> pending(tasks.begin(), tasks.end());
  while (!pending.empty()) {
    // Tasks are handled in completion order and each handler is awaited before the next, so writes
    // and progress lines happen one at a time.
    auto waited = co_await aio::wait(pending, std::nullopt, aio::ReturnWhen::FIRST_COMPLETED);
    pending = std::move(waited.pending);
    for (const auto& done : waited.done) {
      const std::size_t i = index_of.at(done.core().get());
      co_await handle(run, tasks[i], items[i]);
    }
  }
}

aio::Task<void> run_steps(Run* run, fs::path summaries_db_path) {
  // Without a caller database one is opened at SUMMARIES_DB under the root, its directory created
  // first.
  if (run->db == nullptr) {
    fs::create_directories(summaries_db_path.parent_path());
    run->own_db = std::make_unique<db::DB>(summaries_db_path.string());
    run->db = run->own_db.get();
  }
  // The writer starts before anything is queued, since every write of the run goes through
  // db->enqueue.
  co_await run->db->start_writer();
  run->files_to_summarise = co_await _get_files_to_summarise(run->project_files, run->project_root, run->db);
  run->targets = std::set<std::string>(run->files_to_summarise.begin(), run->files_to_summarise.end());
  run->total_to_summarise = run->files_to_summarise.size();

  if (run->total_to_summarise > 0) {
    // Groups are packed under FILE_BATCH_TOKEN_LIMIT, and the console line appears only once
    // grouping has finished.
    auto groups = co_await _group_files(run->files_to_summarise, static_cast<std::size_t>(env::FILE_BATCH_TOKEN_LIMIT));
    run->num_width = static_cast<int>(std::to_string(run->total_to_summarise).size());
    cout("\nNew/modified files to index and analyse: " + std::to_string(run->total_to_summarise) + "\n", "bold");
    co_await aio::yield_now();
    co_await run_phase(run, groups, _summarise_group, handle_group, true);
  }

  // Any target the group phase did not write, whether left out of a reply, in a failed group or
  // unreadable, gets one single-file retry.
  std::vector<std::string> missing_files;
  for (const auto& path : run->files_to_summarise) {
    if (!run->new_summary_files.contains(path)) missing_files.push_back(path);
  }
  if (!missing_files.empty()) co_await run_phase(run, missing_files, _summarise_file, handle_retry, false);

  // Cleanup: rows whose rel_path is not in project_files are scheduled for deletion; a failed read
  // of the keys skips cleanup with a warning instead of failing the run.
  std::set<std::string> current_keys_in_db;
  auto rows = co_await aio::settle(run->db->fetch_all("SELECT rel_path FROM file_summaries"));
  rows.raise_if_cancelled();
  if (rows.failed()) {
    log()->warn("Unable to read summary keys for cleanup: {}", message_of(rows.error()));
  } else {
    for (const auto& row : rows.get()) {
      const db::Value* v = row.find("rel_path");
      const auto* key = v ? std::get_if<std::string>(v) : nullptr;
      // Empty or non-text keys are never scheduled for deletion.
      if (key != nullptr && !key->empty()) current_keys_in_db.insert(*key);
    }
  }
  const std::set<std::string> all_files_set(run->project_files.begin(), run->project_files.end());
  for (const auto& key : current_keys_in_db) {
    if (all_files_set.contains(key)) continue;
    co_await run->db->enqueue("DELETE FROM file_summaries WHERE rel_path = ?", db::Positional{key});
    log()->info("Scheduled deletion of summary for {}.", key);
    run->keys_to_delete_from_db.push_back(key);
  }
}

// Runs the steps; an ordinary failure is logged and raised again as the run's error.
aio::Task<void> run_guarded(Run* run, fs::path summaries_db_path) {
  // QuarvoAbortChat is logged and passed on unchanged so callers can recognise it; any other
  // std::exception is logged and raised as a runtime_error with the original nested inside.
  std::exception_ptr failure;
  try {
    co_await run_steps(run, std::move(summaries_db_path));
  } catch (const QuarvoAbortChat& e) {
    log()->error("Problem generating summaries: {}", e.what());
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string text = std::string("Problem generating summaries: ") + e.what();
    log()->error("{}", text);
    std::throw_with_nested(std::runtime_error(text));
  }
}

// Step 11, on every way out: unfinished tasks are cancelled and awaited, then
// the database is flushed and closed.
aio::Task<void> close_run(Run* run) {
  // Cancelling first means no task is still writing when the database is flushed; the flush and
  // close also apply to a database the caller passed in.
  co_await cancel_and_wait(run->started);
  if (run->db != nullptr) {
    auto closed = co_await aio::settle(run->db->flush_and_close());
    // A close failure is only logged and never replaces the run's own outcome.
    if (closed.failed()) log()->error("Error closing summaries DB: {}", message_of(closed.error()));
  }
  if (run->spinner_shown) show_spinner(std::nullopt);
}

}  // namespace

aio::Task<DigestResult> make_document_digests(db::DB* db) {
  Run run;
  // The semaphore caps model requests at MAX_AI_WORKERS across groups, retries and chunks alike.
  run.semaphore = std::make_shared<aio::Semaphore>(static_cast<std::size_t>(env::MAX_AI_WORKERS));
  const ProjectState& project = get_project_state();
  run.project_root = project.project_root;
  // The run works on its own copy of the project's file list, taken once at the start.
  run.project_files = project.project_files;
  const fs::path summaries_db_path = run.project_root / env::SUMMARIES_DB;
  run.db = db;

  // settle holds the outcome so close_run runs after success, failure and cancel alike, and only
  // then is the outcome raised.
  auto outcome = co_await aio::settle(run_guarded(&run, summaries_db_path));
  co_await close_run(&run);
  outcome.raise_if_not_ok();
  // new_summary_files is a set, so processed comes out sorted; the deleted keys are sorted
  // explicitly.
  std::vector<std::string> processed(run.new_summary_files.begin(), run.new_summary_files.end());
  std::sort(run.keys_to_delete_from_db.begin(), run.keys_to_delete_from_db.end());
  co_return DigestResult{std::move(processed), std::move(run.keys_to_delete_from_db)};
}

}  // namespace quarvo::make_document_digests
