#pragma once

// The "/login" command: signs the user in through the system web browser and
// finishes the sign-in through the saved-login handling.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Runs one browser sign-in; the input stays disabled with "Logging you in"
// until the window returns to command input at the end. `lines` is not read.
aio::Task<void> slash_signin_action(HandlerArgument lines);

// Registers slash_signin_action as the background handler of "/login".
void register_slash_signin_action();

namespace detail {

// The browser sign-in that /login awaits: called with the callback that
// prints the page address, it yields {"credentials": ..., "port": ...}.
using BrowserSignIn =
    std::function<aio::Task<nlohmann::ordered_json>(std::function<void(int port, std::string url)> on_port_ready)>;

// Replaces the browser sign-in (an empty one restores the system browser's)
// and returns the previous replacement.
BrowserSignIn set_browser_sign_in(BrowserSignIn sign_in);

}  // namespace detail

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
