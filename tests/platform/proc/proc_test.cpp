/*
 * Tests proc::Process and the run helpers against real child processes on Linux, reading /proc to
 * observe their state. Helpers find processes by a marker argument, wait for a pid to exit or
 * become a zombie, count unreaped children and read /proc status fields. The sections cover piped
 * standard streams and line limits, exit status and signals, spawn failures and the child's
 * starting state, cancelling blocked operations, ending whole process groups, and run's timeout,
 * cancellation and capture limit. Each test drives a coroutine to completion through run_loop.
 */
#include "platform/proc/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using aio::Task;
using proc::Stream;

namespace {

template <class T>
T run_loop(Task<T> main) {
  // Each call gets a fresh loop, so no state carries over between cases.
  aio::Loop loop(2);
  return aio::run(loop, std::move(main));
}

// A process that has exited (a zombie counts: orphans wait for PID 1 to reap them).
bool gone(pid_t pid) {
  // With no stat file the process is gone. Otherwise the state letter sits two characters past the
  // last ')', which is searched from the end because the command name may itself contain ')'.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) {
    return true;
  }
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms. At the deadline the process is killed and false is returned.
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);  // do not leave it behind
      return false;
    }
    usleep(10000);
  }
  return true;
}

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp edits the template in place, which is why a mutable string's data is passed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "proc-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& text, std::filesystem::perms perms) {
  // The text is written first and the permissions set afterwards. Owner read and write alone makes
  // an exec of the file fail with EACCES.
  std::ofstream(p) << text;
  std::filesystem::permissions(p, perms);
}

// The live processes that have `marker` as an argument.
std::vector<pid_t> pids_with(const std::string& marker) {
  std::vector<pid_t> pids;
  // cmdline holds the arguments separated by NUL bytes. A process that ends during the scan just
  // reads as empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline");
    for (std::string arg; std::getline(f, arg, '\0');) {
      if (arg == marker) {
        pids.push_back(std::stoi(entry.path().filename().string()));
        break;
      }
    }
  }
  return pids;
}

// Whether a process with the marker is alive; it is killed, so that a failing
// test leaves nothing behind.
bool running_with(const std::string& marker) {
  // Every match is killed before returning, so a failing check leaves nothing running.
  auto pids = pids_with(marker);
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
  }
  return !pids.empty();
}

bool started_within(const std::string& marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms until a process with the marker exists, or the limit passes.
  while (pids_with(marker).empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    usleep(10000);
  }
  return true;
}

// Exited children of this process nobody has reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat) || stat.rfind(')') == std::string::npos) {
      continue;
    }
    // After ") " the fields are the state letter and then the parent pid.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    zombies += ppid == ::getpid() && state == 'Z' ? 1 : 0;
  }
  return zombies;
}

