/*
 * Runs one browser sign-in from start to finish. authenticate_via_browser checks the build's
 * settings, then start_local_server binds a SigninServer on loopback and starts its serving
 * threads. The flow then probes the page, reports the port, opens the browser and waits in
 * wait_for_record. The server threads never touch the shared aio::Future directly; they post the
 * posted record, or a failure, to the loop that created the server. When the flow leaves, however
 * it leaves, ScheduledStop hands shutdown to a pool thread, because shutdown joins the serving
 * threads and may block.
 */
#include "quarvo/skyvault_browser_signin.hpp"

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/aio/asio.hpp"

#include "platform/http/http.hpp"
#include "platform/proc/process.hpp"
#include "platform/pytext/json.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault_settings.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::skyvault_browser_signin {

namespace {

using Json = nlohmann::ordered_json;

logger::Logger log() { return logger::root(); }

constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
constexpr int PROBE_ATTEMPTS = 20;
constexpr auto PROBE_PAUSE = std::chrono::milliseconds(100);
constexpr auto START_FAILURE_WAIT = std::chrono::milliseconds(100);

// Eight draws from std::random_device, each printed as at least eight hex digits (buf holds eight
// digits and the NUL); with a 32-bit unsigned the nonce is 64 hex characters.
std::string random_nonce() {
  std::random_device device;
  std::string out;
  char buf[9];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(device()));
    out += buf;
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string python_dumps(const Json& value) { return pytext::json_dumps(value); }

// Key names as Python prints a list of them: ['a', 'b'].
std::string key_list(const Json& object) {
  std::string out = "[";
  for (auto it = object.begin(); it != object.end(); ++it) {
    out += (it == object.begin() ? "'" : ", '") + it.key() + "'";
  }
  return out + "]";
}

std::string describe(const Json& value) {
  if (value.is_object()) {
    return "object with keys " + key_list(value);
  }
  return value.type_name();
}

// True for a non-object, a missing or non-string "apiKey", an empty key, or one that still holds
// either marker text; the page's script makes the same test before it starts.
bool unusable_api_key(const Json& settings) {
  if (!settings.is_object() || !settings.contains("apiKey") || !settings["apiKey"].is_string()) {
    return true;
  }
  const auto& key = settings["apiKey"].get_ref<const std::string&>();
  return key.empty() || key.find("YOUR_API_KEY") != std::string::npos ||
         key.find("TEST_KEY_REPLACE_ME") != std::string::npos;
}

// The flow's only result shape: {"credentials": record or null, "port": number or null}.
Json result(Json credentials, std::optional<int> port) {
  return Json{{"credentials", std::move(credentials)}, {"port", port ? Json(*port) : Json(nullptr)}};
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(python_dumps(body), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message, "text/plain; charset=utf-8");
}

// A failure of the posted record that the sign-in server turns away without
// ending the wait.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

namespace detail {

// A function-local static, built on first use and handed out as a mutable reference so that tests
// can replace fields. A server copies it when it is constructed, whereas open_browser reads
// browser_command afresh on each call.
PageSetup& page_setup() {
  static PageSetup setup{
      skyvault_settings::SKYVAULT_SETTINGS,
      "https://www.gstatic.com/firebasejs/9.6.10/firebase-app-compat.js",
      "https://www.gstatic.com/firebasejs/9.6.10/firebase-auth-compat.js",
      "https://www.gstatic.com/firebasejs/ui/6.0.1/firebase-ui-auth.js",
      "https://www.gstatic.com/firebasejs/ui/6.0.1/firebase-ui-auth.css",
      {"xdg-open"},
  };
  return setup;
}

std::string render_page(const PageSetup& setup, const std::string& nonce) {
  const Json& settings = setup.settings;
  std::string page = HTML_TEMPLATE;
  // An empty or non-object settings value becomes "{}", so the page's script still parses and then
  // reports the missing configuration itself.
  replace_all(page, "{skyvault_settings_placeholder}",
              settings.is_object() && !settings.empty() ? python_dumps(settings) : std::string("{}"));
  // The nonce is written as a JSON string literal (quotes included), so the script receives a
  // string it can send back unchanged.
  replace_all(page, "{signin_nonce_placeholder}", python_dumps(Json(nonce)));
  replace_all(page, "{sdk_app_url_placeholder}", setup.sdk_app_url);
  replace_all(page, "{sdk_auth_url_placeholder}", setup.sdk_auth_url);
  replace_all(page, "{widget_script_url_placeholder}", setup.widget_script_url);
  replace_all(page, "{widget_style_url_placeholder}", setup.widget_style_url);
  return page;
}

}  // namespace detail

// The server of one sign-in: an HTTP server per loopback address, each with
// one serving thread, and the requests serialised across them.
class SigninServer {
 public:
  // Each server gets a fresh nonce; only a posted record that carries it is accepted.
  SigninServer(aio::Future<Json> future, boost::asio::any_io_executor loop, detail::PageSetup setup)
      : future_(std::move(future)), loop_(std::move(loop)), setup_(std::move(setup)), nonce_(random_nonce()) {}

