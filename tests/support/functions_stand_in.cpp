// The stand-in for the deployment's cloud functions (see local_cloud.hpp).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "quarvo/env.hpp"
#include "quarvo/skyvault_settings.hpp"
#include "support/local_cloud.hpp"

namespace test_support {
namespace {

// The raw bytes read from the connection whose request this thread handles.
thread_local const std::string* t_raw_request = nullptr;

// A socket stream that keeps a copy of every byte it reads, so that the
// headers can be recorded in the order they came on the wire.
class RecordingStream : public httplib::Stream {
 public:
  // raw is owned by the caller and must outlive the stream. Every byte read is appended to it.
  RecordingStream(int sock, std::string& raw) : sock_(sock), raw_(raw) {}

  bool is_readable() const override { return wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  // Read waits up to 30 s for data, then retries recv on EINTR. The bytes are copied into raw_ so
  // that header lines can later be recovered in wire order, after httplib has parsed them.
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) raw_.append(ptr, static_cast<std::size_t>(n));
    return n;
  }
  // MSG_NOSIGNAL makes a write to a peer that has gone away return an error instead of raising
  // SIGPIPE.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return sock_; }

 private:
  // POLLHUP counts as ready, so a closed peer is seen at once (recv then returns 0) instead of
  // after the 30 s poll timeout.
  bool wait(short events) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, 30000);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP)) != 0;
  }
  // Only IPv4 addresses are filled in. On failure or another family, ip becomes empty and port is
  // left unchanged.
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = "";
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
      ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      port = ntohs(addr.sin_port);
    }
    ip = text;
  }

  int sock_;
  std::string& raw_;
};

