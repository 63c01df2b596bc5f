// Prints the responsiveness figures side by side with their reference points
// and goals: keystroke cost in a text area holding 1 KB to 1 MB, resize with a
// long log, the project walk against git's listing, queued database writes
// against raw SQLite with one transaction per row, and start to welcome text
// in a pseudo-terminal.
//
//   quarvo-responsiveness-bench [--runs N] [--files N] [--writes N]

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/richtext/text.hpp"
#include "platform/tui/app_harness.hpp"
#include "platform/tui/tui.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/db.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time on the monotonic steady clock, as fractional milliseconds, so a keystroke costing
// well under one millisecond still shows digits.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value so that sorting leaves the caller's vector alone. With an even count
// it picks the upper middle: the sorted samples {1, 2, 3, 9} give v[2] = 3. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Calls `once` `runs` times in a row, each call timing itself, and reduces the times to their
// median. A `runs` of zero or less gives 0.
double median_of(int runs, const std::function<double()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(once());
  return median(times);
}

// Prints one table line. The ratio is ours divided by the reference, so 30 ms against 20 ms prints
// 1.50. A reference of 0 prints a ratio of 0 instead of dividing by zero.
void row(const std::string& what, double ours, const std::string& ref_name, double ref, const std::string& goal) {
  std::printf("%-34s %10.2f ms   %-22s %10.2f ms   ratio %5.2f   goal: %s\n", what.c_str(), ours, ref_name.c_str(), ref,
              ref > 0 ? ours / ref : 0.0, goal.c_str());
}

// Gives the command's exit status, or -1 when the shell did not exit normally, for example when a
// signal killed it.
int run_shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A project of `files` files in folders of 100, with build output, a
// dependency folder and logs that the ignore patterns leave out.
void make_tree(const fs::path& root, int files) {
  // Both ignore files are handed to the walk further down. The `!keep.log` line re-includes one
  // name that `*.log` would otherwise drop.
  std::ofstream(root / ".gitignore") << "node_modules/\nbuild/\n*.o\n*.log\n!keep.log\n__pycache__/\n.venv/\ndist\n";
  std::ofstream(root / ".quarvoignore") << "*.tmp\n";
  for (int i = 0; i < files; ++i) {
    // Folder index: src<i/1000>/m<(i/100)%10>. For example, i = 1234 goes to src1/m2.
    fs::path dir = root / ("src" + std::to_string(i / 1000)) / ("m" + std::to_string(i / 100 % 10));
    // The folder changes only when i crosses a multiple of 100, so it is created once, before its
    // first file is written.
    if (i % 100 == 0) fs::create_directories(dir);
    // The check for 10 comes first: i = 170 gets ".o" even though 17 divides it. i = 17 gets
    // ".log". Every other file is ".cpp".
    const char* ext = i % 10 == 0 ? ".o" : i % 17 == 0 ? ".log" : ".cpp";
    std::ofstream(dir / ("f" + std::to_string(i) + ext)) << "x";
  }
  // A tenth as many files again, all under node_modules/, which the .gitignore written above
  // excludes.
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
  // git needs a repository for ls-files, and `--exclude-standard` makes it read the same
  // .gitignore that the walk uses.
  run_shell("git -C '" + root.string() + "' init -q");
  fs::path cwd = fs::current_path();
  // The walk runs with the tree as the working directory. The previous directory is restored
  // before git is timed.
  fs::current_path(root);
  std::size_t listed = 0;
  double ours = median_of(runs, [&] {
    auto start = Clock::now();
    // `listed` is overwritten on each run, so the row reports the count from the last run.
    listed =
        quarvo::codebase::gen_project_files_list(root, std::vector<std::string>{".quarvoignore", ".gitignore"}).size();
    return ms_since(start);
  });
  fs::current_path(cwd);
  double git = median_of(runs, [&] {
    auto start = Clock::now();
    // This time includes starting the shell and the git process. The listing itself is discarded.
    run_shell("git -C '" + root.string() + "' ls-files --cached --others --exclude-standard > /dev/null");
    return ms_since(start);
  });
  row("walk " + std::to_string(files) + " files (" + std::to_string(listed) + " listed)", ours, "git ls-files", git,
      "<= 1.5x");
}

