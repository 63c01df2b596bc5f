#pragma once

// The "/load-goals <filename-or-path>" command: works through the unfinished
// goals of a goal-set file inside the project.

#include <filesystem>
#include <string>
#include <utility>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/import_objectives.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Takes exactly one word: a bare name, looked up in the project's private
// folder, or a path with a "/" or "\" taken from the project root (absolute
// paths and paths leaving the root are refused). A missing file whose name
// has no extension is tried again with ".md". The file is read and validated
// on a worker thread; its incomplete goals then run in a task held in
// current_goals_iteration_task while this command's own task is held in
// current_import_objectives_task. Problems are told in one red or yellow line;
// a cancellation is only logged. At the end each slot is cleared while it
// still holds this command's handle, and the window returns to command input.
aio::Task<void> slash_batch_objectives_action(WordList params);

// Registers slash_batch_objectives_action as the background handler of "/load-goals".
void register_slash_batch_objectives_action();

namespace detail {
// True for a path absolute on this host or under Windows rules (a drive
// letter, a colon and a separator, or a UNC share); reads no disk.
bool _is_absolute_path(const std::string& path_text);
// The goal-set file that `path_text` names, resolved; throws
// std::invalid_argument for an absolute path or one outside the project root.
std::filesystem::path _resolve_goal_file(const std::string& path_text);
// The resolved file and its validated goal set (retrying with ".md" as above).
std::pair<std::filesystem::path, import_objectives::Json> _load_goal_file(const std::string& path_text);
}  // namespace detail

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
