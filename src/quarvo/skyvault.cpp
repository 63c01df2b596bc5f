/*
 * Calls the cloud identity, token, cloud-function and document services over HTTP. Every request
 * goes through `send`, which uses a fresh client with per-phase timeouts and throws on any non-2xx
 * reply. Addresses point at a local emulator only in local-cloud builds and only for a loopback
 * host. `ensure_valid_token` checks the stored token's expiry and then starts or joins the single
 * in-flight `Refresh`. That refresh's task writes the new tokens into the shared auth state, or
 * signs the user out on failure. `trigger_function` attaches the auth headers, refreshing the
 * stored bearer token first, and sends either a sealed-box-encrypted body or plain JSON.
 */
#include "quarvo/skyvault.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/pytext/json.hpp"
#include "quarvo/console.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault_hosts.hpp"
#include "quarvo/skyvault_settings.hpp"
#include "quarvo/state.hpp"

namespace quarvo::skyvault {

Error::~Error() = default;

namespace {

namespace settings = quarvo::skyvault_settings;

// A token is refreshed when fewer than this many seconds remain: with expiry 1000 and now 750, 250
// < 300 so it refreshes; with now 700, 300 is not below 300 so it does not.
constexpr long long REFRESH_THRESHOLD_SECONDS = 300;
// Each phase limit for the token, identity and document calls.
constexpr std::chrono::seconds DEFAULT_PHASE_TIMEOUT{5};

// Logs the warning once for each variable and value.
void warn_ignored(const char* variable, const std::string& value, const char* reason) {
  // The static mutex and set outlive every call, so a repeat of the same variable and value logs
  // nothing.
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> warned;
  std::lock_guard lock(mutex);
  if (warned.emplace(variable, value).second) {
    logger::root()->warn("Ignoring {}={}: {}; using the cloud service.", variable, value, reason);
  }
}

// The emulator's "host:port" from `variable`, honoured only in local-cloud
// builds and only for a loopback host.
std::optional<std::string> emulator_host(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset or empty variable means no emulator and gives no warning.
  if (!value || !*value) return std::nullopt;
  if (!hosts::LOCAL_CLOUD) {
    warn_ignored(variable, value, "this build does not use local cloud emulators");
    return std::nullopt;
  }
  // Gives the authority to use (a bare IPv6 address comes back bracketed) or none for a
  // non-loopback host.
  auto authority = detail::loopback_authority(value);
  if (!authority) warn_ignored(variable, value, "emulators are used only on a loopback address");
  return authority;
}

// The address of a Google API host, or its path under the emulator when one is set.
std::string service_base(std::string_view host, const char* emulator_variable) {
  if (auto emulator = emulator_host(emulator_variable)) return "http://" + *emulator + "/" + std::string(host);
  return "https://" + std::string(host);
}

// `limit` for each phase; the whole call within `limit` or the client's
// default deadline, whichever is longer.
http::Options phase_timeouts(std::chrono::milliseconds limit) {
  http::Options options;
  options.connect_timeout = limit;
  options.idle_timeout = limit;
  // The overall deadline never drops below the client's default, even for a small phase limit.
  options.timeout = std::max<http::Duration>(limit, http::DEFAULT_TIMEOUT);
  return options;
}

std::string json_text(const Json& value) { return pytext::json_dumps(value); }

void set_json_body(http::Options& options, const Json& body) {
  options.data = json_text(body);
  options.headers.emplace_back("Content-Type", "application/json");
}

// One request on a client of its own; a reply outside 2xx raises the status error.
aio::Task<Json> send(std::string method, std::string url, http::Options options) {
  http::Client client;
  http::Response reply = co_await client.request(std::move(method), std::move(url), std::move(options));
  // The status error carries the whole reply, so callers see any non-2xx status as an exception.
  if (!reply.ok()) throw http::StatusError(std::move(reply));
  co_return pytext::parse_json(reply.body);  // nesting bounded: a deep reply is refused, not copied
}

// Percent-encodes everything but RFC 3986's unreserved characters (and "/" when
// `keep_slash`), so that an id can never change the address beyond its own segment.
std::string encode_component(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  size_t segment_start = 0;
  // Dots are copied as unreserved characters, so a whole "." or ".." segment is re-encoded as %2E
  // to survive URL parsing.
  auto flush_dots = [&](size_t end) {
    // A segment "." or ".." would be folded away by the URL parser.
    std::string_view segment = text.substr(segment_start, end - segment_start);
    if (segment == "." || segment == "..") {
      // The segment's dots are exactly the last segment.size() characters of out, so they are cut
      // and replaced.
      out.resize(out.size() - segment.size());
      for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // With keep_slash each "/" closes the previous segment and starts a new one.
    if (keep_slash && c == '/') {
      flush_dots(i);
      out += '/';
      segment_start = i + 1;
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Any other byte, each byte of a multi-byte UTF-8 character included, becomes %XX in
      // upper-case hex: a space becomes "%20".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // The last segment is checked too: "a/.." with keep_slash gives "a/%2E%2E".
  flush_dots(text.size());
  return out;
}

std::string document_url(std::string_view path) {
  // Slashes are kept, so a path such as "c/d" becomes two URL segments under the base.
  return get_firestore_base_url() + "/" + encode_component(path, true);
}

// The bytes of standard or URL-safe base64 text (padding required); none when it is not base64.
std::optional<std::string> base64_decode(std::string_view text, int variant) {
  // libsodium must be initialised before use; a negative result means failure, and repeat calls
  // are harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // Decoded bytes never exceed the text's length, so this buffer is large enough; it is trimmed to
  // the decoded length below.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, variant) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// A missing or null member gives none; a non-object reply or non-text member throws, which
// run_refresh counts as failure.
std::optional<std::string> text_member(const Json& reply, const char* key) {
  if (!reply.is_object()) throw std::invalid_argument("token service reply is not an object");
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("token service reply member ") + key + " is not text");
  return it->get<std::string>();
}

// Dropping all three values signs the user out.
void clear_sign_in(AuthState& auth) {
  auth.skyvault_id_token.reset();
  auth.user_id.reset();
  auth.skyvault_refresh_token.reset();
}

// ---- shared token refresh ----

// One refresh request in flight, shared by every caller that found the same
// refresh token expiring. The request runs in a task of its own, which applies
// the outcome once and is cancelled only when every caller has gone.
struct Refresh {
  std::string refresh_token;
  aio::Event done;
  // Callers now awaiting `done`; the last to leave before completion cancels `task`.
  int waiters = 0;
  std::optional<aio::Handle<void>> task;
};

std::shared_ptr<Refresh>& in_flight() {
  // One process-wide slot, replaced when a caller brings a different refresh token.
  static std::shared_ptr<Refresh> refresh;
  return refresh;
}

aio::Task<void> run_refresh(std::shared_ptr<Refresh> refresh) {
  // Finish's destructor runs on every exit, cancellation included, so waiters are always woken;
  // the slot is cleared only while it still holds this refresh, so a newer one stays.
  struct Finish {
    std::shared_ptr<Refresh> refresh;
    ~Finish() {
      if (in_flight() == refresh) in_flight().reset();
      refresh->done.set();
    }
  } finish{refresh};

  bool failed = false;
  std::optional<Json> reply;
  try {
    // Any exception, whether from the network or a non-2xx status, counts as failure.
    reply = co_await refresh_id_token(refresh->refresh_token);
  } catch (const std::exception&) {
    failed = true;
  }
  AuthState& auth = get_state().auth;
  if (!failed) {
    try {
      // Both members are read before either is stored, so a malformed reply leaves the state
      // untouched; a missing member stores none.
      auto id_token = text_member(*reply, "id_token");
      auto refresh_token = text_member(*reply, "refresh_token");
      auth.skyvault_id_token = std::move(id_token);
      auth.skyvault_refresh_token = std::move(refresh_token);
    } catch (const std::exception&) {
      failed = true;
    }
  }
  // On failure the user is told and signed out.
  if (failed) {
    cout("\nToken refresh failed. Please log in again.", "red");
    clear_sign_in(auth);
  }
}

}  // namespace

// ---- cloud functions ----

std::string get_functions_base_url() {
  if (auto emulator = emulator_host("FUNCTIONS_EMULATOR_HOST")) {
    return "http://" + *emulator + "/" + settings::SKYVAULT_PROJECT_ID + "/" + settings::SKYVAULT_REGION;
  }
  return "https://" + settings::SKYVAULT_REGION + "-" + settings::SKYVAULT_PROJECT_ID +
         std::string(hosts::FUNCTIONS_DOMAIN);
}

namespace detail {

namespace {

bool valid_port(std::string_view port) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // At most five digits keeps stoi from overflowing; "65536" passes the digit test but fails the
  // range, and "0" is refused.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), digit)) return false;
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

bool ipv6_loopback(std::string_view host) {
  in6_addr address{};
  // inet_pton returns 1 only for a well-formed address, and the loopback test accepts only ::1.
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

}  // namespace

std::optional<std::string> loopback_authority(std::string_view value) {
  // Bracketed form such as "[::1]:8080", or "[::1]" with no port, is returned unchanged when the
  // host is loopback and any port is valid.
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || !ipv6_loopback(value.substr(1, close - 1))) return std::nullopt;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    return std::string(value);
  }
  // Two or more colons without brackets mean a bare IPv6 address: "::1" becomes "[::1]".
  if (std::count(value.begin(), value.end(), ':') > 1) {
    // A bare IPv6 address carries no port.
    if (!ipv6_loopback(value)) return std::nullopt;
    return "[" + std::string(value) + "]";
  }
  const size_t colon = value.find(':');
  const std::string host(value.substr(0, colon));
  if (colon != std::string_view::npos && !valid_port(value.substr(colon + 1))) return std::nullopt;
  in_addr address{};
  const bool loopback =
      http::iequals(host, "localhost") || (::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
                                           reinterpret_cast<const unsigned char*>(&address.s_addr)[0] == 127);
  if (!loopback) return std::nullopt;
  return std::string(value);
}

bool local_cloud_build() { return hosts::LOCAL_CLOUD; }

std::string _sealed_box_encrypt(const Json& payload) {
  return _sealed_box_encrypt(payload, std::string(env::SEALED_BOX_SERVER_PUBLIC_KEY_B64));
}

std::string _sealed_box_encrypt(const Json& payload, const std::string& server_public_key_b64) {
  try {
    // Compact separators and ASCII-only escapes give one fixed encoding of the payload.
    pytext::DumpOptions compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    compact.ensure_ascii = true;
    const std::string plain = pytext::json_dumps(payload, compact);

    // The key must be standard base64 that decodes to exactly crypto_box_PUBLICKEYBYTES bytes.
    const auto key = base64_decode(server_public_key_b64, sodium_base64_VARIANT_ORIGINAL);
    if (!key) throw std::runtime_error("Invalid base64 in the server public key");
    if (key->size() != crypto_box_PUBLICKEYBYTES) {
      throw std::runtime_error("Invalid server public key length; expected 32 bytes");
    }

    // A sealed box is the plaintext plus crypto_box_SEALBYTES of overhead.
    std::string sealed(plain.size() + crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(key->data())) != 0) {
      throw std::runtime_error("crypto_box_seal failed");
    }

    // The encoded length counts a terminating NUL, which is trimmed after encoding.
    std::string body(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(body.data(), body.size(), reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    body.resize(body.size() - 1);  // the terminating NUL
    return body;
  } catch (const std::exception& e) {
    // Every failure, a bad key included, reaches the caller as an Error with this prefix.
    throw Error(std::string("Failed to encrypt request payload: ") + e.what());
  }
}

// One query parameter per top-level key, joined by "&": {"a":1,"b c":2} gives
// "updateMask.fieldPaths=a&updateMask.fieldPaths=b%20c".
std::string update_mask(const Json& data) {
  std::string mask;
  for (const auto& [key, value] : data.items()) {
    if (!mask.empty()) mask += "&";
    mask += "updateMask.fieldPaths=" + encode_component(key, false);
  }
  return mask;
}

}  // namespace detail

aio::Task<Json> trigger_function(std::string skyvault_function, Json payload, TriggerOptions options) {
  http::Headers headers;
  // Names match only in exact case, so a name differing only in case is added as a second header.
  auto set_header = [&headers](const std::string& name, std::string value) {
    for (auto& [k, v] : headers) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    headers.emplace_back(name, std::move(value));
  };

  // The encrypted auth key header is set on every call.
  set_header(std::string(env::AUTH_HEADER_NAME), std::string(env::ENCRYPTED_AUTH_KEY));

  if (options.use_auth_token) {
    std::optional<std::string> token = options.id_token;
    // A caller-given token is used as is; otherwise the stored one is refreshed first and read
    // again, since the refresh may replace or clear it.
    if (!present(token)) {
      if (!present(get_state().auth.skyvault_id_token)) {
        throw Error("Authentication token requested but not available.");
      }
      co_await ensure_valid_token();
      token = get_state().auth.skyvault_id_token;
      if (!present(token)) throw Error("Authentication token requested but not available.");
    }
    set_header("Authorization", "Bearer " + *token);
  }

  // For function "f" the address is the base, "/", the API version, then "_f".
  std::string url = get_functions_base_url() + "/" + std::string(env::API_VERSION) + "_" + skyvault_function;

  // Extra headers are applied after Authorization, so an exact-case match replaces it.
  if (options.additional_headers) {
    for (auto& [name, value] : *options.additional_headers) set_header(name, value);
  }

  // Fractional seconds are truncated to milliseconds: 2.5 gives 2500 ms.
  auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(options.timeout_seconds));
  http::Options request = phase_timeouts(limit);
  if (options.encrypt) {
    // The marker cannot be replaced or removed by the caller's headers, in any letter case.
    std::erase_if(headers, [](const auto& h) { return http::iequals(h.first, env::ENCRYPTION_HEADER_NAME); });
    headers.emplace_back(std::string(env::ENCRYPTION_HEADER_NAME), "true");
    request.data = detail::_sealed_box_encrypt(payload);  // raw bytes, no content type
  } else {
    // The unencrypted body is plain JSON with its content type.
    request.data = json_text(payload);
    headers.emplace_back("Content-Type", "application/json");
  }
  request.headers = std::move(headers);
  co_return co_await send("POST", std::move(url), std::move(request));
}

// ---- identity token ----

long long get_token_expiry(const std::string& token) {
  // Returns 0 for anything unreadable, which ensure_valid_token treats as expired, since 0 minus
  // now is below the threshold.
  try {
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
      size_t dot = token.find('.', start);
      // Empty pieces are kept, so "a..b" still splits into three segments.
      segments.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Only the header.claims.signature form is read.
    if (segments.size() != 3) return 0;

    std::string claims_b64 = segments[1];
    // Pads to a multiple of four: a length of 10 gets two "=", a length of 12 gets none.
    claims_b64.append((4 - claims_b64.size() % 4) % 4, '=');
    const auto claims = base64_decode(claims_b64, sodium_base64_VARIANT_URLSAFE);
    if (!claims) return 0;
    // Strict UTF-8: the JSON parser refuses invalid sequences.
    Json parsed = pytext::parse_json(*claims);
    if (!parsed.is_object()) return 0;
    auto exp = parsed.find("exp");
    if (exp == parsed.end()) return 0;
    if (exp->is_number_integer()) return exp->get<long long>();
    if (exp->is_number_float()) {
      double value = exp->get<double>();
      // The bound keeps the cast within long long; the value is truncated toward zero, so 1.9
      // gives 1.
      if (!std::isfinite(value) || std::fabs(value) > 9.2e18) return 0;
      return static_cast<long long>(std::trunc(value));
    }
    if (exp->is_string()) {
      const std::string text = exp->get<std::string>();
      size_t used = 0;
      // Non-numeric text makes stoll throw, caught below as 0; trailing characters also give 0.
      long long value = std::stoll(text, &used, 10);
      if (used != text.size()) return 0;
      return value;
    }
    if (exp->is_boolean()) return exp->get<bool>() ? 1 : 0;
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

aio::Task<Json> refresh_id_token(std::string refresh_token) {
  std::string url = service_base(hosts::SECURE_TOKEN_HOST, "FIREBASE_AUTH_EMULATOR_HOST") +
                    "/v1/token?key=" + settings::SKYVAULT_API_KEY;
  http::Options options = phase_timeouts(DEFAULT_PHASE_TIMEOUT);
  // A form-encoded body carrying the grant type and the refresh token.
  options.form = http::Headers{{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}};
  co_return co_await send("POST", std::move(url), std::move(options));
}

aio::Task<void> ensure_valid_token() {
  AuthState& auth = get_state().auth;
  // Without both tokens there is nothing to refresh and the state is left alone.
  if (!present(auth.skyvault_id_token) || !present(auth.skyvault_refresh_token)) co_return;

  std::shared_ptr<Refresh> refresh;
  try {
    long long expiry = get_token_expiry(*auth.skyvault_id_token);
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A token with the threshold or more left returns at once.
    if (expiry - now >= REFRESH_THRESHOLD_SECONDS) co_return;

    refresh = in_flight();
    // An in-flight refresh is joined only for the same refresh token; otherwise a new one takes
    // the slot.
    if (!refresh || refresh->refresh_token != *auth.skyvault_refresh_token) {
      refresh = std::make_shared<Refresh>();
      refresh->refresh_token = *auth.skyvault_refresh_token;
      refresh->task = aio::spawn(run_refresh(refresh), "token refresh");
      in_flight() = refresh;
    }
  } catch (const std::exception& e) {
    logger::root()->error("Error checking token expiry: {}. Assuming token is invalid.", e.what());
    cout("\nError validating session. Please log in again.", "red");
    clear_sign_in(auth);
    co_return;
  }

  // Counted before waiting; Leave's destructor uncounts on every exit, and the last caller to
  // leave before completion cancels the task.
  ++refresh->waiters;
  struct Leave {
    std::shared_ptr<Refresh> refresh;
    ~Leave() {
      if (--refresh->waiters == 0 && !refresh->done.is_set() && refresh->task) refresh->task->cancel();
    }
  } leave{refresh};
  // Returns once the task has applied its outcome; callers then read the auth state again.
  co_await refresh->done.wait();
}

// ---- identity service ----

namespace {

aio::Task<Json> identity_call(std::string path, Json body) {
  // Every path ends in "?key=", so the API key is appended directly.
  std::string url =
      service_base(hosts::IDENTITY_TOOLKIT_HOST, "FIREBASE_AUTH_EMULATOR_HOST") + path + settings::SKYVAULT_API_KEY;
  http::Options options = phase_timeouts(DEFAULT_PHASE_TIMEOUT);
  set_json_body(options, body);
  co_return co_await send("POST", std::move(url), std::move(options));
}

Json credentials_body(std::string email, std::string password) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  // Asks the service to return the id and refresh tokens with the reply.
  body["returnSecureToken"] = true;
  return body;
}

}  // namespace

aio::Task<Json> auth_sign_in(std::string email, std::string password) {
  co_return co_await identity_call("/v1/accounts:signInWithPassword?key=",
                                   credentials_body(std::move(email), std::move(password)));
}

aio::Task<Json> auth_sign_up(std::string email, std::string password) {
  co_return co_await identity_call("/v1/accounts:signUp?key=", credentials_body(std::move(email), std::move(password)));
}

aio::Task<Json> get_auth_user_data(std::string id_token) {
  Json body = Json::object();
  body["idToken"] = std::move(id_token);
  Json reply = co_await identity_call("/v1/accounts:lookup?key=", std::move(body));
  if (!reply.is_object()) throw std::invalid_argument("lookup reply is not an object");
  auto users = reply.find("users");
  // A missing, null or empty users member throws; the emptiness test runs before the list test.
  if (users == reply.end() || users->is_null() || users->empty()) {
    throw std::invalid_argument("No user data found for the provided idToken.");
  }
  if (!users->is_array()) throw std::invalid_argument("lookup reply member users is not a list");
  // Only the first user is returned.
  co_return (*users)[0];
}

aio::Task<Json> verify_email(std::string id_token) {
  Json body = Json::object();
  body["requestType"] = "VERIFY_EMAIL";
  body["idToken"] = std::move(id_token);
  co_return co_await identity_call("/v1/accounts:sendOobCode?key=", std::move(body));
}

aio::Task<Json> send_password_reset_email(std::string email) {
  Json body = Json::object();
  body["requestType"] = "PASSWORD_RESET";
  body["email"] = std::move(email);
  co_return co_await identity_call("/v1/accounts:sendOobCode?key=", std::move(body));
}

aio::Task<bool> ensure_user_account(std::string id_token) {
  TriggerOptions options;
  options.use_auth_token = true;
  options.id_token = std::move(id_token);
  // Sends an empty object with the given token, which is not refreshed first.
  Json reply = co_await trigger_function(std::string(to_string(SkyvaultFunction::ENSURE_USER_ACCOUNT)), Json::object(),
                                         std::move(options));
  if (!reply.is_object()) throw std::runtime_error("User account initialization was unsuccessful.");
  auto success = reply.find("success");
  // Returns true only when success is boolean true and payload is an object; it throws otherwise
  // and never returns false.
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) {
    throw std::runtime_error("User account initialization was unsuccessful.");
  }
  auto payload = reply.find("payload");
  if (payload == reply.end() || !payload->is_object()) {
    throw std::runtime_error("User account initialization returned an invalid response.");
  }
  co_return true;
}

// ---- document database ----

std::string get_firestore_base_url() {
  auto emulator = emulator_host("FIRESTORE_EMULATOR_HOST");
  // The emulator base adds no host path, unlike service_base.
  std::string base = emulator ? "http://" + *emulator : "https://" + std::string(hosts::FIRESTORE_HOST);
  return base + "/v1/projects/" + settings::SKYVAULT_PROJECT_ID + "/databases/(default)/documents";
}

namespace {

aio::Task<Json> document_call(std::string method, std::string url, std::optional<Json> data, std::string id_token) {
  http::Options options = phase_timeouts(DEFAULT_PHASE_TIMEOUT);
  options.headers.emplace_back("Authorization", "Bearer " + id_token);
  if (data) {
    Json body = Json::object();
    // Field values are wrapped in a "fields" member.
    body["fields"] = std::move(*data);
    set_json_body(options, body);
  }
  co_return co_await send(std::move(method), std::move(url), std::move(options));
}

}  // namespace

aio::Task<Json> get_document(std::string document_path, std::string id_token) {
  co_return co_await document_call("GET", document_url(document_path), std::nullopt, std::move(id_token));
}

aio::Task<Json> create_document(std::string collection, std::optional<std::string> document_id, Json data,
                                std::string id_token) {
  std::string url = document_url(collection);
  // An empty document id counts as none; the id is encoded with its slashes escaped.
  if (document_id && !document_id->empty()) url += "?documentId=" + encode_component(*document_id, false);
  co_return co_await document_call("POST", std::move(url), std::move(data), std::move(id_token));
}

aio::Task<Json> update_document(std::string document_path, Json data, std::string id_token) {
  // Non-object or empty data would give an empty mask, so it is refused.
  if (!data.is_object() || data.empty()) {
    throw std::invalid_argument("update_document needs at least one field to update");
  }
  // The mask limits the PATCH to the listed top-level fields.
  std::string url = document_url(document_path) + "?" + detail::update_mask(data);
  co_return co_await document_call("PATCH", std::move(url), std::move(data), std::move(id_token));
}

aio::Task<Json> overwrite_document(std::string document_path, Json data, std::string id_token) {
  // Without a mask the PATCH replaces the whole document's fields.
  co_return co_await document_call("PATCH", document_url(document_path), std::move(data), std::move(id_token));
}

aio::Task<Json> delete_document(std::string document_path, std::string id_token) {
  co_return co_await document_call("DELETE", document_url(document_path), std::nullopt, std::move(id_token));
}

}  // namespace quarvo::skyvault