// One request per connection, read through a RecordingStream.
class RecordingServer : public httplib::Server {
  // Exactly one request is handled per connection, and keep-alive is not followed. The raw bytes
  // are published through t_raw_request for the POST handler, which runs on this same thread, and
  // the pointer is cleared before the buffer goes out of scope.
  bool process_and_close_socket(int sock) override {
    std::string raw;
    RecordingStream stream(sock, raw);
    t_raw_request = &raw;
    bool closed = false;
    bool ok = process_request(stream, true, closed, [&stream](httplib::Request& req) {
      stream.get_remote_ip_and_port(req.remote_addr, req.remote_port);
    });
    t_raw_request = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

// Parsing starts after the request line and takes each line up to the blank line. Lines without a
// colon are skipped, names are kept as sent, duplicates are kept, and values are trimmed of spaces
// and tabs on both sides. For example, "X-A:  v \r\n" gives ("X-A", "v").
std::vector<std::pair<std::string, std::string>> raw_headers(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t end = raw.find("\r\n\r\n");
  std::size_t pos = raw.find("\r\n");
  if (end == std::string::npos || pos == std::string::npos) return headers;
  while (pos < end) {
    std::size_t start = pos + 2;
    pos = raw.find("\r\n", start);
    std::string line = raw.substr(start, pos - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t value = line.find_first_not_of(" \t", colon + 1);
    std::size_t last = line.find_last_not_of(" \t");
    headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value, last + 1 - value));
  }
  return headers;
}

// Header names are compared letter by letter without regard to case.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The reason is stored on the call so tests can see why it was refused, and the reply body is
// {"error": reason}.
FunctionReply refuse(FunctionCall& call, int status, const std::string& reason) {
  call.refusal = reason;
  return json_reply(status, Json{{"error", reason}});
}

// A refusal in the payments functions' own shape.
FunctionReply payment_refusal(int status, std::string_view code, const Json& balance) {
  return json_reply(status, Json{{"success", false}, {"payload", {{"response_code", code}, {"balance", balance}}}});
}

std::string billing_path(const std::string& user_id) { return "billing/" + user_id; }

// When the last automatic top-up was taken, in seconds since the epoch.
const char* const LAST_AUTO_CHARGE = "last_auto_charge_at";

// A missing document, or one without an object "fields", gives an empty object. Callers then treat
// the user as having no balance and no card.
Json billing_fields(const std::string& user_id) {
  auto doc = read_document(billing_path(user_id));
  if (!doc || !doc->contains("fields") || !(*doc)["fields"].is_object()) return Json::object();
  return (*doc)["fields"];
}

// integerValue may be a decimal string or a JSON integer, and doubleValue is rounded to the
// nearest whole number. A field in any other shape gives nullopt.
std::optional<long long> balance_musd(const Json& fields) {
  if (!fields.contains("balance_musd")) return std::nullopt;
  const Json& value = fields["balance_musd"];
  if (value.contains("integerValue")) {
    const Json& v = value["integerValue"];
    if (v.is_string()) return std::stoll(v.get<std::string>());
    if (v.is_number_integer()) return v.get<long long>();
  }
  if (value.contains("doubleValue") && value["doubleValue"].is_number()) {
    return std::llround(value["doubleValue"].get<double>());
  }
  return std::nullopt;
}

// Balances are held in millionths, so 2500000 becomes 2.5. No balance gives JSON null.
Json dollars(std::optional<long long> musd) { return musd ? Json(static_cast<double>(*musd) / 1e6) : Json(); }

// A card exists only when both ids are string values with the "cus_" and "pm_" prefixes. A missing
// or non-string value reads as "" and fails the check.
bool has_card(const Json& fields) {
  auto text = [&](const char* name) {
    if (!fields.contains(name) || !fields[name].contains("stringValue")) return std::string();
    const Json& v = fields[name]["stringValue"];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  return text("stripe_customer_id").starts_with("cus_") && text("stripe_payment_method_id").starts_with("pm_");
}

// A failure of a function in the shape its callers read: "success" false and
// the reason as "payload".
FunctionReply failure(int status, std::string_view reason) {
  return json_reply(status, Json{{"success", false}, {"payload", reason}});
}

// call.user_id is set by process only after a bearer token was verified. A call without one gets
// 401 here.
std::optional<FunctionReply> check_bearer(const FunctionCall& call) {
  if (!call.user_id) return failure(401, "A verified bearer token is required.");
  return std::nullopt;
}

// The checks that the payments functions share: a verified bearer whose user
// the body names.
std::optional<FunctionReply> check_payer(const FunctionCall& call) {
  if (auto refused = check_bearer(call)) return refused;
  if (!call.payload.contains("user_id") || !call.payload["user_id"].is_string()) {
    return failure(400, "The request has no user_id.");
  }
  if (call.payload["user_id"].get<std::string>() != *call.user_id) {
    return failure(403, "user_id is not the signed-in user.");
  }
  return std::nullopt;
}

// The amount must be a number that is finite and above zero, so 0, negatives and strings are
// refused.
bool valid_amount(const Json& amount) {
  return amount.is_number() && std::isfinite(amount.get<double>()) && amount.get<double>() > 0;
}

}  // namespace

// Only status and body are set, and the POST handler serialises the body as JSON.
FunctionReply json_reply(int status, Json body) {
  FunctionReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Returns the first header whose name matches in any case, in the order the headers arrived.
std::optional<std::string> FunctionCall::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

// Counting lets process refuse a request that repeats the credential header.
std::size_t FunctionCall::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers) count += same_name(h.first, name) ? 1 : 0;
  return count;
}

// mu guards handlers, calls and checkouts, and answered is signalled under it when a call is
// recorded. billing serialises the read-modify-write of billing documents. paying_mu guards the
// paying set and the two payment timings.
struct FunctionsStandIn::State {
  RecordingServer server;
  std::thread thread;
  std::string host;
  std::optional<std::string> saved_env;

  mutable std::mutex mu;
  mutable std::condition_variable answered;
  std::map<std::string, FunctionHandler, std::less<>> handlers;
  // Every POST is recorded here once its reply is built, including refused ones, in the order they
  // finished.
  std::vector<FunctionCall> calls;
  struct Checkout {
    std::string user_id;
    // A checkout without an amount only saves a card when it completes.
    std::optional<double> amount;
  };
  std::map<std::string, Checkout> checkouts;
  std::mutex billing;  // one read-modify-write of a billing document at a time

