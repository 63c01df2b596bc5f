#pragma once

// A Model Context Protocol client on the aio loop.
//
// A ClientSession speaks JSON-RPC 2.0 over a Transport: StdioTransport runs the
// server as a child process (one JSON message per line on its stdin and
// stdout, its stderr to /dev/null); HttpTransport speaks streamable HTTP (a
// POST per message, answered with JSON or an SSE stream, the Mcp-Session-Id
// header, a DELETE on close; no GET stream is opened).
//
// The session answers a server's "ping" and refuses every other server request
// with the JSON-RPC error -32601; server notifications go to an optional
// callback. Each request may have a time-out; a request that times out or whose
// task is cancelled is withdrawn with "notifications/cancelled".
//
// Every failure of this layer is an mcp::Error with a closed kind, so callers
// classify failures without looking at types or texts. Cancellation passes as
// aio::Cancelled. Loop thread only.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "platform/proc/process.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace mcp {

using Json = nlohmann::ordered_json;

// The protocol version the client asks for.
inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";

// The versions a server may answer with.
const std::vector<std::string>& supported_protocol_versions();

enum class ErrorKind {
  TIMEOUT,          // a request's time-out, or one of the HTTP client's, ran out
  NETWORK,          // no connection, or the connection failed while sending or receiving
  REMOTE_PROTOCOL,  // the HTTP server answered in a form the transport cannot use
  STATUS,           // the HTTP server answered with an error status (status_code())
  CLOSED_STREAM,    // the session's stream is closed or ended: the server went away
  PROTOCOL,         // a message that is not JSON, not JSON-RPC, or a reply of the wrong shape
  REQUEST_FAILED,   // the server answered the request with a JSON-RPC error (rpc_code())
  START,            // the server's process could not be started (os_error())
};

std::string_view to_string(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message);
  static Error status(long code, const std::string& message);
  static Error request_failed(long code, const std::string& message);
  static Error start(int os_error, const std::string& message);

  ErrorKind kind() const noexcept { return kind_; }
  // The HTTP status of a STATUS error.
  std::optional<long> status_code() const noexcept { return status_; }
  // The JSON-RPC error code of a REQUEST_FAILED error.
  std::optional<long> rpc_code() const noexcept { return rpc_code_; }
  // The errno of a START error (ENOENT: the executable was not found).
  int os_error() const noexcept { return os_error_; }

 private:
  ErrorKind kind_;
  std::optional<long> status_;
  std::optional<long> rpc_code_;
  int os_error_ = 0;
};

// A channel of JSON-RPC messages. The session starts it once with two
// callbacks: `on_message` for every message received, `on_closed` once when
// the channel ends for good (with the error that pending requests fail with).
class Transport {
 public:
  using MessageHandler = std::function<void(Json)>;
  using ClosedHandler = std::function<void(std::exception_ptr)>;

  virtual ~Transport() = default;
  virtual void start(MessageHandler on_message, ClosedHandler on_closed) = 0;
  // Sends one message. A request's answer may be received before this returns
  // (HTTP delivers it on the POST's own reply); its failure raises here.
  virtual aio::Task<void> send(Json message) = 0;
  // The version agreed in the handshake, for transports that announce it.
  virtual void set_protocol_version(std::string version) { (void)version; }
  // Ends the channel; safe to call more than once.
  virtual aio::Task<void> close() = 0;
};

// How to launch a local server.
struct StdioParameters {
  std::string command;  // looked up in PATH unless it holds a '/'
  std::vector<std::string> args;
  // The child's whole environment; without it, this process's.
  std::optional<std::map<std::string, std::string>> env;
};

// Longest message a stdio server may send, in bytes.
inline constexpr std::size_t MAX_STDIO_MESSAGE = std::size_t{64} << 20;

class StdioTransport final : public Transport {
 public:
  // Starts the server. Raises Error(START) when it cannot be started.
  explicit StdioTransport(StdioParameters params, aio::Duration exit_grace = std::chrono::seconds(2));
  ~StdioTransport() override;

  void start(MessageHandler on_message, ClosedHandler on_closed) override;
  aio::Task<void> send(Json message) override;
  // Closes the server's stdin, gives it `exit_grace` to exit, then ends what
  // is left of its process tree (SIGTERM, then SIGKILL after `exit_grace`).
  aio::Task<void> close() override;

  // The server's process while it is not reaped; null after close().
  proc::Process* process();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

struct HttpOptions {
  http::Headers headers;  // sent with every request
  http::Duration connect_timeout = std::chrono::seconds(30);
  http::Duration read_timeout = std::chrono::seconds(300);  // longest silence of the server
};

// Streamable HTTP on a client the caller made (it must outlive the transport).
// Redirects are followed only to the same origin (307 and 308, at most five);
// one to another origin is an Error(STATUS), so the configured headers never
// leave for another host. A 404 once a session id is held means the server
// has ended the session: the error is raised and the transport is closed.
class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string url, http::Client& client, HttpOptions options = {});
  ~HttpTransport() override;

  void start(MessageHandler on_message, ClosedHandler on_closed) override;
  aio::Task<void> send(Json message) override;
  void set_protocol_version(std::string version) override;
  // Ends the session at the server (DELETE) when it has an id.
  aio::Task<void> close() override;

  // The session id the server gave, empty before.
  const std::string& session_id() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

struct SessionOptions {
  std::string client_name = "quarvo";
  std::string client_version = "0";
  // For every request that names none; none: no time-out.
  std::optional<aio::Duration> request_timeout;
  // Receives each notification the server sends.
  std::function<void(const Json&)> on_notification;
};

class ClientSession {
 public:
  explicit ClientSession(std::unique_ptr<Transport> transport, SessionOptions options = {});
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The handshake: "initialize", a check of the answered version, then
  // "notifications/initialized". Returns the server's answer.
  aio::Task<Json> initialize(std::optional<aio::Duration> timeout = std::nullopt);

  // {"tools": [...], "nextCursor": text (absent or null on the last page)}
  aio::Task<Json> list_tools(std::optional<std::string> cursor = std::nullopt,
                             std::optional<aio::Duration> timeout = std::nullopt);
  // {"content": [...], "isError": bool (may be absent)}
  aio::Task<Json> call_tool(std::string name, Json arguments, std::optional<aio::Duration> timeout = std::nullopt);
  // {"resources": [...], "nextCursor": ...}
  aio::Task<Json> list_resources(std::optional<std::string> cursor = std::nullopt,
                                 std::optional<aio::Duration> timeout = std::nullopt);
  // {"contents": [{"uri", "text" or "blob", ...}, ...]}
  aio::Task<Json> read_resource(std::string uri, std::optional<aio::Duration> timeout = std::nullopt);
  aio::Task<void> ping(std::optional<aio::Duration> timeout = std::nullopt);

  // One request; its result object. `params` null sends none.
  aio::Task<Json> request(std::string method, Json params, std::optional<aio::Duration> timeout = std::nullopt);
  aio::Task<void> notify(std::string method, Json params = nullptr);

  // The version agreed in the handshake, empty before.
  const std::string& protocol_version() const;
  // False once the transport has ended or close() was called.
  bool is_open() const;
  // Returns once the session is no longer open (at once when it is not).
  aio::Task<void> wait_closed();

  // Fails what is pending with Error(CLOSED_STREAM) and closes the transport.
  aio::Task<void> close();

  Transport& transport();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace mcp

QUARVO_EXPORT_END