std::string read_status_field(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      // A line such as "SigBlk:\t0" yields "0", the value after the colon without leading blanks.
      // Returns empty if no line has the key.
      return line.substr(key.size() + 1 + line.substr(key.size() + 1).find_first_not_of(" \t"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Standard streams

TEST(ProcIo, TwoMegabytesRoundTripThroughCatWithStderr) {
  std::string input;
  // About 2 MiB of numbered lines, far more than a pipe holds, so run must feed stdin while
  // draining stdout.
  for (int i = 0; input.size() < 2 * 1024 * 1024; ++i) {
    input += "line " + std::to_string(i) + "\n";
  }
  proc::RunOptions options;
  options.input = input;
  // cat echoes stdin, and the shell writes to stderr only after cat sees the end of input.
  auto r = run_loop(proc::run_shell("cat; echo done >&2", options));
  EXPECT_EQ(r.returncode, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err, "done\n");
}

TEST(ProcIo, ChildFillingStderrBeforeStdoutDoesNotStall) {
  proc::RunOptions options;
  options.timeout = 20s;
  // A full megabyte goes to stderr before anything reaches stdout. A reader that drained only
  // stdout would leave the child blocked on stderr, and the 20 s timeout bounds that stall.
  auto r = run_loop(
      proc::run_shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o", options));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
  EXPECT_EQ(r.out, std::string(1000000, 'o'));
}

Task<std::vector<std::string>> converse_with_cat() {
  auto p = proc::spawn({"cat"});
  std::vector<std::string> seen;
  // "a\nb" yields the line "a". "b" is held until "c\n" completes it as "bc".
  co_await p.write("a\nb");
  seen.push_back(*co_await p.read_line(Stream::STDOUT));
  co_await p.write("c\n");
  seen.push_back(*co_await p.read_line(Stream::STDOUT));  // "b" and "c" arrived in two reads
  // Closing stdin makes cat exit, so the next read_line returns an empty optional.
  p.close_stdin();
  auto end = co_await p.read_line(Stream::STDOUT);
  seen.push_back(end ? "line " + *end : "end");
  seen.push_back("exit " + std::to_string(co_await p.wait()));
  co_return seen;
}

TEST(ProcIo, WritesAndLinesInteractively) {
  EXPECT_EQ(run_loop(converse_with_cat()), (std::vector<std::string>{"a", "bc", "end", "exit 0"}));
}

Task<std::vector<std::string>> read_lines(std::string script, std::size_t limit) {
  proc::Options options;
  options.line_limit = limit;
  auto p = proc::spawn_shell(std::move(script), options);
  std::vector<std::string> seen;
  for (;;) {
    std::string what;
    try {
      // An over-long line raises LineTooLongError. The loop records it and goes on with the next
      // line.
      auto line = co_await p.read_line(Stream::STDOUT);
      if (!line) {
        break;
      }
      what = *line;
    } catch (const proc::LineTooLongError& e) {
      what = std::string("too long: ") +
             (std::string(e.what()).find("longer than " + std::to_string(limit)) != std::string::npos ? "named"
                                                                                                      : e.what());
    }
    seen.push_back(what);
  }
  co_await p.wait();
  co_return seen;
}

TEST(ProcIo, LineReadingAndItsLimit) {
  struct Case {
    const char* script;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // A final line without a newline is still returned, as "y" shows. "exactlyten" has ten
  // characters and passes the limit of 10, so the limit is inclusive. The thirty x's and the
  // unterminated twelve y's both exceed it.
  const std::vector<Case> cases = {
      {"printf 'x\\n\\ny'", 10, {"x", "", "y"}},
      {"printf 'short\\n%s\\nnext\\n%s' xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx yyyyyyyyyyyy",
       10,
       {"short", "too long: named", "next", "too long: named"}},
      {"printf '%s\\n' exactlyten", 10, {"exactlyten"}},
      // A line far longer than one read, arriving in many chunks.
      {"head -c 300000 /dev/zero | tr '\\0' x; echo; echo after",
       proc::DEFAULT_LINE_LIMIT,
       {"too long: named", "after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run_loop(read_lines(c.script, c.limit)), c.expected);
  }
}

Task<std::string> write_to_exited_child() {
  auto p = proc::spawn({"true"});
  co_await p.wait();
  std::string outcome = "no error";
  try {
    // A megabyte to a child that has exited must raise proc::Error naming the child's stdin, not
    // kill the test with SIGPIPE.
    co_await p.write(std::string(1 << 20, 'x'));
  } catch (const proc::Error& e) {
    outcome = e.what();
  }
  // communicate() takes a child that reads no input in its stride.
  auto q = proc::spawn({"true"});
  auto r = co_await q.communicate(std::string(1 << 20, 'x'));
  co_return outcome + " / " + std::to_string(r.returncode);
}

TEST(ProcIo, WritingToAnExitedChildIsAnErrorNotASignal) {
  std::string outcome = run_loop(write_to_exited_child());
  EXPECT_NE(outcome.find("stdin of 'true'"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("/ 0"), std::string::npos) << outcome;
}

// ---------------------------------------------------------------------------
// Exit status

Task<std::string> exit_status(std::string script) {
  // The result reads as "status code=… signal=… returncode=…", where a death by signal gives the
  // negative signal number as status and returncode, and no code.
  auto p = proc::spawn_shell(std::move(script));
  int status = co_await p.wait();
  auto code = p.exit_code();
  auto sig = p.signal();
  co_return std::to_string(status) + " code=" + (code ? std::to_string(*code) : "-") +
      " signal=" + (sig ? std::to_string(*sig) : "-") + " returncode=" + std::to_string(p.returncode().value_or(999));
}

TEST(ProcExit, ExitCodesAndDeathsBySignal) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"exit 0", "0 code=0 signal=- returncode=0"},
      {"exit 3", "3 code=3 signal=- returncode=3"},
      {"kill -TERM $$", "-15 code=- signal=15 returncode=-15"},
      {"kill -KILL $$", "-9 code=- signal=9 returncode=-9"},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    EXPECT_EQ(run_loop(exit_status(script)), expected);
  }
  // returncode is empty while the child runs, and signalling a child that has already exited
  // raises nothing.
  auto signalled = run_loop([]() -> Task<std::string> {
    auto p = proc::spawn({"sleep", "1000"});
    std::string before = p.returncode() ? "exited" : "running";
    p.send_signal(SIGKILL);
    int status = co_await p.wait();
    p.send_signal(SIGKILL);  // an exited child is no error
    co_return before + " " + std::to_string(status);
  }());
  EXPECT_EQ(signalled, "running -9");
}

// ---------------------------------------------------------------------------
// Starting

TEST(ProcSpawn, FailuresNameTheProgram) {
  // A regular file without execute permission makes exec fail with EACCES.
  TempDir dir;
  auto plain = dir.path() / "plain.txt";
  write_file(plain, "data\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    int code;
    std::string mentions;
  };
  // Each case names the errno spawn must report and text its message must contain. The missing
  // working directory is named as such.
  const std::vector<Case> cases = {
      {{"no-such-program-qv"}, "", ENOENT, "'no-such-program-qv': No such file or directory"},
      {{plain.string()}, "", EACCES, "'" + plain.string() + "': Permission denied"},
      {{"true"}, (dir.path() / "missing").string(), ENOENT, "working directory '" + (dir.path() / "missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    // The lambda takes the Case by value, so the coroutine owns its copy for as long as it runs.
    run_loop([](Case c) -> Task<void> {
      proc::Options options;
      options.cwd = c.cwd;
      try {
        // spawn fails synchronously with SpawnError carrying the errno.
        proc::spawn(c.argv, options);
        ADD_FAILURE() << "spawn succeeded";
      } catch (const proc::SpawnError& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
      }
      // run() raises it too, as an ordinary failure.
      proc::RunOptions run_options;
      run_options.cwd = c.cwd;
      EXPECT_THROW(co_await proc::run(c.argv, run_options), std::runtime_error);
    }(c));
  }
  run_loop([]() -> Task<void> {
    // An empty argv, a NUL byte in an argument and "=" in an environment name are all refused
    // before any process starts.
    EXPECT_THROW(proc::spawn({}), std::invalid_argument);
    EXPECT_THROW(proc::spawn({"echo", std::string("a\0b", 3)}), std::invalid_argument);
    proc::Options bad_env;
    bad_env.env["A=B"] = "c";
    EXPECT_THROW(proc::spawn({"true"}, bad_env), std::invalid_argument);
    co_return;
  }());
}

TEST(ProcSpawn, EnvironmentWorkingDirectoryAndSearchPath) {
  TempDir dir;
  write_file(dir.path() / "hello-tool", "#!/bin/sh\necho tool ran\n", std::filesystem::perms::owner_all);
  ::setenv("PROC_TEST_INHERITED", "kept", 1);
  struct Case {
    std::vector<std::string> argv;
    proc::RunOptions options;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    proc::RunOptions o;
    o.env["PROC_TEST_ADDED"] = "added";
    cases.push_back({{"/bin/sh", "-c", "printf %s \"$PROC_TEST_INHERITED $PROC_TEST_ADDED\""}, o, "kept added"});
  }
  {
    proc::RunOptions o;
    o.env["ONLY"] = "this";
    // Without inheritance, only the variables in options.env reach the child, so env prints one
    // line.
    o.inherit_env = false;
    cases.push_back({{"/usr/bin/env"}, o, "ONLY=this\n"});
  }
  {
    proc::RunOptions o;
    o.cwd = dir.path().string();
    cases.push_back({{"/bin/pwd"}, o, dir.path().string() + "\n"});
  }
  {
    proc::RunOptions o;
    // The program is looked up on the PATH given in options.env, not the test's own. The
    // nonexistent entry is skipped.
    o.env["PATH"] = "/nonexistent:" + dir.path().string();
    cases.push_back({{"hello-tool"}, o, "tool ran\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = run_loop(proc::run(c.argv, c.options));
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.returncode, 0) << r.err;
  }
}

TEST(ProcSpawn, ChildLeadsItsOwnProcessGroup) {
  auto [pid, stat] = run_loop([]() -> Task<std::pair<pid_t, std::string>> {
    // The child reports on itself: its parent is the test process, and its process group is its
    // own pid, different from the test's group.
    auto p = proc::spawn({"cat", "/proc/self/stat"});
    auto stat = co_await p.read_all(Stream::STDOUT);
    co_await p.wait();
    co_return std::make_pair(p.pid(), stat);
  }());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(ppid, ::getpid());
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, ::getpgrp());
}

TEST(ProcSpawn, NoDescriptorLeaksIntoTheChild) {
  TempDir dir;
  auto marker = dir.path() / "leak-marker-file";
  int fd = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // F_DUPFD takes the lowest free descriptor at or above 50, which checks that descriptors well
  // above 0–2 are not inherited either.
  int high = ::fcntl(fd, F_DUPFD, 50);
  ASSERT_GE(high, 50);
  auto listing = run_loop([]() -> Task<std::string> {
    auto r = co_await proc::run({"ls", "-l", "/proc/self/fd/"});
    co_return r.out;
  }());
  ::close(fd);
  ::close(high);
  EXPECT_EQ(listing.find("leak-marker-file"), std::string::npos) << listing;
  int entries = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    entries += line.find(" -> ") != std::string::npos ? 1 : 0;
  }
  // More than four would mean some other descriptor was inherited.
  EXPECT_LE(entries, 4) << listing;  // 0, 1, 2 and ls's own directory
}

TEST(ProcSpawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // The test process ignores SIGPIPE and blocks SIGUSR1. The child must start with default
  // handling and an empty mask regardless, and both settings are restored before the checks.
  auto previous_sigpipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto status = run_loop([]() -> Task<std::string> {
    auto r = co_await proc::run({"cat", "/proc/self/status"});
    co_return r.out;
  }());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, previous_sigpipe);
  // SigIgn and SigBlk are hexadecimal masks in which signal n is bit n - 1.
  unsigned long long ignored = std::stoull(read_status_field(status, "SigIgn"), nullptr, 16);
  unsigned long long blocked = std::stoull(read_status_field(status, "SigBlk"), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U);
  EXPECT_EQ(blocked, 0U);
}

// ---------------------------------------------------------------------------
// Cancellation

enum class Op { READ, READ_ALL, READ_LINE, WAIT, WRITE, COMMUNICATE };

Task<void> block_on(proc::Process* p, Op op, std::string* reached) {
  // reached records how the operation ended. The test expects "Cancelled", which shows that
  // cancellation does not land in the std::exception handler; rethrowing keeps the task marked
  // cancelled.
  try {
    switch (op) {
      case Op::READ:
        // The first read gets the partial output and the second blocks. READ_ALL never ends while
        // sleep holds stderr open, READ_LINE never sees a newline, and COMMUNICATE never sees the
        // child exit.
        co_await p->read(Stream::STDOUT);  // "partial"
        co_await p->read(Stream::STDOUT);
        break;
      case Op::READ_ALL:
        co_await p->read_all(Stream::STDERR);
        break;
      case Op::READ_LINE:
        co_await p->read_line(Stream::STDOUT);
        break;
      case Op::WAIT:
        co_await p->wait();
        break;
      case Op::WRITE:
        co_await p->write(std::string(4 << 20, 'x'));  // far more than a pipe holds
        break;
      case Op::COMMUNICATE:
        co_await p->communicate("input");
        break;
    }
  } catch (const std::exception&) {
    *reached = "std::exception handler";
    co_return;
  } catch (const aio::Cancelled&) {
    *reached = "Cancelled";
    throw;
  }
  *reached = "completed";
}

Task<std::string> cancel_blocked(Op op) {
  // Prints a partial line, then blocks without reading its input.
  auto p = proc::spawn_shell("printf partial; exec sleep 1000");
  std::string reached;
  auto h = aio::spawn(block_on(&p, op, &reached), "blocked");
  co_await aio::sleep(100ms);
  // After 100 ms the operation must still be blocked, so the cancel below interrupts it rather
  // than racing its completion.
  EXPECT_FALSE(h.done());
  auto start = aio::Clock::now();
  h.cancel();
  co_await h.wait_done();
  // Cancellation must end the operation within a second, and it leaves the child running.
  EXPECT_LT(aio::Clock::now() - start, 1s);
  EXPECT_TRUE(h.cancelled());
  EXPECT_FALSE(p.returncode().has_value());  // the caller decides about the child
  if (op == Op::READ_LINE) {
    // The bytes read before the cancel are not lost.
    EXPECT_EQ(co_await p.read(Stream::STDOUT), "partial");
  }
  co_await p.terminate(1s);
  // terminate ends the sleeping child with SIGTERM, which shows as -15.
  EXPECT_EQ(p.returncode(), -15);
  co_return reached;
}

TEST(ProcCancel, CancelEndsABlockedOperationWithCancelled) {
  const std::vector<std::pair<Op, const char*>> cases = {
      {Op::READ, "read"}, {Op::READ_ALL, "read_all"}, {Op::READ_LINE, "read_line"},
      {Op::WAIT, "wait"}, {Op::WRITE, "write"},       {Op::COMMUNICATE, "communicate"},
  };
  for (const auto& [op, label] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(run_loop(cancel_blocked(op)), "Cancelled");
  }
}

// ---------------------------------------------------------------------------
// Ending process groups

enum class End { TERMINATE, TERMINATE_LEADER_IGNORES_TERM, DESTROY };

// The background grandchild's pid, the leader's returncode (empty when only the destructor ends
// it) and the time terminate took.
struct Ended {
  pid_t grandchild = 0;
  std::optional<int> status;
  aio::Duration took{};
};

Task<Ended> end_group(End how, aio::Duration grace) {
  // The grandchild ignores SIGTERM; so does the leader in the second case.
  std::string script = how == End::TERMINATE_LEADER_IGNORES_TERM ? "trap '' TERM; " : "";
  // The subshell ignores TERM and execs sleep. The shell prints its pid and waits, so the
  // grandchild shares the leader's group.
  script += "(trap '' TERM; exec sleep 1000) & echo $!; wait";
  Ended ended;
  {
    auto p = proc::spawn_shell(script);
    auto first = co_await p.read_line(Stream::STDOUT);
    ended.grandchild = std::stoi(first.value());
    co_await aio::sleep(50ms);  // let the shell reach `wait`
    auto start = aio::Clock::now();
    // In the DESTROY case, p only goes out of scope at the closing brace, after took is measured.
    if (how != End::DESTROY) {
      co_await p.terminate(grace);
      ended.status = p.returncode();
    }
    ended.took = aio::Clock::now() - start;
  }
  co_return ended;
}

TEST(ProcTerminate, EndsTheWholeGroupIncludingChildrenThatIgnoreTerm) {
  const aio::Duration grace = 500ms;
  struct Case {
    End how;
    const char* label;
    std::optional<int> status;
    bool waits_grace;
  };
  // TERM ends the leader without waiting for grace. A leader ignoring TERM is killed after grace
  // and shows -9. In every case the grandchild, which ignores TERM, must be gone too.
  const std::vector<Case> cases = {
      {End::TERMINATE, "leader ends on TERM", -15, false},
      {End::TERMINATE_LEADER_IGNORES_TERM, "leader ignores TERM", -9, true},
      {End::DESTROY, "destructor", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ended = run_loop(end_group(c.how, grace));
    ASSERT_GT(ended.grandchild, 0);
    EXPECT_TRUE(gone_within(ended.grandchild, 2s));
    EXPECT_EQ(ended.status, c.status);
    if (c.waits_grace) {
      EXPECT_GE(ended.took, grace);
    }
    EXPECT_LT(ended.took, grace + 2s);
  }
}

enum class Stop { TIMEOUT, CANCEL };

Task<void> run_tree(proc::RunOptions options, std::optional<proc::RunResult>* result, bool* raised) {
  try {
    *result =
        co_await proc::run_shell("sleep 1000 & echo $! > \"$PIDFILE\"; echo $!; echo to stderr >&2; wait", options);
  } catch (const aio::Cancelled&) {
    *raised = true;
    throw;
  }
}

Task<std::pair<std::optional<proc::RunResult>, bool>> stop_run(Stop stop, std::filesystem::path pidfile) {
  proc::RunOptions options;
  // The 500 ms time-out or cancel leaves the shell in wait, then ends the tree with a 500 ms
  // grace.
  options.grace = 500ms;
  if (stop == Stop::TIMEOUT) {
    options.timeout = 500ms;
  }
  options.env["PIDFILE"] = pidfile.string();
  std::optional<proc::RunResult> result;
  bool raised = false;
  auto h = aio::spawn(run_tree(options, &result, &raised), "run");
  if (stop == Stop::CANCEL) {
    co_await aio::sleep(500ms);
    h.cancel();
  }
  co_await h.wait_done();
  co_return std::make_pair(result, raised);
}

TEST(ProcRun, TimeOutOrCancelEndsTheWholeTree) {
  for (Stop stop : {Stop::TIMEOUT, Stop::CANCEL}) {
    SCOPED_TRACE(stop == Stop::TIMEOUT ? "time-out" : "cancel");
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    auto [result, raised] = run_loop(stop_run(stop, dir.path() / "pid"));
    auto took = std::chrono::steady_clock::now() - start;
    // Both ways must finish within 3 s, grace included.
    EXPECT_LT(took, 3s);
    if (stop == Stop::TIMEOUT) {
      ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(raised);
      EXPECT_TRUE(result->timed_out);
      EXPECT_EQ(result->signal(), 15);        // the shell in `wait` ends on TERM
      EXPECT_EQ(result->err, "to stderr\n");  // output read before the time-out is kept
      // stdout holds the background pid, printed before the time-out.
      pid_t grandchild = std::stoi(result->out);
      EXPECT_TRUE(gone_within(grandchild, 2s));
    } else {
      EXPECT_FALSE(result.has_value());
      EXPECT_TRUE(raised);
      std::ifstream pid_in(dir.path() / "pid");
      pid_t grandchild = 0;
      pid_in >> grandchild;
      ASSERT_GT(grandchild, 0);
      EXPECT_TRUE(gone_within(grandchild, 2s));
    }
  }
}

// Commands whose processes leave the child's process group or session, or keep
// its stdout open from the background. Each marker argument names its processes.
struct Escape {
  // Run through the shell; each case leaves the group, the session or both, or keeps stdout open
  // from the background.
  const char* command;
  // A unique argument that pids_with and running_with use to find the case's processes.
  const char* marker;
};

// The marker is an argument of the escaping process itself: the sleep time for sleep, an extra
// argument for sh, perl and python.
const std::vector<Escape> ESCAPES = {
    {"setsid sleep 97.101", "97.101"},
    {"setsid -f sh -c 'sleep 97.102' 97.102", "97.102"},
    {"perl -e 'setpgrp; sleep 100' 97.103", "97.103"},
    {"python3 -c 'import os, time; os.setpgrp(); time.sleep(100)' 97.104", "97.104"},
    {"(sleep 97.105 &) ; echo hi", "97.105"},
};

Task<void> run_escape(std::string command, proc::RunOptions options, std::optional<proc::RunResult>* result) {
  *result = co_await proc::run_shell(std::move(command), std::move(options));
}

// Stops the run at 1 s, by time-out or by cancel, with a 500 ms grace. The task must end as
// cancelled only when it was cancelled.
Task<std::optional<proc::RunResult>> stop_escape(Stop stop, std::string command) {
  proc::RunOptions options;
  options.grace = 500ms;
  if (stop == Stop::TIMEOUT) {
    options.timeout = 1s;
  }
  std::optional<proc::RunResult> result;
  auto h = aio::spawn(run_escape(std::move(command), options, &result), "escape");
  if (stop == Stop::CANCEL) {
    co_await aio::sleep(1s);
    h.cancel();
  }
  co_await h.wait_done();
  EXPECT_EQ(h.cancelled(), stop == Stop::CANCEL);
  co_return result;
}

TEST(ProcRun, TimeOutOrCancelEndsDescendantsThatLeftTheGroup) {
  for (Stop stop : {Stop::TIMEOUT, Stop::CANCEL}) {
    for (const auto& e : ESCAPES) {
      SCOPED_TRACE(std::string(stop == Stop::TIMEOUT ? "time-out: " : "cancel: ") + e.command);
      auto start = std::chrono::steady_clock::now();
      auto result = run_loop(stop_escape(stop, e.command));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      // No escaped process may survive, and no child may be left unreaped.
      EXPECT_FALSE(running_with(e.marker));
      EXPECT_EQ(zombie_children(), 0);
      if (stop == Stop::TIMEOUT) {
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->timed_out);
      }
    }
  }
}

TEST(ProcRun, ChildExitingWhileABackgroundProcessHoldsStdout) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits while a background sleep holds stdout open. run must return within 10 s
  // anyway, with the output printed before.
  auto r = run_loop(proc::run_shell("echo hi; sleep 97.106 &"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out, "hi\n");
  // The background sleep, which shares the shell's group, must not outlive run.
  EXPECT_FALSE(running_with("97.106"));
}

Task<void> time_out_beside_others() {
  // A child that has exited, and one whose orphan left its group, both started earlier.
  auto exited = proc::spawn_shell("exit 7");
  auto other = proc::spawn_shell("setsid -f sleep 97.107; exec sleep 1000");
  EXPECT_TRUE(started_within("97.107", 5s));
  proc::RunOptions options;
  options.timeout = 1s;
  options.grace = 500ms;
  // Only this command's orphan, which left the group with setsid -f, may be ended by the time-out.
  auto r = co_await proc::run_shell("setsid -f sleep 97.108; sleep 1000", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(running_with("97.108"));
  EXPECT_FALSE(pids_with("97.107").empty());
  // The earlier child still reports its own exit code.
  EXPECT_EQ(co_await exited.wait(), 7);
  {
    // Moving into a scoped variable destroys the Process at the closing brace, which ends its
    // escaped orphan as well.
    auto ended = std::move(other);
  }
  EXPECT_FALSE(running_with("97.107"));
}

TEST(ProcRun, TimeOutEndsOnlyItsOwnTree) { run_loop(time_out_beside_others()); }

TEST(ProcRun, CapturedOutputIsCappedAndTheRestCounted) {
  // Output past CAPTURE_LIMIT is dropped but counted. stderr writes 10485761 bytes and drops
  // exactly one, so CAPTURE_LIMIT is 10485760. stdout's 12000000 bytes drop 12000000 -
  // CAPTURE_LIMIT.
  auto exact = run_loop(proc::run_shell("head -c 12000000 /dev/zero; head -c 10485761 /dev/zero >&2"));
  EXPECT_EQ(exact.returncode, 0);
  EXPECT_EQ(exact.out.size(), proc::CAPTURE_LIMIT);
  EXPECT_EQ(exact.out_dropped, 12000000 - proc::CAPTURE_LIMIT);
  EXPECT_EQ(exact.err.size(), proc::CAPTURE_LIMIT);
  EXPECT_EQ(exact.err_dropped, 1U);

  proc::RunOptions options;
  options.timeout = 3s;  // time enough for more than CAPTURE_LIMIT on a loaded machine
  auto start = std::chrono::steady_clock::now();
  // yes never ends, so only the time-out stops it. The capture keeps its first CAPTURE_LIMIT
  // bytes, and a positive out_dropped shows that reading went on past the limit.
  auto endless = run_loop(proc::run_shell("yes", options));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 13s);
  EXPECT_TRUE(endless.timed_out);
  EXPECT_EQ(endless.out.size(), proc::CAPTURE_LIMIT);
  EXPECT_EQ(endless.out.substr(0, 4), "y\ny\n");
  EXPECT_GT(endless.out_dropped, 0U);
}

}  // namespace