  // Payments in progress, by user: a second payment of the same user waits
  // for the first one.
  std::mutex paying_mu;
  std::condition_variable payment_done;
  std::set<std::string> paying;
  // Delay held inside a payment while the user is marked as paying, so a test can make a second
  // payment overlap the first.
  std::chrono::milliseconds payment_delay{0};
  std::chrono::milliseconds payment_wait_timeout{std::chrono::seconds(quarvo::env::AUTO_TOPUP_WAIT_TIMEOUT_SECONDS)};

  FunctionReply process(FunctionCall& call);
  void install_defaults();
  long long credit(const std::string& user_id, double amount, bool automatic = false);
  void save_card(const std::string& user_id, const std::string& payment_method = "");
  FunctionReply charge(const FunctionCall& call);
  bool complete_checkout(const std::string& id);
};

// Requests pass through the checks in a fixed order: path shape, handler lookup, client
// credential, sealed body, JSON object payload, optional bearer token, and finally the handler.
// Each failure returns at once through refuse, so, for example, an unknown function gets 404
// before its credential is looked at.
FunctionReply FunctionsStandIn::State::process(FunctionCall& call) {
  namespace env = quarvo::env;
  // "/<project>/<region>/<API_VERSION>_<name>", the query aside.
  std::string path = call.target.substr(0, call.target.find('?'));
  // "/a/b/c" splits into {"a", "b", "c"}. Because the loop runs while start <= size, a trailing
  // slash adds an empty last part, making four parts and a 404.
  std::vector<std::string> parts;
  for (std::size_t start = 1, end; start <= path.size(); start = end + 1) {
    end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
  }
  std::string prefix = std::string(env::API_VERSION) + "_";
  // A name that is only the prefix is refused, so call.function is never empty.
  if (!path.starts_with("/") || parts.size() != 3 || parts[0] != quarvo::skyvault_settings::SKYVAULT_PROJECT_ID ||
      parts[1] != quarvo::skyvault_settings::SKYVAULT_REGION || !parts[2].starts_with(prefix) ||
      parts[2].size() == prefix.size()) {
    return refuse(call, 404, "No cloud function at " + call.target);
  }
  call.function = parts[2].substr(prefix.size());
  FunctionHandler handler;
  {
    std::lock_guard lock(mu);
    // The handler is copied under mu and called outside it, so on() may replace handlers while
    // calls are running.
    if (auto it = handlers.find(call.function); it != handlers.end()) handler = it->second;
  }
  if (!handler) return refuse(call, 404, "Unknown function " + call.function);

  auto credential = call.header(env::AUTH_HEADER_NAME);
  // The count is checked first, so credential is dereferenced only when exactly one header is
  // present.
  if (call.header_count(env::AUTH_HEADER_NAME) != 1 || *credential != env::ENCRYPTED_AUTH_KEY) {
    return refuse(call, 401, "Missing or wrong client credential.");
  }

  // Comparing the optional with "true" is false when the header is absent, so only that exact
  // value marks the body as sealed.
  call.sealed = call.header(env::ENCRYPTION_HEADER_NAME) == "true";
  if (call.sealed) {
    try {
      call.plain_text = open_sealed_body(call.body);
    } catch (const std::exception& e) {
      return refuse(call, 400, std::string("The sealed body does not open: ") + e.what());
    }
  } else {
    call.plain_text = call.body;
  }
  // Parsing with exceptions off returns a discarded value for text that is not JSON.
  Json payload = Json::parse(*call.plain_text, nullptr, false);
  if (payload.is_discarded()) return refuse(call, 400, "The request body is not JSON.");
  if (!payload.is_object()) return refuse(call, 400, "The request payload is not a JSON object.");
  call.payload = std::move(payload);

  // The Authorization header is optional. Without it user_id stays empty, and handlers that need a
  // user refuse through check_bearer.
  if (auto authorization = call.header("Authorization")) {
    if (!authorization->starts_with("Bearer ")) {
      return refuse(call, 401, "The Authorization header is not a bearer token.");
    }
    // Seven characters is the length of "Bearer ".
    call.bearer = authorization->substr(7);
    TokenCheck check;
    try {
      check = verify_id_token(*call.bearer);
    } catch (const std::exception& e) {
      // A verifier that throws is reported as 503, while a token the verifier rejects gets 401.
      return refuse(call, 503, std::string("Cannot verify the bearer token: ") + e.what());
    }
    if (!check.user_id) return refuse(call, 401, "Invalid bearer token: " + check.error);
    call.user_id = check.user_id;
  }

  // Any exception from a handler becomes a 500 that carries its message.
  try {
    return handler(call);
  } catch (const std::exception& e) {
    return refuse(call, 500, std::string("The handler failed: ") + e.what());
  }
}

