#pragma once

// The "/help" command: the fixed list of commands, goal directives and keys,
// or one command's entry of the command reference.

#include <optional>
#include <string>

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Without a command word (none or empty), prints the full help. With one, the
// word is trimmed, its leading "/" characters dropped, lower-cased and given
// one "/" again; that command's entry of the session's command_ref is printed
// as Markdown under the word in green, or a red line says that it is not
// recognised (also for an entry with empty text).
void slash_guide_action(const std::optional<std::string>& target_command = std::nullopt);

// Registers slash_guide_action as the direct handler of "/help".
void register_slash_guide_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
