// The quarvo program in a real terminal (tmux): the welcome text, typing, the
// input box growing and refitting on resize, a multi-line paste, and the quit
// keys with the terminal given back as it was.

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/tmux_session.hpp"

namespace {

using test_support::TmuxSession;

class QuarvoTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) {
      GTEST_SKIP() << "tmux is not installed";
    }
  }
  static std::string command() { return TmuxSession::quote(QUARVO_BINARY); }
};

TEST_F(QuarvoTmux, WelcomeTypingGrowthAndCtrlQ) {
  TmuxSession t(100, 40);
  t.start(command());
  ASSERT_TRUE(t.wait_for("Welcome to Quarvo!")) << t.screen();
  EXPECT_TRUE(t.alternate_screen());
  std::string screen = t.screen();
  EXPECT_NE(screen.find("Working directory: " + t.project().string()), std::string::npos) << screen;
  EXPECT_NE(screen.find("Make sure the working directory above is the project root."), std::string::npos);
  EXPECT_NE(screen.find("New Features:"), std::string::npos);
  EXPECT_NE(screen.find("1. Log in using /login"), std::string::npos);
  EXPECT_NE(screen.find("Enter /help for instructions."), std::string::npos);

  t.type("hello w\xc3\xb6rld");
  ASSERT_TRUE(t.wait_for("hello w\xc3\xb6rld")) << t.screen();
  t.paste("second line\nthird line");
  ASSERT_TRUE(t.wait_for("third line")) << t.screen();
  screen = t.screen();
  EXPECT_NE(screen.find("hello w\xc3\xb6rldsecond line"), std::string::npos) << screen;

  t.send_keys("C-q");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen();
  EXPECT_TRUE(t.terminal_restored());
  EXPECT_FALSE(t.alternate_screen());
  struct stat st{};
  ASSERT_EQ(::stat((t.home() / ".quarvo.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(QuarvoTmux, MetaQEndsTheProgram) {
  TmuxSession t(80, 24);
  t.start(command());
  ASSERT_TRUE(t.wait_for("Suggested workflows:")) << t.screen();
  t.send_keys("M-q");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen();
  EXPECT_TRUE(t.terminal_restored());
}

TEST_F(QuarvoTmux, ALongPasteFillsTheBoxToItsMaximumAndResizeRefitsIt) {
  TmuxSession t(80, 24);
  t.start(command());
  ASSERT_TRUE(t.wait_for("Suggested workflows:")) << t.screen();
  std::string text;
  // 20 lines: the largest paste that the box inserts as it is.
  for (int i = 1; i <= 20; ++i) {
    text += "pasted line " + std::to_string(100 + i) + (i < 20 ? "\n" : "");
  }
  t.paste(text);
  // At 24 rows the box holds 10 rows and shows the end of the text.
  ASSERT_TRUE(t.wait_for("pasted line 120")) << t.screen();
  std::string screen = t.screen();
  EXPECT_NE(screen.find("pasted line 111"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("pasted line 110"), std::string::npos) << screen;

  // At 60 rows the box may hold 28: the whole text shows.
  t.resize(80, 60);
  ASSERT_TRUE(t.wait_for("pasted line 101")) << t.screen();
  screen = t.screen();
  EXPECT_NE(screen.find("pasted line 120"), std::string::npos) << screen;

  t.send_keys("C-q");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen();
  EXPECT_TRUE(t.terminal_restored());
}

TEST_F(QuarvoTmux, TerminationLeavesAUsableTerminal) {
  TmuxSession t(80, 24);
  t.start(command());
  ASSERT_TRUE(t.wait_for("Suggested workflows:")) << t.screen();
  int pid = t.program_pid();
  ASSERT_GT(pid, 0) << t.screen();
  ::kill(pid, SIGTERM);
  EXPECT_GE(t.wait_exit(), 0) << t.screen();
  EXPECT_TRUE(t.terminal_restored());
  EXPECT_FALSE(t.alternate_screen());
}

}  // namespace