// Under the billing lock, the balance is increased by the amount rounded to millionths, with a
// missing balance counted as 0. For example, 2.5 on 1000000 gives 3500000. The result is stored as
// a string integerValue and returned. An automatic credit also stamps the current epoch seconds.
long long FunctionsStandIn::State::credit(const std::string& user_id, double amount, bool automatic) {
  std::lock_guard lock(billing);
  Json fields = billing_fields(user_id);
  long long musd = balance_musd(fields).value_or(0) + std::llround(amount * 1e6);
  fields["balance_musd"] = Json{{"integerValue", std::to_string(musd)}};
  if (automatic) fields[LAST_AUTO_CHARGE] = Json{{"integerValue", std::to_string(std::time(nullptr))}};
  write_document(billing_path(user_id), fields);
  return musd;
}

// Each call stores a new customer id. The payment method is the given one, or a fresh "pm_" id
// when none is given; tests pass special methods to steer charge.
void FunctionsStandIn::State::save_card(const std::string& user_id, const std::string& payment_method) {
  std::lock_guard lock(billing);
  Json fields = billing_fields(user_id);
  fields["stripe_customer_id"] = Json{{"stringValue", "cus_" + unique_id("test")}};
  fields["stripe_payment_method_id"] =
      Json{{"stringValue", payment_method.empty() ? "pm_" + unique_id("test") : payment_method}};
  write_document(billing_path(user_id), fields);
}

// The session is removed under mu, so it completes at most once and a second call returns false.
// The card and credit are written afterwards, outside mu, under the billing lock.
bool FunctionsStandIn::State::complete_checkout(const std::string& id) {
  Checkout checkout;
  {
    std::lock_guard lock(mu);
    auto it = checkouts.find(id);
    if (it == checkouts.end()) return false;
    checkout = it->second;
    checkouts.erase(it);
  }
  save_card(checkout.user_id);
  if (checkout.amount) credit(checkout.user_id, *checkout.amount);
  return true;
}

