// Prints the performance figures of quarvo, each beside a reference measured
// in the same run, the ratio of the two and the goal: start to first frame in a
// pseudo-terminal, --version, memory and idle CPU after start-up, keystroke cost
// in a text area, frame times of a long output log, tokenizer throughput
// against npm tiktoken, the project walk against git's listing and queued
// database writes against raw SQLite.
//
//   quarvo-bench [--runs N] [--files N] [--writes N] [--corpus-mb N] [--only NAME[,NAME]]
//
// NAME is one of start, version, memory, keystroke, log, tokenizer, walk, db.
// The exit status is non-zero only when a measure cannot run.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/bpe/bpe.hpp"
#include "platform/richtext/text.hpp"
#include "platform/tui/app_harness.hpp"
#include "platform/tui/tui.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/db.hpp"
#include "support/shell_quote.hpp"

// Declared here so that wall_time can hand the benchmark's own environment to posix_spawnp
// unchanged.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Exit status of the whole run: failure sets it to 1 and main returns it, so a measure that cannot
// run makes the exit non-zero while the remaining measures still print.
int g_status = 0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so it can sort its own copy. For an even count it returns the upper
// of the two middle values: for {4, 1, 3, 2} it sorts to {1, 2, 3, 4} and returns v[2] = 3. An
// empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Calls `once` exactly `runs` times in sequence and returns the median of its results. Runs of 0
// or fewer give 0.
double median_of(int runs, const std::function<double()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(once());
  return median(times);
}

// One measure: our figure, the reference's, ours / reference and the goal.
void row(const std::string& what, double ours, const std::string& unit, const std::string& ref_name, double ref,
         const std::string& goal, const std::string& note = "") {
  // The ratio column shows a dash when the reference is zero or negative, which avoids dividing by
  // it; otherwise, for example, ours 12 and ref 4 print " 3.00".
  char ratio[32] = "    -";
  if (ref > 0) std::snprintf(ratio, sizeof ratio, "%5.2f", ours / ref);
  std::printf("%-36s %10.2f %-5s  %-24s %10.2f %-5s  ratio %s   goal: %s%s%s\n", what.c_str(), ours, unit.c_str(),
              ref_name.c_str(), ref, unit.c_str(), ratio, goal.c_str(), note.empty() ? "" : "   ", note.c_str());
  // Flushes after each row so that figures appear as each measure finishes, even when stdout is a
  // pipe and the slower measures are still running.
  std::fflush(stdout);
}

void failure(const std::string& what, const std::string& why) {
  std::printf("%-36s FAILED: %s\n", what.c_str(), why.c_str());
  std::fflush(stdout);
  g_status = 1;
}

// std::system reports a wait status, so this unpacks the exit code; a shell killed by a signal
// gives -1.
int run_shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Standard output of a shell command; `ok` tells whether it exited 0.
std::string shell_output(const std::string& cmd, bool& ok) {
  std::string out;
  // Only the command's stdout is captured. Its stderr still goes to the benchmark's own stderr.
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ok = false;
    return out;
  }
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the wait status of the shell, so `ok` is true only when the command exited
  // normally with code 0. Output read before a failure is still returned.
  int rc = pclose(p);
  ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  return out;
}

// Reads the whole file as binary. Returns false only when it cannot be opened, and `out` is then
// left untouched.
bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// ---- programs in a pseudo-terminal

constexpr unsigned short PTY_ROWS = 40;
// The same size is used for the pseudo-terminal, the headless log terminal and the number of rows
// less can fill, which last_less_row relies on.
constexpr unsigned short PTY_COLS = 120;

