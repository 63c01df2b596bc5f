#pragma once

// Child processes on the event loop.
//
// A child is started with posix_spawn as the leader of a process group of its
// own, with an empty signal mask, every signal at its default disposition and
// no descriptor but its three standard streams. Its exit is watched through a
// pidfd. The leader is reaped only when terminate() ends or the Process is
// destroyed, so a signal sent to its group can never reach a recycled group id.
// Destroying a Process kills what is left of its tree (SIGKILL) and reaps it.
//
// The child's tree is its process group, its descendants, and the descendants
// that left both (setsid, setpgrp) and were orphaned. The first spawn makes this
// process a child subreaper, so such orphans are re-parented to it rather than
// to init; the layer finds them by walking /proc. An orphan that left the
// child's group carries no trace of its origin: it is counted to the live child
// started last before it. Exited orphans are reaped when a child starts or is
// reaped; the leaders themselves are reaped only as said above, so no exit
// status watched through a pidfd is taken away. Every exited child of this
// process that was not started by this layer counts as an orphan: start
// children with this layer only.
//
// Every awaitable operation is cancellable. A cancelled operation raises
// aio::Cancelled and leaves the child running: the caller decides what to do
// with it (terminate() in its cleanup, for instance). Bytes read from a pipe are
// never lost to a cancel; they wait for the next read.
//
// The first spawn also sets SIGPIPE to ignored in this process when it was at its
// default, so that writing to a child that has gone away raises an error
// instead of killing the program. Children still start with SIGPIPE at default.
//
// Loop thread only; a Process must not outlive its aio::Loop.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace proc {

// What a standard stream of the child is connected to.
enum class Stdio {
  PIPE,     // a pipe to this process
  INHERIT,  // this process's own stream
  DEVNULL,  // /dev/null
};

// The child's output streams.
enum class Stream { STDOUT, STDERR };

// Longest line read_line accepts by default, in bytes, without its newline.
inline constexpr std::size_t DEFAULT_LINE_LIMIT = 64 * 1024;

// Bytes of each output stream that communicate() and run() keep. What follows
// is read (so the child is not blocked), counted and discarded.
inline constexpr std::size_t CAPTURE_LIMIT = 10 * 1024 * 1024;

// How long run() without a time-out reads output after the child has exited,
// when a background descendant still holds its stdout or stderr open.
inline constexpr aio::Duration OUTPUT_WAIT_AFTER_EXIT = std::chrono::seconds(2);

// Failures of this layer: ordinary errors.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The child could not be started; `code()` is the errno (ENOENT, EACCES, ...).
class SpawnError : public Error {
 public:
  SpawnError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// read_line met a line longer than the limit. The line is discarded, up to and
// including its newline, so the next read_line returns the line after it.
class LineTooLongError : public Error {
 public:
  using Error::Error;
};

// How a child ended, as Python reports it: the exit code, or the negative
// number of the signal that killed it (-15 for SIGTERM).
std::optional<int> exit_code_of(int returncode);
std::optional<int> signal_of(int returncode);

struct Options {
  std::string cwd;                         // working directory; empty: this process's
  std::map<std::string, std::string> env;  // variables to set in the child
  bool inherit_env = true;                 // false: `env` is the whole environment
  Stdio stdin_mode = Stdio::PIPE;
  Stdio stdout_mode = Stdio::PIPE;  // a pipe nobody reads stalls the child once full
  Stdio stderr_mode = Stdio::PIPE;
  std::size_t line_limit = DEFAULT_LINE_LIMIT;
};

struct RunResult {
  int returncode = 0;           // exit code, or -N after death by signal N
  std::string out;              // bytes the child wrote to stdout, the first CAPTURE_LIMIT
  std::string err;              // bytes the child wrote to stderr, the first CAPTURE_LIMIT
  std::size_t out_dropped = 0;  // bytes of stdout past CAPTURE_LIMIT, read and discarded
  std::size_t err_dropped = 0;  // bytes of stderr past CAPTURE_LIMIT, read and discarded
  bool timed_out = false;

