/*
 * Runs the project /init flow. It checks login, balance and write permissions, seeds the settings
 * and ignore files, and adds the private directory to an existing .gitignore. It then loops in
 * prompt_file_analysis: load the settings, walk the project with its ignore files, show counts by
 * extension, and either proceed or take new ignore patterns and recount. The chosen files are
 * stored in the project state, and digests are built unless indexing is switched off. The write
 * check can be replaced through set_write_access_test. Exceptions from the flow are reported once
 * on screen, in the log and to analytics.
 */
#include "quarvo/project_onboarding.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/pytext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/config/seed_exclusion_list.hpp"
#include "quarvo/config/seed_settings_file.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_project_digests.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo::project_onboarding {

namespace fs = std::filesystem;
using env::PROJECT_IGNORE_FILE;
using env::PROJECT_RC_FILE;
using env::QUARVO_DIR;
using env::SUMMARIES_DB;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view HELP_TEXT =
    "Enter ignore patterns, separated by commas, e.g. '*.md, *.json' (Ctrl+S/Ctrl+Enter to submit)";
constexpr std::string_view GITIGNORE_ENTRY = ".quarvo/";

WriteAccessTest& access_test() {
  // A function-local static holds the replaceable write check; it is empty until
  // set_write_access_test installs one.
  static WriteAccessTest test;
  return test;
}

