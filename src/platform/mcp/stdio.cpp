// The stdio transport: one JSON message per line over a child's stdin and stdout.

#include <exception>
#include <utility>

#include "platform/mcp/mcp.hpp"

namespace mcp {

// Shared through a shared_ptr by the transport, the reader task and each send or close in flight,
// so a task that outlives the transport still finds its state.
struct StdioTransport::State {
  std::optional<proc::Process> process;
  aio::Duration exit_grace;
  aio::Lock write_lock;
  aio::TaskRef reader;
  MessageHandler on_message;
  ClosedHandler on_closed;
  bool closing = false;

  // Takes the handler out before calling it, so on_closed runs at most once, whichever of the
  // reader's end or close() gets here first.
  void end(std::exception_ptr e) {
    if (auto handler = std::exchange(on_closed, nullptr)) handler(e);
  }
};

namespace {

using StatePtr = std::shared_ptr<StdioTransport::State>;

// Delivers each JSON line to on_message until the output ends or fails; every way out ends in
// end() with an error saying why.
aio::Task<void> read_messages(StatePtr st) {
  std::exception_ptr failure;
  try {
    for (;;) {
      auto line = co_await st->process->read_line(proc::Stream::STDOUT);
      if (!line) break;
      // A CRLF line arrives as "...\r", since read_line splits on LF only.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      // A line that is not JSON is not a message; servers print such lines at times.
      Json message = Json::parse(*line, nullptr, false);
      if (message.is_discarded()) continue;
      if (st->on_message) st->on_message(std::move(message));
    }
    failure = std::make_exception_ptr(Error(ErrorKind::CLOSED_STREAM, "the server closed its output"));
  } catch (const proc::LineTooLongError&) {
    failure = std::make_exception_ptr(Error(ErrorKind::PROTOCOL, "the server sent a message over the size limit"));
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(
        Error(ErrorKind::CLOSED_STREAM, std::string("reading from the server failed: ") + e.what()));
  }
  st->end(failure);
}

aio::Task<void> write_line(StatePtr st, std::string line) {
  // The lock keeps two sends from interleaving their bytes; the process is checked only once the
  // lock is held, since close() may reset it while a send waits.
  auto guard = co_await st->write_lock.acquire();
  if (!st->process) throw Error(ErrorKind::CLOSED_STREAM, "the transport is closed");
  try {
    co_await st->process->write(std::move(line));
  } catch (const proc::Error& e) {
    throw Error(ErrorKind::CLOSED_STREAM, std::string("the server no longer reads its input: ") + e.what());
  } catch (const std::logic_error& e) {
    throw Error(ErrorKind::CLOSED_STREAM, std::string("the transport is closed: ") + e.what());
  }
}

}  // namespace

// argv[0] is the command itself; a given env replaces the parent's environment instead of adding
// to it.
StdioTransport::StdioTransport(StdioParameters params, aio::Duration exit_grace) : st_(std::make_shared<State>()) {
  st_->exit_grace = exit_grace;
  proc::Options options;
  if (params.env) {
    options.env = std::move(*params.env);
    options.inherit_env = false;
  }
  options.stderr_mode = proc::Stdio::DEVNULL;
  options.line_limit = MAX_STDIO_MESSAGE;
  std::vector<std::string> argv{params.command};
  argv.insert(argv.end(), params.args.begin(), params.args.end());
  try {
    st_->process.emplace(proc::spawn(std::move(argv), std::move(options)));
  } catch (const proc::SpawnError& e) {
    throw Error::start(e.code(), e.what());
  } catch (const std::invalid_argument& e) {
    throw Error::start(EINVAL, e.what());
  }
}

// Clearing the handlers keeps a reader that still runs after the cancel from calling back into the
// owner.
StdioTransport::~StdioTransport() {
  if (st_->reader) st_->reader.cancel();
  st_->on_message = nullptr;
  st_->on_closed = nullptr;
}

void StdioTransport::start(MessageHandler on_message, ClosedHandler on_closed) {
  st_->on_message = std::move(on_message);
  st_->on_closed = std::move(on_closed);
  st_->reader = aio::spawn(read_messages(st_), "mcp-stdio-reader");
}

aio::Task<void> StdioTransport::send(Json message) {
  auto st = st_;
  if (st->closing || !st->process) throw Error(ErrorKind::CLOSED_STREAM, "the transport is closed");
  // Compact output holds no raw newline, as JSON escapes them inside strings, so the added LF is
  // the only line end; invalid UTF-8 is replaced rather than thrown.
  std::string line = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  // A write cut short would leave half a line in the stream: a cancelled send lets it finish.
  co_await aio::shield(write_line(st, std::move(line)));
}

// Order: end() first, so the handler sees "the transport is closed"; then EOF on stdin asks the
// server to quit within exit_grace; then terminate; then the reader stops and the process is
// dropped, after which send fails.
aio::Task<void> StdioTransport::close() {
  auto st = st_;
  if (st->closing) co_return;
  st->closing = true;
  st->end(std::make_exception_ptr(Error(ErrorKind::CLOSED_STREAM, "the transport is closed")));
  if (!st->process) co_return;
  st->process->close_stdin();
  if (!st->process->returncode()) {
    // settle absorbs the time-out, so a server that ignores EOF still reaches terminate; only a
    // cancel is raised.
    auto exited = co_await aio::settle(aio::wait_for(st->process->wait(), st->exit_grace));
    exited.raise_if_cancelled();
  }
  // Whatever the server left running ends with it.
  co_await st->process->terminate(st->exit_grace);
  if (st->reader) {
    st->reader.cancel();
    co_await st->reader.wait_done();
  }
  st->process.reset();
}

// Null once close() has finished.
proc::Process* StdioTransport::process() { return st_->process ? &*st_->process : nullptr; }

}  // namespace mcp
