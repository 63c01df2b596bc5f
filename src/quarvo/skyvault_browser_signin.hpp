#pragma once

// Sign-in through the system web browser: a local HTTP server on loopback
// serves the sign-in page, which posts the signed-in user's record back to
// "/callback"; the flow waits for that record on the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/env.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::skyvault_browser_signin {

// The sign-in page. Its placeholders are replaced when it is served:
// {skyvault_settings_placeholder} by the JSON of the web settings,
// {signin_nonce_placeholder} by the sign-in's nonce (a JSON string), and the
// four {..._url_placeholder} by the addresses of the vendor's SDK and widget.
extern const std::string HTML_TEMPLATE;

// Signs the user in through the browser. Returns {"credentials": record or
// null, "port": int or null}. `on_port_ready` is called once, on the loop,
// with the port and the page's address, before the browser is opened.
aio::Task<nlohmann::ordered_json> authenticate_via_browser(
    std::function<void(int port, std::string url)> on_port_ready = {}, double timeout = env::LOGIN_TIMEOUT_SECONDS);

// Starts the sign-in's browser command (page_setup().browser_command) on `url`
// without a shell and without waiting for it; false when the command is not
// installed.
bool open_in_browser(const std::string& url);

// The running sign-in server of one sign-in.
class SigninServer;

// Binds the server on 127.0.0.1 (and ::1 on the same port where that exists)
// with a port the system chooses, and serves on a thread of its own. The
// handler delivers the posted record, or a failure, to `future` on the loop.
// On failure logs the cause, fails `future` and returns null.
aio::Task<std::shared_ptr<SigninServer>> start_local_server(aio::Future<nlohmann::ordered_json> future);

// The bound port.
int server_port(const SigninServer& server);

// Stops and closes the server on a worker thread; returns at once.
aio::Task<void> stop_local_server_background(std::shared_ptr<SigninServer> server);

namespace detail {

// What the page loads and where the browser is sent. Tests point these at
// loopback stand-ins.
struct PageSetup {
  nlohmann::ordered_json settings;  // the identity service's web settings
  std::string sdk_app_url;
  std::string sdk_auth_url;
  std::string widget_script_url;
  std::string widget_style_url;
  std::vector<std::string> browser_command;  // the page's address is appended
};

// The setup in use (starts with the build's settings and the vendor's addresses).
PageSetup& page_setup();

// The page for `settings` and `nonce`, placeholders replaced.
std::string render_page(const PageSetup& setup, const std::string& nonce);

}  // namespace detail

}  // namespace quarvo::skyvault_browser_signin

QUARVO_EXPORT_END