// A program running in a pseudo-terminal of PTY_ROWS x PTY_COLS, with HOME set
// to `home`, in folder `cwd`; what it wrote so far is in `seen`.
class PtyProgram {
 public:
  // After forkpty, the child branch (pid 0) prepares its environment and execs. The parent only
  // keeps the pid and the master descriptor. If forkpty fails, pid_ stays negative and started()
  // reports false.
  PtyProgram(const std::vector<std::string>& argv, const fs::path& home, const fs::path& cwd) {
    struct winsize size = {PTY_ROWS, PTY_COLS, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // A separate HOME keeps the program from reading or writing the user's own configuration and
      // state between runs.
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm-256color", 1);
      // "-" makes less keep no history file, and LESS and LESSOPEN are cleared so that user
      // settings or input preprocessors cannot change what less draws or how long it takes.
      setenv("LESSHISTFILE", "-", 1);
      unsetenv("LESS");
      unsetenv("LESSOPEN");
      // A failed chdir or exec ends the child with 127. The parent then sees the pty close without
      // a frame, and read_until returns false.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // execvp searches PATH, so the bare "less" in start_programs resolves as it would from a
      // shell.
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  // Sends SIGTERM, then for up to about 1 s (50 rounds of 20 ms) keeps draining the pty. A child
  // that is still writing is then not blocked on a full buffer and can exit. SIGKILL and a
  // blocking waitpid then make sure no child is left behind.
  ~PtyProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) read_for(20);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  const std::string& seen() const { return seen_; }

  // Reads until `done(seen)` holds; false on time-out or end of output.
  bool read_until(const std::function<bool(const std::string&)>& done, double timeout_ms) {
    auto start = Clock::now();
    while (!done(seen_)) {
      double left = timeout_ms - ms_since(start);
      if (left <= 0 || !read_some(static_cast<int>(left) + 1)) return false;
    }
    return true;
  }

  // Reads (and drops nothing of) the output for `ms` milliseconds.
  void read_for(double ms) {
    auto start = Clock::now();
    for (double left = ms; left > 0; left = ms - ms_since(start)) {
      if (!read_some(static_cast<int>(left) + 1)) {
        usleep(static_cast<useconds_t>(left * 1000));
        return;
      }
    }
  }

 private:
  // A poll time-out counts as success with nothing read, so callers go on until their own
  // deadline. False means a poll error or end of output. On Linux, reading the master after the
  // child has closed the terminal gives an error rather than data.
  bool read_some(int timeout_ms) {
    pollfd fd{master_, POLLIN, 0};
    int r = poll(&fd, 1, timeout_ms);
    if (r == 0) return true;
    if (r < 0) return false;
    // Output is appended to seen_, never trimmed, so later searches can still match text written
    // much earlier.
    char buf[1 << 16];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

// The first full frame of quarvo's renderer: a synchronised update that clears
// the screen, complete.
bool quarvo_drew_frame(const std::string& seen) {
  // Looks for the end-of-synchronised-update sequence only after the first clear screen. An end
  // marker that belongs to an earlier, partial update does not count.
  auto clear = seen.find("\x1b[2J");
  return clear != std::string::npos && seen.find("\x1b[?2026l", clear) != std::string::npos;
}

// The reference: less showing a file longer than the screen draws its last
// row of text and then its prompt (the file name), which ends clearing the
// rest of the line.
std::string last_less_row() { return "row " + std::to_string(PTY_ROWS - 1) + "."; }

// With 40 rows, less fills rows 1 to 39 with text and uses the last row for its prompt, so this
// waits for "row 39." followed by erase-to-end-of-line. The trailing dot keeps "row 390." from
// matching.
bool less_drew_screen(const std::string& seen) {
  auto last = seen.find(last_less_row());
  return last != std::string::npos && seen.find("\x1b[K", last) != std::string::npos;
}

// A program to start in a pty, together with the test on its accumulated output that says when its
// first screen is complete.
struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::function<bool(const std::string&)> drew;
};

struct StartPrograms {
  Program quarvo;
  Program reference;
};

StartPrograms start_programs(const fs::path& work) {
  // Written once per work folder and reused by later calls. At 1000 rows it is far longer than the
  // 40-row screen, so less always shows a full page and its prompt.
  fs::path text = work / "less-input.txt";
  if (!fs::exists(text)) {
    std::ofstream out(text);
    for (int i = 1; i <= 1000; ++i) out << "row " << i << ". the quick brown fox jumps over the lazy dog\n";
  }
  return {{"quarvo", {QUARVO_BIN}, quarvo_drew_frame}, {"less", {"less", text.string()}, less_drew_screen}};
}

// A new, empty HOME for each start.
fs::path fresh_home(const fs::path& work) {
  // The counter is shared by every caller, so each start gets its own folder: homes/0, homes/1,
  // and so on. Nothing one run writes can speed up the next.
  static int n = 0;
  fs::path home = work / "homes" / std::to_string(n++);
  fs::create_directories(home);
  return home;
}

// Both programs start in the same, initially empty project folder. The call only creates it when
// it is missing.
fs::path project_dir(const fs::path& work) {
  fs::path project = work / "project";
  fs::create_directories(project);
  return project;
}

// Milliseconds from spawning `program` to its first full screen; -1 when it
// draws none within 10 s.
double start_to_frame(const Program& program, const fs::path& work) {
  // The clock starts before forkpty, so the time includes creating the pty and exec. The
  // PtyProgram destructor, which stops the program, runs after ms_since, so shutdown is not
  // counted.
  auto start = Clock::now();
  PtyProgram p(program.argv, fresh_home(work), project_dir(work));
  if (!p.started() || !p.read_until(program.drew, 10000)) return -1;
  return ms_since(start);
}

void bench_start(const fs::path& work, int runs) {
  auto programs = start_programs(work);
  std::vector<double> ours, ref;
  // Starts of quarvo and less alternate within each run, so a change in machine load during the
  // loop affects both medians alike.
  for (int i = 0; i < runs; ++i) {
    ours.push_back(start_to_frame(programs.quarvo, work));
    ref.push_back(start_to_frame(programs.reference, work));
  }
  // -1 marks a run with no frame within 10 s. One such run makes the whole measure fail rather
  // than skewing the median.
  if (std::ranges::find(ours, -1.0) != ours.end()) return failure("start to first frame (pty)", "quarvo drew no frame");
  if (std::ranges::find(ref, -1.0) != ref.end()) return failure("start to first frame (pty)", "less drew no screen");
  row("start to first frame (pty, median)", median(ours), "ms", "less first screen", median(ref), "<= 30 ms median");
}

// Milliseconds that `argv` takes to run to its end, output dropped.
double wall_time(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout and stderr of the child go to /dev/null, so writing to the benchmark's terminal is not
  // part of the time.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  // The clock covers spawning, running and the wait. -1 is returned when the spawn fails or the
  // program does not exit with status 0.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void bench_version(int runs) {
  std::vector<double> ours, ref;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(wall_time({QUARVO_BIN, "--version"}));
    ref.push_back(wall_time({"/bin/true"}));
  }
  if (std::ranges::find(ours, -1.0) != ours.end()) return failure("quarvo --version", "it did not run to exit 0");
  if (std::ranges::find(ref, -1.0) != ref.end()) return failure("quarvo --version", "/bin/true did not run");
  row("quarvo --version (median)", median(ours), "ms", "/bin/true", median(ref), "-");
}

// ---- memory and idle CPU

struct Footprint {
  // -1 in any field means it could not be read, and bench_memory reports that as a failure.
  double rss_mb = -1;
  double pss_mb = -1;
  long idle_ticks = -1;
};

// The "NAME:   N kB" field of smaps_rollup, in MB.
double smaps_field(const std::string& rollup, const std::string& name) {
  // The caller puts a newline in front of the rollup, so the first line also matches "\nRss:". The
  // offset skips the newline and the colon, and strtod skips the spaces and stops at " kB". For
  // example, "Rss:   20480 kB" gives 20480 / 1024 = 20 MB.
  auto at = rollup.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtod(rollup.c_str() + at + name.size() + 2, nullptr) / 1024.0;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return -1;
  // The command name in /proc/PID/stat is in parentheses and may itself hold spaces or ')'.
  // Searching for the last ')' and skipping ") " leaves only the space-separated fields that
  // follow.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Fields after the name start at the third (state); utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return utime + stime;
}

// The footprint of `program` 1.5 s after its first screen, and its CPU ticks
// over the `idle_s` seconds after that.
Footprint footprint(const Program& program, const fs::path& work, int idle_s) {
  Footprint out;
  PtyProgram p(program.argv, fresh_home(work), project_dir(work));
  // A program that never draws its first screen leaves every field at -1.
  if (!p.started() || !p.read_until(program.drew, 10000)) return out;
  // The 1.5 s settling time is spent reading the pty, so output written during start-up cannot
  // fill the buffer and block the program.
  p.read_for(1500);
  std::string rollup;
  if (!read_file("/proc/" + std::to_string(p.pid()) + "/smaps_rollup", rollup)) return out;
  // See smaps_field: the leading newline lets the first field be found the same way as the rest.
  rollup = "\n" + rollup;
  out.rss_mb = smaps_field(rollup, "Rss");
  out.pss_mb = smaps_field(rollup, "Pss");
  // The idle window is also spent draining the pty. The difference of the two readings is the CPU
  // time the program used while nobody typed.
  long before = cpu_ticks(p.pid());
  p.read_for(idle_s * 1000.0);
  long after = cpu_ticks(p.pid());
  if (before >= 0 && after >= 0) out.idle_ticks = after - before;
  return out;
}

void bench_memory(const fs::path& work) {
  auto programs = start_programs(work);
  constexpr int IDLE_S = 10;
  Footprint ours = footprint(programs.quarvo, work, IDLE_S);
  Footprint ref = footprint(programs.reference, work, IDLE_S);
  if (ours.rss_mb < 0 || ours.pss_mb < 0 || ours.idle_ticks < 0) {
    return failure("memory after start-up", "no figures from a running quarvo");
  }
  if (ref.rss_mb < 0 || ref.pss_mb < 0 || ref.idle_ticks < 0) {
    return failure("memory after start-up", "no figures from a running less");
  }
  row("RSS after start-up", ours.rss_mb, "MB", "less", ref.rss_mb, "<= 25 MB");
  row("PSS after start-up", ours.pss_mb, "MB", "less", ref.pss_mb, "-");
  row("CPU ticks over " + std::to_string(IDLE_S) + " s idle", static_cast<double>(ours.idle_ticks), "ticks", "less",
      static_cast<double>(ref.idle_ticks), "0 ticks");
}

// ---- the project walk

// A project of `files` files in folders of 100, with build output, a
// dependency folder and logs that the ignore patterns leave out.
void make_tree(const fs::path& root, int files) {
  // Ignore patterns include a negation (!keep.log) and patterns with and without a trailing slash.
  // The walk has to apply git's rules, not only simple suffix matches.
  std::ofstream(root / ".gitignore") << "node_modules/\nbuild/\n*.o\n*.log\n!keep.log\n__pycache__/\n.venv/\ndist\n";
  std::ofstream(root / ".quarvoignore") << "*.tmp\n";
  for (int i = 0; i < files; ++i) {
    // Files are grouped 1000 to a src folder and 100 to an m subfolder. For example, i = 1234 goes
    // to src1/m2/f1234.cpp, i = 340 to src0/m3/f340.o, and i = 17 to src0/m1/f17.log. Multiples of
    // 10 always get .o even when they are also multiples of 17, such as 170.
    fs::path dir = root / ("src" + std::to_string(i / 1000)) / ("m" + std::to_string(i / 100 % 10));
    // A new folder is created only at the first file of each group of 100, and every later file of
    // the group lands in that same folder.
    if (i % 100 == 0) fs::create_directories(dir);
    const char* ext = i % 10 == 0 ? ".o" : i % 17 == 0 ? ".log" : ".cpp";
    std::ofstream(dir / ("f" + std::to_string(i) + ext)) << "x";
  }
  // node_modules gets a further files/10 files, in folders of 100. The ignore rules must drop all
  // of them, and no run of the walk may enter them.
  for (int i = 0; i < files / 10; ++i) {
    fs::path dir = root / "node_modules" / ("p" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("i" + std::to_string(i) + ".js")) << "x";
  }
}

void bench_walk(const fs::path& work, int files, int runs) {
  fs::path root = work / "tree";
  fs::create_directories(root);
  make_tree(root, files);
  // The tree has to be a git repository, or ls-files would fail. Nothing is committed, so git
  // lists every file through --others and applies .gitignore with --exclude-standard. git does not
  // read .quarvoignore.
  run_shell("git -C '" + root.string() + "' init -q");
  fs::path cwd = fs::current_path();
  // Our walk runs with the tree as the working folder, and the previous folder is restored before
  // git is timed.
  fs::current_path(root);
  std::size_t listed = 0;
  double ours = median_of(runs, [&] {
    auto start = Clock::now();
    // `listed` keeps the count of the last run and goes into the row label, so a reader can check
    // that the ignored files were dropped.
    listed =
        quarvo::codebase::gen_project_files_list(root, std::vector<std::string>{".quarvoignore", ".gitignore"}).size();
    return ms_since(start);
  });
  fs::current_path(cwd);
  double git = median_of(runs, [&] {
    auto start = Clock::now();
    // The time for git includes starting a shell and git itself, because that is what a caller of
    // git ls-files pays.
    run_shell("git -C '" + root.string() + "' ls-files --cached --others --exclude-standard > /dev/null");
    return ms_since(start);
  });
  row("walk " + std::to_string(files) + " files (" + std::to_string(listed) + " listed)", ours, "ms", "git ls-files",
      git, "<= 1.2x git");
}

// A log above a text area, as the app's window has them.
class EditorApp : public tui::App {
 public:
  tui::RichLog* log = nullptr;
  tui::TextArea* input = nullptr;

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    std::vector<std::unique_ptr<tui::Widget>> out;
    // The log comes first and the text area second, in the order compose returns them. The
    // pointers kept here stay valid because the widgets are owned by the app after compose.
    auto l = std::make_unique<tui::RichLog>("output-area", true, true);
    log = l.get();
    out.push_back(std::move(l));
    auto box = std::make_unique<tui::TextArea>("", "input");
    // Focusing the text area sends the keys typed in keystroke_cost to it rather than to the log.
    box->focus();
    input = box.get();
    out.push_back(std::move(box));
    return out;
  }
};