  ~SigninServer() { shutdown(); }

  // Binds 127.0.0.1 on a port the system chooses and ::1 on the same port when
  // possible; raises std::system_error when 127.0.0.1 cannot be bound.
  void bind() {
    auto v4 = make_server();
    // errno is cleared first so that an unrelated earlier error is not reported; when the bind
    // leaves errno at 0, EADDRNOTAVAIL is used instead.
    errno = 0;
    int port = v4->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      int code = errno != 0 ? errno : EADDRNOTAVAIL;
      throw std::system_error(code, std::system_category(), "cannot bind 127.0.0.1");
    }
    port_ = port;
    servers_.push_back(std::move(v4));
    auto v6 = make_server();
    if (v6->bind_to_port("::1", port_)) {
      servers_.push_back(std::move(v6));
    }
  }

  void start() {
    for (auto& server : servers_) {
      // listen_after_bind blocks until stop(). The raw pointer stays valid because shutdown joins
      // every thread before it clears servers_.
      threads_.emplace_back([s = server.get()] { s->listen_after_bind(); });
    }
  }

  // Stops serving, waits for the serving threads and releases the sockets. Idempotent.
  void shutdown() {
    // Serialises the destructor's call and the background call. After the first call both vectors
    // are empty, so a later call does nothing.
    std::lock_guard stop_guard(stop_mutex_);
    for (auto& server : servers_) {
      server->stop();
    }
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    threads_.clear();
    servers_.clear();
  }

  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> make_server() {
    auto server = std::make_unique<httplib::Server>();
    // One worker per server means each address handles one request at a time.
    server->new_task_queue = [] { return new httplib::ThreadPool(1); };
    // One request per connection, so an idle keep-alive connection cannot hold the single worker.
    server->set_keep_alive_max_count(1);
    // Bodies above 64 KiB are turned away by the HTTP library before do_post runs.
    server->set_payload_max_length(MAX_BODY_BYTES);
    server->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The IPv4 and IPv6 servers have separate threads; this mutex keeps their handlers from
      // running at the same time.
      std::lock_guard guard(request_mutex_);
      do_get(req, res);
    });
    server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(request_mutex_);
      do_post(req, res);
    });
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log()->debug("HTTP Server: \"{} {}\" {}", req.method, req.target, res.status);
      // Every request is logged at debug level; a status of 400 or more is logged a second time as
      // an error.
      if (res.status >= 400) {
        log()->error("HTTP Server Error: code {}, \"{} {}\"", res.status, req.method, req.target);
      }
    });
    return server;
  }

  bool allowed_host(const std::string& host) const {
    const std::string port = std::to_string(port_);
    return host == "localhost:" + port || host == "127.0.0.1:" + port || host == "[::1]:" + port;
  }

  // Runs before the GET and POST routes. Returning Handled ends the request with the response set
  // here; Unhandled lets routing continue.
  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "POST") {
      send_error(res, 501, "Unsupported method ('" + req.method + "')");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!allowed_host(req.get_header_value("Host"))) {
      send_error(res, 403, "Forbidden: unexpected Host");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void do_get(const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/") {
      std::string page;
      try {
        page = detail::render_page(setup_, nonce_);
      } catch (const std::exception& e) {
        log()->error("Error encoding HTML or replacing config: {}", e.what());
        send_error(res, 500, "Server Error: Failed to generate login page.");
        // Failing the future ends the flow's wait at once. The readiness probe also fetches "/",
        // so a page that cannot be rendered fails the sign-in before the browser opens.
        deliver_failure(
            std::make_exception_ptr(std::runtime_error(std::string("Failed to generate login page: ") + e.what())));
        return;
      }
      res.status = 200;
      res.set_content(std::move(page), "text/html; charset=utf-8");
    } else if (req.target == "/favicon.ico") {
      res.status = 204;
    } else {
      send_error(res, 404, "File not found: " + req.target);
    }
  }

  // Refuses a post that did not come from this sign-in's page.
  void check_sender(const httplib::Request& req) const {
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      throw Refused("Refused: the request did not come from the sign-in page.");
    }
    std::string type = req.get_header_value("Content-Type");
    // Parameters after ';' and trailing spaces are dropped and case is ignored, so
    // "Application/JSON; charset=utf-8" passes.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') {
      type.pop_back();
    }
    if (!http::iequals(type, "application/json")) {
      throw Refused("Refused: the record must be sent as application/json.");
    }
  }

  void check_record(const Json& record) const {
    auto nonce = record.find("nonce");
    if (nonce == record.end() || !nonce->is_string() || nonce->get_ref<const std::string&>() != nonce_) {
      throw Refused("Refused: the record does not belong to this sign-in.");
    }
    auto token = record.find("id_token");
    // A missing id_token passes here and is judged later. A null or empty one is refused; a value
    // of another type passes.
    if (token != record.end() &&
        (token->is_null() || (token->is_string() && token->get_ref<const std::string&>().empty()))) {
      throw Refused("Refused: the record holds no ID token.");
    }
  }

  void do_post(const httplib::Request& req, httplib::Response& res) {
    if (req.target != "/callback") {
      send_error(res, 404, "File not found: " + req.target);
      return;
    }
    try {
      check_sender(req);
      const std::string length = req.get_header_value("Content-Length");
      // A body without a decimal Content-Length, such as a chunked one, is rejected. Like every
      // non-Refused failure, it gets a 500 and fails the future.
      if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("invalid Content-Length: '" + length + "'");
      }
      if (!pytext::is_valid_utf8(req.body)) {
        throw std::invalid_argument("the request body is not valid UTF-8");
      }
      Json record;
      try {
        record = Json::parse(req.body);
      } catch (const Json::parse_error& e) {
        // The parser's own message quotes the body, which may hold a token.
        const std::string reason = "syntax error at byte " + std::to_string(e.byte);
        log()->error("Error decoding JSON from POST data: {}", reason);
        deliver_failure(std::make_exception_ptr(std::invalid_argument("Invalid JSON received: " + reason)));
        send_json(res, 400, Json{{"status", "error"}, {"message", "Invalid JSON format"}});
        return;
      }
      if (!record.is_object()) {
        throw std::invalid_argument(std::string("expected a JSON object, got ") + record.type_name());
      }
      log()->debug("Received auth data from browser: {}", key_list(record));
      check_record(record);
      // The nonce has served its purpose; the delivered record holds only the page's fields.
      // Missing fields only draw a warning here, and wait_for_record rejects them.
      record.erase("nonce");
      if (!record.contains("user_id") || !record.contains("email") || !record.contains("id_token")) {
        log()->warn(
            "Warning: Received incomplete auth data structure from browser. Missing one of 'user_id', 'email', "
            "'id_token'.");
      }
      deliver(std::move(record));
      send_json(res, 200, Json{{"status", "success"}});
    } catch (const Refused& e) {
      log()->warn("Sign-in callback refused: {}", e.what());
      send_json(res, 403, Json{{"status", "error"}, {"message", e.what()}});
    } catch (const std::exception& e) {
      log()->error("Error processing POST data: {}", e.what());
      deliver_failure(std::current_exception());
      send_json(res, 500, Json{{"status", "error"}, {"message", e.what()}});
    }
  }

  // The future is touched on the loop only; a step that finds it done drops its value.
  void deliver(Json record) {
    // Runs on the loop's executor. Once the future is done, for example after an earlier record, a
    // later record is dropped with a warning.
    boost::asio::post(loop_, [future = future_, record = std::move(record)]() mutable {
      if (future.done()) {
        log()->warn("Future was already done when POST callback received.");
        return;
      }
      future.set_result(std::move(record));
    });
  }

  void deliver_failure(std::exception_ptr error) {
    boost::asio::post(loop_, [future = future_, error]() mutable { future.set_exception(error); });
  }

  aio::Future<Json> future_;
  boost::asio::any_io_executor loop_;
  const detail::PageSetup setup_;
  const std::string nonce_;
  int port_ = 0;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  // Held by each GET and POST handler across both servers; stop_mutex_ is taken only by shutdown.
  std::mutex request_mutex_;
  std::mutex stop_mutex_;
};

