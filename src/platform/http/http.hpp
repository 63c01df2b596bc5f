#pragma once

// An HTTP client on the aio loop, over libcurl's multi_socket interface.
//
// Every transfer runs on the loop thread. Only http and https are spoken, TLS
// peers are verified, redirects are not followed unless asked, and curl's usual proxy variables (http_proxy,
// https_proxy, no_proxy, ...) apply. Cancelling the awaiting task aborts the
// transfer at once. Every transfer has a total deadline and a cap on the body
// it receives. Error texts show addresses with their secret query values
// redacted (redact_url).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Duration = std::chrono::milliseconds;

// The whole-transfer deadline when a request names none.
inline constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(120);
// The most response-body bytes a request accepts unless it allows more.
inline constexpr std::size_t DEFAULT_MAX_BODY_SIZE = std::size_t{64} << 20;

struct Response {
  long status = 0;
  Headers headers;   // as received, in order, of the last reply (after redirects)
  std::string body;  // empty when the body went to Options::on_chunk
  std::string url;   // the address that answered

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; raises nlohmann::json::parse_error.
  nlohmann::json json() const;
  bool ok() const { return status >= 200 && status < 300; }
};

struct Options {
  Headers headers;
  // At most one body: JSON (sent as application/json), a url-encoded form, or raw bytes.
  std::optional<nlohmann::json> json;
  std::optional<Headers> form;
  std::optional<std::string> data;

  bool follow_redirects = false;
  long max_redirects = 10;

  Duration timeout = DEFAULT_TIMEOUT;       // the whole transfer
  std::optional<Duration> connect_timeout;  // up to an open connection
  std::optional<Duration> idle_timeout;     // longest silence in sending or receiving

  // Addresses to connect to instead of resolving a host, in curl's
  // "HOST:PORT:ADDRESS[,ADDRESS...]" form (IPv6 addresses in brackets).
  std::vector<std::string> resolve;

  // Trusted certificates (PEM) instead of the system's store; verification stays on.
  std::optional<std::string> ca_file;

  // The most body bytes accepted, buffered or streamed to on_chunk (an error
  // reply's body included); more aborts the transfer with BodyTooLargeError.
  std::size_t max_body_size = DEFAULT_MAX_BODY_SIZE;

  // Raise StatusError for a status of 400 or more.
  bool raise_for_status = false;

  // Receives the body chunk by chunk on the loop thread instead of Response::body
  // (except the body of an error reply that raise_for_status will raise).
  // An exception from it aborts the transfer and reaches the caller, except
  // StopReading, which ends the transfer as a success.
  std::function<void(std::string_view)> on_chunk;

  // Called on the loop thread with the reply's status and headers before the
  // first byte of its body (not for a reply without a body). StopReading from
  // it ends the transfer without the body; any other exception aborts it and
  // reaches the caller.
  std::function<void(long status, const Headers& headers)> before_body;
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No connection could be made (refused, unreachable, unknown host).
class ConnectError : public Error {
 public:
  using Error::Error;
};

// A time limit ran out (total, connect or idle).
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The reply's body was longer than Options::max_body_size.
class BodyTooLargeError : public Error {
 public:
  using Error::Error;
};

// Thrown by Options::on_chunk to stop reading the body: the request then
// returns the reply's status and headers, and the connection is dropped.
class StopReading : public std::exception {
 public:
  const char* what() const noexcept override { return "stop reading"; }
};

// The server answered with an error status (only with raise_for_status).
class StatusError : public Error {
 public:
  explicit StatusError(Response r);
  long status() const { return response_.status; }
  const Headers& headers() const { return response_.headers; }
  const std::string& body() const { return response_.body; }
  const Response& response() const { return response_; }

 private:
  Response response_;
};

namespace detail {
struct Multi;
}

class Client {
 public:
  // A client on the current aio loop.
  Client();
  explicit Client(boost::asio::io_context& io);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Raises Error before anything is sent when the method or a header name is
  // not an HTTP token, or a header value holds CR, LF or NUL.
  aio::Task<Response> request(std::string method, std::string url, Options opts = {});
  aio::Task<Response> get(std::string url, Options opts = {});
  aio::Task<Response> post(std::string url, Options opts = {});

 private:
  std::shared_ptr<detail::Multi> multi_;
};

// Whether two header names are the same (ASCII letters compare in either case).
bool iequals(std::string_view a, std::string_view b);

// The form encoding of `fields` (application/x-www-form-urlencoded).
std::string url_encode_form(const Headers& fields);

// `url` with the value of every secret-looking query parameter replaced by
// "REDACTED", for error texts and logs: key, token, auth, access_token,
// id_token, refresh_token, api_key, apikey, password, secret, signature, sig
// and any name ending in "_token" or "_key" (letter case ignored).
// "?key=abc&x=1" becomes "?key=REDACTED&x=1"; empty values stay empty.
std::string redact_url(std::string_view url);

}  // namespace http

QUARVO_EXPORT_END
