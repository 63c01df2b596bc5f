#pragma once

// The shared state behind a Process. Coroutines hold it by shared_ptr, so a
// moved Process or a task that outlives its caller never sees a dangling object.

#include <functional>
#include "platform/aio/asio.hpp"

#include "platform/proc/process.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace proc {

namespace asio = boost::asio;

struct Reader {
  explicit Reader(const char* n) : name(n) {}
  const char* name;
  std::optional<asio::readable_pipe> pipe;
  std::string buffer;       // read from the pipe, not yet handed out
  std::size_t dropped = 0;  // bytes read past the capture limit and discarded
  bool eof = false;
  bool busy = false;      // a read is in progress
  bool skipping = false;  // read_line is discarding the rest of an over-long line
};

struct Process::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Kills what is left of the group and reaps the leader, blocking.
  ~State();

  pid_t pid = -1;
  std::string program;
  std::optional<asio::posix::stream_descriptor> exit_watch;  // the pidfd
  std::optional<asio::writable_pipe> in;
  bool writing = false;
  Reader out{"stdout"};
  Reader err{"stderr"};
  std::size_t line_limit = DEFAULT_LINE_LIMIT;
  std::optional<int> status;  // once the leader has been seen to exit
  bool reaped = false;
};

// Checks without blocking or reaping whether the leader has exited; records its status.
bool poll_exit(Process::State& st);

// Moves what has been read from both streams, and the counts of bytes dropped, into `result`.
void take_output(Process::State& st, RunResult& result);

// communicate(). With `after_exit`, output is read after the leader's exit for
// at most that long; then the reads are cancelled, whatever holds the pipes open.
aio::Task<RunResult> communicate(std::shared_ptr<Process::State> st, std::string input,
                                 std::optional<aio::Duration> after_exit);

// Process trees (tree.cpp).

// Once per process: SIGPIPE ignored when it was at its default, and this
// process made a child subreaper, so that orphaned descendants of its children
// are re-parented to it rather than to init.
void prepare_for_children();

// Runs `start` (which starts a child and returns its pid, or -1) and registers
// the child as a leader, whose exit the orphan reaper leaves to its pidfd.
// Exited orphans are reaped first.
pid_t start_leader(const std::function<pid_t()>& start);

// Unregisters a leader after it has been reaped, and reaps exited orphans.
void leader_reaped(pid_t pid);

// Sends `sig` to every live process of the child's tree: its process group,
// its descendants, and the orphans adopted from it (see tree.cpp). False when
// none was alive. Nothing once the leader has been reaped.
bool signal_tree(const Process::State& st, int sig);

// SIGKILL to the tree until none of it is alive (bounded), then reaps the orphans.
void kill_tree(const Process::State& st);

}  // namespace proc

QUARVO_EXPORT_END