// Milliseconds per key typed into a text area holding `bytes` of text in
// lines of 80, each key handled and a frame drawn.
double keystroke_cost(std::size_t bytes, int keys) {
  // A new app per call, so text from one measurement does not carry into the next.
  EditorApp app;
  double per_key = 0;
  tui_test::drive(app, {120, 40}, [&](EditorApp* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    std::string text;
    while (text.size() < bytes) text += std::string(79, 'a') + "\n";
    text.resize(bytes);
    a->input->set_text(text);
    // The text is loaded and drawn, and the app waits until idle before the clock starts. Only the
    // typed keys are timed.
    a->refresh();
    co_await a->wait_idle();
    auto start = Clock::now();
    // Each type call must see the key handled and a frame drawn before returning, so the average
    // per key covers both.
    for (int i = 0; i < keys; ++i) co_await tui_test::type(a, t, "x");
    per_key = ms_since(start) / keys;
  });
  return per_key;
}

// Frame times of the log holding `lines` lines: a page scroll (PageUp, as
// typed), a line scroll and a resize, each step drawn.
struct LogFrames {
  // One time per run for each kind of step. `scrolled` turns false if PageUp ever fails to move
  // the log up.
  std::vector<double> page, line, resize;
  bool scrolled = true;
};

LogFrames log_frames(int lines, int runs) {
  EditorApp app;
  LogFrames out;
  tui_test::drive(app, {PTY_COLS, PTY_ROWS}, [&](EditorApp* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    // All lines are written before the first timed step, and wait_idle lets the log draw them
    // first.
    for (int i = 0; i < lines; ++i) a->log->write(richtext::Text("log entry " + std::to_string(i)));
    co_await a->wait_idle();
    for (int i = 0; i < runs; ++i) {
      int before = a->log->scroll_y();
      auto start = Clock::now();
      co_await tui_test::type(a, t, "\x1b[5~");
      out.page.push_back(ms_since(start));
      // A PageUp counts as ignored only when the log was not already at the top: at scroll_y 0,
      // staying put is correct.
      if (a->log->scroll_y() >= before && before > 0) out.scrolled = false;
    }
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      // Steps alternate one line up and two lines down, so the log moves instead of sitting at an
      // edge, drifting down by one line every two steps.
      a->log->scroll_to(a->log->scroll_y() + (i % 2 == 0 ? -1 : 2));
      co_await a->wait_idle();
      out.line.push_back(ms_since(start));
    }
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      // Widths alternate 100 and 120 (i = 0 gives 120 - 20 + 0, i = 1 gives 120 - 20 + 20), so
      // every resize really changes the layout.
      t->resize({static_cast<int>(PTY_COLS - 20 + i % 2 * 20), PTY_ROWS});
      co_await a->wait_idle();
      out.resize.push_back(ms_since(start));
    }
  });
  return out;
}

