#pragma once

// A child process for tests, started with fork/exec and no shell.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// Starts a child with its stdout on a pipe (read end in *out_fd), or on /dev/null without out_fd.
inline pid_t start_child(std::vector<std::string> args, std::map<std::string, std::string> env, int* out_fd) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd ? out[1] : ::open("/dev/null", O_WRONLY), 1);
    ::close(out[0]);
    ::close(out[1]);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (out_fd) {
    *out_fd = out[0];
  } else {
    ::close(out[0]);
  }
  return pid;
}

}  // namespace test_support
