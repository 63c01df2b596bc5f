#pragma once

// quarvo-localcloud run as a user runs it, for end-to-end tests: a
// subprocess whose standard output (the export lines and "ready") is read here.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

// A running quarvo-localcloud with its standard output piped here.
class LocalCloudProgram {
 public:
  // Starts `binary` (quarvo-localcloud) with `args`.
  LocalCloudProgram(const std::string& binary, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot run quarvo-localcloud");
    out_ = fds[0];
  }
  ~LocalCloudProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait(std::chrono::seconds(90));
    }
    ::close(out_);
  }

  LocalCloudProgram(const LocalCloudProgram&) = delete;
  LocalCloudProgram& operator=(const LocalCloudProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The lines printed up to and without "ready" (or up to the end of the output).
  std::vector<std::string> lines_until_ready(std::chrono::seconds timeout, bool& ready) {
    std::vector<std::string> lines;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string line = pending.substr(0, nl);
        if (line == "ready") {
          ready = true;
          return lines;
        }
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The exit status (128 + signal when killed); none when it has not ended in time.
  std::optional<int> wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The NAME -> VALUE of the printed `export NAME='VALUE'` lines; a line of
// another shape fails the calling test.
inline std::map<std::string, std::string> parse_exports(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> exports;
  for (const auto& line : lines) {
    const std::size_t eq = line.find('=');
    const bool shaped = line.starts_with("export ") && eq != std::string::npos && line.size() >= eq + 3 &&
                        line[eq + 1] == '\'' && line.back() == '\'' && line.find('\'', eq + 2) == line.size() - 1;
    EXPECT_TRUE(shaped) << line;
    if (shaped) exports[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return exports;
}

}  // namespace test_support
