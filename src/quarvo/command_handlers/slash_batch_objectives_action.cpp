/*
 * Runs /load-goals as a background coroutine. It resolves the named file inside the project root
 * and loads and validates it on a worker thread. When unfinished goals remain, it starts
 * cycle_objectives as a background task and waits for it. The handler's task and the iteration
 * task are recorded in the workflow state while they run and cleared at the end only if they are
 * still there. receive_command runs whenever the body ends normally or by a caught exception.
 */
#include "quarvo/command_handlers/slash_batch_objectives_action.hpp"

#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "quarvo/console.hpp"
#include "quarvo/cycle_objectives.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace fs = std::filesystem;

namespace quarvo::command_handlers {

namespace {

using import_objectives::Json;

logger::Logger log() { return logger::get("quarvo.command_handlers.slash_batch_objectives_action"); }

constexpr std::string_view USAGE =
    "\nError: /load-goals requires one filename or filepath. Usage: /load-goals <filename-or-path>";

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

// Whether the last component of `path_text` has an extension: a final dot
// followed by something, where a dot opening the component does not count.
bool has_extension(std::string_view path_text) {
  while (path_text.size() > 1 && path_text.back() == '/') path_text.remove_suffix(1);
  // Trailing slashes are dropped first. For example, "goals.md" has an extension, while ".hidden"
  // and "notes." do not.
  std::string_view name =
      path_text.substr(path_text.rfind('/') == std::string_view::npos ? 0 : path_text.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

bool is_within(const fs::path& path, const fs::path& root) {
  // Compares whole path components, so root /p contains /p/a but not /pp. _resolve_goal_file
  // passes paths that are already canonical.
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

Json _load_and_validate_goals(const fs::path& file_path) {
  Json goals = import_objectives::import_objectives(file_path);
  return import_objectives::validate_goal_set(goals);
}

bool is_file_not_found(const std::system_error& e) { return e.code() == std::errc::no_such_file_or_directory; }

void _report_load_error(std::string_view message) { cout("\n" + std::string(message), "red"); }

}  // namespace

namespace detail {

bool _is_absolute_path(const std::string& path_text) {
  // Besides the platform's own test, drive-letter forms such as C:/x and UNC forms count as
  // absolute on every platform.
  if (fs::path(path_text).is_absolute()) return true;
  const std::size_t n = path_text.size();
  if (n >= 3 && std::isalpha(static_cast<unsigned char>(path_text[0])) && path_text[1] == ':' &&
      is_windows_separator(path_text[2])) {
    return true;
  }
  // A UNC share: two separators, a server name, a separator and a share name.
  if (n >= 2 && is_windows_separator(path_text[0]) && is_windows_separator(path_text[1])) {
    // For "//srv/share" the server name ends at index 5 and a share name follows, so the path is
    // absolute. "///x" has an empty server name and is not.
    std::size_t server_end = path_text.find_first_of("\\/", 2);
    return server_end != std::string::npos && server_end > 2 && server_end + 1 < n &&
           !is_windows_separator(path_text[server_end + 1]);
  }
  return false;
}

fs::path _resolve_goal_file(const std::string& path_text) {
  if (_is_absolute_path(path_text)) throw std::invalid_argument("absolute paths are not permitted");
  fs::path root = fs::weakly_canonical(fs::absolute(get_project_state().project_root));
  bool has_separator = path_text.find_first_of("/\\") != std::string::npos;
  // A bare name such as "goals" is looked up in the project's QUARVO_DIR folder. Any separator
  // makes the path relative to the project root itself.
  fs::path base = has_separator ? root : root / env::QUARVO_DIR;
  fs::path candidate = fs::weakly_canonical(base / path_text);
  // weakly_canonical resolves ".." first, so "../x.md" ends outside the root and is refused.
  if (!is_within(candidate, root)) throw std::invalid_argument("the path must remain within the project root");
  return candidate;
}

std::pair<fs::path, Json> _load_goal_file(const std::string& path_text) {
  fs::path resolved = _resolve_goal_file(path_text);
  try {
    return {resolved, _load_and_validate_goals(resolved)};
  } catch (const std::system_error& e) {
    // Only a missing file whose name has no extension is retried with ".md" appended, so "sprint"
    // is followed by "sprint.md". The retry passes the same root check.
    if (!is_file_not_found(e) || has_extension(path_text)) throw;
  }
  resolved = _resolve_goal_file(path_text + ".md");
  return {resolved, _load_and_validate_goals(resolved)};
}

}  // namespace detail

aio::Task<void> slash_batch_objectives_action(WordList params) {
  Window* window = get_state().tui;
  if (window != nullptr) window->disable_input("Loading goals");
  WorkflowState& workflow = get_workflow_state();
  aio::TaskRef load_task = aio::current_task();
  workflow.current_import_objectives_task = load_task;
  aio::TaskRef iteration;
  std::optional<std::string> failure;
  try {
    if (!params || params->size() != 1) {
      cout(USAGE, "red");
    } else {
      std::string path_text = params->front();
      std::optional<std::pair<fs::path, Json>> loaded;
      std::optional<std::string_view> load_error;
      try {
        // Validation failures and other load errors become one-line reports. Cancellation is
        // rethrown to the outer handler, which logs it instead of reporting it.
        loaded = co_await aio::to_thread([path_text] { return detail::_load_goal_file(path_text); });
      } catch (const import_objectives::GoalValidationError&) {
        load_error = "Invalid goal file";
      } catch (const aio::Cancelled&) {
        throw;
      } catch (const std::exception&) {
        load_error = "Unable to load goals";
      }
      if (load_error) {
        _report_load_error(*load_error);
      } else {
        auto& [resolved_file, goal_set] = *loaded;
        const Json& goals = goal_set["goals"];
        bool all_complete = true;
        for (const Json& goal : goals) {
          // A goal counts as done only when complete is the boolean true. A missing key or any
          // other value keeps the set runnable.
          if (!(goal.contains("complete") && goal["complete"].is_boolean() && goal["complete"].get<bool>())) {
            all_complete = false;
            break;
          }
        }
        // The empty case is tested first, because an empty list also leaves all_complete true.
        if (goals.empty()) {
          cout("\nNo goals found in the file", "yellow");
        } else if (all_complete) {
          cout("\nNo incomplete goals remain in '" + path_text + "'.", "yellow");
        } else {
          auto shared = std::make_shared<Json>(std::move(goal_set));
          aio::Handle<EpicIterationStatus> run =
              background_task(cycle_objectives::cycle_objectives(shared, resolved_file), "goals");
          iteration = run;
          workflow.current_goals_iteration_task = run;
          co_await run.join();
        }
      }
    }
  } catch (const aio::Cancelled&) {
    log()->debug("Loaded goal iteration was cancelled by the user.");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    cout("\nAn error occurred during loaded goal iteration: " + *failure, "red");
    log()->error("Unexpected error during loaded goal iteration: {}", *failure);
  }
  // Each slot is cleared only if it still holds this run's task, so tasks recorded by a newer load
  // are kept.
  if (load_task && workflow.current_import_objectives_task == load_task) workflow.current_import_objectives_task = {};
  if (iteration && workflow.current_goals_iteration_task == iteration) workflow.current_goals_iteration_task = {};
  receive_command();
}

void register_slash_batch_objectives_action() {
  register_handler("slash_batch_objectives_action", BackgroundHandler([](HandlerArgument argument) {
                     auto* words = std::get_if<WordList>(&argument);
                     // Any argument that is not a word list becomes an absent list, which prints
                     // the usage error.
                     return slash_batch_objectives_action(words ? std::move(*words) : WordList{});
                   }));
}

}  // namespace quarvo::command_handlers