// A log above a text area, as the app's window has them.
class EditorApp : public tui::App {
 public:
  // These are non-owning pointers, set in compose(). The widgets themselves are owned by the
  // vector handed to the framework.
  tui::RichLog* log = nullptr;
  tui::TextArea* input = nullptr;

 protected:
  // The log comes first and the text area second. The text area takes focus, so typed keys go into
  // it.
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    std::vector<std::unique_ptr<tui::Widget>> out;
    auto l = std::make_unique<tui::RichLog>("output-area", true, true);
    log = l.get();
    out.push_back(std::move(l));
    auto box = std::make_unique<tui::TextArea>("", "input");
    box->focus();
    input = box.get();
    out.push_back(std::move(box));
    return out;
  }
};

// Milliseconds per key typed into a text area holding `bytes` of text in
// lines of 80, each key handled and a frame drawn.
double keystroke_cost(std::size_t bytes, int keys) {
  // A fresh app per call, so the text from one size never carries into the next.
  EditorApp app;
  double per_key = 0;
  tui_test::drive(app, {120, 40}, [&](EditorApp* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    std::string text;
    while (text.size() < bytes) text += std::string(79, 'a') + "\n";
    text.resize(bytes);
    a->input->set_text(text);
    // The refresh and the idle wait come before the timer starts, so laying out the large text
    // once is not counted in the per-key cost.
    a->refresh();
    co_await a->wait_idle();
    auto start = Clock::now();
    // Each key is awaited in turn, handled and drawn. The total time is then divided by the number
    // of keys.
    for (int i = 0; i < keys; ++i) co_await tui_test::type(a, t, "x");
    per_key = ms_since(start) / keys;
  });
  return per_key;
}

// Milliseconds for one resize with `entries` log entries written.
double resize_cost(int entries, int runs) {
  EditorApp app;
  double cost = 0;
  tui_test::drive(app, {120, 40}, [&](EditorApp* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    // All entries are written and settled before any timing begins.
    for (int i = 0; i < entries; ++i) a->log->write(richtext::Text("log entry " + std::to_string(i)));
    co_await a->wait_idle();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      // The width alternates between 100 (even i) and 120 (odd i). The terminal starts at 120, so
      // every resize really changes the size.
      t->resize({static_cast<int>(100 + i % 2 * 20), 40});
      // Waiting for idle puts the relayout and redraw after the resize inside the measured time.
      co_await a->wait_idle();
      times.push_back(ms_since(start));
    }
    cost = median(times);
  });
  return cost;
}

void bench_typing_and_resize(int runs) {
  // The three sizes are 1 << 10 = 1 KB, 100 << 10 = 100 KB and 1 << 20 = 1 MB. Each is measured
  // with 20 keys.
  for (std::size_t bytes : {std::size_t{1} << 10, std::size_t{100} << 10, std::size_t{1} << 20}) {
    // These rows have no reference point, so the reference and ratio columns are printed blank.
    // bytes >> 10 gives KB: 102400 >> 10 = 100.
    std::printf("%-34s %10.2f ms   %-22s %10s      %11s   goal: <= 2 ms at 1 MB\n",
                ("keystroke at " + std::to_string(bytes >> 10) + " KB").c_str(), keystroke_cost(bytes, 20), "", "", "");
  }
  std::printf("%-34s %10.2f ms   %-22s %10s      %11s   goal: <= 16 ms\n", "resize with 100000 log entries",
              resize_cost(100000, runs), "", "", "");
}

// Both sides run the same statement against the same table layout.
constexpr const char* INSERT = "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)";