std::string worst(const std::vector<double>& times) {
  char buf[64];
  // The largest time in the list, or 0 for an empty list. It goes in the row note next to the
  // median.
  std::snprintf(buf, sizeof buf, "(worst %.2f ms)", times.empty() ? 0.0 : *std::ranges::max_element(times));
  return buf;
}

void bench_keystrokes() {
  // The 1 KB cost is measured once and serves as the reference for both larger sizes.
  double ref = keystroke_cost(1024, 20);
  // The sizes are 102400 and 1048576 bytes. The shift by 10 labels them as 100 KB and 1024 KB.
  for (std::size_t bytes : {std::size_t{100} << 10, std::size_t{1} << 20}) {
    row("keystroke at " + std::to_string(bytes >> 10) + " KB", keystroke_cost(bytes, 20), "ms", "keystroke at 1 KB",
        ref, "<= 2 ms at 1 MB");
  }
}

void bench_log(int runs) {
  // The same steps run against a log of 1000 lines, so the ratio shows how much of a frame's cost
  // grows with the log's length.
  constexpr int LINES = 100000;
  constexpr int REF_LINES = 1000;
  LogFrames ours = log_frames(LINES, runs);
  LogFrames ref = log_frames(REF_LINES, runs);
  if (!ours.scrolled || !ref.scrolled) return failure("log page scroll", "PageUp did not scroll the log");
  std::string lines = std::to_string(LINES) + " lines";
  std::string ref_name = std::to_string(REF_LINES) + " lines";
  row("log page scroll, " + lines, median(ours.page), "ms", ref_name, median(ref.page), "a frame <= 16 ms",
      worst(ours.page));
  row("log line scroll, " + lines, median(ours.line), "ms", ref_name, median(ref.line), "a frame <= 16 ms",
      worst(ours.line));
  row("log resize, " + lines, median(ours.resize), "ms", ref_name, median(ref.resize), "a frame <= 16 ms",
      worst(ours.resize));
}