bool writable(const fs::path& path) {
  // A test installed through set_write_access_test replaces the POSIX access check completely.
  if (const WriteAccessTest& test = access_test()) return test(path);
  return ::access(path.c_str(), W_OK) == 0;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status is tried first, so a dangling symlink still counts as existing. The error_code
  // overloads keep failed status checks from throwing.
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

Window& window() {
  Window* tui = get_state().tui;
  // This logic_error reaches project_onboarding's handler like any other std::exception.
  if (tui == nullptr) throw std::logic_error("There is no window to set the project up in.");
  return *tui;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return text.str();
}

// A final "\r" counts as a line end too, so a file ending in CR does not get an extra break.
bool ends_open(const std::string& text) { return !text.empty() && text.back() != '\n' && text.back() != '\r'; }

// Appends `lines`, each with a line break, after a break of its own when the
// file's text does not end in one.
void append_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string existing;
  // The existing text is read only to see whether its last character ends a line.
  if (path_exists(path)) existing = read_file(path);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("Cannot open " + path.string() + " for appending");
  // For example, a file holding "a\nb" gets a break before the new lines, so "b" and the first
  // appended pattern stay on separate lines.
  if (ends_open(existing)) out << '\n';
  for (const auto& line : lines) out << line << '\n';
  // Closing flushes the stream, so the check below also catches a failed write.
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

std::vector<std::string> ignore_file_names(const ordered_json& settings) {
  if (!settings.is_object()) return {};
  auto it = settings.find("ignore_files");
  // A missing or non-array value gives no names; a non-text entry inside the array throws instead.
  if (it == settings.end() || !it->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& name : *it) {
    if (!name.is_string()) throw std::invalid_argument("\"ignore_files\" holds an entry that is not text.");
    names.push_back(name.get<std::string>());
  }
  return names;
}

bool full_auto() { return get_workflow_state().issue.full_auto; }

bool no_index() {
  const ordered_json& options = get_state().cli_options;
  if (!options.is_object()) return false;
  auto it = options.find("no_index");
  // Only a JSON boolean true turns indexing off; the text "true" does not.
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    // The separator is added only once the output is non-empty, so leading empty items add
    // nothing.
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The ".quarvo/" line of an existing .gitignore.
void update_gitignore(const fs::path& root) {
  const fs::path path = root / ".gitignore";
  if (!path_exists(path)) return;
  if (!writable(path)) {
    cout("\nWarning: " + path.string() + " is not writable. Skipping update.", "yellow");
    return;
  }
  const std::string text = read_file(path);
  // Any substring match counts as present, so a line such as "build/.quarvo/" also stops the
  // append.
  if (text.find(GITIGNORE_ENTRY) != std::string::npos) return;
  append_lines(path, {std::string(GITIGNORE_ENTRY)});
  cout("\nAdded " + std::string(GITIGNORE_ENTRY) + " to .gitignore");
}

// Steps of the ignore-list update up to the wait for the typed answer.
void ask_for_patterns(Window& tui) {
  cout("\n" + std::string(HELP_TEXT));
  // The input mode is set before input is enabled, so the window is already waiting for text when
  // the prompt appears.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui.enable_input(std::string(HELP_TEXT));
}

// Appends the typed patterns that .quarvoignore does not hold yet.
void add_new_patterns(const std::vector<std::string>& typed) {
  auto log = logger::root();
  const fs::path root = get_project_state().project_root;
  const fs::path path = root / PROJECT_IGNORE_FILE;
  // The ignore file is seeded first when it is missing, so loading and appending below work on a
  // real file.
  if (!path_exists(path)) config::seed_exclusion_list();
  std::set<std::string> present;
  try {
    auto patterns = config::load_ignore_files(ordered_json::array({std::string(PROJECT_IGNORE_FILE)}), root);
    present.insert(patterns.begin(), patterns.end());
  } catch (const std::exception& e) {
    log->warn("Could not load existing ignore patterns: {}", e.what());
  }
  std::vector<std::string> fresh;
  // Only patterns already in the file are dropped. Repeats within the typed answer are kept, so
  // "*.md, *.md" appends both.
  std::copy_if(typed.begin(), typed.end(), std::back_inserter(fresh),
               [&](const std::string& p) { return !present.contains(p); });
  if (fresh.empty()) {
    cout("\nNo new ignore patterns were added to " + std::string(PROJECT_IGNORE_FILE) + ".", "yellow");
    return;
  }
  try {
    append_lines(path, fresh);
  } catch (const std::exception& e) {
    log->error("Failed to append ignore patterns to {}: {}", path.string(), e.what());
    cout("\nFailed to add ignore patterns to " + std::string(PROJECT_IGNORE_FILE) + ".", "yellow");
    return;
  }
  cout("\nAdded ignore patterns to " + std::string(PROJECT_IGNORE_FILE) + ": " + joined(fresh, ", "), "green");
}

// Lists .quarvoignore under "ignore_files" when the settings read at the start
// of the pass lack it.
void list_ignore_file(const std::vector<std::string>& names) {
  // The names are the ones read at the start of the pass; the list written is those names plus the
  // ignore file, replacing any ignore_files value in the current settings.
  if (std::find(names.begin(), names.end(), PROJECT_IGNORE_FILE) != names.end()) return;
  ProjectState& project = get_project_state();
  ordered_json settings = project.project_config.value_or(ordered_json::object());
  ordered_json listed = ordered_json::array();
  for (const auto& name : names) listed.push_back(name);
  listed.push_back(std::string(PROJECT_IGNORE_FILE));
  settings["ignore_files"] = std::move(listed);
  // The state keeps the new settings even when saving them fails.
  project.project_config = settings;
  if (config::save_project_config(settings)) {
    cout("\nAdded " + std::string(PROJECT_IGNORE_FILE) + " to ignore_files in config.", "green");
  } else {
    cout("\nFailed to save project configuration.", "red");
  }
}

// The update after an "n" answer, from the typed answer on. Ordinary failures
// are told in one line; the next pass follows either way.
void update_ignore_list(const std::string& answer, const std::vector<std::string>& names) {
  std::vector<std::string> typed = detail::parse_typed_patterns(answer);
  if (typed.empty()) {
    cout("\nNo patterns entered. No changes made.", "yellow");
  } else {
    add_new_patterns(typed);
  }
  // This step runs even when no pattern was typed, so the ignore file still gets listed.
  list_ignore_file(names);
}

// A walk of the project and its counts table, made on a worker thread.
struct Count {
  std::vector<std::string> files;
  std::string table;
};

aio::Task<Count> walk_and_count(fs::path root, std::vector<std::string> names) {
  Count count;
  count.files = co_await codebase::walk_project_files(std::move(root), std::move(names));
  if (!count.files.empty()) {
    // The worker gets its own copy of the file list, so count.files stays intact for the caller;
    // no table is built for an empty walk.
    count.table = co_await aio::to_thread([files = count.files] { return detail::file_counts_table(files); });
  }
  co_return count;
}

void print_counts_report(std::size_t total, const std::string& table) {
  cout("\n" + std::to_string(total) + " files found in `" + get_project_state().project_root.string() + "`", "green");
  cout("\nFile counts by extension:\n", "bold");
  cout(table, "default");
  cout(
      "\nIf there are file extensions listed above that can be safely ignored, press 'N' to specify them, otherwise "
      "hit 'Y' to proceed.",
      "yellow");
}

}  // namespace

// The previous test is returned so a caller can put it back; an empty test restores the POSIX
// check.
WriteAccessTest set_write_access_test(WriteAccessTest test) { return std::exchange(access_test(), std::move(test)); }

void print_file_counts(const std::vector<std::string>& all_files) {
  // With no files nothing is printed, not even the header.
  if (all_files.empty()) return;
  print_counts_report(all_files.size(), detail::file_counts_table(all_files));
}

aio::Task<std::optional<std::vector<std::string>>> prompt_file_analysis() {
  auto log = logger::root();
  ProjectState& project = get_project_state();
  cout(
      "\nQuarvo will now analyse your codebase, this one-off process will boost speed and reduce costs going "
      "forwards.",
      "blue");
  for (;;) {
    // Settings are reloaded on each pass, so patterns and ignore files added in the previous pass
    // take effect on the recount.
    ordered_json settings = config::load_project_config();
    project.project_config = settings;
    const std::vector<std::string> names = ignore_file_names(settings);
    Count count = co_await walk_and_count(project.project_root, names);
    Window& tui = window();
    // Full-auto mode returns the walk's files before the empty check, so an empty list is returned
    // without a message.
    if (full_auto()) {
      log->info("full-auto mode detected; initialising without user input.");
      cout("\nProceeding with initialisation", "green");
      tui.disable_input("Analysing codebase");
      co_return std::move(count.files);
    }
    // An empty walk returns an empty list rather than none; project_onboarding then stores no
    // files and goes on.
    if (count.files.empty()) {
      cout("\nNo files found in the project (empty or all files ignored).", "yellow");
      co_return std::vector<std::string>{};
    }
    print_counts_report(count.files.size(), count.table);
    cout("\nDo you want to proceed?", "bold");
    cout("  (Y) Proceed", "green");
    cout("  (N) Update ignore list", "red");
    cout("\nCtrl+R to reset (stop initialisation)");
    const std::string choice = co_await tui.get_choice(std::vector<std::string>{"y", "n"});
    if (choice == "y") {
      tui.disable_input("Analysing codebase");
      co_return std::move(count.files);
    }
    // Any other answer loops back, so the project is walked and counted again.
    if (choice != "n") {
      cout("\nInvalid input. Please enter 'Y' or 'N'.", "red");
      continue;
    }
    // Errors from the three stages are collected here instead of leaving the loop, so a failure is
    // logged once and the user is asked again.
    std::optional<std::string> failure;
    std::optional<std::string> answer;
    bool cancelled = false;
    try {
      ask_for_patterns(tui);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) {
      try {
        answer = co_await tui.wait_for_input();
      } catch (const aio::Cancelled&) {
        cancelled = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // Only cancellation of the wait ends the analysis. It returns none, which project_onboarding
    // reports as aborted.
    if (cancelled) co_return std::nullopt;
    if (!failure) {
      try {
        update_ignore_list(answer.value_or(""), names);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure) {
      log->error("Error updating ignore list: {}", *failure);
      cout("\nFailed to update ignore patterns. Please try again.", "red");
    }
    // Input is switched off before the next pass walks the project again.
    tui.disable_input("Recounting");
  }
}

aio::Task<void> project_onboarding() {
  auto log = logger::root();
  ProjectState& project = get_project_state();
  LiveContext& ctx = get_state();
  std::optional<std::string> failure;
  try {
    window().disable_input("Initialising codebase");
    const AuthState& auth = ctx.auth;
    // Both the user id and the token must be present and non-empty.
    if (!auth.user_id || auth.user_id->empty() || !auth.skyvault_id_token || auth.skyvault_id_token->empty()) {
      cout("\nYou must be logged in to execute /init command.", "red");
      co_return;
    }
    if (!co_await balance::ensure_balance()) {
      cout("\nInsufficient balance, unable to continue.", "red");
      analytics::track_low_balance(ctx.auth.user_id);
      co_return;
    }
    // The permission check has already printed each problem it found.
    if (!detail::_check_permissions()) co_return;
    config::seed_settings_file();
    config::seed_exclusion_list();
    // Settings are loaded after seeding, so the state reflects a newly created settings file.
    project.project_config = config::load_project_config();
    update_gitignore(project.project_root);
    std::optional<std::vector<std::string>> files = co_await prompt_file_analysis();
    if (!files) {
      cout("\nInitialisation aborted by user.", "yellow");
      co_return;
    }
    project.project_files = std::move(*files);
    window().disable_input("Analysing codebase");
    // Only a boolean true "no_index" option skips indexing; the files are stored either way.
    if (no_index()) {
      cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
    } else {
      co_await make_project_digests::make_project_digests();
    }
    cout("\nCodebase initialised successfully!", "green");
    analytics::track_init_success(ctx.auth.user_id);
  } catch (const std::exception& e) {
    // Any exception from the steps above, including a missing window, is reported once below.
    failure = e.what();
  }
  if (failure) {
    cout("\nError initialising codebase.", "red");
    log->error("Error during codebase initialisation: {}", *failure);
    analytics::track_init_failure(ctx.auth.user_id, *failure);
  }
}

namespace detail {

std::string extension_key(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Leading dots are skipped, so ".bashrc" gives "(no ext.)" and ".env.local" gives "*.local".
  const std::size_t leading = std::min(name.find_first_not_of('.'), name.size());
  std::string suffixes;
  // Suffixes are collected from the right while the dot lies past the leading dots, so
  // "src/a.tar.gz" gives "*.tar.gz".
  for (auto dot = name.rfind('.'); dot != std::string_view::npos && dot >= leading; dot = name.rfind('.')) {
    suffixes.insert(0, name.substr(dot));
    name = name.substr(0, dot);
  }
  return suffixes.empty() ? "(no ext.)" : "*" + suffixes;
}

std::string file_counts_table(const std::vector<std::string>& all_files) {
  std::vector<std::pair<std::string, std::size_t>> entries;
  for (const auto& path : all_files) {
    std::string key = extension_key(path);
    // A linear search keeps the keys in order of first appearance, which the sort below uses to
    // break ties.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries.end()) {
      entries.emplace_back(std::move(key), 1);
    } else {
      ++it->second;
    }
  }
  // Highest count first; equal counts keep the order of first appearance.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].second != entries[b].second ? entries[a].second > entries[b].second : a < b;
  });
  std::size_t width = 0;
  // The key column is as wide as the longest key in code points; for example, "*.tar.gz" makes it
  // 8.
  for (const auto& [key, n] : entries) width = std::max(width, pytext::cp_len(key));
  std::vector<std::pair<std::string, std::string>> cells;
  for (std::size_t i : order) cells.emplace_back(entries[i].first, std::to_string(entries[i].second));
  // An odd number of cells gets an empty partner, so every row holds two cells.
  if (cells.size() % 2 == 1) cells.emplace_back("", "");
  auto cell = [width](const std::pair<std::string, std::string>& c) {
    std::string out = c.first + std::string(width - pytext::cp_len(c.first), ' ') + " ";
    // Counts are right-aligned in five characters; a longer count widens its own cell only.
    if (c.second.size() < 5) out += std::string(5 - c.second.size(), ' ');
    return out + c.second;
  };
  std::string table;
  for (std::size_t i = 0; i < cells.size(); i += 2) {
    if (i > 0) table += "\n";
    // With width 4, "*.py" and 12 render as "*.py    12", and a row is two indented cells eight
    // spaces apart.
    table += "  " + cell(cells[i]) + std::string(8, ' ') + cell(cells[i + 1]);
  }
  return table;
}

std::vector<std::string> parse_typed_patterns(std::string_view answer) {
  std::string text(answer);
  // Commas become line breaks, so "*.md, *.json\n*.log" gives three patterns.
  std::replace(text.begin(), text.end(), ',', '\n');
  std::vector<std::string> patterns;
  for (const auto& piece : pytext::splitlines(text)) {
    std::string pattern = pytext::strip(piece);
    // Pieces are trimmed, and blank ones are dropped.
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
  }
  return patterns;
}

bool _check_permissions() {
  const fs::path root = get_project_state().project_root;
  const fs::path private_dir = root / QUARVO_DIR;
  std::vector<std::string> problems;
  // The root must always be writable; the private directory and the files are checked only when
  // they exist.
  if (!writable(root)) problems.push_back("Project root directory is not writable: " + root.string());
  if (path_exists(private_dir) && !writable(private_dir)) {
    problems.push_back("The " + std::string(QUARVO_DIR) + " directory is not writable: " + private_dir.string());
  }
  for (std::string_view name : {PROJECT_RC_FILE, PROJECT_IGNORE_FILE}) {
    const fs::path file = root / name;
    if (path_exists(file) && !writable(file)) {
      problems.push_back("The " + std::string(name) + " file is not writable: " + file.string());
    }
  }
  const fs::path db = root / SUMMARIES_DB;
  if (path_exists(db) && !writable(db)) problems.push_back("The database file is not writable: " + db.string());
  // True only when no problem was found; otherwise each problem is printed in red and the caller
  // stops.
  if (problems.empty()) return true;
  cout("\nPermission errors detected:", "red");
  for (const auto& problem : problems) cout("  - " + problem, "red");
  return false;
}

}  // namespace detail

}  // namespace quarvo::project_onboarding