int server_port(const SigninServer& server) { return server.port(); }

aio::Task<std::shared_ptr<SigninServer>> start_local_server(aio::Future<Json> future) {
  // The checkpoint comes before anything is bound, so a cancelled flow never creates the server.
  co_await aio::checkpoint();
  // The server binds to the calling loop's executor, and every delivery to `future` is posted
  // there.
  auto server = std::make_shared<SigninServer>(future, aio::Loop::current().executor(), detail::page_setup());
  try {
    server->bind();
    log()->debug("Local auth server thread attempting to bind to http://127.0.0.1:0");
    server->start();
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::address_in_use) {
      log()->error("\nERROR: Port 0 is already in use.");
    } else {
      log()->error("\nERROR: Could not start local server on port 0: {}", e.what());
    }
    // Only std::system_error from bind is caught here. The future carries the error, and the
    // caller gets null.
    future.set_exception(std::current_exception());
    co_return nullptr;
  }
  log()->debug("Local auth server thread started successfully on http://localhost:{}", server->port());
  co_return server;
}

aio::Task<void> stop_local_server_background(std::shared_ptr<SigninServer> server) {
  if (!server) {
    log()->debug("No server to schedule shutdown for.");
    co_return;
  }
  // Runs on the loop's worker pool because shutdown joins threads. The moved shared_ptr keeps the
  // server alive until shutdown returns.
  boost::asio::post(aio::Loop::current().pool(), [server = std::move(server)] {
    log()->debug("Initiating background shutdown of local auth server...");
    try {
      server->shutdown();
      log()->debug("Local auth server shutdown() and server_close() called.");
    } catch (const std::exception& e) {
      log()->error("Error during background server shutdown: {}", e.what());
    }
  });
  log()->debug("Scheduled server shutdown in background executor.");
  co_return;
}

