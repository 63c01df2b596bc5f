#pragma once

// Runs a program in a real terminal for end-to-end tests: a tmux server on a
// private socket, a temporary HOME and project directory, keys sent, pastes
// made as the terminal would bracket them, and the screen read back.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/shell_quote.hpp"

namespace test_support {

class TmuxSession {
 public:
  // A session named "t" of `width` x `height` cells; nothing runs yet.
  TmuxSession(int width = 100, int height = 30) : width_(width), height_(height) {
    char tmpl[] = "/tmp/quarvo-tmux-XXXXXX";
    root_ = std::filesystem::path(::mkdtemp(tmpl));
    home_ = root_ / "home";
    project_ = root_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    socket_ = "quarvo-test-" + std::to_string(::getpid()) + "-" + root_.filename().string();
  }
  ~TmuxSession() {
    shell(tmux("kill-server") + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  static bool available() { return !shell("command -v tmux").empty(); }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& project() const { return project_; }

  // Starts `command` (a shell command line) in the project directory with the
  // temporary HOME. Its exit status lands in rc(); the pane stays open after.
  // "after" appears by a rename, so it is whole once it exists.
  void start(const std::string& command) {
    std::string d = root_.string();
    std::string script = "cd " + quote(project_.string()) + " && export HOME=" + quote(home_.string()) +
                         " && stty -g > " + quote(d + "/before") + "; " + command + "; echo $? > " + quote(d + "/rc") +
                         "; stty -g > " + quote(d + "/after.part") + "; mv " + quote(d + "/after.part") + " " +
                         quote(d + "/after") + "; sleep 60";
    run("new-session -d -s t -x " + std::to_string(width_) + " -y " + std::to_string(height_) + " " +
        quote("sh -c " + quote(script)));
    run("set -s escape-time 10");
    run("set -s extended-keys on");
  }

  std::string run(const std::string& args) const { return shell(tmux(args)); }
  // tmux key names ("C-q", "M-q", "Enter").
  void send_keys(const std::string& keys) const { run("send-keys -t t " + keys); }
  // Text typed character by character.
  void type(const std::string& text) const { run("send-keys -t t -l " + quote(text)); }
  // Text pasted as one bracketed paste.
  void paste(const std::string& text) const {
    std::filesystem::path f = root_ / "paste-buffer";
    std::ofstream(f, std::ios::binary) << text;
    run("load-buffer -b p " + quote(f.string()));
    run("paste-buffer -p -d -b p -t t");
  }
  void resize(int width, int height) const {
    run("resize-window -t t -x " + std::to_string(width) + " -y " + std::to_string(height));
  }
  std::string screen() const { return run("capture-pane -p -t t"); }

  // Polls the screen until `text` shows (or `timeout` passes).
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return poll([&] { return screen().find(text) != std::string::npos; }, timeout);
  }
  bool wait_gone(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return poll([&] { return screen().find(text) == std::string::npos; }, timeout);
  }
  // Waits for the program to end; its exit status, or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    if (!poll([&] { return std::filesystem::exists(root_ / "after"); }, timeout)) {
      return -1;
    }
    return std::atoi(read(root_ / "rc").c_str());
  }
  // The program started by start(): the one child of the pane's shell (0 when none).
  int program_pid() const {
    std::string pane = run("display -p -t t '#{pane_pid}'");
    pane.erase(pane.find_last_not_of('\n') + 1);
    return std::atoi(shell("ps -o pid= --ppid " + pane).c_str());
  }
  // Whether the terminal modes after the run equal those before it.
  bool terminal_restored() const { return read(root_ / "before") == read(root_ / "after"); }
  bool alternate_screen() const { return run("display -p -t t '#{alternate_on}'") == "1\n"; }
  bool cursor_shown() const { return run("display -p -t t '#{cursor_flag}'") == "1\n"; }

  static std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    ::pclose(p);
    return out;
  }
  // Single-quoted for the shell.
  static std::string quote(const std::string& s) { return shell_quoted(s); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string tmux(const std::string& args) const { return "tmux -L " + socket_ + " -f /dev/null " + args; }
  template <class F>
  static bool poll(F done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  int width_;
  int height_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::string socket_;
};

}  // namespace test_support