  std::optional<int> exit_code() const { return exit_code_of(returncode); }
  std::optional<int> signal() const { return signal_of(returncode); }
};

struct RunOptions {
  std::string cwd;
  std::map<std::string, std::string> env;
  bool inherit_env = true;
  std::optional<aio::Duration> timeout;           // for the whole run, output and exit included
  std::optional<std::string> input;               // fed to stdin; without it stdin is /dev/null
  aio::Duration grace = std::chrono::seconds(2);  // between SIGTERM and SIGKILL on time-out or cancel
};

class Process;

// Starts argv[0] (looked up in PATH unless it holds a '/'; in the PATH of
// `options.env` when that sets one) with the arguments argv[1..]. Throws
// SpawnError when the child cannot be started, std::invalid_argument for an
// empty argv or a NUL byte in an argument, a variable or the directory.
Process spawn(std::vector<std::string> argv, Options options = {});

// Starts "/bin/sh -c <command>".
Process spawn_shell(std::string command, Options options = {});

// Starts the child, feeds it `options.input`, collects its output (see
// CAPTURE_LIMIT) and waits for its exit. On time-out, the child's whole tree is
// terminated (SIGTERM, `grace` for the child to exit, SIGKILL until none of it
// is left) and the result, holding what was read until then, has `timed_out`
// set; the call returns then even when something still holds a pipe open. On
// cancel, the tree is terminated the same way before Cancelled is raised.
//
// When the child exits while a background descendant still holds its stdout or
// stderr: with a time-out, output is read until the end of the streams or the
// time-out (which then ends the tree as above); without one, for at most
// OUTPUT_WAIT_AFTER_EXIT, after which the result holds what was read and the
// rest of the tree is killed. Spawn failures raise SpawnError.
aio::Task<RunResult> run(std::vector<std::string> argv, RunOptions options = {});

// run() of "/bin/sh -c <command>".
aio::Task<RunResult> run_shell(std::string command, RunOptions options = {});

class Process {
 public:
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;
  ~Process() = default;

  // The child's process id, which is also its process group id.
  pid_t pid() const;

  // The exit status once the child has exited (see RunResult::returncode), empty while it runs.
  std::optional<int> returncode() const;
  std::optional<int> exit_code() const;
  std::optional<int> signal() const;

  // Waits for the child to exit and returns its status (see returncode()).
  aio::Task<int> wait();

  // Up to `max` bytes from the stream: what is buffered, else what one read
  // gives. Empty at the end of the stream. Raises std::logic_error when the
  // stream is not a pipe or another read of it is in progress.
  aio::Task<std::string> read(Stream stream, std::size_t max = 64 * 1024);

  // Everything up to the end of the stream.
  aio::Task<std::string> read_all(Stream stream);

  // The next line, without its "\n"; a last line without one is returned as it
  // is; empty at the end of the stream. Raises LineTooLongError for a line
  // longer than Options::line_limit.
  aio::Task<std::optional<std::string>> read_line(Stream stream);

  // Writes all of `data` to the child's stdin. Raises Error when the child has
  // closed its end, std::logic_error when stdin is not an open pipe.
  aio::Task<void> write(std::string data);

  // Closes the child's stdin, so that it sees the end of its input.
  void close_stdin();

  // Writes `input` to stdin and closes it while reading stdout and stderr to
  // their ends concurrently (so a child filling one cannot stall on the other),
  // then waits for the exit. Output buffered by earlier reads is included; past
  // CAPTURE_LIMIT bytes a stream is drained and counted. A child that stops
  // reading its input early is no error.
  aio::Task<RunResult> communicate(std::string input = {});

  // Sends `sig` to the child alone; nothing once it has been reaped.
  void send_signal(int sig);

  // Sends `sig` to every live process of the child's tree (see above), each
  // found in /proc and signalled through a pidfd checked against its start
  // time, so a pid recycled meanwhile is never hit. Nothing once the child has
  // been reaped. False when none of the tree was alive.
  bool signal_tree(int sig);

  // Ends the child's tree (see above): SIGTERM to the tree, up to `grace` for
  // the child to exit, SIGKILL to the tree until none of it is alive (which
  // also ends descendants that ignored SIGTERM or outlived the child), then
  // reaps the child and the orphans. Cancelled during the grace period, it
  // kills the tree before raising Cancelled.
  aio::Task<void> terminate(aio::Duration grace);

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : st_(std::move(state)) {}
  friend Process spawn(std::vector<std::string> argv, Options options);
  friend aio::Task<RunResult> run(std::vector<std::string> argv, RunOptions options);

  std::shared_ptr<State> st_;
};

}  // namespace proc

QUARVO_EXPORT_END
