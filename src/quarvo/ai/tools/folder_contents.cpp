/*
 * Lists one project folder for the model, one page of entries at a time. folder_contents joins the
 * given path to the project root, checks that the folder lies inside the root both lexically and
 * after links are resolved, then reads the directory and drops entries matched by the project's
 * ignore-file patterns. It sorts folders before files, each group by name, and cuts the 1-based
 * page [start, end]. Each entry of the page is looked up in the stored summary maps by its
 * project-relative path and becomes one "- name" line under a header. Errors the model can act on
 * come back as text; argument and file-system failures propagate as exceptions.
 */
#include "quarvo/ai/tools/folder_contents.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {

namespace fs = std::filesystem;

namespace {

// Used when "end" is absent, so a call without "end" shows at most 500 entries.
constexpr long long DEFAULT_END = 500;

// One kept directory entry. name is the bare file name, used for display and sorting. rel_path is
// the project-relative path in slash form, with a trailing slash for folders; it serves both for
// ignore matching and as the summary-map key.
struct Entry {
  std::string name;
  bool is_dir = false;
  std::string rel_path;
};

// Component-wise prefix test: path lies under root when every component of root matches the start
// of path. The second case accepts a root ending in a slash, which filesystem::path iterates as a
// final empty element, when path stops just before it. Examples: root "/p" with path "/p/src" is
// true; path "/q" fails at "p" against "q"; root "/p/x" with path "/p" fails because "x" is not
// empty. The test is purely lexical, so ".." must already be folded.
bool within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// Lexical: an absolute folder_path replaces the root, "." and ".." folded, links kept.
fs::path _get_abs_path(const fs::path& root, const std::string& path) {
  fs::path joined = (root / path).lexically_normal();
  // Trailing slashes are removed, but a lone "/" is kept, so "src" and "src/" give the same path
  // for the containment test and for lexically_relative.
  std::string text = joined.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Returns the model-facing error text, or none when abs_path is an existing directory; rel_path
// only appears in the message. The error_code overloads stop a failing status query from throwing;
// such a query reads as "does not exist".
std::optional<std::string> _validate_directory(const fs::path& abs_path, const std::string& rel_path) {
  std::error_code ec;
  if (!fs::exists(abs_path, ec)) return "Error: Directory '" + rel_path + "' does not exist.";
  if (!fs::is_directory(abs_path, ec)) return "Error: '" + rel_path + "' is not a directory.";
  return std::nullopt;
}

// Reads one ignore file under root into lines, each keeping its '\n', plus a final line without
// one when the file does not end in a newline. A missing file contributes nothing. A directory or
// a file that cannot be opened throws filesystem_error, which folder_contents lets propagate.
std::vector<std::string> _read_ignore_file(const fs::path& root, const std::string& ignore_file) {
  fs::path path = root / ignore_file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (fs::is_directory(path, ec)) {
    throw fs::filesystem_error("Cannot read the ignore file", path, std::make_error_code(std::errc::is_a_directory));
  }
  // Binary mode hands the bytes to decode_text unchanged, so line endings are not translated on
  // the way in.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot read the ignore file", path, std::make_error_code(std::errc::permission_denied));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = decode_text(bytes.str());
  std::vector<std::string> lines;
  // "a\nb" splits into "a\n" and "b"; an empty file gives no lines at all.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = text.find('\n', pos);
    next = next == std::string::npos ? text.size() : next + 1;
    lines.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return lines;
}

// Concatenates the lines of every ignore file named by the project config, in that order, each
// read relative to the project root. The files are read again on every listing.
std::vector<std::string> _get_ignore_patterns() {
  const ProjectState& project = get_project_state();
  std::vector<std::string> patterns;
  for (const std::string& name : codebase::_ignore_file_names(project.project_config)) {
    std::vector<std::string> lines = _read_ignore_file(project.project_root, name);
    patterns.insert(patterns.end(), lines.begin(), lines.end());
  }
  return patterns;
}

std::string _normalize_path(std::string rel_path, bool is_dir) {
  std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
  std::string out;
  std::size_t pos = 0;
  while (pos <= rel_path.size()) {
    std::size_t next = rel_path.find('/', pos);
    if (next == std::string::npos) next = rel_path.size();
    std::string part = rel_path.substr(pos, next - pos);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    pos = next + 1;
  }
  if (is_dir && !out.ends_with('/')) out += '/';
  return out;
}

// Iterates scan_path, the link-resolved folder, but builds relative paths from abs_folder_path, so
// entries are named as the model reached them. For the root itself folder_rel is ".", which
// _normalize_path drops ("./main.cpp" becomes "main.cpp"). directory_iterator is used without an
// error_code, so a read failure throws.
std::vector<Entry> _get_filtered_entries(const fs::path& abs_folder_path, const fs::path& scan_path,
                                         const fs::path& project_root, const std::vector<std::string>& patterns) {
  std::vector<Entry> entries;
  fs::path folder_rel = abs_folder_path.lexically_relative(project_root);
  for (const auto& child : fs::directory_iterator(scan_path)) {
    std::string name = child.path().filename().string();
    std::error_code ec;
    // is_directory follows links, so a link to a folder is listed as a folder and a broken link as
    // a file.
    bool is_dir = fs::is_directory(child.path(), ec);
    std::string rel = _normalize_path((folder_rel / name).string(), is_dir);
    // Entries whose relative path matches any ignore pattern are left out before sorting and
    // paging, so positions count only visible entries.
    if (codebase::match_file_pattern(rel, patterns)) continue;
    entries.push_back({std::move(name), is_dir, std::move(rel)});
  }
  return entries;
}

void _sort_entries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // UTF-8 byte order is code point order
  });
}