void bench_db(const fs::path& work, int writes) {
  fs::path path = work / "writes.sqlite";
  // Our timer starts before the database is opened, so it covers opening, starting the writer,
  // every queued write and the final flush and close.
  auto start = Clock::now();
  {
    quarvo::db::DB database(path.string());
    aio::Loop loop;
    // The coroutine lambda is called at once with the database and the count. aio::run drives it
    // to completion on the local loop.
    aio::run(loop, [](quarvo::db::DB* db, int n) -> aio::Task<void> {
      co_await db->start_writer();
      for (int i = 0; i < n; ++i) {
        co_await db->enqueue(INSERT, quarvo::db::Positional{"f" + std::to_string(i), std::string("summary")});
      }
      co_await db->flush_and_close();
    }(&database, writes));
  }
  double ours = ms_since(start);

  fs::path raw_path = work / "raw.sqlite";
  sqlite3* raw = nullptr;
  sqlite3_open(raw_path.c_str(), &raw);
  // The raw side uses WAL mode with synchronous=NORMAL. Creating the table happens before its
  // timer starts.
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE folder_summaries (rel_path TEXT "
               "PRIMARY KEY, summary TEXT);",
               nullptr, nullptr, nullptr);
  start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, INSERT, -1, &stmt, nullptr);
  for (int i = 0; i < writes; ++i) {
    std::string key = "f" + std::to_string(i);
    // Each row gets its own IMMEDIATE transaction. This is the reference the header describes.
    sqlite3_exec(raw, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the key, since `key` dies at the end of each iteration.
    // The literal outlives the statement, so SQLITE_STATIC is enough for it.
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "summary", -1, SQLITE_STATIC);
    sqlite3_step(stmt);
    // The reset lets the one prepared statement be stepped again. Its bindings are replaced on the
    // next iteration.
    sqlite3_reset(stmt);
    sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  row(std::to_string(writes) + " database writes", ours, "raw SQLite", ms_since(start), "<= 1.2x");
}

// Milliseconds from spawning quarvo in a pseudo-terminal to its welcome text; -1 when it does not show.
double start_to_welcome(const fs::path& home, const fs::path& project) {
  auto start = Clock::now();
  int master = -1;
  // 40 rows by 120 columns, the same size the headless benches use.
  struct winsize size = {40, 120, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  // In the child: HOME points at the bench's own folder, so settings are read and written there.
  // Exit status 127 means chdir or exec failed.
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("TERM", "xterm-256color", 1);
    if (chdir(project.c_str()) != 0) _exit(127);
    execl(QUARVO_BIN, QUARVO_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  double result = -1;
  // There is a 10-second cap. poll waits at most 100 ms, so the deadline is checked again even
  // when nothing arrives.
  while (ms_since(start) < 10000) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    // End of file or a read error, for example after the child closed the terminal, stops waiting
    // and leaves the result at -1.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    // The search runs on all output seen so far, so the text is found even when it is split across
    // two reads.
    if (seen.find("Welcome to Quarvo") != std::string::npos) {
      result = ms_since(start);
      break;
    }
  }
  // SIGTERM first, then up to 50 checks 20 ms apart (one second) for the child to exit. A final
  // SIGKILL and a blocking waitpid make sure no child is left behind.
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return result;
}

void bench_start(const fs::path& work, int runs) {
  fs::path home = work / "home";
  fs::path project = work / "project";
  fs::create_directories(home);
  fs::create_directories(project);
  start_to_welcome(home, project);  // the first run writes the settings
  // A run that never shows the welcome text adds -1 to the samples the median is taken from.
  double ours = median_of(runs, [&] { return start_to_welcome(home, project); });
  std::printf("%-34s %10.2f ms   %-22s %10s      %11s   goal: <= 30 ms median\n", "start to welcome (pty)", ours, "",
              "", "");
}

}  // namespace

// Options come in flag and value pairs. A trailing flag without a value is ignored, because the
// loop needs i + 1 < argc.
int main(int argc, char** argv) {
  int runs = 5;
  int files = 50000;
  int writes = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    // atoi gives 0 for text that is not a number, so a non-numeric value is refused by the check
    // below.
    int value = std::atoi(argv[i + 1]);
    if (value <= 0) {
      std::cerr << "not a positive count for " << flag << ": " << argv[i + 1] << "\n";
      return 2;
    }
    if (flag == "--runs") {
      runs = value;
    } else if (flag == "--files") {
      files = value;
    } else if (flag == "--writes") {
      writes = value;
    } else {
      std::cerr << "unknown option: " << flag << "\n";
      return 2;
    }
  }
  // mkdtemp fills in the XXXXXX in place. The walk, database and start benches all share this
  // folder, which is removed at the end.
  char tmpl[] = "/tmp/quarvo-bench-XXXXXX";
  fs::path work = mkdtemp(tmpl);
  bench_typing_and_resize(runs);
  bench_walk(work, files, runs);
  bench_db(work, writes);
  bench_start(work, runs);
  fs::remove_all(work);
  return 0;
}
