// The input box in a real terminal (tmux): command submission with Enter and
// Ctrl+S, a large paste folded into a placeholder, Tab completion, a small
// terminal, and termination behind a backlog of keys.

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "support/tmux_session.hpp"

namespace {

using test_support::TmuxSession;

class InputBoxTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) {
      GTEST_SKIP() << "tmux is not installed";
    }
  }
  // The program started and ready for commands.
  static void start(TmuxSession& t) {
    t.start(TmuxSession::quote(QUARVO_BINARY));
    ASSERT_TRUE(t.wait_for("Suggested workflows:")) << t.screen();
  }
  static void quit(TmuxSession& t) {
    t.send_keys("C-q");
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
  }
};

TEST_F(InputBoxTmux, EnterAndCtrlSSubmitCommands) {
  TmuxSession t(100, 30);
  start(t);
  // Upper case reaches the router as "/help", which shows the help.
  t.type("/HELP");
  ASSERT_TRUE(t.wait_for("/HELP")) << t.screen();
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("T&Cs are available at")) << t.screen();
  EXPECT_TRUE(t.wait_gone("/HELP")) << t.screen();

  t.type("/foo");
  t.send_keys("C-s");
  ASSERT_TRUE(t.wait_for("Command not recognised. Type '/help' for a list of commands.")) << t.screen();
  EXPECT_NE(t.screen().find("/foo"), std::string::npos) << t.screen();
  quit(t);
}

TEST_F(InputBoxTmux, ALargePasteShowsAPlaceholderAndIsSubmittedWhole) {
  TmuxSession t(100, 40);
  start(t);
  t.type("/logout ");
  std::string text;
  for (int i = 1; i <= 21; ++i) text += "pasted row " + std::to_string(i) + (i < 21 ? "\n" : "");
  t.paste(text);
  ASSERT_TRUE(t.wait_for("/logout [paste #1, 21 lines]")) << t.screen();
  EXPECT_EQ(t.screen().find("pasted row 1"), std::string::npos) << t.screen();
  t.send_keys("C-s");
  ASSERT_TRUE(t.wait_for("Logout successful!")) << t.screen();
  ASSERT_TRUE(t.wait_gone("[paste #1")) << t.screen();
  // The history holds what was submitted: the pasted text itself.
  t.send_keys("Up");
  ASSERT_TRUE(t.wait_for("pasted row 21")) << t.screen();
  quit(t);
}

TEST_F(InputBoxTmux, TabCyclesThroughMatchingCommands) {
  TmuxSession t(100, 30);
  start(t);
  t.type("/l");
  t.send_keys("Tab");
  ASSERT_TRUE(t.wait_for("/linting")) << t.screen();  // the screen drops trailing blanks
  t.send_keys("Tab");
  ASSERT_TRUE(t.wait_for("/linting clear")) << t.screen();
  t.send_keys("BTab");
  t.send_keys("BTab");
  ASSERT_TRUE(t.wait_for("/logout")) << t.screen();
  quit(t);
}

TEST_F(InputBoxTmux, TerminationBehindAKeyBacklogEndsPromptly) {
  TmuxSession t(100, 30);
  start(t);
  int pid = t.program_pid();
  ASSERT_GT(pid, 0) << t.screen();
  t.type(std::string(2500, 'x'));
  t.run("send-keys -t t -N 2500 BSpace");
  auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_GE(t.wait_exit(std::chrono::seconds(5)), 0) << t.screen();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  EXPECT_TRUE(t.terminal_restored());
  EXPECT_FALSE(t.alternate_screen());
}

TEST_F(InputBoxTmux, AnEightRowTerminalShowsTheCursorLine) {
  TmuxSession t(40, 8);
  t.start(TmuxSession::quote(QUARVO_BINARY));
  ASSERT_TRUE(t.wait_for("chat.")) << t.screen();  // the end of the welcome text
  // Words enough for more rows than the screen has; each step's last word
  // must be on the cursor's row.
  std::string typed;
  for (int step = 1; step <= 4; ++step) {
    std::string words;
    for (int i = 0; i < 8; ++i) words += "word" + std::to_string(step) + std::to_string(i) + " ";
    std::string last = "end" + std::to_string(step);
    t.type(words + last);
    ASSERT_TRUE(t.wait_for(last)) << t.screen();
    std::string y = t.run("display -p -t t '#{cursor_y}'");
    int row = std::atoi(y.c_str());
    ASSERT_LT(row, 8);
    std::istringstream lines(t.screen());
    std::string line;
    for (int r = 0; r <= row && std::getline(lines, line); ++r) {
    }
    EXPECT_NE(line.find(last), std::string::npos) << "row " << row << ":\n" << t.screen();
    t.type(" ");
  }
  quit(t);
}

}  // namespace