// Shows folder_path as the caller gave it, with trailing slashes collapsed to one, so "src" and
// "src//" both print "src/". The short form is used when the page covers every entry; otherwise
// the header gives positions.
std::string _get_header(const std::string& folder_path, bool is_full, long long start, long long actual_end) {
  std::string shown = folder_path;
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  shown += '/';
  if (is_full) return "Listing of " + shown + ": \n";
  return "Listing entries " + std::to_string(start) + " to " + std::to_string(actual_end) + " of " + shown + ": \n";
}

// Example: ("ui", true, "Widgets") gives "- ui/ - Widgets". A null or empty summary leaves just
// the name.
std::string _format_entry(const std::string& name, bool is_dir, const std::string* summary) {
  std::string line = "- " + name + (is_dir ? "/" : "");
  if (summary != nullptr && !summary->empty()) line += " - " + *summary;
  return line;
}

}  // namespace

aio::Task<nlohmann::ordered_json> folder_contents(nlohmann::ordered_json args) {
  check_tool_arguments(args, "folder_contents", {"folder_path"}, {"start", "end"});
  std::string folder_path = text_argument(args, "folder_contents", "folder_path");
  long long start = integer_argument(args, "folder_contents", "start", 1);
  long long end = integer_argument(args, "folder_contents", "end", DEFAULT_END);
  logger::root()->info("[TOOL] folder_contents({}, {}, {})", folder_path, start, end);

  // The check uses start as given; a start below 1 is raised to 1 only afterwards.
  if (end < start) {
    co_return "Error: 'end' (" + std::to_string(end) + ") cannot be less than 'start' (" + std::to_string(start) + ").";
  }
  start = std::max(start, 1LL);
  // The root is normalized the same way as abs_path, so within compares matching components.
  fs::path project_root = get_project_state().project_root.lexically_normal();
  fs::path abs_path = _get_abs_path(project_root, folder_path);
  std::string outside = "Error: Folder '" + folder_path + "' is outside the project root.";
  // This lexical test refuses ".." escapes and absolute paths elsewhere before anything touches
  // the disk.
  if (!within(abs_path, project_root)) co_return outside;
  // The folder as reached through links must lie in the project too.
  fs::path scan_path;
  // A link-resolved escape returns the same text as a lexical one.
  try {
    scan_path = resolve_abs_path(abs_path.string());
  } catch (const PathOutsideProject&) {
    co_return outside;
  } catch (const fs::filesystem_error&) {
    scan_path = abs_path;  // a link loop: reported as missing below
  }
  // The resolved path is validated, but the message names folder_path as the model wrote it.
  if (auto error = _validate_directory(scan_path, folder_path)) co_return *error;

  // Ignore patterns are read only once the folder has been validated.
  std::vector<Entry> entries = _get_filtered_entries(abs_path, scan_path, project_root, _get_ignore_patterns());
  _sort_entries(entries);
  long long total = static_cast<long long>(entries.size());
  // A start past the last entry is an error, except start 1 on an empty folder, which gives an
  // empty full listing. For example, total 0 with start 1 gives just the header "Listing of src/:
  // ", while total 3 with start 4 is an error.
  if (start > total && !(total == 0 && start == 1)) {
    co_return "Error: 'start' (" + std::to_string(start) + ") exceeds total entries (" + std::to_string(total) + ").";
  }
  // end is clamped to the total. Example: 12 entries with the default end of 500 give actual_end
  // 12, a full listing from start 1, and "Listing entries 3 to 12" from start 3.
  long long actual_end = std::min(end, total);
  bool is_full = start == 1 && actual_end == total;

  // The max keeps the end iterator from falling before the begin one. For example, start -5 with
  // end -3 passes the check above, start becomes 1 and actual_end is -3, which gives an empty
  // page.
  std::vector<Entry> page(entries.begin() + (start - 1), entries.begin() + std::max(actual_end, start - 1));
  std::vector<std::string> paths;
  for (const Entry& entry : page) paths.push_back(entry.rel_path);
  // One await fetches summaries for the whole page, returned as separate maps for files and
  // folders; each entry is looked up in the map for its kind.
  auto [file_map, folder_map] = co_await codebase::_load_summary_maps(paths);

  std::string text = _get_header(folder_path, is_full, start, actual_end);
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto& map = page[i].is_dir ? folder_map : file_map;
    auto it = map.find(page[i].rel_path);
    // Lines are joined by '\n' with no trailing newline; the header already ends with one.
    text += (i == 0 ? "" : "\n") + _format_entry(page[i].name, page[i].is_dir, it == map.end() ? nullptr : &it->second);
  }
  co_return text;
}

}  // namespace quarvo::ai::tools
