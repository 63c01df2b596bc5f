/*
 * Runs the asynchronous side of a spawned child: waiting for its exit, reading its stdout and
 * stderr pipes, writing stdin, communicate and terminate. Each operation takes the shared
 * Process::State, so a spawned task keeps it alive, and the Process methods at the end only
 * forward here. Exit is found with waitid and WNOWAIT, which records the status but leaves the
 * child unreaped; reaping follows a kill, in terminate and the State destructor. Reads append to a
 * per-stream buffer that callers take from, and Busy flags reject a second read of one stream, or
 * write to stdin, while one runs.
 */
#include <fcntl.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include "platform/aio/asio.hpp"

#include "platform/proc/state.hpp"

namespace proc {
namespace {

// Each fill grows the buffer by this much, then trims it to the bytes read.
constexpr std::size_t CHUNK = 64 * 1024;

using State = Process::State;
using boost::system::error_code;

// Example: exit(3) gives 3; death by signal 9 gives -9.
int status_of(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : -info.si_status; }

// Reaps the leader, which has exited or been sent SIGKILL; blocks until then.
void reap(State& st) {
  // The waitid below has no WNOHANG, so calling this on a running leader blocks.
  if (st.reaped || st.pid <= 0) {
    return;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  // Set even when waitid fails, so the leader is never waited for twice; a status poll_exit
  // already recorded is kept.
  st.reaped = true;
  if (rc == 0 && !st.status) {
    st.status = status_of(info);
  }
  leader_reaped(st.pid);
}

// Marks a stream or stdin busy for the duration of one operation.
class Busy {
 public:
  Busy(bool& flag, const std::string& what) : flag_(flag) {
    if (flag_) {
      throw std::logic_error("another operation on " + what + " is in progress");
    }
    flag_ = true;
  }
  ~Busy() { flag_ = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  bool& flag_;
};

// STDOUT picks out, any other value err.
Reader& reader(State& st, Stream stream) {
  Reader& r = stream == Stream::STDOUT ? st.out : st.err;
  if (!r.pipe) {
    throw std::logic_error(std::string(r.name) + " of '" + st.program + "' is not a pipe");
  }
  return r;
}

aio::Task<int> wait_exit(std::shared_ptr<State> st) {
  co_await aio::checkpoint();
  // poll_exit comes first so an exit before the wait is not missed; each wakeup checks again.
  while (!poll_exit(*st)) {
    error_code ec;
    co_await st->exit_watch->async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    co_await aio::checkpoint();
    if (ec) {
      throw Error("waiting for '" + st->program + "': " + ec.message());
    }
  }
  co_return *st->status;
}

// Reads once from the pipe into the reader's buffer. The bytes are kept even
// when a cancel arrives with them. Past `keep` bytes in the buffer, they are
// counted as dropped and discarded.
aio::Task<void> fill(std::shared_ptr<State> st, Reader* r, std::size_t keep = std::string::npos) {
  co_await aio::checkpoint();
  std::size_t old = r->buffer.size();
  r->buffer.resize(old + CHUNK);
  error_code ec;
  std::size_t n = co_await r->pipe->async_read_some(asio::buffer(r->buffer.data() + old, CHUNK),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  r->buffer.resize(old + n);
  // Example: a buffer at keep - 10 bytes that reads 100 more counts 90 as dropped and ends at
  // exactly keep bytes.
  if (r->buffer.size() > keep) {
    r->dropped += r->buffer.size() - keep;
    r->buffer.resize(keep);
  }
  // EOF is recorded before any error is raised.
  if (ec == asio::error::eof) {
    r->eof = true;
  }
  co_await aio::checkpoint();
  if (ec && ec != asio::error::eof) {
    throw Error("reading " + std::string(r->name) + " of '" + st->program + "': " + ec.message());
  }
}

aio::Task<void> drain(std::shared_ptr<State> st, Reader* r, std::size_t keep = std::string::npos) {
  Busy busy(r->busy, r->name);
  // Clears skipping, so the tail of a dropped over-long line is kept as output.
  r->skipping = false;
  while (!r->eof) {
    co_await fill(st, r, keep);
  }
}

aio::Task<std::string> read_some(std::shared_ptr<State> st, Stream stream, std::size_t max) {
  co_await aio::checkpoint();
  if (max == 0) {
    throw std::invalid_argument("read of 0 bytes");
  }
  Reader& r = reader(*st, stream);
  Busy busy(r.busy, r.name);
  r.skipping = false;
  // Reads only when nothing is buffered; example: 10 buffered bytes and max 4 return 4 and leave
  // 6. An empty result means end of stream.
  if (r.buffer.empty() && !r.eof) {
    co_await fill(st, &r);
  }
  std::size_t n = std::min(max, r.buffer.size());
  std::string data = r.buffer.substr(0, n);
  r.buffer.erase(0, n);
  co_return data;
}

aio::Task<std::string> read_all(std::shared_ptr<State> st, Stream stream) {
  co_await aio::checkpoint();
  Reader& r = reader(*st, stream);
  // No keep limit: the whole stream stays in memory until EOF.
  co_await drain(st, &r);
  co_return std::exchange(r.buffer, std::string());
}

aio::Task<std::optional<std::string>> read_line(std::shared_ptr<State> st, Stream stream) {
  co_await aio::checkpoint();
  Reader& r = reader(*st, stream);
  Busy busy(r.busy, r.name);
  const std::size_t limit = st->line_limit;
  auto too_long = [&] {
    return LineTooLongError("a line of " + std::string(r.name) + " of '" + st->program + "' is longer than " +
                            std::to_string(limit) + " bytes");
  };
  std::size_t scanned = 0;  // bytes of the buffer known to hold no newline
  for (;;) {
    // Skipping drops the rest of a line already reported as too long, up to and including its LF.
    if (r.skipping) {
      auto nl = r.buffer.find('\n');
      if (nl == std::string::npos) {
        r.buffer.clear();
        if (r.eof) {
          r.skipping = false;
          co_return std::nullopt;
        }
      } else {
        r.buffer.erase(0, nl + 1);
        r.skipping = false;
      }
    }
    if (!r.skipping) {
      auto nl = r.buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        // The line excludes its LF (a CR stays); exactly limit bytes is allowed, longer is dropped
        // with its LF and raised.
        if (nl > limit) {
          r.buffer.erase(0, nl + 1);
          throw too_long();
        }
        std::string line = r.buffer.substr(0, nl);
        r.buffer.erase(0, nl + 1);
        co_return line;
      }
      // Example with limit 4 and "abcdef" buffered: it is cleared, skipping is set and the error
      // raised; a later call reading "gh\nxy\n" drops "gh\n" and returns "xy".
      if (r.buffer.size() > limit) {
        r.buffer.clear();
        // At EOF nothing remains to skip.
        r.skipping = !r.eof;
        throw too_long();
      }
      // The next search starts at the bytes the next fill adds.
      scanned = r.buffer.size();
      if (r.eof) {
        if (r.buffer.empty()) {
          co_return std::nullopt;
        }
        // A last line without LF comes back at EOF; nullopt only when nothing is buffered.
        co_return std::exchange(r.buffer, std::string());
      }
    }
    co_await fill(st, &r);
  }
}

aio::Task<void> write_all(std::shared_ptr<State> st, std::string data) {
  co_await aio::checkpoint();
  if (!st->in) {
    throw std::logic_error("stdin of '" + st->program + "' is not an open pipe");
  }
  Busy busy(st->writing, "stdin");
  error_code ec;
  co_await asio::async_write(*st->in, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  co_await aio::checkpoint();
  if (ec) {
    throw Error("writing to stdin of '" + st->program + "': " + ec.message());
  }
}

// Writes the input and closes stdin. A child that exits without reading all of
// its input is no failure.
aio::Task<void> feed(std::shared_ptr<State> st, std::string input) {
  struct CloseStdin {
    State* st;
    ~CloseStdin() { st->in.reset(); }
  } close{st.get()};
  if (input.empty() || !st->in) {
    co_return;
  }
  Busy busy(st->writing, "stdin");
  error_code ec;
  co_await asio::async_write(*st->in, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  co_await aio::checkpoint();
  if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset) {
    throw Error("writing to stdin of '" + st->program + "': " + ec.message());
  }
}

// Awaits every task. When one fails, the others are cancelled and awaited
// before the failure is raised.
aio::Task<void> join_all(std::vector<aio::Handle<void>> tasks) {
  std::exception_ptr failure;
  try {
    co_await aio::gather(tasks);
  } catch (const std::exception&) {
    // The other tasks keep running until cancelled below, so all are finished before the failure
    // leaves.
    failure = std::current_exception();
  }
  if (failure) {
    for (auto& t : tasks) {
      t.cancel();
    }
    for (auto& t : tasks) {
      co_await t.wait_done();
    }
    std::rethrow_exception(failure);
  }
}

// Awaits the tasks (as join_all) until the leader has exited and then for at
// most `limit`; tasks still reading then are cancelled.
aio::Task<void> join_until_after_exit(std::shared_ptr<State> st, std::vector<aio::Handle<void>> tasks,
                                      aio::Duration limit) {
  auto io = aio::spawn(join_all(std::move(tasks)), "communicate");
  auto exited = aio::spawn(wait_exit(st), "exit");
  struct CancelBoth {
    aio::TaskRef a, b;
    ~CancelBoth() {
      a.cancel();
      b.cancel();
    }
  } cancel_both{io, exited};
  co_await aio::wait({io, exited}, std::nullopt, aio::ReturnWhen::FIRST_COMPLETED);
  if (!io.done()) {
    co_await aio::wait({io}, limit);
  }
  if (!io.done()) {
    // Reads still open after the limit are cut off without error; what they read stays in the
    // buffers.
    io.cancel();
    co_await io.wait_done();
    co_return;
  }
  // Raises the I/O tasks' failure, if there was one.
  io.result();
}

}  // namespace

// Each pipe gets its own task, so the child is not left blocked on a full pipe while another is
// read; output past CAPTURE_LIMIT per stream is counted as dropped. With after_exit empty, as from
// Process::communicate, it waits for EOF on every pipe.
aio::Task<RunResult> communicate(std::shared_ptr<State> st, std::string input,
                                 std::optional<aio::Duration> after_exit) {
  co_await aio::checkpoint();
  if (!st->in && !input.empty()) {
    throw std::logic_error("stdin of '" + st->program + "' is not an open pipe");
  }
  std::vector<aio::Handle<void>> tasks;
  if (st->in) {
    tasks.push_back(aio::spawn(feed(st, std::move(input)), "stdin"));
  }
  if (st->out.pipe) {
    tasks.push_back(aio::spawn(drain(st, &st->out, CAPTURE_LIMIT), "stdout"));
  }
  if (st->err.pipe) {
    tasks.push_back(aio::spawn(drain(st, &st->err, CAPTURE_LIMIT), "stderr"));
  }
  if (after_exit) {
    co_await join_until_after_exit(st, std::move(tasks), *after_exit);
  } else {
    co_await join_all(std::move(tasks));
  }
  RunResult result;
  result.returncode = co_await wait_exit(st);
  take_output(*st, result);
  co_return result;
}

namespace {

// SIGTERM to the tree, up to grace for the exit, then kill_tree in every case, even after a clean
// exit, so what is left of the tree ends; a zero grace goes straight to the kill.
aio::Task<void> terminate(std::shared_ptr<State> st, aio::Duration grace) {
  co_await aio::checkpoint();
  if (st->reaped) {
    co_return;
  }
  signal_tree(*st, SIGTERM);
  bool cancelled = false;
  if (!poll_exit(*st) && grace > aio::Duration::zero()) {
    try {
      co_await aio::wait_for(wait_exit(st), grace);
    } catch (const aio::TimeoutError&) {
    } catch (const aio::Cancelled&) {
      cancelled = true;
    }
  }
  kill_tree(*st);
  // A cancel during the grace is raised only after the kill has been sent.
  if (cancelled) {
    throw aio::Cancelled{};
  }
  co_await wait_exit(st);
  reap(*st);
}

}  // namespace

// A status once found is cached. WNOWAIT leaves the child a zombie, so its pid is not reused until
// reap; si_pid of 0 means WNOHANG found it still running; other errors are raised.
bool poll_exit(State& st) {
  if (st.status) {
    return true;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    throw Error("waiting for '" + st.program + "': " + std::strerror(code));
  }
  if (info.si_pid == 0) {
    return false;
  }
  st.status = status_of(info);
  return true;
}

// Moves the buffers and drop counts into result, leaving them empty and zero.
void take_output(State& st, RunResult& result) {
  result.out = std::exchange(st.out.buffer, std::string());
  result.err = std::exchange(st.err.buffer, std::string());
  result.out_dropped = std::exchange(st.out.dropped, 0);
  result.err_dropped = std::exchange(st.err.dropped, 0);
}

// Killing first keeps the blocking reap from waiting on a live child.
Process::State::~State() {
  kill_tree(*this);
  reap(*this);
}

pid_t Process::pid() const { return st_->pid; }

// Polls once, without blocking, when no status is cached.
std::optional<int> Process::returncode() const {
  if (poll_exit(*st_)) {
    return st_->status;
  }
  return std::nullopt;
}

std::optional<int> Process::exit_code() const {
  auto rc = returncode();
  return rc ? exit_code_of(*rc) : std::nullopt;
}

std::optional<int> Process::signal() const {
  auto rc = returncode();
  return rc ? signal_of(*rc) : std::nullopt;
}

aio::Task<int> Process::wait() { return wait_exit(st_); }

aio::Task<std::string> Process::read(Stream stream, std::size_t max) { return read_some(st_, stream, max); }

aio::Task<std::string> Process::read_all(Stream stream) { return proc::read_all(st_, stream); }

aio::Task<std::optional<std::string>> Process::read_line(Stream stream) { return proc::read_line(st_, stream); }

aio::Task<void> Process::write(std::string data) { return write_all(st_, std::move(data)); }

// Closing the pipe gives the child EOF; a later write raises logic_error.
void Process::close_stdin() { st_->in.reset(); }

aio::Task<RunResult> Process::communicate(std::string input) {
  return proc::communicate(st_, std::move(input), std::nullopt);
}

// Does nothing after reap. The signal goes through the exit_watch pidfd, which refers to this
// child rather than to a pid number; ESRCH, a child already gone, is not an error.
void Process::send_signal(int sig) {
  if (st_->reaped) {
    return;
  }
  if (::pidfd_send_signal(st_->exit_watch->native_handle(), sig, nullptr, 0) != 0 && errno != ESRCH) {
    int code = errno;
    throw Error("cannot signal '" + st_->program + "': " + std::strerror(code));
  }
}

bool Process::signal_tree(int sig) { return proc::signal_tree(*st_, sig); }

aio::Task<void> Process::terminate(aio::Duration grace) { return proc::terminate(st_, grace); }

}  // namespace proc
