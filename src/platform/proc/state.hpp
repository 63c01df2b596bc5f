#pragma once

// The shared state behind a Process. Coroutines hold it by shared_ptr, so a
// moved Process or a task that outlives its caller never sees a dangling object.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "platform/proc/process.hpp"

namespace proc {

namespace asio = boost::asio;

struct Reader {
  explicit Reader(const char* n) : name(n) {}
  const char* name;
  std::optional<asio::readable_pipe> pipe;
  std::string buffer;     // read from the pipe, not yet handed out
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

// Hands out and clears what has been read from a stream.
std::string take_buffered(Process::State& st, Stream stream);

}  // namespace proc