namespace {

// Keeps the launched browser command's process until it exits, so that it is
// reaped and not killed with its handle.
aio::Task<void> reap_browser(std::shared_ptr<proc::Process> browser) { co_await browser->wait(); }

// Starts the browser command on `url` without waiting for it. False when the
// command is not installed.
bool open_browser(const std::string& url) {
  std::vector<std::string> argv = detail::page_setup().browser_command;
  argv.push_back(url);
  proc::Options options;
  options.stdin_mode = proc::Stdio::DEVNULL;
  options.stdout_mode = proc::Stdio::DEVNULL;
  options.stderr_mode = proc::Stdio::DEVNULL;
  try {
    // argv is the browser command followed by the URL and is run without a shell, with all three
    // standard streams sent to the null device. reap_browser holds the process until it exits, so
    // the caller does not wait for the browser.
    auto browser = std::make_shared<proc::Process>(proc::spawn(std::move(argv), options));
    background_task(reap_browser(std::move(browser)), "browser");
    return true;
  } catch (const proc::SpawnError& e) {
    // Only a missing command (ENOENT) means false; any other spawn error is rethrown to the
    // caller, which logs it.
    if (e.code() == ENOENT) {
      return false;
    }
    throw;
  }
}

aio::Task<void> probe_until_ready(std::string url) {
  http::Client client;
  bool ready = false;
  // At most 20 GETs with a 100 ms pause after each failure or non-200 reply, so about two seconds
  // plus request time. Errors are swallowed because an unready server is expected at first.
  for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
    try {
      auto response = co_await client.get(url);
      if (response.status == 200) {
        ready = true;
        break;
      }
    } catch (const std::exception&) {
    }
    co_await aio::sleep(PROBE_PAUSE);
  }
  if (!ready) {
    log()->warn("Login server did not respond within 2 seconds; proceeding to open the browser anyway.");
  }
}