// ---- the tokenizer

// Text that source code alone lacks: prose, runs of whitespace and letters of
// several scripts, emoji and combining marks, from a fixed seed.
std::string generated_text() {
  static const char* const WORDS[] = {"the",
                                      "model",
                                      "returns",
                                      "a",
                                      "token",
                                      "stream",
                                      "of",
                                      "café",
                                      "naïve",
                                      "Zürich",
                                      "über",
                                      "résumé",
                                      "данные",
                                      "язык",
                                      "κείμενο",
                                      "λόγος",
                                      "日本語",
                                      "文字列",
                                      "トークン",
                                      "한국어",
                                      "中文",
                                      "分词器",
                                      "emoji",
                                      "🙂",
                                      "🚀",
                                      "👩‍💻",
                                      "e\u0301",
                                      "n\u0303",
                                      "1234",
                                      "3.14159",
                                      "0x1F",
                                      "2026-12-16",
                                      "don't",
                                      "we're",
                                      "I'll",
                                      "it's",
                                      "HTTP/1.1",
                                      "#include",
                                      "std::vector<int>",
                                      "user@example.com",
                                      "https://example.com/a?b=c",
                                      "—",
                                      "…",
                                      "«quoted»",
                                      "$1,234.50",
                                      "100%",
                                      "C++20",
                                      "ÅÆØ"};
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  // A xorshift generator from a fixed seed produces the same text on every run, so token counts
  // can be compared with the reference and the results repeated.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  static const char* const SPACES[] = {" ",    " ",    " ",    "  ",   "\t",     "\n",
                                       "\n\n", "    ", " \t ", "\r\n", "\u00a0", "\u3000"};
  // Four of the fourteen entries are empty, so most words get no punctuation. In SPACES a single
  // space makes up three of the twelve entries.
  static const char* const MARKS[] = {"", "", "", "", ",", ".", "!", "?", ";", ":", "(", ")", "\"", "'"};
  std::string out;
  // Each of the 200000 steps adds one word, one mark and one separator, in that order.
  for (int i = 0; i < 200000; ++i) {
    out += WORDS[next() % std::size(WORDS)];
    out += MARKS[next() % std::size(MARKS)];
    out += SPACES[next() % std::size(SPACES)];
  }
  return out;
}

