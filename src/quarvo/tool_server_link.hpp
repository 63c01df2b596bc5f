#pragma once

// The MCP client manager: owns one connection task per MCP server and
// serialises the opening of each server with a lock of its own.

#include <map>
#include <memory>
#include <string>

#include "platform/aio/aio.hpp"

namespace quarvo {

class ToolServerLinkManager {
 public:
  // Time allowed for closing servers at shutdown.
  static constexpr double SHUTDOWN_TIMEOUT_SECONDS = 5.0;

  // Empty state only: opens no connection, starts no task, touches no file.
  ToolServerLinkManager();
  ~ToolServerLinkManager();
  ToolServerLinkManager(const ToolServerLinkManager&) = delete;
  ToolServerLinkManager& operator=(const ToolServerLinkManager&) = delete;

 private:
  struct SessionEntry;  // one live connection: its task and session
  class ServerProcess;  // the child process tree of a stdio server

  std::map<std::string, std::shared_ptr<SessionEntry>> sessions_;
  std::map<std::string, std::shared_ptr<aio::Lock>> server_locks_;
  std::map<std::string, std::shared_ptr<ServerProcess>> server_processes_;
  bool closed_ = false;
};

}  // namespace quarvo
