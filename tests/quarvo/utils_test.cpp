/*
 * Tests quarvo's utility functions: command parsing, deep JSON defaults, text formatting,
 * per-project files, path confinement inside the project root, and shell command execution.
 * ProjectFixture gives each test its own temporary project root, registered through init_state
 * after a state reset, so functions reading the global project state resolve their files under it.
 * Shell commands run through the fixture's run helper, which drives the coroutine on a fresh
 * two-thread loop. running_with scans /proc so a test can check that no process escaped a
 * timed-out command.
 */
#include "quarvo/utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quarvo/state.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// A registered session record whose project root is a fresh temporary directory.
class ProjectFixture : public ::testing::Test {
 protected:
  // The pid and the test name make the directory distinct across parallel runs and across tests.
  // remove_all first clears anything a crashed earlier run left behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarvo-utils-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto ctx = std::make_shared<quarvo::LiveContext>();
    ctx->project.project_root = root_;
    // State is reset before init_state, so the previous test's registration cannot survive into
    // this one.
    quarvo::detail::reset_state_for_tests();
    quarvo::init_state(ctx);
  }
  void TearDown() override {
    quarvo::detail::reset_state_for_tests();
    fs::remove_all(root_);
  }
  template <class T>
  T run(aio::Task<T> t) {
    aio::Loop loop(2);
    return aio::run(loop, std::move(t));
  }
  fs::path root_;
};

