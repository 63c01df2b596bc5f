// "/upgrade" with no pipx on the search path, and with a stand-in pipx
// script there that records each argument vector it is started with.

#include "quarvo/command_handlers/slash_selfupdate_action.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/cancel_after.hpp"
#include "support/recording_window.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace ch = quarvo::command_handlers;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Tests "/upgrade" (slash_selfupdate_action) with a directory under the fixture root on PATH.
// Where a case needs pipx, the test writes a shell script of that name into that directory. The
// script appends its whole argument list as one line to a log file and answers "list" and
// "upgrade" with shell commands given by the case. Each case can then check which pipx commands
// ran, the styled console lines printed since it began, and the disable and enable calls the
// window recorded.
const std::string NOT_PIPX =
    "yellow|\nQuarvo was not installed via pipx and therefore cannot be upgraded using this command.";
const std::string FAILED = "red|\nUpgrade failed. Please upgrade manually.";

class UpgradeTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    argv_log_ = root_ / "pipx-argv";
  }

  // A pipx that logs its arguments, answers "list" with `listing` and
  // "upgrade" with `upgrade` (shell commands).
  void install_pipx(const std::string& listing, const std::string& upgrade) {
    const fs::path script = bin_ / "pipx";
    // The script appends "$*" to the log, so a listing followed by an upgrade leaves
    // "list\nupgrade quarvo\n". The case on "$1" picks which command answers, and chmod 0755 lets
    // the script be run from PATH.
    write(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log_.string() + "'\ncase \"$1\" in\n  list) " +
                      listing + ";;\n  upgrade) " + upgrade + ";;\nesac\n");
    ::chmod(script.c_str(), 0755);
  }

  // The console lines since `from`, as "style|text".
  Lines printed(std::size_t from = 0) const {
    Lines out;
    const auto all = lines();
    // Starting at `from` lets a case see only its own output, since the capture keeps the lines of
    // earlier cases.
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].style + "|" + all[i].text);
    return out;
  }

  fs::path bin_;
  fs::path argv_log_;
};

TEST_F(UpgradeTest, WithoutPipxOnlyTheYellowLineAndTheInputIsNotTouched) {
  quarvo::LiveContext& ctx = start_session();
  quarvo::test_support::RecordingWindow window(ctx);
  // PATH holds only the empty bin directory, so no pipx is found; the handler prints the yellow
  // line and never disables the input.
  test_support::ScopedEnv path("PATH", bin_.string());
  aio::run(ch::slash_selfupdate_action({}));
  EXPECT_EQ(printed(), Lines{NOT_PIPX});
  EXPECT_TRUE(window.input_calls.empty());
}

TEST_F(UpgradeTest, RunsPipxUpgradeAndTellsTheOutcome) {
  // A listing line with "quarvo", in either case, counts as installed via pipx. "echo quarvo; exit
  // 1" names it, but the non-zero exit makes the handler refuse without running upgrade. A failing
  // upgrade prints the red line and logs the script's stderr.
  struct Case {
    const char* name;
    std::string listing;
    std::string upgrade;
    Lines console;
    std::string argv;
    bool disabled;
    bool failure_logged;  // by the end of this case; the log is kept across the cases
  } cases[] = {
      {"upgraded",
       "echo 'package quarvo 1.2.0'",
       "exit 0",
       {"green|\nUpgrade complete. Please restart Quarvo for changes to take effect."},
       "list\nupgrade quarvo\n",
       true,
       false},
      {"not in the listing", "echo 'package other 1.0'", "exit 0", {NOT_PIPX}, "list\n", false, false},
      {"listing fails", "echo quarvo; exit 1", "exit 0", {NOT_PIPX}, "list\n", false, false},
      {"upgrade fails",
       "echo 'package Quarvo 1.2.0'",
       "echo 'no network' >&2; exit 3",
       {FAILED},
       "list\nupgrade quarvo\n",
       true,
       true},
  };
  quarvo::LiveContext& ctx = start_session();
  quarvo::test_support::RecordingWindow window(ctx);
  // /usr/bin and /bin follow bin_, so sh and sleep can run while the written pipx is found first.
  test_support::ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_pipx(c.listing, c.upgrade);
    // The log is removed so each case's argument check sees only its own calls.
    fs::remove(argv_log_);
    window.input_calls.clear();
    const std::size_t from = lines().size();
    aio::run(ch::slash_selfupdate_action({}));
    EXPECT_EQ(printed(from), c.console);
    EXPECT_EQ(read(argv_log_), c.argv);
    EXPECT_EQ(window.input_calls, (c.disabled ? Lines{"disable: Upgrading Quarvo", "enable: "} : Lines{}));
    // The log is kept across cases, so once the failing case logs this message it stays true; that
    // case comes last for that reason.
    EXPECT_EQ(logged("error", "Upgrade failed: no network"), c.failure_logged);
  }
}

TEST_F(UpgradeTest, CancellationEnablesTheInputAndPassesOn) {
  quarvo::LiveContext& ctx = start_session();
  quarvo::test_support::RecordingWindow window(ctx);
  test_support::ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
  install_pipx("echo quarvo", "sleep 30");
  const auto started = std::chrono::steady_clock::now();
  // The upgrade script sleeps 30 seconds and the action is cancelled after 1.5. The 15-second
  // bound shows the cancellation stops waiting on the child process instead of letting it finish.
  EXPECT_TRUE(
      aio::run(test_support::cancelled_after(ch::slash_selfupdate_action({}), std::chrono::milliseconds(1500))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // Even when cancelled, the action enables the input again and prints nothing.
  EXPECT_EQ(window.input_calls, (Lines{"disable: Upgrading Quarvo", "enable: "}));
  EXPECT_TRUE(printed().empty());
}

}  // namespace
