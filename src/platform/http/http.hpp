#pragma once

// An HTTP client on the aio loop, over libcurl's multi_socket interface.
//
// Every transfer runs on the loop thread. Only http and https are spoken, TLS
// peers are verified, redirects are not followed unless asked, and curl's usual proxy variables (http_proxy,
// https_proxy, no_proxy, ...) apply. Cancelling the awaiting task aborts the
// transfer at once.

#include <chrono>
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

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Duration = std::chrono::milliseconds;

struct Response {
  long status = 0;
  Headers headers;    // as received, in order, of the last reply (after redirects)
  std::string body;   // empty when the body went to Options::on_chunk
  std::string url;    // the address that answered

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

  std::optional<Duration> timeout;          // the whole transfer
  std::optional<Duration> connect_timeout;  // up to an open connection
  std::optional<Duration> idle_timeout;     // longest silence in sending or receiving

  // Trusted certificates (PEM) instead of the system's store; verification stays on.
  std::optional<std::string> ca_file;

  // Raise StatusError for a status of 400 or more.
  bool raise_for_status = false;

  // Receives the body chunk by chunk on the loop thread instead of Response::body
  // (except the body of an error reply that raise_for_status will raise).
  // An exception from it aborts the transfer and reaches the caller.
  std::function<void(std::string_view)> on_chunk;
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

}  // namespace http