// The project's C++, CMake and Markdown sources, one after another.
std::string source_text() {
  bool ok = false;
  // -z makes git separate the paths with NUL bytes, so paths with spaces or newlines split
  // correctly. The source folder is shell-quoted for the same reason.
  std::string names = shell_output("git -C " + test_support::shell_quoted(QUARVO_SOURCE_DIR) +
                                       " ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.md'",
                                   ok);
  std::string out;
  // Without a working git listing the result is empty, and make_corpus then returns no files.
  if (!ok) return out;
  std::size_t at = 0;
  while (at < names.size()) {
    std::size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    std::string text;
    // Files that cannot be read are skipped without error.
    if (read_file(fs::path(QUARVO_SOURCE_DIR) / names.substr(at, end - at), text)) out += text;
    at = end + 1;
  }
  return out;
}

// A corpus of `bytes` bytes in files of about 1 MB, each cut after a newline.
std::vector<fs::path> make_corpus(const fs::path& dir, std::size_t bytes) {
  std::vector<fs::path> files;
  // The corpus is the project sources followed by the generated text. This base is repeated as
  // often as needed to reach `bytes`.
  std::string source = source_text();
  if (source.empty()) return files;
  std::string base = source + generated_text();
  fs::create_directories(dir);
  constexpr std::size_t CHUNK = 1 << 20;
  std::size_t written = 0, from = 0;
  while (written < bytes) {
    std::string chunk;
    // A chunk grows until it reaches 1 MiB or the corpus reaches `bytes`. `want` is the smaller of
    // the room left in the chunk and in the corpus.
    while (chunk.size() < CHUNK && written + chunk.size() < bytes) {
      std::size_t want = std::min(CHUNK - chunk.size(), bytes - written - chunk.size());
      // The cut is moved forward to the next newline, so no line is split between files. A chunk
      // may therefore end a little past 1 MiB, and the corpus a little past `bytes`.
      std::size_t end = base.find('\n', std::min(from + want, base.size() - 1));
      end = end == std::string::npos ? base.size() : end + 1;
      chunk.append(base, from, end - from);
      // After the end of the base, reading starts again at its beginning.
      from = end >= base.size() ? 0 : end;
    }
    fs::path file = dir / ("part" + std::to_string(files.size()) + ".txt");
    std::ofstream(file, std::ios::binary) << chunk;
    files.push_back(file);
    written += chunk.size();
  }
  return files;
}

