/*
 * Builds and keeps up to date a stored one-line summary for every folder of the project, asking a
 * language model for each one. The run derives the folder tree from the project's file list, then
 * works bottom-up through a scheduler that starts one shared task per folder and calls that
 * folder's handler only after its children's tasks have ended. Stage 1 handles the folders touched
 * by the new and deleted files (every folder when neither list is given), and for folders that
 * already have a summary it asks the model whether a rewrite is needed. Stage 2 then fills in
 * every folder that still has no summary. A folder's prompt context is read lazily from the file
 * and folder summary tables, and when it passes the token limit it is split into intermediate
 * summaries. Finally, rows for folders no longer present are deleted, and the database is flushed
 * and closed however the run ends.
 */
#include "quarvo/make_directory_digests.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "platform/pytext/json.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/console.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo::make_directory_digests {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace detail {

namespace {

// Every log line of this file goes to the root logger.
logger::Logger log() { return logger::root(); }

// Splits a slash path into its parts, dropping empty parts and ".", so "./src//a/" gives ["src",
// "a"] and "" gives none; ".." is kept as is. The loop runs while start <= size so that the text
// after the last slash is taken too.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads a database cell as text; a missing cell or a non-string value gives "", which callers
// treat as absent.
std::string text_of(const db::Value* value) {
  if (value == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  return {};
}

// For n = 3 this gives "?,?,?"; n = 0 gives "", so callers only build a query when there is at
// least one parameter.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

// ---- folder model ----------------------------------------------------------

FolderPath folder_path(std::string_view text) {
  // The canonical folder form joins the parts with "/", has no trailing slash, and uses "." for
  // the project root: "src/a/" gives "src/a" and "" gives ".".
  auto parts = components(text);
  return parts.empty() ? FolderPath(".") : join(parts, "/");
}

FolderPath folder_parent(const FolderPath& folder) {
  // "src/a" gives "src" and "src" gives "."; "." has no slash, so it is its own parent, which is
  // what ends the upward walks in this file.
  auto slash = folder.rfind('/');
  return slash == std::string::npos ? FolderPath(".") : folder.substr(0, slash);
}

FolderPath folder_of(std::string_view rel_path) {
  // The folder holding a file: "src/a/b.cpp" gives "src/a" and "b.cpp" gives ".".
  FolderPath path = folder_path(rel_path);
  return path == "." ? path : folder_parent(path);
}

std::optional<std::string> _normalize_rel_path_for_db(const std::optional<std::string>& path) {
  // The database key form is the canonical parts plus a trailing slash, so "./src/a" gives
  // "src/a/". The root and empty text have no key (nullopt), so nothing is ever stored for the
  // root.
  if (!path) return std::nullopt;
  auto parts = components(*path);
  if (parts.empty()) return std::nullopt;
  return join(parts, "/") + "/";
}

std::string _format_folder_path(const FolderPath& folder) {
  // The form used for display and bookkeeping across the run: "." becomes "./", and any other
  // folder matches its database key, so "src" gives "src/". known_summaries and updated_folders
  // hold this form.
  if (folder == ".") return "./";
  return _normalize_rel_path_for_db(folder).value_or("./");
}

// The root has depth 0 and "src/a" has depth 2.
int _folder_depth(const FolderPath& folder) { return static_cast<int>(components(folder).size()); }

bool _is_symlink_folder(const fs::path& project_root, const FolderPath& folder) {
  // symlink_status does not follow the link, so this tells a linked folder from a real one; any
  // error reading the entry counts as not a link.
  const fs::path entry = folder == "." ? project_root : project_root / folder;
  std::error_code ec;
  const auto status = fs::symlink_status(entry, ec);
  return !ec && fs::is_symlink(status);
}

std::pair<FolderSet, FolderFiles> _collect_folder_data(const Paths& project_files) {
  // The root is always present. Each file's folder and every ancestor below the root are added, so
  // "a/b/c.txt" adds "a/b" and "a"; files are listed only under their direct folder.
  FolderSet folders{"."};
  FolderFiles files;
  for (const auto& file : project_files) {
    FolderPath folder = folder_of(file);
    files[folder].push_back(file);
    for (FolderPath f = folder; f != "."; f = folder_parent(f)) folders.insert(f);
  }
  return {std::move(folders), std::move(files)};
}

FolderChildren _build_folder_children(const FolderSet& folder_paths) {
  // Each folder except the root is listed under its parent, in the set's iteration order; callers
  // sort where the order matters.
  FolderChildren children;
  for (const auto& folder : folder_paths) {
    if (folder != ".") children[folder_parent(folder)].push_back(folder);
  }
  return children;
}

FolderSet _affected_ancestor_folders(const std::optional<Paths>& new_files, const std::optional<Paths>& deleted_files,
                                     const FolderSet& folder_paths) {
  // With neither list given, as in a full run, every folder is affected.
  if (!new_files && !deleted_files) return folder_paths;
  std::set<std::string> seen;
  FolderSet affected;
  for (const auto* list : {&new_files, &deleted_files}) {
    if (!*list) continue;
    for (const auto& file : **list) {
      // A file named in both lists, or named twice, is walked only once.
      if (!seen.insert(file).second) continue;
      // Walks from the file's folder up to and including the root, keeping only folders still in
      // the project; the vanished folders of a deleted file are skipped, but their surviving
      // ancestors are kept.
      for (FolderPath f = folder_of(file);; f = folder_parent(f)) {
        if (folder_paths.contains(f)) affected.insert(f);
        if (f == ".") break;
      }
    }
  }
  return affected;
}

FolderChanges _stage1_folder_changes(const FolderPath& folder, const FolderChildren& folder_children,
                                     const Paths& new_files, const std::optional<Paths>& deleted_files,
                                     const std::set<std::string>* updated_folders) {
  // Gathers what changed directly inside one folder: files from either list whose direct folder is
  // this one, children whose key is in updated_folders, and subfolders that disappeared.
  FolderChanges changes;
  for (const auto& file : new_files) {
    if (folder_of(file) == folder) changes.modified_in_folder.push_back(file);
  }
  const Paths no_files;
  const Paths& deleted = deleted_files ? *deleted_files : no_files;
  for (const auto& file : deleted) {
    if (folder_of(file) == folder) changes.deleted_in_folder.push_back(file);
  }
  // Declared static so the reference below stays valid when the folder has no children.
  static const std::vector<FolderPath> no_children;
  auto found = folder_children.find(folder);
  const auto& children = found == folder_children.end() ? no_children : found->second;
  for (const auto& child : children) {
    std::string rel = _format_folder_path(child);
    if (updated_folders != nullptr && updated_folders->contains(rel)) {
      changes.updated_subfolders_in_folder.push_back(std::move(rel));
    }
  }
  std::set<std::string> vanished;
  // A deleted file whose folder is a direct child of this one, but which is no longer among the
  // children, marks that child as deleted. Only the child that directly held the file is caught,
  // so deleting "a/b/c/x" shows nothing under "a". The parent != folder test keeps root-level
  // files out when folder is ".", because the root is its own parent.
  for (const auto& file : deleted) {
    FolderPath parent = folder_of(file);
    if (parent != folder && folder_parent(parent) == folder &&
        std::find(children.begin(), children.end(), parent) == children.end()) {
      vanished.insert(_format_folder_path(parent));
    }
  }
  // The set removes repeats and sorts the keys.
  changes.deleted_subfolders_in_folder.assign(vanished.begin(), vanished.end());
  return changes;
}

// ---- storage ---------------------------------------------------------------

aio::Task<std::set<std::string>> _fetch_existing_folder_summaries(FolderStore& db) {
  // Keys are normalized, so stored rows "./src/" and "src/" both count as "src/", and a root row
  // gives no key.
  auto rows = co_await db.db.fetch_all("SELECT rel_path FROM folder_summaries");
  std::set<std::string> keys;
  for (const auto& row : rows) {
    if (auto key = _normalize_rel_path_for_db(text_of(row.find("rel_path")))) keys.insert(*key);
  }
  co_return keys;
}

aio::Task<std::map<std::string, std::string>> _fetch_folder_summaries_for_rel_paths(FolderStore& db, Paths rel_paths) {
  std::map<std::string, std::string> summaries;
  std::set<std::string> keys;
  // Inputs that normalize to nothing, such as the root, are dropped; when none are left, no query
  // runs.
  for (const auto& path : rel_paths) {
    if (auto key = _normalize_rel_path_for_db(path)) keys.insert(*key);
  }
  if (keys.empty()) co_return summaries;
  db::Positional params;
  std::set<std::string> taken;
  // Each key is looked up both as "src/" and as "./src/" so that rows saved in either form are
  // found; taken keeps repeats out of the parameter list.
  for (const auto& key : keys) {
    for (std::string value : {key, "./" + key}) {
      if (taken.insert(value).second) params.emplace_back(std::move(value));
    }
  }
  const std::string sql =
      "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN (" + placeholders(params.size()) + ")";
  auto rows = co_await db.db.fetch_all(sql, std::move(params));
  for (const auto& row : rows) {
    // Rows are mapped back to the normalized key; when both forms are stored, the row read last
    // wins.
    if (auto key = _normalize_rel_path_for_db(text_of(row.find("rel_path")))) {
      summaries[*key] = text_of(row.find("summary"));
    }
  }
  co_return summaries;
}

aio::Task<std::map<std::string, std::string>> _fetch_short_summaries_for_files(FolderStore& db, std::string folder_rel,
                                                                               Paths filepaths) {
  std::map<std::string, std::string> summaries;
  // Returning early here means an IN () query with zero placeholders is never built.
  if (filepaths.empty()) {
    log()->info("Loaded short summaries for 0 files in {}", folder_rel);
    co_return summaries;
  }
  const std::string sql =
      "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN (" + placeholders(filepaths.size()) + ")";
  // File paths are matched exactly as given, without normalization.
  db::Positional params(filepaths.begin(), filepaths.end());
  auto rows = co_await db.db.fetch_all(sql, std::move(params));
  for (const auto& row : rows) {
    std::string path = text_of(row.find("rel_path"));
    // Only files with a stored row appear in the map, and the logged count is of those found.
    if (!path.empty()) summaries[path] = text_of(row.find("short_summary"));
  }
  log()->info("Loaded short summaries for {} files in {}", summaries.size(), folder_rel);
  co_return summaries;
}

aio::Task<void> _upsert_folder_summary(FolderStore& db, std::string rel_path, std::string summary) {
  // The root or an empty path has no key and is never written.
  auto key = _normalize_rel_path_for_db(rel_path);
  if (!key) co_return;
  // Waits until the write is done; an existing row gets its summary and updated_at replaced.
  co_await db.db.enqueue_and_wait(
      "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?) ON CONFLICT(rel_path) DO UPDATE SET "
      "summary=excluded.summary, updated_at=CURRENT_TIMESTAMP",
      db::Positional{*key, summary});
  // Empty-folder placeholders are written without output, and the heading is printed once per
  // store, before the first real summary.
  if (summary == EMPTY_FOLDER_SUMMARY) co_return;
  if (!db.heading_printed) {
    cout("\nFolders to (re)index:\n", "bold");
    db.heading_printed = true;
  }
  cout("Indexed: " + *key, "white");
}

bool _folder_is_empty(const FolderPath& folder, const FolderFiles& folder_to_files,
                      const FolderChildren& folder_children) {
  // A folder is empty when it has no files directly in it and no child folders.
  auto files = folder_to_files.find(folder);
  auto children = folder_children.find(folder);
  return (files == folder_to_files.end() || files->second.empty()) &&
         (children == folder_children.end() || children->second.empty());
}

aio::Task<void> _write_empty_folder_summary(FolderStore& db, std::string folder_rel) {
  co_await _upsert_folder_summary(db, std::move(folder_rel), std::string(EMPTY_FOLDER_SUMMARY));
}

// ---- prompts and text ------------------------------------------------------

std::string _build_regeneration_prompt(std::string_view folder_rel, std::string_view current_summary,
                                       std::string_view changes_text) {
  // Asks the model for a yes/no verdict; _should_regenerate_folder_summary treats any reply
  // containing "yes" as a request to rewrite.
  std::string prompt = "Current summary for folder '";
  prompt += folder_rel;
  prompt += "':\n";
  prompt += current_summary;
  prompt += "\n\nChanges in this folder:\n";
  prompt += changes_text;
  prompt +=
      "\n\nDetermine if the folder summary needs to be updated based on these criteria:\n"
      "1. Respond 'no' for trivial changes (e.g., internal refactorings, documentation, test updates) that do not "
      "alter the folder's overall function.\n"
      "2. Respond 'no' if new features or files are added but the folder's primary responsibility remains the same.\n"
      "3. Respond 'yes' ONLY if the folder's core purpose or primary responsibility has demonstrably changed.\n"
      "Respond with only 'yes' or 'no'.";
  return prompt;
}

std::string _build_summary_prompt(std::string_view folder_rel, std::string_view context_block, int max_length,
                                  std::string_view stage) {
  // Any stage other than "final" is labelled intermediate. The length limit only goes into the
  // prompt text; the reply is cut afterwards by _sanitize_summary.
  std::string prompt = "\nYou are summarizing codebase folders.\nStage: ";
  prompt += stage == "final" ? "final" : "intermediate";
  prompt += " summary request for ";
  prompt += folder_rel;
  prompt +=
      ".\nSummarize the overall purpose of this folder and its listed contents without listing individual files.\n";
  prompt += context_block.empty() ? std::string_view("Context: [none provided]") : context_block;
  prompt += "\nReturn a **single line** of text without newline characters and keep the response under ";
  prompt += std::to_string(max_length);
  prompt += " characters.\n";
  return prompt;
}

// Rejoins the pieces from pytext::split with single spaces so that each context entry stays on one
// line.
std::string _clean_context_text(std::string_view text) { return join(pytext::split(text), " "); }

namespace {
// json.dumps(..., ensure_ascii=False)
pytext::DumpOptions raw_unicode() {
  // Keeps non-ASCII characters as they are, instead of escaping them, when values are dumped into
  // summary text.
  pytext::DumpOptions options;
  options.ensure_ascii = false;
  return options;
}
}  // namespace

std::string _extract_llm_text(const Json& response_item) {
  // Takes the first of "summary", "content" and "text" whose value is not null, "", an empty array
  // or object, false or zero; {"summary": "", "content": "x"} gives "x". A string value is
  // returned as is and any other value as JSON text; if no key qualifies, the whole object is
  // dumped.
  if (response_item.is_object()) {
    for (const char* key : {"summary", "content", "text"}) {
      auto found = response_item.find(key);
      if (found == response_item.end()) continue;
      const Json& value = *found;
      const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                         (value.is_structured() && value.empty()) || (value.is_boolean() && !value.get<bool>()) ||
                         (value.is_number() && value.get<double>() == 0);
      if (empty) continue;
      if (value.is_string()) return value.get<std::string>();
      return pytext::json_dumps(value, raw_unicode());
    }
    return pytext::json_dumps(response_item, raw_unicode());
  }
  // A bare string is the text itself; numbers, arrays and other values become their JSON text.
  if (response_item.is_string()) return response_item.get<std::string>();
  return pytext::json_dumps(response_item, raw_unicode());
}

std::string _sanitize_summary(std::string_view summary, int max_length) {
  // Whitespace runs become single spaces, then the text is cut to twice max_length code points and
  // trailing space is trimmed. With max_length 200 up to 400 code points are kept, although the
  // prompt asks for under 200.
  std::string collapsed = join(pytext::split(summary), " ");
  return pytext::rstrip(pytext::cp_slice(collapsed, 0, 2LL * max_length));
}

namespace {

std::string _default_file_summary(const std::string& rel_file, const std::optional<std::string>& summary) {
  // A file with no stored short summary still gets an entry, with the default text in place of the
  // summary.
  if (summary) return *summary;
  log()->info("Missing short summary for {} treated as absent", rel_file);
  return std::string(DEFAULT_FILE_CONTEXT_SUMMARY);
}

ContextEntry make_entry(std::string text) {
  // The token count is taken once here, so the chunking in _generate_folder_summary never counts
  // again.
  const std::size_t tokens = ai::count_tokens(text, TOKEN_MODEL);
  return {std::move(text), tokens};
}

// The reading position of one folder's context: its files, then its children
// one batch of stored summaries at a time.
struct ContextCursor {
  // Not owned; the store must outlive every call of the entry source.
  FolderStore* db;
  std::string folder_rel;
  // Unsorted copy, used only for the single short-summary query.
  Paths files;
  // The files in the order their entries are produced.
  Paths sorted_files;
  // Sorted child folders, whose summaries come after all the files.
  std::vector<FolderPath> children;
  bool files_loaded = false;
  // Filled on the first call, even when the folder has no files.
  std::map<std::string, std::string> short_summaries;
  // Position in sorted_files.
  std::size_t next_file = 0;
  // Position in children.
  std::size_t next_child = 0;
  // The number of batches fetched so far; batch i covers the children from i * SUBFOLDER_DB_BATCH
  // onward.
  std::size_t batches_loaded = 0;
  // Summaries of the current batch only, keyed by normalized folder key.
  std::map<std::string, std::string> batch;
};

// Produces one entry per call: "File <path>: <summary>" for each file, then "Subfolder <key>:
// <summary>" for each child with a stored summary, and nullopt once both lists are used up.
aio::Task<std::optional<ContextEntry>> next_context_entry(std::shared_ptr<ContextCursor> c) {
  if (!c->files_loaded) {
    c->short_summaries = co_await _fetch_short_summaries_for_files(*c->db, c->folder_rel, c->files);
    c->files_loaded = true;
  }
  if (c->next_file < c->sorted_files.size()) {
    const std::string& path = c->sorted_files[c->next_file++];
    auto found = c->short_summaries.find(path);
    std::optional<std::string> stored;
    if (found != c->short_summaries.end()) stored = found->second;
    co_return make_entry("File " + path + ": " + _clean_context_text(_default_file_summary(path, stored)));
  }
  // Ceiling division: with a batch size of 50, 120 children give 3 chunks. The value is used only
  // in the log line.
  const std::size_t total_chunks = (c->children.size() + SUBFOLDER_DB_BATCH - 1) / SUBFOLDER_DB_BATCH;
  while (c->next_child < c->children.size()) {
    // A new batch is fetched only when next_child steps past the loaded ones. With a batch size of
    // 50, child 50 triggers the second fetch and children 51 to 99 reuse it.
    if (c->next_child / SUBFOLDER_DB_BATCH >= c->batches_loaded) {
      const std::size_t start = c->batches_loaded * SUBFOLDER_DB_BATCH;
      const std::size_t end = std::min(c->children.size(), start + SUBFOLDER_DB_BATCH);
      Paths rel_paths;
      for (std::size_t i = start; i < end; ++i) rel_paths.push_back(_format_folder_path(c->children[i]));
      c->batch = co_await _fetch_folder_summaries_for_rel_paths(*c->db, std::move(rel_paths));
      ++c->batches_loaded;
      log()->info("Fetched {} child folder summaries for {} (chunk {}/{})", c->batch.size(), c->folder_rel,
                  c->batches_loaded, total_chunks);
    }
    const std::string key = _format_folder_path(c->children[c->next_child++]);
    auto found = c->batch.find(key);
    // A child without a summary, or with an empty one, is skipped and the loop goes on, possibly
    // into the next batch, so a call never returns an empty entry.
    if (found == c->batch.end() || found->second.empty()) {
      log()->info("Missing folder summary for {} treated as absent", key);
      continue;
    }
    co_return make_entry("Subfolder " + key + ": " + _clean_context_text(found->second));
  }
  co_return std::nullopt;
}

}  // namespace

EntrySource _folder_context_texts(const FolderPath& folder, const FolderFiles& folder_to_files,
                                  const FolderChildren& folder_children, FolderStore& db) {
  // The returned callable shares the cursor, so the cursor outlives this call and keeps its
  // position between calls; files and children are copied into it.
  auto cursor = std::make_shared<ContextCursor>();
  cursor->db = &db;
  cursor->folder_rel = _format_folder_path(folder);
  if (auto found = folder_to_files.find(folder); found != folder_to_files.end()) cursor->files = found->second;
  cursor->sorted_files = cursor->files;
  std::sort(cursor->sorted_files.begin(), cursor->sorted_files.end());
  if (auto found = folder_children.find(folder); found != folder_children.end()) cursor->children = found->second;
  std::sort(cursor->children.begin(), cursor->children.end());
  return [cursor] { return next_context_entry(cursor); };
}

aio::Task<std::string> _generate_folder_summary(std::string folder_rel, EntrySource entries, SummaryCall call) {
  // chunk_texts and chunk_tokens hold the entries gathered for the next intermediate summary.
  std::vector<std::string> chunk_texts;
  std::size_t chunk_tokens = 0;
  std::vector<std::string> intermediate_summaries;
  bool had_entries = false;

  // Intermediate prompts ask for INTERMEDIATE_SUMMARY_MAX_LENGTH, and each reply is sanitized to
  // that length before it is kept.
  auto intermediate = [&](const std::string& block) {
    return call(_build_summary_prompt(folder_rel, block, INTERMEDIATE_SUMMARY_MAX_LENGTH, "intermediate"));
  };
  const auto limit = static_cast<std::size_t>(CONTEXT_TOKEN_LIMIT);

  while (auto entry = co_await entries()) {
    had_entries = true;
    auto& [text, tokens] = *entry;
    // An entry that is over the limit on its own is summarized by itself, after the pending chunk
    // is flushed so that the order is kept.
    if (tokens > limit) {
      if (!chunk_texts.empty()) {
        intermediate_summaries.push_back(
            _sanitize_summary(co_await intermediate(join(chunk_texts, "\n")), INTERMEDIATE_SUMMARY_MAX_LENGTH));
        chunk_texts.clear();
        chunk_tokens = 0;
      }
      intermediate_summaries.push_back(_sanitize_summary(co_await intermediate(text), INTERMEDIATE_SUMMARY_MAX_LENGTH));
      continue;
    }
    // A chunk is flushed when the next entry would push it over the limit; a total exactly at the
    // limit still fits. With a limit of 100 and entries of 60, 50 and 30 tokens, 60 is flushed
    // when 50 arrives, and then 50 and 30 (80 tokens) stay together.
    if (!chunk_texts.empty() && chunk_tokens + tokens > limit) {
      intermediate_summaries.push_back(
          _sanitize_summary(co_await intermediate(join(chunk_texts, "\n")), INTERMEDIATE_SUMMARY_MAX_LENGTH));
      chunk_texts.clear();
      chunk_tokens = 0;
    }
    chunk_texts.push_back(std::move(text));
    chunk_tokens += tokens;
  }

  if (!had_entries) co_return std::string(DEFAULT_EMPTY_SUMMARY);
  // When there are intermediate summaries, the rest of the chunk is summarized too and the final
  // prompt is built from the intermediate lines; in the example above the final call sees two of
  // them. Otherwise the single chunk goes straight into the final prompt.
  if (!intermediate_summaries.empty()) {
    if (!chunk_texts.empty()) {
      intermediate_summaries.push_back(
          _sanitize_summary(co_await intermediate(join(chunk_texts, "\n")), INTERMEDIATE_SUMMARY_MAX_LENGTH));
    }
    co_return co_await call(
        _build_summary_prompt(folder_rel, join(intermediate_summaries, "\n"), MAX_SUMMARY_LENGTH, "final"));
  }
  if (!chunk_texts.empty()) {
    co_return co_await call(_build_summary_prompt(folder_rel, join(chunk_texts, "\n"), MAX_SUMMARY_LENGTH, "final"));
  }
  co_return std::string(DEFAULT_EMPTY_SUMMARY);
}

// ---- scheduling ------------------------------------------------------------

namespace {

// The folder tasks of one _run_dependency_tasks call.
struct Schedule {
  // Not owned; must outlive the schedule.
  const FolderChildren* children;
  // Called once per folder, after all of its children's tasks have ended.
  FolderHandler handler;
  fs::path project_root;
  // Called after each handler success with (finished, cache.size()); the total grows as tasks are
  // spawned, so it can rise during the run.
  Progress progress;
  // One task per folder: a folder reached from several targets or parents runs once, and all of
  // them share its handle.
  std::map<FolderPath, aio::Handle<bool>> cache;
  // This is also the order of the results returned by _run_dependency_tasks.
  std::vector<FolderPath> created;  // cache keys in creation order
  // The number of handler successes so far.
  std::size_t finished = 0;
  // The QuarvoAbortChat that ended the schedule.
  std::exception_ptr abort;
};

std::vector<aio::TaskRef> refs_of(const std::vector<aio::Handle<bool>>& handles) {
  return {handles.begin(), handles.end()};
}

// Raises the first failure among finished tasks, a cancellation included.
void _raise_task_errors(const std::vector<aio::Handle<bool>>& outcomes) {
  // Tasks are checked in the given order, so the first failed child in sorted order decides which
  // error is raised.
  for (const auto& task : outcomes) {
    if (task.cancelled()) throw aio::Cancelled{};
    if (task.exception()) std::rethrow_exception(task.exception());
  }
}

void cancel_all(Schedule& s) {
  // Every scheduled task is cancelled except the calling one, so a task that ends the run does not
  // cancel itself while it unwinds.
  const aio::TaskRef self = aio::current_task();
  for (auto& [folder, task] : s.cache) {
    if (!(task == self)) task.cancel();
  }
}

aio::Handle<bool> _schedule_folder_task(const FolderPath& folder, Schedule* s);

aio::Task<bool> _run_folder_after_children(FolderPath folder, Schedule* s) {
  std::vector<FolderPath> children;
  // A symlinked folder is not descended into: its children are neither scheduled nor passed to the
  // handler.
  if (!_is_symlink_folder(s->project_root, folder)) {
    if (auto found = s->children->find(folder); found != s->children->end()) children = found->second;
    std::sort(children.begin(), children.end());
  }
  std::vector<aio::Handle<bool>> tasks;
  // Children are scheduled in sorted order, and those already scheduled reuse their existing task.
  for (const auto& child : children) tasks.push_back(_schedule_folder_task(child, s));
  if (!tasks.empty()) co_await aio::wait(refs_of(tasks));
  // A failed or cancelled child fails this folder with the same error before its handler runs.
  _raise_task_errors(tasks);
  ChildResults child_results;
  // Each child is paired with its handler result, in sorted order.
  for (std::size_t i = 0; i < children.size(); ++i) child_results.emplace_back(children[i], tasks[i].result());

  std::exception_ptr abort;
  try {
    // Only a QuarvoAbortChat is caught; any other handler error fails this task and reaches the
    // parent through _raise_task_errors.
    const bool result = co_await s->handler(folder, std::move(child_results));
    ++s->finished;
    if (s->progress) s->progress(s->finished, s->cache.size());
    co_return result;
  } catch (const QuarvoAbortChat&) {
    abort = std::current_exception();
  }
  // The run ends at once: no other folder goes on.
  if (!s->abort) s->abort = abort;
  // The first abort is kept in s->abort for _run_dependency_tasks to raise; this task still
  // rethrows its own.
  cancel_all(*s);
  std::rethrow_exception(abort);
}

aio::Handle<bool> _schedule_folder_task(const FolderPath& folder, Schedule* s) {
  // A folder already in the cache gets its existing task back, which is what keeps each folder's
  // work from running twice.
  if (auto found = s->cache.find(folder); found != s->cache.end()) return found->second;
  auto task = aio::spawn(_run_folder_after_children(folder, s), "folder " + folder);
  s->cache.emplace(folder, task);
  s->created.push_back(folder);
  return task;
}

}  // namespace

aio::Task<std::vector<std::pair<FolderPath, bool>>> _run_dependency_tasks(FolderSet target_folders,
                                                                          const FolderChildren& folder_children,
                                                                          FolderHandler handler, fs::path project_root,
                                                                          Progress progress) {
  // The schedule lives in this coroutine's frame and every task holds a pointer to it, so this
  // function must not return before all tasks have ended.
  Schedule s{&folder_children, std::move(handler), std::move(project_root), std::move(progress), {}, {}, 0, nullptr};
  std::vector<aio::Handle<bool>> targets;
  // Targets are scheduled first; their children join the cache as the tasks run.
  for (const auto& folder : target_folders) targets.push_back(_schedule_folder_task(folder, &s));

  bool cancelled = false;
  try {
    if (!targets.empty()) co_await aio::wait(refs_of(targets));
  } catch (const aio::Cancelled&) {
    cancelled = true;
  }
  // When this call is cancelled, every folder task is cancelled too.
  if (cancelled) cancel_all(s);
  // Every folder task has ended before the schedule does; tasks may still be
  // starting children while they unwind, so wait until the cache stops growing.
  for (std::size_t seen = 0; seen != s.cache.size();) {
    // If the first pass sees 5 tasks and 2 more are spawned meanwhile, the loop waits again over
    // all 7, and it stops once a pass ends with the count unchanged.
    seen = s.cache.size();
    std::vector<aio::TaskRef> all;
    for (auto& [folder, task] : s.cache) all.push_back(task);
    co_await aio::detail::wait_all_done(std::move(all));
  }
  // Errors are raised in this order: this call's own cancellation, then the first abort, then the
  // first failed target.
  if (cancelled) throw aio::Cancelled{};
  if (s.abort) std::rethrow_exception(s.abort);
  _raise_task_errors(targets);

  std::vector<std::pair<FolderPath, bool>> results;
  // Lists every folder that got a task, targets and descendants alike, with its handler's result.
  for (const auto& folder : s.created) results.emplace_back(folder, s.cache.at(folder).result());
  co_return results;
}

bool _stage1_children_succeeded(const ChildResults& child_results, const std::set<std::string>& known_summaries) {
  // A failed child still counts as done when it already has a summary. Examples are a symlink
  // child marked as known, or a child whose rewrite failed but whose earlier summary is stored.
  for (const auto& [child, ok] : child_results) {
    if (!ok && !known_summaries.contains(_format_folder_path(child))) return false;
  }
  return true;
}

// ---- the run ---------------------------------------------------------------

namespace {

struct RunState {
  // nullopt for both lists means a full run over every folder.
  std::optional<Paths> new_files;
  std::optional<Paths> deleted_files;
  fs::path project_root;
  // Caps the number of concurrent model calls across all folder tasks of both stages; permits are
  // held per call, not per folder.
  aio::Semaphore semaphore{static_cast<std::size_t>(env::MAX_AI_WORKERS)};
  // Keys of folders whose summary was written in stage 1, read by their parents to list updated
  // subfolders.
  std::set<std::string> updated_folders;
  // Keys of folders with a summary that was stored or written during the run, plus symlink folders
  // marked as handled.
  std::set<std::string> known_summaries;
  FolderSet folder_paths;
  FolderFiles folder_to_files;
  FolderChildren folder_children;
  // The folders stage 1 targets; any other folder it reaches is a descendant of one.
  FolderSet stage1_targets;
  // Points at the FolderStore of run_protected and is valid only while that coroutine runs.
  FolderStore* store = nullptr;
};

void show_progress(std::optional<std::string> text) {
  try {
    if (Window* window = get_state().tui) window->set_spinner_action(std::move(text));
  } catch (const std::exception&) {
    // The spinner text is cosmetic; the run goes on regardless.
  }
}

void show_folder_progress(std::size_t done, std::size_t total) {
  // The text reads, for example, "Summarising folders: 3/10".
  show_progress("Summarising folders: " + std::to_string(done) + "/" + std::to_string(total));
}

aio::Task<std::string> _call_llm_summary(std::string prompt, aio::Semaphore* semaphore) {
  Json replies;
  {
    // The permit is held only for the model call; the block ends before parsing so the next call
    // can start.
    auto permit = co_await semaphore->acquire();
    auto reply =
        co_await aio::settle(ai::invoke_model(ai::get_engine_catalog(LlmPurpose::SUMMARIES), std::move(prompt)));
    // Cancellation is raised as is rather than treated as a failed reply.
    reply.raise_if_cancelled();
    // A refused top-up ends the run instead of being retried for every folder.
    if (reply.failed()) ai::abort_on_refused_top_up(reply.error());
    replies = reply.get();
  }
  // Only the first reply item is used. No reply, or one that is blank after stripping, raises
  // invalid_argument, which the retry loop counts as a failed attempt.
  if (!replies.is_array() || replies.empty()) throw std::invalid_argument("LLM returned no folder summary response");
  std::string text = _extract_llm_text(replies[0]);
  if (pytext::strip(text).empty()) throw std::invalid_argument("LLM returned an empty folder summary response");
  co_return text;
}

aio::Task<bool> _should_regenerate_folder_summary(std::string folder_rel, FolderChanges changes, FolderStore* db,
                                                  aio::Semaphore* semaphore) {
  // Without a stored non-empty summary there is nothing to compare, so the folder is rewritten
  // without asking the model.
  auto current = co_await _fetch_folder_summaries_for_rel_paths(*db, Paths{folder_rel});
  const auto key = _normalize_rel_path_for_db(folder_rel);
  auto found = key ? current.find(*key) : current.end();
  if (found == current.end() || found->second.empty()) co_return true;
  const std::string current_summary = found->second;

  // Summaries are looked up only for files modified directly here and for updated children;
  // deleted entries are listed by path alone.
  auto short_summaries = co_await _fetch_short_summaries_for_files(*db, folder_rel, changes.modified_in_folder);
  auto subfolder_summaries = co_await _fetch_folder_summaries_for_rel_paths(*db, changes.updated_subfolders_in_folder);

  auto sorted = [](Paths paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // Builds sections such as "Modified files:" followed by lines like "- src/a.cpp: <short
  // summary>". Empty sections are left out, and each section is sorted.
  std::vector<std::string> lines;
  if (!changes.modified_in_folder.empty()) {
    lines.emplace_back("Modified files:");
    for (const auto& path : sorted(changes.modified_in_folder)) {
      auto s = short_summaries.find(path);
      lines.push_back("- " + path + ": " +
                      (s == short_summaries.end() ? std::string(DEFAULT_FILE_CONTEXT_SUMMARY) : s->second));
    }
  }
  if (!changes.deleted_in_folder.empty()) {
    lines.emplace_back("Deleted files:");
    for (const auto& path : sorted(changes.deleted_in_folder)) lines.push_back("- " + path);
  }
  if (!changes.updated_subfolders_in_folder.empty()) {
    lines.emplace_back("Updated subfolders:");
    for (const auto& path : sorted(changes.updated_subfolders_in_folder)) {
      auto child_key = _normalize_rel_path_for_db(path);
      auto s = child_key ? subfolder_summaries.find(*child_key) : subfolder_summaries.end();
      lines.push_back("- " + path + ": " + (s == subfolder_summaries.end() ? "No summary available." : s->second));
    }
  }
  if (!changes.deleted_subfolders_in_folder.empty()) {
    lines.emplace_back("Deleted subfolders:");
    for (const auto& path : sorted(changes.deleted_subfolders_in_folder)) lines.push_back("- " + path);
  }
  std::string prompt = _build_regeneration_prompt(folder_rel, current_summary, join(lines, "\n"));

  Json replies;
  {
    auto permit = co_await semaphore->acquire();
    auto reply = co_await aio::settle(
        ai::invoke_model(ai::get_engine_catalog(LlmPurpose::EVALUATE_SUMMARY_UPDATE), std::move(prompt)));
    reply.raise_if_cancelled();
    // A refused top-up ends the run instead of being retried for every folder.
    if (reply.failed()) ai::abort_on_refused_top_up(reply.error());
    replies = reply.get();
  }
  // An unusable reply counts as a yes, so the summary is rewritten.
  if (!replies.is_array() || replies.empty()) co_return true;
  const std::string decision = pytext::lower(pytext::strip(_extract_llm_text(replies[0])));
  log()->info("Folder update decision: {}", decision);
  // Any reply containing "yes" counts, such as "Yes." or "yes, it changed"; "no" or anything else
  // keeps the current summary.
  co_return decision.find("yes") != std::string::npos;
}

aio::Task<bool> _stage1_should_generate_summary(RunState* run, FolderPath folder, std::string folder_rel) {
  // A folder without a summary, or any folder in a full run, is always generated.
  if (!run->known_summaries.contains(folder_rel) || !run->new_files) co_return true;
  FolderChanges changes =
      _stage1_folder_changes(folder, run->folder_children, *run->new_files, run->deleted_files, &run->updated_folders);
  // When there are no direct file changes, no updated children and no vanished children, the model
  // is not asked.
  if (changes.empty()) {
    log()->info("Stage 1 skipping {}: no direct changes and no updated subfolders", folder_rel);
    co_return false;
  }
  co_return co_await _should_regenerate_folder_summary(folder_rel, std::move(changes), run->store, &run->semaphore);
}

aio::Task<void> _generate_and_write_summary_once(RunState* run, std::string folder_rel, FolderPath folder) {
  // Every model call for this folder, intermediate or final, takes its own permit.
  aio::Semaphore* semaphore = &run->semaphore;
  std::string raw = co_await _generate_folder_summary(
      folder_rel, _folder_context_texts(folder, run->folder_to_files, run->folder_children, *run->store),
      [semaphore](std::string prompt) { return _call_llm_summary(std::move(prompt), semaphore); });
  // An empty reply, or one that sanitizes to nothing, is stored as DEFAULT_EMPTY_SUMMARY so the
  // folder still gets a row.
  std::string summary = _sanitize_summary(raw.empty() ? std::string(DEFAULT_EMPTY_SUMMARY) : raw);
  if (summary.empty()) summary = DEFAULT_EMPTY_SUMMARY;
  co_await _upsert_folder_summary(*run->store, folder_rel, std::move(summary));
}

aio::Task<void> _backoff_sleep(int delay) { co_await aio::sleep(std::chrono::seconds(delay)); }

// Up to three attempts, 1 s and 2 s apart. QuarvoAbortChat and cancellation
// end it at once.
aio::Task<bool> _attempt_summary_with_backoff(RunState* run, std::string folder_rel, FolderPath folder) {
  // Only std::exception failures are retried; any other exception type leaves at once.
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    try {
      co_await _generate_and_write_summary_once(run, folder_rel, folder);
      co_return true;
    } catch (const QuarvoAbortChat&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log()->warn("Attempt {} for {} failed: {}", attempt, folder_rel, failure);
    if (attempt >= 3) {
      log()->error("Giving up on {} after {} attempts", folder_rel, attempt);
      co_return false;
    }
    // Attempt 1 waits 1 s after failing and attempt 2 waits 2 s; when attempt 3 fails, the
    // function returns false.
    const int delay = 1 << (attempt - 1);
    log()->info("Retrying {} after {} seconds", folder_rel, delay);
    co_await _backoff_sleep(delay);
  }
}

aio::Task<bool> _maybe_write_empty_folder_summary(RunState* run, FolderPath folder, std::string folder_rel,
                                                  bool record_update) {
  // Only a folder with no files and no children gets the placeholder; record_update also lets the
  // parent see it as an updated subfolder.
  if (!_folder_is_empty(folder, run->folder_to_files, run->folder_children)) co_return false;
  co_await _write_empty_folder_summary(*run->store, folder_rel);
  run->known_summaries.insert(folder_rel);
  if (record_update) run->updated_folders.insert(folder_rel);
  co_return true;
}

aio::Task<bool> _ensure_folder_summary(RunState* run, FolderPath folder, ChildResults child_results, bool is_target) {
  // A descendant reached only as a child, not as a target, is left as it is when it already has a
  // summary.
  const std::string folder_rel = _format_folder_path(folder);
  if (!is_target && run->known_summaries.contains(folder_rel)) co_return true;
  // When a child without a summary fails, this folder is not summarized. Its false result then
  // makes its own parent skip too, unless that folder already has a summary.
  if (!_stage1_children_succeeded(child_results, run->known_summaries)) {
    log()->info("Stage 1 skipping {} because child generation failed", folder_rel);
    co_return false;
  }
  // Empty folders get the placeholder before any model call is made.
  if (co_await _maybe_write_empty_folder_summary(run, folder, folder_rel, true)) co_return true;
  if (!co_await _stage1_should_generate_summary(run, folder, folder_rel)) {
    log()->info("Stage 1 skipping {}: LLM decided update is not necessary", folder_rel);
    // Keeping the summary still counts as success, but the folder is not added to updated_folders,
    // so its parent sees no change from it.
    co_return true;
  }
  if (!co_await _attempt_summary_with_backoff(run, folder_rel, folder)) co_return false;
  run->known_summaries.insert(folder_rel);
  run->updated_folders.insert(folder_rel);
  co_return true;
}

aio::Task<bool> handle_stage1_folder(RunState* run, FolderPath folder, ChildResults child_results) {
  // Targets are logged with their timing; descendants run without these log lines.
  const bool is_target = run->stage1_targets.contains(folder);
  const std::string folder_rel = _format_folder_path(folder);
  const auto start_time = std::chrono::steady_clock::now();
  if (is_target) log()->info("Stage 1 start for {}", folder_rel);
  bool success = false;
  // A symlink folder is marked as known and returns false; _stage1_children_succeeded then accepts
  // it because it is known, so the parent still goes on.
  if (_is_symlink_folder(run->project_root, folder)) {
    log()->info("Stage 1 ignoring symlink target {}", folder_rel);
    run->known_summaries.insert(folder_rel);
  } else {
    success = co_await _ensure_folder_summary(run, folder, std::move(child_results), is_target);
  }
  if (is_target) {
    const std::chrono::duration<double> duration = std::chrono::steady_clock::now() - start_time;
    log()->info("Stage 1 {} for {} after {:.2f}s", success ? "completed" : "skipped", folder_rel, duration.count());
  }
  co_return success;
}

aio::Task<bool> _handle_stage2_folder(RunState* run, FolderPath folder) {
  // The root never gets a summary. Every path here returns false, and the scheduler's results are
  // not used in stage 2.
  if (folder == ".") co_return false;
  const std::string folder_rel = _format_folder_path(folder);
  if (run->known_summaries.contains(folder_rel)) co_return false;
  if (_is_symlink_folder(run->project_root, folder)) {
    log()->info("Stage 2 ignoring symlink {}", folder_rel);
    run->known_summaries.insert(folder_rel);
    co_return false;
  }
  if (_folder_is_empty(folder, run->folder_to_files, run->folder_children)) {
    co_await _write_empty_folder_summary(*run->store, folder_rel);
    run->known_summaries.insert(folder_rel);
    log()->info("Stage 2 recorded empty folder {}", folder_rel);
    co_return false;
  }
  // A folder that failed stays unknown and is only logged; its parent is still summarized, because
  // this handler ignores child results.
  if (co_await _attempt_summary_with_backoff(run, folder_rel, folder)) {
    run->known_summaries.insert(folder_rel);
    log()->info("Stage 2 created summary for {}", folder_rel);
  } else {
    log()->error("Stage 2 failed to summarise {}", folder_rel);
  }
  co_return false;
}

aio::Task<void> _run_stage2_final_sweep(RunState* run, FolderSet folder_paths) {
  // This uses the same bottom-up scheduler as stage 1, so each folder's children are summarized
  // before its own context is read.
  co_await _run_dependency_tasks(
      std::move(folder_paths), run->folder_children,
      [run](FolderPath folder, ChildResults) { return _handle_stage2_folder(run, std::move(folder)); },
      run->project_root, show_folder_progress);
}

// Steps 6 to 24 of the run: everything the closing step guards.
aio::Task<Paths> run_protected(RunState* run, db::DB* db_given, std::unique_ptr<db::DB>* own_db, db::DB** db_instance) {
  // When no database is given, one is opened at SUMMARIES_DB under the project root. own_db keeps
  // it in the caller's frame, so the caller can still close it after this coroutine fails.
  if (db_given == nullptr) {
    const fs::path summaries_db_path = run->project_root / std::string(env::SUMMARIES_DB);
    fs::create_directories(summaries_db_path.parent_path());
    *own_db = std::make_unique<db::DB>(summaries_db_path.string());
    db_given = own_db->get();
  }
  *db_instance = db_given;
  // db_instance is set before the writer starts, so the caller closes the database even when
  // start-up fails.
  co_await db_given->start_writer();
  // store lives in this frame, and both stages finish before the frame ends, so run->store stays
  // valid for every folder task.
  FolderStore store{*db_given};
  run->store = &store;

  const Paths project_files = get_project_state().project_files;
  std::tie(run->folder_paths, run->folder_to_files) = _collect_folder_data(project_files);
  run->folder_children = _build_folder_children(run->folder_paths);
  // Loaded once; after this the run adds keys itself as it writes or skips folders.
  run->known_summaries = co_await _fetch_existing_folder_summaries(store);

  run->stage1_targets = _affected_ancestor_folders(run->new_files, run->deleted_files, run->folder_paths);
  // The root is never a target.
  run->stage1_targets.erase(".");
  std::vector<FolderPath> ordered_targets(run->stage1_targets.begin(), run->stage1_targets.end());
  // Deepest first, then by name: {"lib", "src", "src/a"} gives "src/a", "lib", "src". This order
  // is used only for stage1_processed.
  std::sort(ordered_targets.begin(), ordered_targets.end(), [](const FolderPath& a, const FolderPath& b) {
    const int da = _folder_depth(a), db = _folder_depth(b);
    return da != db ? da > db : a < b;
  });

  log()->info("Stage 1 bottom-up summary run starting for {} folders.", run->stage1_targets.size());
  auto stage1_results = co_await _run_dependency_tasks(
      run->stage1_targets, run->folder_children,
      [run](FolderPath folder, ChildResults child_results) {
        return handle_stage1_folder(run, std::move(folder), std::move(child_results));
      },
      run->project_root, show_folder_progress);
  // Only targets whose handler returned true count as processed; skipped or failed ones are left
  // out.
  std::map<FolderPath, bool> stage1_outcome(stage1_results.begin(), stage1_results.end());
  Paths stage1_processed;
  for (const auto& folder : ordered_targets) {
    auto found = stage1_outcome.find(folder);
    if (found != stage1_outcome.end() && found->second) stage1_processed.push_back(_format_folder_path(folder));
  }
  log()->info("Stage 1 bottom-up summary run complete.");

  // Stage 2 covers every folder except the root, so folders outside the changes that still lack a
  // summary get one.
  FolderSet stage2_targets = run->folder_paths;
  stage2_targets.erase(".");
  log()->info("Stage 2 final sweep starting for {} folders.", stage2_targets.size());
  co_await _run_stage2_final_sweep(run, std::move(stage2_targets));
  log()->info("Stage 2 final sweep complete.");

  std::set<std::string> current_keys_in_db;
  // Keys are read raw here, not normalized. A row saved as "./src/" therefore does not match
  // "src/" and is deleted even though the folder exists. If the read fails, nothing is deleted.
  try {
    auto rows = co_await db_given->fetch_all("SELECT rel_path FROM folder_summaries");
    for (const auto& row : rows) {
      std::string key = text_of(row.find("rel_path"));
      if (!key.empty()) current_keys_in_db.insert(std::move(key));
    }
  } catch (const std::exception& e) {
    log()->warn("Unable to read folder summary keys for cleanup: {}", e.what());
    current_keys_in_db.clear();
  }
  std::set<std::string> current_keys;
  for (const auto& folder : run->folder_paths) {
    if (folder == ".") continue;
    if (auto key = _normalize_rel_path_for_db(folder)) current_keys.insert(*key);
  }
  for (const auto& key : current_keys_in_db) {
    if (current_keys.contains(key)) continue;
    // Queued without waiting; the caller's flush_and_close writes the deletions.
    co_await db_given->enqueue("DELETE FROM folder_summaries WHERE rel_path = ?", db::Positional{key});
    log()->info("Scheduled deletion of folder summary for {}.", key);
  }

  Paths result;
  // A full run reports every folder, with the root as "./"; an incremental run reports only the
  // stage 1 targets that succeeded.
  if (!run->new_files) {
    for (const auto& folder : run->folder_paths) result.push_back(_format_folder_path(folder));
  } else {
    result = std::move(stage1_processed);
  }
  std::sort(result.begin(), result.end());
  co_return result;
}

}  // namespace

}  // namespace detail

aio::Task<std::optional<Paths>> make_directory_digests(std::optional<Paths> new_files,
                                                       std::optional<Paths> deleted_files, db::DB* db) {
  using namespace detail;
  // The database is closed on every way out, including a database passed in by the caller.
  ProjectState& project = get_project_state();
  RunState run;
  run.new_files = std::move(new_files);
  run.deleted_files = std::move(deleted_files);
  run.project_root = project.project_root;

  std::unique_ptr<db::DB> own_db;
  db::DB* db_instance = nullptr;
  // settle keeps the outcome, so the closing step runs before any error is raised.
  auto outcome = co_await aio::settle(run_protected(&run, db, &own_db, &db_instance));

  // Closing step, on every way out.
  if (db_instance != nullptr) {
    // A failure to close is only logged and does not change the result.
    auto closed = co_await aio::settle(db_instance->flush_and_close());
    if (closed.failed()) logger::root()->error("Error closing summaries DB: {}", message_of(closed.error()));
  }
  // Clears the spinner text.
  show_progress(std::nullopt);

  // Cancellation and QuarvoAbortChat reach the caller; any other std::exception is logged and
  // gives nullopt.
  if (outcome.ok()) co_return outcome.get();
  outcome.raise_if_cancelled();
  try {
    std::rethrow_exception(outcome.error());
  } catch (const QuarvoAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    logger::root()->error("Problem generating folder summaries.\n{}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace quarvo::make_directory_digests
