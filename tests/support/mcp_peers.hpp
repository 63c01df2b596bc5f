#pragma once

// The npm reference MCP servers for tests: their paths, the process tree of a
// server as /proc shows it, and server-everything over streamable HTTP behind
// a logging, fault-injecting loopback proxy (mcp_proxy.py). A test target that
// includes this defines MCP_PEERS_DIR (tests/peers/node_modules) and
// MCP_SUPPORT_DIR (tests/support).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "support/child_process.hpp"
#include "support/loopback_port.hpp"

namespace test_support {

inline const std::string MCP_PEERS = MCP_PEERS_DIR;
inline const std::string EVERYTHING = MCP_PEERS + "/@modelcontextprotocol/server-everything/dist/index.js";
inline const std::string EVERYTHING_PAGED = MCP_PEERS + "/everything-paged/dist/index.js";
inline const std::string FILESYSTEM = MCP_PEERS + "/@modelcontextprotocol/server-filesystem/dist/index.js";

inline void require_mcp_peers() {
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(EVERYTHING) && fs::exists(EVERYTHING_PAGED) && fs::exists(FILESYSTEM))
      << "MCP reference servers missing under " << MCP_PEERS << "; scripts/setup.sh --tests installs them (npm ci)";
}

// Processes whose parent chain reaches `root`, the root included.
inline std::set<pid_t> tree_of(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (out.count(ppid) && out.insert(pid).second) grew = true;
    }
  }
  return out;
}

// Whether the process is still in /proc (a zombie not yet reaped counts).
inline bool alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// server-everything over streamable HTTP on loopback, behind mcp_proxy.py.
class EverythingOverHttp {
 public:
  using Json = nlohmann::ordered_json;

  // Starts both; port() stays 0 when the peers are missing or the proxy did not start.
  void start() {
    if (!std::filesystem::exists(EVERYTHING)) return;
    int port = free_loopback_port();
    int out = -1;
    server_ =
        start_child({"node", "-r", std::string(MCP_SUPPORT_DIR) + "/bind_loopback.cjs", EVERYTHING, "streamableHttp"},
                    {{"PORT", std::to_string(port)}}, nullptr);
    for (int i = 0; i < 300 && !loopback_accepts(port); ++i) ::usleep(50000);
    proxy_ = start_child({"python3", std::string(MCP_SUPPORT_DIR) + "/mcp_proxy.py", std::to_string(port)}, {}, &out);
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  void stop() {
    for (pid_t* pid : {&proxy_, &server_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/mcp") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Changes the proxy's next answers (see mcp_proxy.py).
  aio::Task<void> control(Json change) const {
    http::Client client;
    http::Options options;
    options.json = std::move(change);
    co_await client.post(url("127.0.0.1", "/control"), std::move(options));
  }
  // The requests the proxy has seen since its log was last cleared.
  aio::Task<Json> log() const {
    http::Client client;
    auto r = co_await client.get(url("127.0.0.1", "/log"));
    co_return Json::parse(r.body);
  }

 private:
  pid_t server_ = -1;
  pid_t proxy_ = -1;
  int port_ = 0;
};

}  // namespace test_support
