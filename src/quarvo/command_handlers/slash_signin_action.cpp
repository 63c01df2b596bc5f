/*
 * Runs "/login": it disables input, signs in through the browser, hands the returned credentials
 * to login::complete_login, and returns the window to command input on every exit.
 * sign_in_through_browser uses a replacement stored by detail::set_browser_sign_in when one is
 * set, and the real browser flow otherwise.
 */
#include "quarvo/command_handlers/slash_signin_action.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/richtext/style.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/login.hpp"
#include "quarvo/skyvault_browser_signin.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

logger::Logger log() { return logger::get("quarvo.command_handlers.slash_signin_action"); }

detail::BrowserSignIn& browser_sign_in() {
  // A function-local static, created on first use and shared by every call and by
  // set_browser_sign_in.
  static detail::BrowserSignIn sign_in;
  return sign_in;
}

aio::Task<nlohmann::ordered_json> sign_in_through_browser(std::function<void(int, std::string)> on_port_ready) {
  // An unset BrowserSignIn tests false, so the browser flow is used until a replacement is stored.
  if (const detail::BrowserSignIn& replacement = browser_sign_in()) {
    co_return co_await replacement(std::move(on_port_ready));
  }
  co_return co_await skyvault_browser_signin::authenticate_via_browser(std::move(on_port_ready));
}

// Prints the page address in blue, as a hyperlink to itself.
void print_login_address(int /*port*/, std::string url) {
  richtext::Text line("\nIf the login page did not automatically open, visit: ");
  line.append(richtext::Text(url, "blue").stylize(richtext::parse_style("link " + url)));
  cout(line);
}

// A truthiness test: null is false, a bool is itself, and an object, array or string counts only
// when non-empty. Any other value, a number included, counts as present.
bool has_credentials(const nlohmann::ordered_json& creds) {
  if (creds.is_null()) return false;
  if (creds.is_boolean()) return creds.get<bool>();
  if (creds.is_object() || creds.is_array() || creds.is_string()) return !creds.empty();
  return true;
}

// The sign-in itself; its ordinary failures reach the caller.
aio::Task<void> sign_in() {
  nlohmann::ordered_json result = co_await sign_in_through_browser(print_login_address);
  auto [user_creds, chosen_port] = login::extract_credentials(result);
  if (!has_credentials(user_creds)) {
    login::clear_authentication_state();
    cout(login::login_failure_message(chosen_port), "red");
    analytics::track_login_failure("Unable to login");
    co_return;
  }
  co_await login::complete_login(std::move(user_creds));
}

}  // namespace

aio::Task<void> slash_signin_action(HandlerArgument /*lines*/) {
  Window* window = get_state().tui;
  if (window == nullptr) throw std::logic_error("There is no window to sign in from.");
  window->disable_input("Logging you in");
  std::exception_ptr failure;
  try {
    co_await sign_in();
  } catch (const std::exception&) {
    // The failure is kept as an exception_ptr so that clearing state and reporting happen outside
    // the catch block.
    failure = std::current_exception();
  } catch (const aio::Cancelled&) {
    receive_command();
    throw;
  }
  if (failure) {
    try {
      login::clear_authentication_state();
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log()->error("Login failed before completion. {}", e.what());
      }
      cout("\nUnable to complete login. Please try logging in again.", "red");
      analytics::track_login_failure("Unable to initialize user account");
    } catch (...) {
      // If clearing the state or the report throws, the input is still handed back before the
      // error passes on.
      receive_command();
      throw;
    }
  }
  receive_command();
}

void register_slash_signin_action() {
  register_handler("slash_signin_action",
                   BackgroundHandler([](HandlerArgument lines) { return slash_signin_action(std::move(lines)); }));
}

namespace detail {

BrowserSignIn set_browser_sign_in(BrowserSignIn sign_in) {
  // Returns the previous sign-in so a caller can put it back.
  return std::exchange(browser_sign_in(), std::move(sign_in));
}

}  // namespace detail

}  // namespace quarvo::command_handlers
