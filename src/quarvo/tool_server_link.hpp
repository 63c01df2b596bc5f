#pragma once

// The MCP client manager. A server is started on its first use, as a child
// process over stdio or over streamable HTTP, by an owner task of its own that
// opens the transport, runs the handshake within fixed deadlines, retries
// transient start-up failures and then holds the session until it is stopped.
// Every caller that asks while a start-up runs shares it. Sessions leave the
// manager only as SafeSession proxies, whose failures are MCPServerError with
// fixed texts that show nothing of the server's configuration or answers.
// Servers are stopped with their process trees within deadlines. Everything
// runs as tasks on the one aio loop; loop thread only.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// One configured MCP server: {"type": "stdio", "command", "args", "env"} or
// {"type": "http", "url", "headers"}.
using McpServerDefinition = nlohmann::ordered_json;

// A server's failure as the rest of the program sees it: "MCP server '", the
// server's name, then a fixed tail. It carries no cause.
class MCPServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace tool_server_link_detail {
struct Core;
struct ServerLink;
}  // namespace tool_server_link_detail

// The only form in which a session leaves the manager. Each operation is sent
// once and never repeated; a cancellation passes unchanged; any failure becomes
// MCPServerError, and one that shows the connection lost or the server failing
// for the moment first discards the session, so that the next get_session
// starts the server afresh.
class SafeSession : public std::enable_shared_from_this<SafeSession> {
 public:
  using Json = mcp::Json;
  using Timeout = std::optional<aio::Duration>;

  SafeSession(std::string server_name, std::shared_ptr<tool_server_link_detail::ServerLink> link,
              std::weak_ptr<tool_server_link_detail::Core> manager);

  const std::string& server_name() const { return server_name_; }
  const std::string& protocol_version() const;

  aio::Task<Json> list_tools(std::optional<std::string> cursor = std::nullopt, Timeout timeout = std::nullopt);
  aio::Task<Json> call_tool(std::string name, Json arguments, Timeout timeout = std::nullopt);
  aio::Task<Json> list_resources(std::optional<std::string> cursor = std::nullopt, Timeout timeout = std::nullopt);
  aio::Task<Json> read_resource(std::string uri, Timeout timeout = std::nullopt);
  aio::Task<void> ping(Timeout timeout = std::nullopt);
  aio::Task<Json> request(std::string method, Json params, Timeout timeout = std::nullopt);

 private:
  template <class T>
  static aio::Task<T> guarded(std::shared_ptr<const SafeSession> self, aio::Task<T> operation);
  // Discards the session when the failure calls for it, then raises the safe error.
  static aio::Task<void> raise_failure(std::shared_ptr<const SafeSession> self, std::exception_ptr failure);

  std::string server_name_;
  std::shared_ptr<tool_server_link_detail::ServerLink> link_;
  std::weak_ptr<tool_server_link_detail::Core> manager_;
};

class ToolServerLinkManager {
 public:
  static constexpr int MAX_CONNECTION_ATTEMPTS = 3;
  static constexpr double INITIAL_BACKOFF_SECONDS = 0.25;
  static constexpr double MAX_BACKOFF_SECONDS = 1.0;
  static constexpr int CONNECTION_TIMEOUT_SECONDS = 10;
  static constexpr int INITIALIZATION_TIMEOUT_SECONDS = 10;
  // Time allowed for stopping one server, and at most for closing them all.
  static constexpr double SHUTDOWN_TIMEOUT_SECONDS = 5.0;
  // How long a cancelled owner may end by itself before its process tree is
  // terminated, and how long the tree may exit before it is killed.
  static constexpr double SHUTDOWN_GRACE_SECONDS = 0.5;

  // Empty state only: opens no connection, starts no task, touches no file.
  ToolServerLinkManager();
  ~ToolServerLinkManager();
  ToolServerLinkManager(const ToolServerLinkManager&) = delete;
  ToolServerLinkManager& operator=(const ToolServerLinkManager&) = delete;

  // The server's session, starting the server when no owner of it runs (only
  // then is `definition` looked at). Raises MCPServerError.
  aio::Task<std::shared_ptr<SafeSession>> get_session(std::string server_name,
                                                      std::optional<McpServerDefinition> definition);

  // "not connected", "connecting", "connected" or "disconnected".
  std::string get_server_status(const std::string& server_name) const;

  // Stops the server (its next get_session starts it afresh). Logs failures.
  aio::Task<void> close_server(std::string server_name);

  // Refuses new sessions from now on and stops every server within
  // min(timeout, SHUTDOWN_TIMEOUT_SECONDS) seconds (the latter without one).
  aio::Task<void> aclose(std::optional<double> timeout = std::nullopt);

  // Failure classification.

  // A failure of the "initialize" handshake, so that it is told apart from
  // one of the connection.
  class InitializationFailure : public std::exception {
   public:
    explicit InitializationFailure(std::exception_ptr cause) : cause(std::move(cause)) {}
    const char* what() const noexcept override { return ""; }
    std::exception_ptr cause;
  };

  struct FailureDetails {
    std::exception_ptr cause;
    std::string phase;  // "connect", "initialize" or "operation"
  };

  static FailureDetails failure_details(std::exception_ptr error);
  static bool is_retryable(const std::exception_ptr& error);
  static bool is_lost_session_error(const std::exception_ptr& error);
  static bool malformed_response(const std::exception_ptr& error);
  static MCPServerError safe_failure(const std::string& server_name, const std::exception_ptr& error,
                                     std::string_view phase);
  static MCPServerError missing_executable(const std::string& server_name);
  static MCPServerError startup_cancelled(const std::string& server_name);
  // Seconds to wait after failed attempt number `attempt` (from 0).
  static double backoff_seconds(int attempt);

 private:
  std::shared_ptr<tool_server_link_detail::Core> core_;
};

template <class T>
aio::Task<T> SafeSession::guarded(std::shared_ptr<const SafeSession> self, aio::Task<T> operation) {
  auto outcome = co_await aio::settle(std::move(operation));
  if (outcome.failed()) {
    co_await raise_failure(self, outcome.error());
  }
  co_return outcome.get();
}

}  // namespace quarvo

QUARVO_EXPORT_END