TEST(Utils, ParseCommand) {
  using P = std::optional<quarvo::ParsedCommand>;
  // A quoted phrase becomes one argument, empty quotes give an empty argument, and an unclosed
  // quote runs to the end of the line. Surrounding whitespace is trimmed but case is kept, and a
  // line that is empty or not starting with "/" gives nullopt.
  const std::vector<std::pair<std::string, P>> cases = {
      {"/help", quarvo::ParsedCommand{"/help", {}}},
      {"/goal fix  the\tbug", quarvo::ParsedCommand{"/goal", {"fix", "the", "bug"}}},
      {"/feedback \"it works well\" now", quarvo::ParsedCommand{"/feedback", {"it works well", "now"}}},
      {"/x \"\"", quarvo::ParsedCommand{"/x", {""}}},
      {"/x \"unclosed phrase", quarvo::ParsedCommand{"/x", {"unclosed phrase"}}},
      {"  /HELP  ", quarvo::ParsedCommand{"/HELP", {}}},
      {"", std::nullopt},
      {"fix the bug", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(quarvo::parse_command(line), expected);
  }
}

TEST(Utils, ApplyDefaultsFillsMissingKeysDeeplyAndKeepsPresentOnes) {
  // "kind" is a string in settings but an object in defaults, and the expected output keeps the
  // string. So a present key is never replaced, even by a nested default. The missing "a" is
  // appended after the existing keys because ordered_json keeps insertion order.
  json settings = json::parse(R"({"b": 1, "nested": {"x": "mine"}, "kind": "text"})");
  json defaults = json::parse(R"({"a": true, "b": 2, "nested": {"x": "d", "y": [1]}, "kind": {"z": 1}})");
  EXPECT_EQ(quarvo::apply_defaults(settings, defaults).dump(),
            R"({"b":1,"nested":{"x":"mine","y":[1]},"kind":"text","a":true})");
  EXPECT_EQ(quarvo::apply_defaults(json::object(), defaults), defaults);
}

TEST(Utils, TextHelpers) {
  // Minutes are rounded and carry into hours: 1.999 h is 119.94 min, which rounds to 120 and gives
  // "2h 0m". 0.01 h is 0.6 min, which gives "0h 1m". A negative input clamps to "0h 0m".
  EXPECT_EQ(quarvo::format_hours_to_h_m(2.5), "2h 30m");
  EXPECT_EQ(quarvo::format_hours_to_h_m(0.01), "0h 1m");
  EXPECT_EQ(quarvo::format_hours_to_h_m(1.999), "2h 0m");
  // Whole rates print without decimals and others with two, so 0.125 prints as "0.12".
  EXPECT_EQ(quarvo::format_dev_rate(50), "50");
  EXPECT_EQ(quarvo::format_dev_rate(62.5), "62.50");
  EXPECT_EQ(quarvo::format_dev_rate(0.125), "0.12");
  EXPECT_EQ(quarvo::format_hours_to_h_m(-3), "0h 0m");

  // Runs of unquoted whitespace collapse to one space. Whitespace inside single or double quotes,
  // or after a backslash, is kept, so "rm a" and "rm  'a '" stay distinct.
  EXPECT_EQ(quarvo::canonicalize_command("  ls   -la\t src "), "ls -la src");
  EXPECT_EQ(quarvo::canonicalize_command("echo 'a   b'  \"c  d\""), "echo 'a   b' \"c  d\"");
  EXPECT_EQ(quarvo::canonicalize_command("echo a\\  b"), "echo a\\  b");
  EXPECT_NE(quarvo::canonicalize_command("rm a"), quarvo::canonicalize_command("rm  'a '"));

  for (const char* t :
       {"text/plain", "text/x-c++", "application/json", "application/ld+json", "image/svg+xml", "inode/x-empty"}) {
    EXPECT_TRUE(quarvo::is_text_mime(t)) << t;
  }
  for (const char* t : {"image/png", "application/octet-stream", "application/pdf", "application/zip"}) {
    EXPECT_FALSE(quarvo::is_text_mime(t)) << t;
  }

  EXPECT_EQ(quarvo::print_clarification({}), "No clarifications.");
  EXPECT_EQ(quarvo::print_clarification({{"Which DB?", "SQLite"}, {"Tests?", "yes"}}),
            "Q: Which DB?\nA: SQLite\n\nQ: Tests?\nA: yes");
  EXPECT_EQ(quarvo::collate_deltas({{"a.py", false, "new"}, {"b.py", true, "gone"}}),
            "- a.py\nnew\n\n- b.py (DELETED)\ngone");
  EXPECT_EQ(quarvo::collate_deltas({}), "No code changes.");

  auto [os, shell] = quarvo::detect_environment();
  EXPECT_EQ(os, "Linux");
  EXPECT_FALSE(shell.empty());
}

TEST_F(ProjectFixture, LastGoalAndProposalFilesAndInitialisation) {
  // Before any save the goal is nullopt. The round trip keeps non-ASCII UTF-8 intact.
  EXPECT_EQ(quarvo::load_last_goal(), std::nullopt);
  quarvo::save_last_goal("make it fast ✓");
  EXPECT_EQ(quarvo::load_last_goal(), "make it fast ✓");
  quarvo::save_last_proposal("the plan");
  EXPECT_TRUE(fs::exists(root_ / ".quarvo" / "last_proposal.md"));

  // is_initialised turns true as soon as a .quarvorc file exists in the project root.
  EXPECT_FALSE(quarvo::is_initialised());
  std::ofstream(root_ / ".quarvorc") << "{}";
  EXPECT_TRUE(quarvo::is_initialised());

  EXPECT_EQ(quarvo::get_agents_file_contents(root_), "");
  std::ofstream(root_ / "AGENTS.md") << "# Rules\n";
  EXPECT_EQ(quarvo::get_agents_file_contents(root_), "# Rules\n");

  // The rate defaults to 50 and comes from project_config when it is a number. A non-numeric value
  // falls back to 50.
  EXPECT_EQ(quarvo::get_dev_rate(), 50);
  quarvo::get_project_state().project_config = json::parse(R"({"dev_rate": 80})");
  EXPECT_EQ(quarvo::get_dev_rate(), 80);
  quarvo::get_project_state().project_config = json::parse(R"({"dev_rate": "lots"})");
  EXPECT_EQ(quarvo::get_dev_rate(), 50);
}

TEST_F(ProjectFixture, SaveLastGoalFailureIsNotRaised) {
  // A regular file named .quarvo blocks the folder the goal would be written to. save_last_goal
  // must swallow that failure, and the later load finds nothing.
  std::ofstream(root_ / ".quarvo") << "a file where the folder should be";
  EXPECT_NO_THROW(quarvo::save_last_goal("x"));
  EXPECT_EQ(quarvo::load_last_goal(), std::nullopt);
}

TEST_F(ProjectFixture, ResolveAbsPathConfinesToTheProjectRoot) {
  // Expected paths are built from the canonical root because the temporary directory may sit
  // behind a symlink. Targets need not exist. A symlink that stays inside the root resolves to its
  // target, while one leading out is refused like a ".." escape, an absolute outside path, or a
  // string with an embedded NUL.
  fs::path canon = fs::canonical(root_);
  fs::create_directories(root_ / "src");
  fs::create_symlink("/etc", root_ / "etc-link");
  fs::create_symlink(root_ / "src", root_ / "src-link");
  EXPECT_EQ(quarvo::resolve_abs_path("src/main.cpp"), canon / "src" / "main.cpp");
  EXPECT_EQ(quarvo::resolve_abs_path("./src/../README.md"), canon / "README.md");
  EXPECT_EQ(quarvo::resolve_abs_path((root_ / "a.txt").string()), canon / "a.txt");
  EXPECT_EQ(quarvo::resolve_abs_path("src-link/x.cpp"), canon / "src" / "x.cpp");
  for (const std::string& bad : std::vector<std::string>{"../outside.txt", "src/../../outside", "/etc/passwd",
                                                         "etc-link/passwd", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(quarvo::resolve_abs_path(bad), quarvo::PathOutsideProject);
  }
}

TEST_F(ProjectFixture, RunShellCommandReportsEverythingInTheMap) {
  // pwd shows the command runs in the project root, and stderr is captured separately. The 0xFF
  // byte printed by printf comes back as the UTF-8 replacement character. The exit status 3 is
  // reported as returncode, with no error.
  auto ok = run(quarvo::run_shell_command("pwd; echo err >&2; printf 'bad \\377 byte'; exit 3", 10));
  EXPECT_EQ(ok["returncode"], 3);
  EXPECT_EQ(ok["stdout"].get<std::string>(), fs::canonical(root_).string() + "\nbad \xEF\xBF\xBD byte");
  EXPECT_EQ(ok["stderr"], "err\n");
  EXPECT_EQ(ok["timed_out"], false);
  EXPECT_TRUE(ok["error"].is_null());

  auto start = std::chrono::steady_clock::now();
  // The background subshell keeps sleeping after the timeout. The 10 s bound shows the call
  // returns soon after 0.3 s instead of waiting for those sleeps.
  auto slow = run(quarvo::run_shell_command("(sleep 30; touch grandchild-survived) & sleep 30", 0.3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slow["timed_out"], true);
  EXPECT_NE(slow["returncode"], 0);
  EXPECT_TRUE(slow["error"].get<std::string>().find("timed out") != std::string::npos);
}

// Whether a live process has `marker` as an argument.
bool running_with(const std::string& marker) {
  // Each /proc entry's cmdline holds NUL-separated arguments. Entries that are not processes have
  // no cmdline, so the stream fails and the inner loop does not run.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline");
    for (std::string arg; std::getline(f, arg, '\0');) {
      if (arg == marker) {
        return true;
      }
    }
  }
  return false;
}

// setsid -f detaches a sleep into a session of its own, and its unique 96.201 argument lets
// running_with look for it afterwards. head writes 10 MiB plus 10 bytes. exec sleep 100 forces the
// 15 s timeout.
TEST_F(ProjectFixture, RunShellCommandCutsLongOutputAndEndsEscapedProcessesAtTheTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(quarvo::run_shell_command(
      "setsid -f sleep 96.201; echo err >&2; head -c 10485770 /dev/zero | tr '\\0' y; exec sleep 100", 15));
  // Well before the 100 s sleep would end (10 MB through a pipe is slow on a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["stderr"], "err\n");
  // Stdout keeps exactly 10 * 1024 * 1024 bytes, followed by a note counting the 10 bytes left
  // out.
  EXPECT_TRUE(r["stdout"] == std::string(10 * 1024 * 1024, 'y') + "\n[output truncated: 10 bytes not shown]");
  // Even the process that left the command's session must have been killed when the timeout fired.
  EXPECT_FALSE(running_with("96.201"));
}

}  // namespace