// After the request checks, at most one payment per user runs at a time. A second payment for the
// same user waits for the first and then answers "waited" with the current balance without
// charging again. If the wait exceeds payment_wait_timeout, it is refused with 409.
FunctionReply FunctionsStandIn::State::charge(const FunctionCall& call) {
  if (auto refused = check_payer(call)) return *refused;
  if (!call.payload.contains("amount") || !valid_amount(call.payload["amount"]) ||
      !call.payload.contains("is_auto_charge") || !call.payload["is_auto_charge"].is_boolean()) {
    return payment_refusal(400, "invalid_request", Json());
  }
  const std::string& user_id = *call.user_id;
  const bool automatic = call.payload["is_auto_charge"].get<bool>();
  {
    std::unique_lock lock(paying_mu);
    if (paying.contains(user_id)) {
      // wait_for with a predicate returns false only when the timeout passed while the user was
      // still paying.
      if (!payment_done.wait_for(lock, payment_wait_timeout, [&] { return !paying.contains(user_id); })) {
        return payment_refusal(409, "wait_timeout", dollars(balance_musd(billing_fields(user_id))));
      }
      Json payload = {{"balance", dollars(balance_musd(billing_fields(user_id)))}, {"response_code", "waited"}};
      return json_reply(200, Json{{"success", true}, {"payload", payload}});
    }
    paying.insert(user_id);
  }
  // Done is built right after the user is inserted, so every return below removes the user from
  // paying and wakes waiting payments.
  struct Done {
    State& s;
    const std::string& user_id;
    ~Done() {
      {
        std::lock_guard lock(s.paying_mu);
        s.paying.erase(user_id);
      }
      s.payment_done.notify_all();
    }
  } done{*this, user_id};
  std::this_thread::sleep_for(payment_delay);

  Json fields = billing_fields(user_id);
  Json balance = dollars(balance_musd(fields));
  if (!has_card(fields)) return payment_refusal(400, "missing_payment_details", balance);
  // Only automatic payments check the cooldown. The stored stamp is read by wrapping it as a
  // balance_musd field, and a stamp younger than AUTO_CHARGE_COOLDOWN_SECONDS refuses with 429.
  if (automatic && fields.contains(LAST_AUTO_CHARGE)) {
    auto last = balance_musd(Json{{"balance_musd", fields[LAST_AUTO_CHARGE]}});
    if (last && std::time(nullptr) - *last < quarvo::env::AUTO_CHARGE_COOLDOWN_SECONDS) {
      return payment_refusal(429, "cooldown", balance);
    }
  }
  // has_card has already checked this field, so the get cannot fail. The sentinel cards fail with
  // 402, 502 or 500 and leave the balance untouched.
  const std::string method = fields["stripe_payment_method_id"]["stringValue"].get<std::string>();
  if (method == DECLINED_CARD) return payment_refusal(402, "card_error", balance);
  if (method == PROCESSOR_FAILURE_CARD) return payment_refusal(502, "stripe_error", balance);
  if (method == LEDGER_FAILURE_CARD) return payment_refusal(500, "pending_balance", balance);
  // Only a successful payment credits the account, and an automatic one also stamps its time for
  // the cooldown.
  long long musd = credit(user_id, call.payload["amount"].get<double>(), automatic);
  Json payload = {{"balance", dollars(musd)}, {"response_code", nullptr}};
  return json_reply(200, Json{{"success", true}, {"payload", payload}});
}

void FunctionsStandIn::State::install_defaults() {
  // A zero-balance document is written only when none exists. This is done under the billing lock,
  // so a concurrent credit is not overwritten.
  handlers["ensure_user_account"] = [this](const FunctionCall& call) -> FunctionReply {
    if (auto refused = check_bearer(call)) return *refused;
    std::lock_guard lock(billing);
    if (!read_document(billing_path(*call.user_id))) {
      write_document(billing_path(*call.user_id), Json{{"balance_musd", {{"integerValue", "0"}}}});
    }
    return json_reply(200, Json{{"success", true}, {"payload", {{"user_id", *call.user_id}}}});
  };
  // Registers a checkout and returns a URL on this server's GET route. Visiting that URL, or
  // calling complete_checkout, saves a card and credits any amount.
  handlers["get_payment_details"] = [this](const FunctionCall& call) -> FunctionReply {
    if (auto refused = check_payer(call)) return *refused;
    Checkout checkout{*call.user_id, std::nullopt};
    if (call.payload.contains("amount")) {
      if (!valid_amount(call.payload["amount"])) {
        return failure(400, "The amount is not a positive number.");
      }
      checkout.amount = call.payload["amount"].get<double>();
    }
    std::string id = unique_id("cs");
    {
      std::lock_guard lock(mu);
      checkouts[id] = checkout;
    }
    std::string url = "http://" + host + "/checkout/" + id;
    return json_reply(200, Json{{"success", true}, {"payload", {{"session_url", url}}}});
  };
  handlers["take_payment"] = [this](const FunctionCall& call) -> FunctionReply { return charge(call); };
  handlers["analytics"] = [](const FunctionCall&) -> FunctionReply { return json_reply(200, Json{{"success", true}}); };
}

