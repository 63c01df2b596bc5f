#pragma once

// The "/upgrade" command: upgrades the installed package with pipx, when
// pipx manages it.

#include <chrono>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Runs "pipx upgrade quarvo" (the program itself, found on the search path,
// without a shell) with the input disabled, and tells the outcome in one line.
// Without pipx, or when pipx does not list the package, only a yellow line.
// The input box is enabled again on every end after it was disabled, a
// cancellation included (which then passes on). The argument is not read.
aio::Task<void> slash_selfupdate_action(HandlerArgument argument);

// Registers slash_selfupdate_action as the background handler of "/upgrade".
void register_slash_selfupdate_action();

// How long the upgrade may run before it is stopped and counts as failed.
inline constexpr std::chrono::seconds UPGRADE_TIMEOUT{300};

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
