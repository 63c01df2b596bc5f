/*
 * Signs the user in and out, keeping the session's auth record and the saved login token in the
 * user settings in step. complete_login takes credentials from a browser sign-in, and
 * attempt_auto_login exchanges a saved token. Each writes AuthState only after its token or
 * account call succeeds, then saves the refresh token. On an automatic-login failure the auth
 * record is cleared. The saved token is removed only when the service refused it with a client
 * error.
 */
#include "quarvo/login.hpp"

#include <stdexcept>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::login {

namespace {

logger::Logger log() { return logger::get("quarvo.login"); }

// The "login" entry of the session's user settings, made a map when it is not one.
Json& saved_login() {
  Json& settings = get_state().user_settings;
  // A non-map settings value is replaced and its content discarded, so the returned reference is
  // to an entry inside a map.
  if (!settings.is_object()) settings = Json::object();
  Json& entry = settings["login"];
  if (!entry.is_object()) entry = Json::object();
  return entry;
}

// The saved token when the saved login allows signing in by itself.
std::optional<std::string> auto_login_token() {
  const Json& settings = get_state().user_settings;
  if (!settings.is_object() || !settings.contains("login")) return std::nullopt;
  const Json& entry = settings["login"];
  if (!entry.is_object()) return std::nullopt;
  // A missing "auto" key allows sign-in; only a present value that pytext::truthy rejects turns it
  // off.
  if (entry.contains("auto") && !pytext::truthy(entry["auto"])) return std::nullopt;
  auto token = entry.find("token");
  // A missing, non-text or empty token means no automatic sign-in.
  if (token == entry.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

// Saves `token` as the saved login token (none removes it); writes the file only on a change.
void save_login_token(const std::optional<std::string>& token) {
  Json& entry = saved_login();
  if (token) {
    // When the token is unchanged, it returns without rewriting the settings file.
    if (entry.contains("token") && entry["token"] == *token) return;
    entry["token"] = *token;
  } else {
    if (!entry.contains("token")) return;
    entry.erase("token");
  }
  config::save_user_settings(get_state().user_settings);
}

std::optional<std::string> text_member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Exchanges the saved token and signs the user in; the refresh reply names the user.
aio::Task<void> sign_in_with_token(std::string token) {
  Json reply = co_await skyvault::refresh_id_token(token);
  if (!reply.is_object()) throw std::runtime_error("The token service's reply is not a map.");
  auto id_token = text_member(reply, "id_token");
  auto user_id = text_member(reply, "user_id");
  // Both values are required. A missing or empty one throws before anything in the auth record
  // changes.
  if (!id_token || id_token->empty() || !user_id || user_id->empty()) {
    throw std::runtime_error("The token service's reply lacks the identity token or the user id.");
  }
  auto refresh_token = text_member(reply, "refresh_token");
  std::optional<std::string> email;
  // The e-mail lookup may fail without failing the sign-in; the address is then left unset.
  try {
    Json user = co_await skyvault::get_auth_user_data(*id_token);
    email = text_member(user, "email");
  } catch (const std::exception& e) {
    log()->warn("Could not read the signed-in user's e-mail address: {}", e.what());
  }
  AuthState& auth = get_state().auth;
  auth.skyvault_id_token = id_token;
  auth.skyvault_refresh_token = refresh_token;
  auth.user_id = user_id;
  auth.user_email = email;
  // The saved token is replaced only when the reply carries a non-empty refresh token. Otherwise
  // the old one stays saved.
  if (refresh_token && !refresh_token->empty()) save_login_token(refresh_token);
  log()->info("Signed in automatically with the saved login.");
}

// Hands the window back to command input when the enclosing scope ends.
struct CommandInputOnExit {
  ~CommandInputOnExit() {
    try {
      receive_command();
    } catch (const std::exception& e) {
      log()->error("Could not return to command input: {}", e.what());
    }
  }
};

}  // namespace

std::pair<Json, std::optional<int>> extract_credentials(const Json& result) {
  if (!result.is_object()) throw std::invalid_argument("The sign-in result is not a map.");
  // A missing credentials key yields a null value rather than an error. A port that is absent or
  // null means none.
  Json credentials = result.value("credentials", Json());
  std::optional<int> port;
  if (auto it = result.find("port"); it != result.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::invalid_argument("The sign-in result's port is not an integer.");
    port = it->get<int>();
  }
  return {std::move(credentials), port};
}

aio::Task<void> complete_login(Json user_creds) {
  if (!user_creds.is_object()) throw std::invalid_argument("The sign-in record is not a map.");
  auto user_id = text_member(user_creds, "user_id");
  auto id_token = text_member(user_creds, "id_token");
  if (!user_id || user_id->empty() || !id_token || id_token->empty()) {
    throw std::invalid_argument("The sign-in record lacks the user id or the identity token.");
  }
  // The account call runs before any auth field is written, so if it throws the session stays
  // signed out.
  co_await skyvault::ensure_user_account(*id_token);
  auto refresh_token = text_member(user_creds, "refresh_token");
  // An empty refresh token is treated as none, which makes save_login_token drop the saved token.
  if (refresh_token && refresh_token->empty()) refresh_token.reset();
  AuthState& auth = get_state().auth;
  auth.skyvault_id_token = id_token;
  auth.skyvault_refresh_token = refresh_token;
  auth.user_id = user_id;
  auth.user_email = text_member(user_creds, "email");
  save_login_token(refresh_token);
  log()->info("Signed in through the browser.");
}

void clear_authentication_state() { get_state().auth = AuthState{}; }

bool clear_saved_login_token() {
  Json& entry = saved_login();
  // Unlike save_login_token, this writes the file even when there was no token, and returns
  // save_user_settings' result.
  entry.erase("token");
  return config::save_user_settings(get_state().user_settings);
}

std::string login_failure_message(std::optional<int> port) {
  // No port means the local login server never started.
  if (!port) return "\nUnable to start the login server. Please try logging in again.";
  return "\nNo login was received from the browser (login server on port " + std::to_string(*port) +
         "). Please try logging in again.";
}

bool is_logged_in() {
  const AuthState& auth = get_state().auth;
  return auth.user_id && !auth.user_id->empty() && auth.skyvault_id_token && !auth.skyvault_id_token->empty();
}

aio::Task<void> attempt_auto_login() {
  // Declared first so its destructor hands the window back on every exit, including the early
  // return when no token is saved.
  CommandInputOnExit hand_back;
  std::optional<std::string> token = auto_login_token();
  if (!token) co_return;
  bool refused = false;
  bool failed = false;
  try {
    co_await sign_in_with_token(std::move(*token));
  } catch (const http::StatusError& e) {
    log()->warn("The saved login was refused: {}", e.what());
    failed = true;
    // Only a 4xx status counts as a refusal. A 5xx status or any other error keeps the saved token
    // for a later try.
    refused = e.status() >= 400 && e.status() < 500;
  } catch (const std::exception& e) {
    log()->warn("Automatic login failed: {}", e.what());
    failed = true;
  }
  if (!failed) co_return;
  clear_authentication_state();
  // Clearing the saved token stops the next start from retrying a token the service refused.
  if (refused) save_login_token(std::nullopt);
  cout("\nToken refresh failed. Please log in again.", "red");
}

}  // namespace quarvo::login
