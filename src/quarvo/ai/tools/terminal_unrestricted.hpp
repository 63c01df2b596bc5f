#pragma once

// The model's tool for running any shell command line in the project: what
// the shell-command check admits runs at once; anything else runs when the
// goal allows it, is refused in unattended runs, and is otherwise put to the
// user in the window (allow all for the goal, grant this command for the
// goal, deny, or deny with a reason).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "command" and "reason" (shown to the user). Returns the shell
// result text. Raises std::invalid_argument for a missing or unknown argument;
// a cancellation passes through.
aio::Task<nlohmann::ordered_json> terminal_unrestricted(nlohmann::ordered_json args);

// Whether the trimmed `command` may run as terminal_unrestricted would decide:
// at once under the goal's "yolo", when granted for the goal or admitted by
// the shell-command check; otherwise refused in full-auto goals and unattended
// CLI goals, and else put to the user in the window with `reason`. Returns
// none when it may run, or the refusal text. Raises what the check raises
// (std::invalid_argument for a bad configuration, CommandSplitError).
aio::Task<std::optional<std::string>> authorize_shell_command(std::string command, std::string reason);

// `text` for the approval prompt: every character that is not printable (line
// breaks, tabs, escape and other control characters, invisible format
// characters) written as \n, \r, \t, \xNN or \uNNNN, and bytes that are not
// UTF-8 as \xNN, so that nothing can hide or redraw part of the text.
std::string visible_text(std::string_view text);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
