#pragma once

// The saved login and the signed-in state of the session. The saved login is
// the "login" entry of the user settings: "auto" (absent counts as true) lets
// the start-up sign in by itself, "token" holds the identity service's
// refresh token of the last signed-in user. Tokens are never logged.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::login {

using Json = nlohmann::ordered_json;

// The credentials and the port of a browser sign-in result
// ({"credentials": record-or-null, "port": int-or-null}). A missing key reads
// as none. Throws std::invalid_argument when the result is not a map or the
// port is not an integer.
std::pair<Json, std::optional<int>> extract_credentials(const Json& result);

// Finishes a sign-in with the sign-in record (user_id, email, id_token,
// refresh_token): sets up the user's account with the backend, then makes the
// user the session's signed-in user and saves the refresh token (a record
// without one removes the saved token). Throws std::invalid_argument for a
// record without a user id or identity token, and whatever the account
// set-up raises; nothing is changed then.
aio::Task<void> complete_login(Json user_creds);

// Forgets the session's signed-in user (tokens, user id, e-mail address).
void clear_authentication_state();

// Removes the saved token from the user settings and writes them; false when
// the file could not be written.
bool clear_saved_login_token();

// The line to show when a browser sign-in brought no credentials; `port` is
// the sign-in server's port, none when the server did not start.
std::string login_failure_message(std::optional<int> port);

// True while the session has a signed-in user with an identity token.
bool is_logged_in();

// The start-up sign-in. When the saved login allows it and holds a token, the
// token is exchanged for a fresh identity token and the user is signed in; a
// refused or failed exchange prints "\nToken refresh failed. Please log in
// again." in red, and a token the identity service refused is removed. Ends,
// however it ends, by handing the window back to command input.
aio::Task<void> attempt_auto_login();


}  // namespace quarvo::login

QUARVO_EXPORT_END