FunctionsStandIn::FunctionsStandIn() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.install_defaults();
  // Every POST path reaches process. Headers come from the recorded raw bytes, so they keep wire
  // order and duplicates.
  s.server.Post(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    FunctionCall call;
    call.method = req.method;
    call.target = req.target;
    call.body = req.body;
    if (t_raw_request != nullptr) call.headers = raw_headers(*t_raw_request);
    FunctionReply reply = s.process(call);
    call.status = reply.status;
    res.status = reply.status;
    std::string content_type = "application/json";
    // A Content-Type from the reply is passed through set_content, which sets that header. Every
    // other header is set directly.
    for (const auto& [name, value] : reply.headers) {
      if (same_name(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_content(reply.raw_body ? *reply.raw_body : reply.body.dump(), content_type);
    {
      std::lock_guard lock(s.mu);
      // The call is recorded with its status before waiters are woken, so wait_for_calls sees it
      // complete.
      s.calls.push_back(std::move(call));
    }
    s.answered.notify_all();
  });
  s.server.Get("/checkout/([^/]+)", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.complete_checkout(req.matches[1])) {
      res.set_content("Checkout complete. You can close this page.\n", "text/plain");
    } else {
      res.status = 404;
      res.set_content("No such checkout session.\n", "text/plain");
    }
  });
  // Port 0 is never returned, so a non-positive port means the bind failed.
  int port = s.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the functions stand-in cannot bind a loopback port");
  s.host = "127.0.0.1:" + std::to_string(port);
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // The server is polled for up to about 5 s until it is running. Only then is
  // FUNCTIONS_EMULATOR_HOST pointed at it, after any previous value is saved for the destructor.
  for (int i = 0; i < 5000 && !s.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (const char* old = std::getenv("FUNCTIONS_EMULATOR_HOST")) s.saved_env = old;
  ::setenv("FUNCTIONS_EMULATOR_HOST", s.host.c_str(), 1);
}

// The environment is restored before the server stops, and the listener thread is joined before
// State is destroyed.
FunctionsStandIn::~FunctionsStandIn() {
  State& s = *state_;
  if (s.saved_env) {
    ::setenv("FUNCTIONS_EMULATOR_HOST", s.saved_env->c_str(), 1);
  } else {
    ::unsetenv("FUNCTIONS_EMULATOR_HOST");
  }
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

// Adds or replaces a handler. Requests that looked up their handler earlier keep the old one.
void FunctionsStandIn::on(const std::string& function, FunctionHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[function] = std::move(handler);
}

std::vector<FunctionCall> FunctionsStandIn::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<FunctionCall> FunctionsStandIn::calls(std::string_view function) const {
  std::lock_guard lock(state_->mu);
  std::vector<FunctionCall> out;
  for (const auto& c : state_->calls) {
    if (c.function == function) out.push_back(c);
  }
  return out;
}

// Waits until at least count calls to function are recorded, or the timeout passes. Either way it
// returns whatever matched, so callers must check the size.
std::vector<FunctionCall> FunctionsStandIn::wait_for_calls(std::string_view function, std::size_t count,
                                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  auto matching = [&] {
    std::size_t n = 0;
    for (const auto& c : state_->calls) n += c.function == function ? 1 : 0;
    return n;
  };
  state_->answered.wait_for(lock, timeout, [&] { return matching() >= count; });
  std::vector<FunctionCall> out;
  for (const auto& c : state_->calls) {
    if (c.function == function) out.push_back(c);
  }
  return out;
}

const std::string& FunctionsStandIn::host() const { return state_->host; }

// Builds the same path shape that process accepts.
std::string FunctionsStandIn::url(std::string_view function) const {
  return "http://" + state_->host + "/" + quarvo::skyvault_settings::SKYVAULT_PROJECT_ID + "/" +
         quarvo::skyvault_settings::SKYVAULT_REGION + "/" + std::string(quarvo::env::API_VERSION) + "_" +
         std::string(function);
}

void FunctionsStandIn::save_card(const std::string& user_id, const std::string& payment_method) {
  state_->save_card(user_id, payment_method);
}

void FunctionsStandIn::set_payment_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->paying_mu);
  state_->payment_delay = delay;
}

void FunctionsStandIn::set_payment_wait_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(state_->paying_mu);
  state_->payment_wait_timeout = timeout;
}

// The id is whatever follows the last "/checkout/", whose length is 10 characters. A URL without
// that marker, or with an unknown or already completed id, gives false.
bool FunctionsStandIn::complete_checkout(const std::string& session_url) {
  auto slash = session_url.rfind("/checkout/");
  if (slash == std::string::npos) return false;
  return state_->complete_checkout(session_url.substr(slash + 10));
}

}  // namespace test_support