aio::Task<Json> wait_for_record(aio::Future<Json> future, double timeout, int port) {
  log()->info("Waiting for user login in browser (Timeout: {} seconds)...", timeout);
  Json record;
  bool cancelled = false;
  try {
    // The timeout in seconds is converted to aio::Duration, e.g. 120.0 becomes 120 s.
    record = co_await aio::wait_for(future.wait(),
                                    std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(timeout)));
  } catch (const aio::TimeoutError&) {
    log()->warn("Authentication timed out. No login detected within the time limit.");
    // The future is cancelled so that a record posted after the deadline is not taken up.
    future.cancel();
    co_return result(nullptr, port);
  } catch (const aio::Cancelled&) {
    // Cancellation is not rethrown; the caller receives null credentials and the port like any
    // other failure.
    cancelled = true;
  } catch (const std::exception& e) {
    log()->error("An error occurred during authentication waiting: {}", e.what());
    co_return result(nullptr, port);
  }
  if (cancelled) {
    log()->warn("Authentication task was cancelled.");
    co_return result(nullptr, port);
  }
  log()->info("Authentication successful!");
  // Success needs an object holding user_id, email and id_token. Otherwise only the keys or the
  // type are logged, never the values.
  if (record.is_object() && record.contains("user_id") && record.contains("email") && record.contains("id_token")) {
    co_return result(std::move(record), port);
  }
  log()->error("Authentication callback received invalid data: {}", describe(record));
  co_return result(nullptr, port);
}

// Schedules the server's shutdown when the flow leaves, however it leaves.
struct ScheduledStop {
  std::shared_ptr<SigninServer> server;
  // Runs on every exit from the flow, including an exception or cancellation at a co_await.
  ~ScheduledStop() {
    log()->debug("Initiating background server shutdown.");
    background_task(stop_local_server_background(std::move(server)), "stop_local_server");
  }
};

}  // namespace

bool open_in_browser(const std::string& url) { return open_browser(url); }

aio::Task<Json> authenticate_via_browser(std::function<void(int port, std::string url)> on_port_ready, double timeout) {
  // Checked before any socket is opened. A bad key returns a null port because no server exists.
  if (unusable_api_key(detail::page_setup().settings)) {
    log()->error("\n--- Skyvault Configuration Error ---");
    log()->error("ERROR: Skyvault configuration is not set correctly.");
    log()->error("Ensure skyvault_settings exists and has valid values, or that SKYVAULT_SETTINGS is properly loaded.");
    log()->error("------------------------------------\n");
    co_return result(nullptr, std::nullopt);
  }

  aio::Future<Json> future;
  auto server = co_await start_local_server(future);
  if (!server) {
    try {
      // start_local_server has already failed the future. This short wait only retrieves and logs
      // that error.
      co_await aio::wait_for(future.wait(), START_FAILURE_WAIT);
    } catch (const std::exception& e) {
      log()->error("Caught exception from future after server start failure: {}", e.what());
    }
    co_return result(nullptr, std::nullopt);
  }
  const int port = server->port();
  ScheduledStop stop{server};
  // From here the stop guard holds the only reference this frame keeps.
  server.reset();

  const std::string login_url = "http://localhost:" + std::to_string(port);
  try {
    co_await probe_until_ready("http://127.0.0.1:" + std::to_string(port) + "/");
  } catch (const std::exception& e) {
    log()->debug("Server readiness probe failed: {}. Proceeding to open the browser anyway.", e.what());
  }

  if (on_port_ready) {
    try {
      // A throwing callback is logged and ignored; the sign-in continues.
      on_port_ready(port, login_url);
    } catch (const std::exception& e) {
      log()->debug("on_port_ready callback raised an exception: {}", e.what());
    }
  }

  log()->info("Attempting to open browser to {} for authentication...", login_url);
  try {
    // A failed launch only logs the address for the user to open manually; the wait still runs for
    // the full timeout.
    if (open_browser(login_url)) {
      log()->debug("Browser launch completed.");
    } else {
      log()->warn("Warning: Could not automatically open browser. Please manually navigate to: {}", login_url);
    }
  } catch (const std::exception& e) {
    log()->error("Warning: Error launching the browser ({}). Please manually navigate to: {}", e.what(), login_url);
  }

  co_return co_await wait_for_record(future, timeout, port);
}

}  // namespace quarvo::skyvault_browser_signin
