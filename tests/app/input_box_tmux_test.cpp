// The input box in a real terminal (tmux): command submission with Enter and
// Ctrl+S, a large paste folded into a placeholder, and Tab completion.

#include <gtest/gtest.h>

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
  // Upper case reaches the router as "/help"; no handler is registered in this build.
  t.type("/HELP");
  ASSERT_TRUE(t.wait_for("/HELP")) << t.screen();
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("The /help command is not available yet.")) << t.screen();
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

}  // namespace
