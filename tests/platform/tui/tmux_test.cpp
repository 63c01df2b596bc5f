// The demo program in a real terminal (tmux on a private socket): typing, a
// bracketed paste, a submit, and Ctrl+Q with the terminal given back as it was.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/tmux_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TmuxSession;

// Runs a shell command through TmuxSession and returns its output.
std::string shell(const std::string& cmd) { return TmuxSession::shell(cmd); }

// Reads the whole file into a string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Tmux {
 public:
  // The socket name includes the process id, so concurrent test runs talk to separate tmux
  // servers.
  Tmux() : socket_("tui-test-" + std::to_string(::getpid())) {}
  // Killing the server on destruction ends the demo pane and its trailing sleep; errors are
  // silenced for when the server already quit.
  ~Tmux() { shell(tmux("kill-server") + " 2>/dev/null"); }
  // "-f /dev/null" keeps any user configuration out of the session.
  std::string tmux(const std::string& args) const { return "tmux -L " + socket_ + " -f /dev/null " + args; }
  std::string run(const std::string& args) const { return shell(tmux(args)); }
  std::string capture() const { return run("capture-pane -p -t t"); }

  // Polls the pane until `text` shows (or 10 s pass).
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (capture().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(TmuxDemo, TypingPasteSubmitAndCtrlQRestoresTheTerminal) {
  if (shell("command -v tmux").empty()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  fs::path dir = fs::temp_directory_path() / ("tui-tmux-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();
  // The script records the terminal modes with stty before and after the demo, plus its exit
  // status. The after-state is written to a temporary name and renamed, so "after" appears only
  // once it is complete. The final sleep keeps the pane alive for capture once the demo has quit.
  std::string script = "stty -g > " + d + "/before; " TUI_DEMO "; echo rc=$? > " + d + "/rc; stty -g > " + d +
                       "/after.part; mv " + d + "/after.part " + d + "/after; sleep 30";
  Tmux tmux;
  tmux.run("new-session -d -s t -x 80 -y 24 \"sh -c '" + script + "'\"");
  tmux.run("set -s escape-time 10");
  tmux.run("set -s extended-keys on");

  // The demo's placeholder text shows that it has started and drawn its input box.
  ASSERT_TRUE(tmux.wait_for("Ctrl+S to send")) << tmux.capture();
  // While the demo runs, the pane is on the alternate screen.
  EXPECT_EQ(tmux.run("display -p -t t '#{alternate_on}'"), "1\n");

  tmux.run("send-keys -t t -l 'hello w\xc3\xb6rld'");
  ASSERT_TRUE(tmux.wait_for("hello w\xc3\xb6rld")) << tmux.capture();
  // Enter inserts a line break in the box; it does not submit, as the later "hello wörld\n" check
  // shows.
  tmux.run("send-keys -t t C-m");
  tmux.run("set-buffer -b p 'pasted one\npasted two'");
  // "-p" sends the buffer as a bracketed paste, so its newline stays text inside the box.
  tmux.run("paste-buffer -p -b p -t t");
  ASSERT_TRUE(tmux.wait_for("pasted two")) << tmux.capture();
  std::string screen = tmux.capture();
  EXPECT_NE(screen.find("hello w\xc3\xb6rld\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("pasted one"), std::string::npos) << screen;

  // Ctrl+S submits; the demo echoes the message with a "> " prefix and empties the box.
  tmux.run("send-keys -t t C-s");
  ASSERT_TRUE(tmux.wait_for("> hello w\xc3\xb6rld")) << tmux.capture();
  screen = tmux.capture();
  EXPECT_NE(screen.find("pasted one"), std::string::npos);
  EXPECT_NE(screen.find("Ctrl+S to send"), std::string::npos);  // the box is empty again

  tmux.run("send-keys -t t C-q");
  // Polls for up to 10 s for the "after" file that the script writes once the demo exits.
  for (int i = 0; i < 200 && !fs::exists(dir / "after"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(dir / "after")) << tmux.capture();
  EXPECT_EQ(slurp(dir / "rc"), "rc=0\n");
  // Equal stty output before and after means the demo put every terminal mode back.
  EXPECT_EQ(slurp(dir / "after"), slurp(dir / "before"));
  // After exit the alternate screen is off and the cursor is visible again.
  EXPECT_EQ(tmux.run("display -p -t t '#{alternate_on} #{cursor_flag}'"), "0 1\n");
  EXPECT_NE(tmux.capture().find("demo ended"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