void bench_tokenizer(const fs::path& work, int corpus_mb) {
  const std::string what = "tokenizer o200k_base";
  // Decimal megabytes: --corpus-mb 20 asks for 20,000,000 bytes, which with 1 MiB chunks gives
  // about 20 files.
  auto files = make_corpus(work / "corpus", static_cast<std::size_t>(corpus_mb) * 1000 * 1000);
  if (files.empty()) return failure(what, "no corpus: git ls-files found no sources in " QUARVO_SOURCE_DIR);
  const bpe::Encoding* enc = nullptr;
  try {
    // Looking up the encoding can throw, and that is reported as a failure of this measure.
    enc = &bpe::get_encoding("o200k_base");
  } catch (const std::exception& e) {
    return failure(what, e.what());
  }
  std::map<std::string, std::size_t> ours;
  std::size_t bytes = 0;
  Clock::duration busy{};
  for (const auto& file : files) {
    std::string text;
    read_file(file, text);
    // Only the counting is timed. Reading each file from disk is left out of `busy`.
    auto start = Clock::now();
    ours[file.string()] = enc->count(text);
    busy += Clock::now() - start;
    bytes += text.size();
  }
  double secs = std::chrono::duration<double>(busy).count();

  // All corpus files go to the reference in one node call. Its own timing is read from its summary
  // line, so starting node is not counted.
  std::string cmd = "node " + test_support::shell_quoted(TIKTOKEN_REF_JS) + " count";
  for (const auto& file : files) cmd += " " + test_support::shell_quoted(file.string());
  bool ok = false;
  std::string out = shell_output(cmd, ok);
  // Lines "<count>\t<path>", then "npm tiktoken: ... MB in S s: R MB/s ...".
  std::istringstream lines(out);
  std::string line;
  double ref_secs = -1;
  std::size_t agreed = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("npm tiktoken:")) {
      auto in = line.find(" MB in ");
      // The 7 skipped characters are " MB in ", so strtod reads the reference's seconds.
      if (in != std::string::npos) ref_secs = std::strtod(line.c_str() + in + 7, nullptr);
      continue;
    }
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    std::size_t count = std::strtoull(line.c_str(), nullptr, 10);
    auto it = ours.find(path);
    // Lines for paths not in the corpus are ignored. A count that differs from ours stops the
    // measure with both numbers.
    if (it == ours.end()) continue;
    if (it->second != count) {
      return failure(what, "token counts disagree on " + path + ": quarvo " + std::to_string(it->second) +
                               ", npm tiktoken " + std::to_string(count));
    }
    ++agreed;
  }
  // The run passes only when node exited with 0, reported its time, and agreed on every corpus
  // file.
  if (!ok || ref_secs <= 0 || agreed != files.size()) {
    return failure(what, "npm tiktoken did not count the corpus (node and tests/peers/node_modules needed)");
  }
  // Both rates use decimal MB over the time spent counting, so their ratio compares tokenizer work
  // alone.
  double mb = static_cast<double>(bytes) / 1e6;
  char name[64];
  std::snprintf(name, sizeof name, "tokenizer o200k_base, %.0f MB", mb);
  row(name, mb / secs, "MB/s", "npm tiktoken", mb / ref_secs, ">= 5x tiktoken");
}

// ---- database writes

constexpr const char* INSERT = "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)";

// Keys are unique per i and spread 100 to a folder. For example, i = 1234 gives
// "src/folder12/f1234", so primary-key inserts never collide.
std::string row_key(int i) { return "src/folder" + std::to_string(i / 100) + "/f" + std::to_string(i); }

// Rows per second through the queued writer, from the first write enqueued to
// the last one on disk.
double queued_writes_per_second(const fs::path& path, int writes) {
  double ms = 0;
  // The writer is started inside the loop before the clock starts, so opening and starting it are
  // not counted.
  quarvo::db::DB database(path.string());
  aio::Loop loop;
  aio::run(loop, [](quarvo::db::DB* db, int n, double* took) -> aio::Task<void> {
    co_await db->start_writer();
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      co_await db->enqueue(INSERT, quarvo::db::Positional{row_key(i), std::string("summary of the folder")});
    }
    // The clock stops only after flush_and_close, so writes still queued at the end of the loop
    // are included.
    co_await db->flush_and_close();
    *took = ms_since(start);
  }(&database, writes, &ms));
  return writes / (ms / 1000);
}

