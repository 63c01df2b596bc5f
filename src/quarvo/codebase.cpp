/*
 * Lists a project's files, filters path lists by patterns, and renders them as a tree text,
 * optionally with summaries read from the summaries database. gen_project_files_list walks the
 * root depth-first with a stack of Pending folders; each folder carries the real paths above it
 * and its pattern trail, so symbolic links are followed only inside the root and never back into
 * an ancestor. set_project_files stores that listing in the project state, and filter_selections
 * later checks selections against it before applying the user's focus and ignore lists. build_tree
 * dedupes the paths, loads summaries in batches when asked, then builds a TreeNode tree and
 * renders it.
 */
#include "quarvo/codebase.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/db.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"

namespace quarvo::codebase {

namespace fs = std::filesystem;

namespace {

// Lines of a text, each with its terminator (LF, CR or CRLF).
std::vector<std::string> split_keep_ends(const std::string& text) {
  // CRLF counts as one terminator, so "a\r\nb\rc" gives "a\r\n", "b\r" and "c"; an empty text
  // gives no lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      std::size_t end = i + 1;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') end = i + 2;
      lines.push_back(text.substr(start, end - start));
      start = end;
      // Setting i to end - 1 lets the loop's ++i land on end, so the '\n' of a CRLF is not taken
      // as a second line break.
      i = end - 1;
    }
  }
  // A last line without a terminator is still kept.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The POSIX collapse of a path: "//" kept as a root, other runs of "/" and
// "." segments removed; ".." kept; "." for nothing.
std::string collapse_posix(const std::string& path) {
  std::string root;
  // Exactly two leading slashes stay as a root; three or more collapse to one, as in POSIX.
  if (path.starts_with("//") && !path.starts_with("///")) {
    root = "//";
  } else if (path.starts_with("/")) {
    root = "/";
  }
  std::string out = root;
  bool first = true;
  std::size_t start = 0;
  // Using <= lets an empty last segment be read once; the loop ends at the segment with no
  // following "/". Example: "a//./b/../c/" gives "a/b/../c".
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!seg.empty() && seg != ".") {
      if (!first) out += '/';
      out += seg;
      first = false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::string backslashes_to_slashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Compares whole path components, so "/root2" is not within "/root" as a string prefix would
// claim; both paths are expected to be canonical.
bool within(const fs::path& real, const fs::path& root_real) {
  auto r = root_real.begin();
  auto p = real.begin();
  for (; r != root_real.end(); ++r, ++p) {
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

// One folder to visit, with the real paths of the folders above it (for
// cutting symbolic-link cycles) and the patterns that apply to it.
struct Pending {
  fs::path full;
  std::string rel;
  std::string tested;  // `rel` as the patterns see it
  bool plain = true;   // `tested` is the joined names: no name held a "\\"
  // Real paths from the root down to this folder; shared so that siblings reuse their parent's
  // chain without copying it.
  std::shared_ptr<const std::vector<fs::path>> chain;
  // Pattern state built from the names above this folder; empty below a folder that is not plain.
  std::shared_ptr<const ignore::PathSpec::Trail> trail;
};

}  // namespace

std::vector<std::string> _dedupe_preserve_order(const std::vector<std::string>& paths) {
  // Keeps the first occurrence of each path.
  return pytext::unique_in_order(paths);
}

std::vector<std::string> gen_project_files_list(const fs::path& root_folder,
                                                const std::optional<std::vector<std::string>>& ignore_files,
                                                std::stop_token stop) {
  fs::path root = (root_folder.is_absolute() ? root_folder : fs::current_path() / root_folder).lexically_normal();
  // A normalised path ending in "/" has an empty filename, so the parent is taken; "/a/b/" becomes
  // "/a/b", but the filesystem root is left alone.
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();

  std::vector<std::string> lines;
  // Missing ignore files are skipped; an existing one that cannot be opened, is a folder or is not
  // valid UTF-8 raises. Lines from all the files go to one PathSpec in order.
  for (const auto& name : ignore_files.value_or(std::vector<std::string>{})) {
    if (!fs::exists(fs::path(name))) continue;
    std::ifstream in(name, std::ios::binary);
    if (!in || fs::is_directory(name))
      throw fs::filesystem_error("cannot read ignore file", fs::path(name),
                                 std::make_error_code(std::errc::is_a_directory));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!pytext::is_valid_utf8(text)) {
      throw fs::filesystem_error("ignore file is not valid UTF-8", fs::path(name),
                                 std::make_error_code(std::errc::illegal_byte_sequence));
    }
    for (auto& l : split_keep_ends(text)) lines.push_back(std::move(l));
  }
  ignore::PathSpec spec(lines);

  // The canonical root heads every chain and bounds every link target.
  const fs::path root_real = fs::canonical(root);
  std::vector<std::string> result;
  std::vector<Pending> stack;
  stack.push_back({root, "", "", true, std::make_shared<const std::vector<fs::path>>(std::vector<fs::path>{root_real}),
                   std::make_shared<const ignore::PathSpec::Trail>()});
  while (!stack.empty()) {
    // Cancellation is checked once per folder, so a stop takes effect at the next folder popped.
    if (stop.stop_requested()) throw aio::Cancelled{};
    Pending dir = std::move(stack.back());
    stack.pop_back();
    // Results follow listing order and stack order, not any sorting.
    for (const auto& entry : fs::directory_iterator(dir.full)) {
      std::string name = entry.path().filename().string();
      std::string stored = dir.rel.empty() ? name : dir.rel + "/" + name;
      // Names joined as listed, unless a "\\" makes the patterns see other folders.
      const bool plain = dir.plain && name.find('\\') == std::string::npos;
      // For "a" holding "x\\..\\y", stored is "a/x\\..\\y" but tested is "a/y"; from there on
      // every descendant is tested whole.
      std::string tested = plain ? (dir.tested.empty() ? name : dir.tested + "/" + name)
                                 : collapse_posix(backslashes_to_slashes(stored));
      // The kind comes from the listing; only a link needs a status call.
      std::error_code ec;
      const bool link = entry.is_symlink(ec);
      if (ec) throw fs::filesystem_error("cannot read entry type", entry.path(), ec);
      fs::file_type kind = fs::file_type::none;
      if (link) {
        // status follows the link; a dangling link or a link loop is skipped, while other errors
        // raise.
        fs::file_status st = fs::status(entry.path(), ec);
        if (ec) {
          if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels) continue;
          throw fs::filesystem_error("cannot read entry type", entry.path(), ec);
        }
        kind = st.type();
      } else if (entry.is_directory(ec)) {
        kind = fs::file_type::directory;
      } else if (!ec && entry.is_regular_file(ec)) {
        kind = fs::file_type::regular;
      }
      if (ec) {
        // An entry that vanished after listing is skipped.
        if (ec == std::errc::no_such_file_or_directory) continue;
        throw fs::filesystem_error("cannot read entry type", entry.path(), ec);
      }
      const bool is_dir = kind == fs::file_type::directory;
      // Only regular files and folders, reached directly or through links, are kept; other kinds
      // are dropped.
      if (kind != fs::file_type::regular && !is_dir) continue;
      bool ignored =
          plain ? spec.match_below(*dir.trail, tested, is_dir) : spec.match_file(is_dir ? tested + "/" : tested);
      if (!is_dir) {
        // A linked file whose target lies outside the root is dropped whether ignored or not.
        if (link && !within(fs::canonical(entry.path()), root_real)) continue;
        if (!ignored) result.push_back(stored);
        continue;
      }
      // An ignored folder is not entered, so nothing below it is listed.
      if (ignored) continue;
      // A plain folder's real path is its parent's real path plus its name, which saves a
      // canonical call; only links need resolving.
      fs::path real = link ? fs::canonical(entry.path()) : (dir.chain->back() / name);
      if (link) {
        if (!within(real, root_real)) continue;
        bool cycle = false;
        // A link back to any ancestor is a cycle: a link "a/loop" to the root finds the root's
        // real path in the chain and is skipped.
        for (const auto& up : *dir.chain) cycle = cycle || up == real;
        if (cycle) continue;
      }
      // Each child folder gets its own copy of the chain, so siblings never see each other's
      // entries.
      auto chain = std::make_shared<std::vector<fs::path>>(*dir.chain);
      chain->push_back(real);
      // Below a folder that is not plain every entry is tested whole.
      auto trail = std::make_shared<const ignore::PathSpec::Trail>(plain ? spec.extend(*dir.trail, tested)
                                                                         : ignore::PathSpec::Trail{});
      stack.push_back({entry.path(), stored, std::move(tested), plain, std::move(chain), std::move(trail)});
    }
  }
  return result;
}

aio::Task<std::vector<std::string>> walk_project_files(fs::path root_folder, std::vector<std::string> ignore_files) {
  // The stop source is shared by the coroutine and the worker so that it outlives whichever
  // finishes first.
  auto stop = std::make_shared<std::stop_source>();
  // Runs when the task ends, also by a cancel: the worker stops at its next folder.
  struct StopOnExit {
    std::shared_ptr<std::stop_source> source;
    // Stopping also runs after a normal finish, when it has no effect.
    ~StopOnExit() { source->request_stop(); }
  } stop_on_exit{stop};
  co_return co_await aio::to_thread([root = std::move(root_folder), names = std::move(ignore_files), stop] {
    // The worker throws aio::Cancelled at its next folder once stop is requested.
    return gen_project_files_list(root, names, stop->get_token());
  });
}

std::vector<std::string> _ignore_file_names(const std::optional<nlohmann::ordered_json>& project_config) {
  // A missing or non-object config means no ignore files; a present "ignore_files" that is not a
  // list of strings makes get throw.
  if (!project_config || !project_config->is_object()) return {};
  auto it = project_config->find("ignore_files");
  if (it == project_config->end()) return {};
  return it->get<std::vector<std::string>>();
}

void set_project_files() {
  ProjectState& project = get_project_state();
  // The walk runs on the caller's thread; if it throws, project_files keeps its old value.
  auto files = gen_project_files_list(project.project_root, _ignore_file_names(project.project_config));
  project.project_files = std::move(files);
}

// ---- filters --------------------------------------------------------------------

std::string _normalize_pattern_path(const std::string& filepath) {
  // The trailing separator is remembered because collapse_posix drops it: "src\\lib\\" becomes
  // "src/lib/".
  bool trailing = !filepath.empty() && (filepath.back() == '/' || filepath.back() == '\\');
  std::string out = collapse_posix(backslashes_to_slashes(filepath));
  if (trailing && !out.ends_with("/")) out += '/';
  return out;
}

// Patterns are compiled anew on each call, so match_file_pattern recompiles for every path;
// filter_file_patterns compiles once for a whole list.
ignore::PathSpec _compile_file_patterns(const Patterns& patterns) { return ignore::PathSpec(patterns); }

bool _matches_compiled_pattern(const std::string& filepath, const ignore::PathSpec& spec) {
  return spec.match_file(_normalize_pattern_path(filepath));
}

bool match_file_pattern(const std::string& filepath, const Patterns& patterns) {
  return _matches_compiled_pattern(filepath, _compile_file_patterns(patterns));
}

bool should_include(const std::string& filepath, const Patterns& include_patterns) {
  return match_file_pattern(filepath, include_patterns);
}

bool should_ignore(const std::string& filepath, const Patterns& ignore_patterns) {
  return match_file_pattern(filepath, ignore_patterns);
}

std::vector<std::string> filter_file_patterns(const std::vector<std::string>& paths,
                                              const std::optional<Patterns>& include_patterns,
                                              const std::optional<Patterns>& ignore_patterns) {
  std::optional<ignore::PathSpec> inc;
  std::optional<ignore::PathSpec> ign;
  if (include_patterns) inc = _compile_file_patterns(*include_patterns);
  if (ignore_patterns) ign = _compile_file_patterns(*ignore_patterns);
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // An absent include list keeps every path; the ignore list is applied after it.
    if (inc && !_matches_compiled_pattern(p, *inc)) continue;
    if (ign && _matches_compiled_pattern(p, *ign)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> focus_selections(const std::vector<std::string>& selections,
                                          const std::optional<Patterns>& focus, const std::optional<Patterns>& ignore) {
  // Absent focus becomes the single pattern "**" and absent ignore an empty list.
  return filter_file_patterns(selections, focus.value_or(Patterns{"**"}), ignore.value_or(Patterns{}));
}

std::vector<std::string> remove_invalid_files(const std::vector<std::string>& files,
                                              const std::vector<std::string>& project_files) {
  // Membership is exact string equality with the listed project paths.
  std::unordered_set<std::string> known(project_files.begin(), project_files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (known.contains(f)) out.push_back(f);
  }
  return out;
}

std::vector<std::string> filter_selections(const std::vector<std::string>& selections) {
  std::vector<std::string> project_files = get_project_state().project_files;
  // Unknown paths are dropped first, then duplicates, then the focus and ignore lists of the
  // current issue.
  auto valid = _dedupe_preserve_order(remove_invalid_files(selections, project_files));
  const UserLists& lists = get_workflow_state().issue.user_lists;
  return focus_selections(valid, lists.focus, lists.ignore);
}

// ---- summary look-ups ---------------------------------------------------------------

std::vector<std::string> _directory_prefixes(const std::string& path) {
  // "a/b/c.txt" gives "a/" and "a/b/"; a path with no "/" gives none.
  std::vector<std::string> out;
  std::string acc;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    acc += path.substr(start, slash - start) + "/";
    out.push_back(acc);
    start = slash + 1;
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> _gather_summary_targets(
    const std::vector<std::string>& paths) {
  auto files = _dedupe_preserve_order(paths);
  std::vector<std::string> folders;
  std::unordered_set<std::string> taken;
  for (const auto& f : files) {
    for (auto& prefix : _directory_prefixes(f)) {
      // Each folder prefix is taken once, in first-seen order across all files.
      if (taken.insert(prefix).second) folders.push_back(prefix);
    }
  }
  return {files, folders};
}

std::string _normalize_summary_text(const std::string& summary) {
  // Only LF is replaced; a CR is left in place.
  std::string out = summary;
  for (auto& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

namespace {

aio::Task<std::vector<db::Row>> fetch_rows(db::DB* database, std::string query_template,
                                           std::vector<std::string> values) {
  std::map<std::string, db::Row> collected;
  // Values go in batches of SUMMARY_BATCH_SIZE; a batch of three turns the template's "{}" into
  // "?,?,?" and binds the three values.
  for (std::size_t start = 0; start < values.size(); start += SUMMARY_BATCH_SIZE) {
    std::size_t end = std::min(values.size(), start + SUMMARY_BATCH_SIZE);
    std::string marks;
    db::Positional params;
    for (std::size_t i = start; i < end; ++i) {
      marks += i == start ? "?" : ",?";
      params.emplace_back(values[i]);
    }
    std::string query = query_template;
    // The template has to contain "{}"; only its first occurrence is replaced.
    query.replace(query.find("{}"), 2, marks);
    for (auto& row : co_await database->fetch_all(query, params)) {
      const db::Value* key = row.find("rel_path");
      if (key == nullptr) continue;
      auto* text = std::get_if<std::string>(key);
      // Rows without a non-empty string rel_path are ignored, and only the first row per path is
      // kept.
      if (text != nullptr && !text->empty() && !collected.contains(*text)) collected.emplace(*text, row);
    }
  }
  std::vector<db::Row> out;
  // Output follows the order of values; values with no row are left out.
  for (const auto& v : values) {
    if (auto it = collected.find(v); it != collected.end()) out.push_back(it->second);
  }
  co_return out;
}

SummaryMap rows_to_summary_map(const std::vector<db::Row>& rows) {
  SummaryMap out;
  for (const auto& row : rows) {
    const db::Value* key = row.find("rel_path");
    const db::Value* summary = row.find("short_summary");
    auto* stext = summary ? std::get_if<std::string>(summary) : nullptr;
    // short_summary is preferred; a missing, non-string or empty one falls back to summary.
    if (stext == nullptr || stext->empty()) summary = row.find("summary");
    auto* k = key ? std::get_if<std::string>(key) : nullptr;
    auto* s = summary ? std::get_if<std::string>(summary) : nullptr;
    // Summaries that are only whitespace are skipped; a later row for the same key overwrites an
    // earlier one.
    if (k == nullptr || k->empty() || s == nullptr || pytext::strip(*s).empty()) continue;
    out[*k] = *s;
  }
  return out;
}

}  // namespace

aio::Task<std::pair<SummaryMap, SummaryMap>> _load_summary_maps(std::vector<std::string> paths) {
  fs::path db_path = get_project_state().project_root / std::string(env::SUMMARIES_DB);
  std::error_code ec;
  // Without a database file, empty maps are returned and nothing is opened.
  if (!fs::exists(db_path, ec)) co_return std::pair<SummaryMap, SummaryMap>{};
  auto [files, folders] = _gather_summary_targets(paths);
  if (files.empty() && folders.empty()) co_return std::pair<SummaryMap, SummaryMap>{};
  db::DB database(db_path.string());
  std::vector<db::Row> file_rows;
  std::vector<db::Row> folder_rows;
  bool failed = false;
  bool cancelled = false;
  try {
    if (!files.empty()) file_rows = co_await fetch_rows(&database, detail::FILE_SUMMARY_QUERY, files);
    if (!folders.empty()) folder_rows = co_await fetch_rows(&database, detail::FOLDER_SUMMARY_QUERY, folders);
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    failed = true;
  }
  try {
    // The database is closed even after a failure or a cancel, before either is reported.
    co_await database.close();
  } catch (const std::exception&) {
    failed = true;
  }
  if (cancelled) throw aio::Cancelled{};
  // Any query or close failure yields empty maps instead of partial results.
  if (failed) co_return std::pair<SummaryMap, SummaryMap>{};
  co_return std::pair{rows_to_summary_map(file_rows), rows_to_summary_map(folder_rows)};
}

// ---- tree text -----------------------------------------------------------------------

void _insert_file_path(detail::TreeNode& root, const std::string& path) {
  // Every "/"-separated segment becomes a child; only the last node is marked as a file, so a path
  // may be both a file and a folder.
  detail::TreeNode* node = &root;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    auto& child = node->children[seg];
    if (!child) child = std::make_unique<detail::TreeNode>();
    node = child.get();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  node->is_file = true;
}

std::string _format_file_count_text(std::size_t count) {
  return count == 1 ? "1 file" : std::to_string(count) + " files";
}

namespace {

constexpr const char* TEE = "├── ";
constexpr const char* ELBOW = "└── ";
constexpr const char* PIPE = "│   ";
constexpr const char* SPACE = "    ";

// children and folders_view call each other; each level adds "│   " below a non-last entry and "
// " below a last one.
struct Render {
  std::vector<std::string>& lines;
  bool folders_only;
  const SummaryMap* files;
  const SummaryMap* folders;

  static const std::string* lookup(const SummaryMap* map, const std::string& key) {
    if (map == nullptr) return nullptr;
    auto it = map->find(key);
    return it == map->end() || it->second.empty() ? nullptr : &it->second;
  }

  void children(const detail::TreeNode& node, const std::string& prefix, const std::string& current) {
    if (folders_only) {
      folders_view(node, prefix, current);
      return;
    }
    std::size_t i = 0, n = node.children.size();
    for (const auto& [name, child] : node.children) {
      bool last = ++i == n;
      bool has_children = !child->children.empty();
      // Only nodes with children get a trailing "/", matching folder keys such as "src/"; leaf
      // files are looked up without one.
      std::string path = current + name + (has_children ? "/" : "");
      std::string suffix;
      if (child->is_file) {
        if (auto* s = lookup(files, path)) suffix = ": " + _normalize_summary_text(*s);
      }
      lines.push_back(prefix + (last ? ELBOW : TEE) + name + (has_children ? "/" : "") + suffix);
      children(*child, prefix + (last ? SPACE : PIPE), path);
    }
  }

  // Example: for "a.txt" and "src/x.c" this gives "├── 1 file", "└── src/" and "    └── 1 file";
  // the count line takes the elbow when there are no subfolders.
  void folders_view(const detail::TreeNode& node, const std::string& prefix, const std::string& current) {
    std::vector<std::pair<const std::string*, const detail::TreeNode*>> dirs;
    std::size_t count = 0;
    for (const auto& [name, child] : node.children) {
      if (!child->children.empty()) dirs.emplace_back(&name, child.get());
      // Only files directly inside the node are counted, not those deeper down.
      if (child->is_file) ++count;
    }
    lines.push_back(prefix + (dirs.empty() ? ELBOW : TEE) + _format_file_count_text(count));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      bool last = i + 1 == dirs.size();
      std::string path = current + *dirs[i].first + "/";
      std::string suffix;
      if (auto* s = lookup(folders, path)) suffix = " (" + _normalize_summary_text(*s) + ")";
      lines.push_back(prefix + (last ? ELBOW : TEE) + *dirs[i].first + "/" + suffix);
      children(*dirs[i].second, prefix + (last ? SPACE : PIPE), path);
    }
  }
};

}  // namespace

std::vector<std::string> render_tree(const std::vector<std::string>& paths, bool folders_only,
                                     const SummaryMap* file_summaries, const SummaryMap* folder_summaries) {
  std::vector<std::string> lines;
  // An empty list renders nothing, not even the "./" line.
  if (paths.empty()) return lines;
  detail::TreeNode root;
  for (const auto& p : paths) _insert_file_path(root, p);
  lines.emplace_back("./");
  Render{lines, folders_only, file_summaries, folder_summaries}.children(root, "", "");
  return lines;
}

aio::Task<std::vector<std::string>> build_tree(std::vector<std::string> paths, bool folders_only,
                                               bool include_summaries) {
  // After deduping, summaries are loaded only when asked; otherwise the renderer gets empty maps
  // and adds no suffixes.
  auto unique = _dedupe_preserve_order(paths);
  if (unique.empty()) co_return std::vector<std::string>{};
  SummaryMap files;
  SummaryMap folders;
  if (include_summaries) std::tie(files, folders) = co_await _load_summary_maps(unique);
  co_return render_tree(unique, folders_only, &files, &folders);
}

}  // namespace quarvo::codebase
