/*
 * Handles /logout by clearing the authentication state and then the saved login token. The green
 * confirmation prints only after both calls return, so a throw from either skips it.
 */
#include "quarvo/command_handlers/slash_signout_action.hpp"

#include "quarvo/command_handlers.hpp"
#include "quarvo/console.hpp"
#include "quarvo/login.hpp"

namespace quarvo::command_handlers {

void slash_signout_action() {
  // Runs before the token is cleared, so a throw here leaves the saved token in place.
  login::clear_authentication_state();
  login::clear_saved_login_token();
  cout("\nLogout successful!", "green");
}

void register_slash_signout_action() {
  register_handler("slash_signout_action", DirectHandler([](const HandlerArgument&) { slash_signout_action(); }));
}

}  // namespace quarvo::command_handlers