// Rows per second into SQLite with the same pragmas and schema: one prepared
// statement, all rows in one transaction.
// Raw SQLite inserts with one prepared statement: all in one transaction when
// `batched`, else each row in its own, as the writer commits every write.
double raw_writes_per_second(const fs::path& path, int writes, bool batched) {
  sqlite3* raw = nullptr;
  // The database files are the same for raw and queued writes and live in a fresh folder, so the
  // table is created on an empty file.
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) return -1;
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;"
               "CREATE TABLE folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT NULL,"
               " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);",
               nullptr, nullptr, nullptr);
  // The clock starts after the schema exists, so only the inserts and commits are timed.
  auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  auto exec = [raw](const char* sql) { return sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  // In batched mode a single BEGIN IMMEDIATE covers every row. In per-row mode each row opens and
  // commits its own transaction inside the loop.
  bool ok = sqlite3_prepare_v2(raw, INSERT, -1, &stmt, nullptr) == SQLITE_OK && (!batched || exec("BEGIN IMMEDIATE;"));
  for (int i = 0; ok && i < writes; ++i) {
    std::string key = row_key(i);
    ok = batched || exec("BEGIN IMMEDIATE;");
    // SQLITE_TRANSIENT makes SQLite copy the key, which dies at the end of the iteration. The
    // fixed summary text lives for the whole program, so SQLITE_STATIC is enough.
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "summary of the folder", -1, SQLITE_STATIC);
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    // Resetting lets the same prepared statement run again for the next row.
    sqlite3_reset(stmt);
    // `ok` stops the loop at the first failed step or commit, and the function then returns -1.
    ok = ok && (batched || exec("COMMIT;"));
  }
  sqlite3_finalize(stmt);
  ok = ok && (!batched || exec("COMMIT;"));
  double ms = ms_since(start);
  sqlite3_close(raw);
  return ok ? writes / (ms / 1000) : -1;
}

void bench_db(const fs::path& work, int writes) {
  // The same writer figure appears in two rows: once against a single transaction and once against
  // a transaction per row.
  double ours = queued_writes_per_second(work / "writes.sqlite", writes);
  double batched = raw_writes_per_second(work / "raw.sqlite", writes, true);
  double per_row = raw_writes_per_second(work / "raw-per-row.sqlite", writes, false);
  if (batched < 0 || per_row < 0) return failure("database writes", "raw SQLite inserts failed");
  row(std::to_string(writes) + " database writes", ours / 1000, "k/s", "raw SQLite, one txn", batched / 1000,
      ">= 0.50 of raw");
  row(std::to_string(writes) + " database writes", ours / 1000, "k/s", "raw SQLite, txn per row", per_row / 1000, "-",
      "the writer commits each write");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int files = 50000;
  int writes = 100000;
  int corpus_mb = 20;
  const std::vector<std::string> names = {"start", "version", "memory", "keystroke", "log", "tokenizer", "walk", "db"};
  std::set<std::string> only;
  // Arguments are read in pairs, flag then value, so every flag needs a value. A lone trailing
  // flag exits with status 2.
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n";
      return 2;
    }
    std::string value = argv[i + 1];
    if (flag == "--only") {
      std::istringstream parts(value);
      std::string name;
      // --only takes a comma-separated list, and repeated --only options add to the same set. An
      // unknown name stops with status 2 before anything runs.
      while (std::getline(parts, name, ',')) {
        if (std::ranges::find(names, name) == names.end()) {
          std::cerr << "unknown measure: " << name
                    << " (one of start, version, memory, keystroke, log, tokenizer, "
                       "walk, db)\n";
          return 2;
        }
        only.insert(name);
      }
      continue;
    }
    // atoi gives 0 for text that is not a number, so "abc" is rejected along with zero and
    // negative counts.
    int n = std::atoi(value.c_str());
    if (n <= 0) {
      std::cerr << "not a positive count for " << flag << ": " << value << "\n";
      return 2;
    }
    if (flag == "--runs") {
      runs = n;
    } else if (flag == "--files") {
      files = n;
    } else if (flag == "--writes") {
      writes = n;
    } else if (flag == "--corpus-mb") {
      corpus_mb = n;
    } else {
      std::cerr << "unknown option: " << flag << "\n";
      return 2;
    }
  }
  // With no --only, every measure runs. The measures always run in the fixed order below, whatever
  // order --only names them in.
  auto wanted = [&only](const std::string& name) { return only.empty() || only.contains(name); };
  char tmpl[] = "/tmp/quarvo-bench-XXXXXX";
  // mkdtemp replaces the X's to create a unique new folder. Homes, the project, trees, the corpus
  // and the databases all live there and are removed together at the end.
  fs::path work = mkdtemp(tmpl);
  if (wanted("start")) bench_start(work, runs);
  if (wanted("version")) bench_version(runs);
  if (wanted("memory")) bench_memory(work);
  if (wanted("keystroke")) bench_keystrokes();
  if (wanted("log")) bench_log(runs);
  if (wanted("tokenizer")) bench_tokenizer(work, corpus_mb);
  if (wanted("walk")) bench_walk(work, files, runs);
  if (wanted("db")) bench_db(work, writes);
  fs::remove_all(work);
  // 0 when every selected measure printed a row, and 1 when any of them failed.
  return g_status;
}
