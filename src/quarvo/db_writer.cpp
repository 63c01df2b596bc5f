// The writer: one task per DB object takes write items off a queue and applies
// each in its own transaction on the writer connection.
//
// States of the writer, kept in _writer_running, _shutting_down, _closed and
// _shutdown_event:
//   STOPPED: no writer task; writes are refused (DBWriterNotRunningError).
//     start_writer() -> RUNNING: a fresh queue, the writer thread started, the
//     writer connection opened on it with the schema ensured, the task spawned.
//     Every call on the writer connection runs on that thread, which is joined
//     when the connection is closed. A failure while starting leaves it
//     STOPPED with the shutdown event set.
//   RUNNING: the task applies items in queue order, what is queued taken
//     along and applied back to back in one call to the writer thread while
//     each commits on its first attempt. Otherwise per item: execute with
//     lock retries; a connection found unhealthy (a rollback that failed) is
//     RECONNECTED (closed, reopened, schema ensured) and the item tried once
//     more, unless a shutdown has begun.
//     The task ending by itself -> ENDED (still marked running): writes are
//     refused; start_writer() drains what is left and starts afresh.
//   SHUTTING DOWN (stop_writer() or close()): new writes refused, puts in
//     flight awaited (5 s), then a sentinel ends the loop (cancelled after
//     10 s); queued items get the stop's error. -> STOPPED after stop_writer(),
//     with the read connection kept; -> CLOSED after close(), which also closes
//     the read connection. CLOSED is final.
#include "quarvo/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/pytext/text.hpp"
#include "quarvo/db_internal.hpp"

namespace quarvo::db {

namespace fs = std::filesystem;
using namespace internal;
using namespace std::chrono_literals;

aio::Task<ConnPtr> DB::_reconnect_writer_connection(ConnPtr old_conn) {
  if (_shutdown_event.is_set()) throw DBWriterNotRunningError("Writer is shutting down; reconnect aborted.");
  try {
    co_await off_loop(old_conn, [old_conn] { old_conn->close(); });
  } catch (const std::exception&) {
    _logger->warn("Failed to close unhealthy writer connection:\n{}", describe(std::current_exception()));
  }
  ConnPtr conn = co_await _open_rw_connection(true, _writer_thread);
  auto schema = co_await aio::settle(_ensure_schema_exists(conn));
  if (!schema.ok()) {
    try {
      co_await off_loop(conn, [conn] { conn->close(); });
    } catch (const std::exception&) {
      // The schema failure below is the one to report; this connection is dropped either way.
    }
    schema.raise_if_not_ok();
  }
  _writer_conn = conn;
  co_return conn;
}

// ---- write execution -------------------------------------------------------------

double DB::compute_backoff_delay(double base, int attempt) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  double exp = base * std::pow(2.0, attempt);
  double jitter = std::uniform_real_distribution<double>(0.0, base)(rng);
  return std::min(exp + jitter, 2.0);
}

bool DB::is_lock_error_message(const std::string& msg_lower) {
  for (const char* s : detail::LOCK_ERROR_SUBSTRINGS) {
    if (msg_lower.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string DB::sanitize_params(const Params& params) {
  try {
    auto render = [](const auto& items, auto&& one, char open, char close) {
      std::string out(1, open);
      std::size_t n = 0;
      for (const auto& item : items) {
        if (n == 50) break;
        if (n > 0) out += ", ";
        out += one(item);
        ++n;
      }
      out += close;
      if (items.size() > 50) out += " ... +" + std::to_string(items.size() - 50) + " more";
      return out;
    };
    if (auto* pos = std::get_if<Positional>(&params)) {
      return render(*pos, [](const Value& v) { return value_repr(v); }, '[', ']');
    }
    if (auto* named = std::get_if<Named>(&params)) {
      return render(
          *named, [](const auto& e) { return pytext::str_repr(e.first) + ": " + value_repr(e.second); }, '{', '}');
    }
    return "None";
  } catch (const std::exception&) {
    return "<unprintable-params>";
  }
}

void DB::_log_permanent_write_failure(const std::string& sql, const Params& params, const std::exception_ptr& e) {
  _logger->error("Permanent write failure: sql={} params={} error={}", pytext::str_repr(sql), sanitize_params(params),
                 error_repr(e));
}

namespace {

using Attempt = detail::WriteAttempt;

Attempt run_attempt(Connection& conn, const std::string& sql, const Params& params) {
  Attempt a;
  try {
    conn.execute("BEGIN IMMEDIATE;");
    a.began = true;
    conn.execute(sql, params);
    conn.commit();
  } catch (...) {
    a.error = std::current_exception();
  }
  return a;
}

}  // namespace

aio::Task<bool> DB::_execute_with_retries(ConnPtr conn, ItemPtr item, const detail::WriteAttempt* first) {
  const std::string& sql = item->sql;
  double base = _uniform(0.05, 0.1);

  if (first == nullptr && co_await transaction_open(conn)) {
    _logger->warn("Writer connection was already in a transaction; rolling back defensively.");
    bool ok = true;
    try {
      ok = co_await _safe_rollback(conn);
    } catch (const std::exception&) {
      // ok stays true: the attempt that follows shows whether the connection still works.
    }
    if (!ok) throw detail::ConnUnhealthyError("Defensive rollback failed; connection may be poisoned.");
  }

  for (int attempt = 0; attempt <= item->max_retries; ++attempt) {
    Attempt a = attempt == 0 && first != nullptr
                    ? *first
                    : co_await off_loop(conn, [conn, item] { return run_attempt(*conn, item->sql, item->params); });
    if (!a.error) co_return true;

    bool operational = false;
    std::string text;
    try {
      std::rethrow_exception(a.error);
    } catch (const SqliteError& e) {
      operational = e.operational();
      text = e.what();
    } catch (const std::exception& e) {
      text = e.what();
    }
    const char* began_msg = operational ? "Rollback failed after OperationalError; connection may be poisoned."
                                        : "Rollback failed after exception; connection may be poisoned.";
    const char* tx_msg = operational
                             ? "Rollback failed (in_transaction) after OperationalError; connection may be poisoned."
                             : "Rollback failed (in_transaction) after exception; connection may be poisoned.";
    if (a.began) {
      if (!co_await _safe_rollback(conn)) throw detail::ConnUnhealthyError(began_msg, a.error);
    } else {
      if (co_await transaction_open(conn)) {
        bool ok = true;
        try {
          ok = co_await _safe_rollback(conn);
        } catch (const std::exception&) {
          // ok stays true; the error in hand is handled below.
        }
        if (!ok) throw detail::ConnUnhealthyError(tx_msg, a.error);
      }
    }
    if (!operational || !is_lock_error_message(lower_ascii(text))) std::rethrow_exception(a.error);

    if (attempt < item->max_retries) {
      double delay = compute_backoff_delay(base, attempt);
      _logger->debug("Lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, item->max_retries, delay, text);
      co_await aio::sleep(seconds(delay));
      continue;
    }
    if (!item->future) {
      _logger->warn("Lock timeout after {} retries for SQL: {}", item->max_retries, pytext::str_repr(sql));
      co_return false;
    }
    if (!item->raise_on_lock_timeout) co_return false;
    throw DBLockTimeoutError(
        "Lock timeout after " + std::to_string(item->max_retries) + " retries for SQL: " + pytext::str_repr(sql),
        a.error);
  }
  co_return false;
}

// ---- writer loop ----------------------------------------------------------------

void DB::_resolve(const ItemPtr& item, std::exception_ptr e) {
  if (item->future && !item->future->done()) {
    auto fut = *item->future;  // shares the state
    fut.set_exception(std::move(e));
  }
}

void DB::_resolve(const ItemPtr& item, bool ok) {
  if (item->future && !item->future->done()) {
    auto fut = *item->future;
    fut.set_result(ok);
  }
}

aio::Task<void> DB::_handle_item(ItemPtr item, bool& stop, const detail::WriteAttempt* first) {
  auto shutting = [] { return std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down.")); };
  if (item == detail::SENTINEL) {
    stop = true;
    co_return;
  }
  // An item whose first attempt was made is in hand already.
  if (first == nullptr && _shutdown_event.is_set()) {
    _resolve(item, shutting());
    stop = true;
    co_return;
  }
  const bool pending = item->future && !item->future->done();
  auto outcome = co_await aio::settle(_execute_with_retries(_writer_conn_current_, item, first));
  outcome.raise_if_cancelled();
  if (outcome.ok()) {
    _resolve(item, outcome.get());
    co_return;
  }
  const std::exception_ptr failure = outcome.error();
  bool unhealthy = false;
  bool lock_timeout = false;
  try {
    std::rethrow_exception(failure);
  } catch (const detail::ConnUnhealthyError&) {
    unhealthy = true;
  } catch (const DBLockTimeoutError&) {
    lock_timeout = true;
  } catch (...) {
    // Any other failure: neither flag applies.
  }
  if (unhealthy) {
    if (_shutdown_event.is_set()) {
      _resolve(item, shutting());
      stop = true;
      co_return;
    }
    _logger->error("Writer connection unhealthy: {}. Reconnecting...", message_of(failure));
    auto second = co_await aio::settle(_retry_on_new_connection(item));
    second.raise_if_cancelled();
    if (second.ok()) {
      _resolve(item, second.get());
    } else if (item->future && !item->future->done()) {
      _resolve(item, second.error());
    } else {
      _log_permanent_write_failure(item->sql, item->params, second.error());
    }
    co_return;
  }
  if (pending && !item->future->done()) {
    _resolve(item, failure);
  } else if (lock_timeout) {
    _logger->error("Writer lock timeout (swallowed): {}", message_of(failure));
  } else {
    _log_permanent_write_failure(item->sql, item->params, failure);
  }
}

aio::Task<bool> DB::_retry_on_new_connection(ItemPtr item) {
  _writer_conn_current_ = co_await _reconnect_writer_connection(_writer_conn_current_);
  co_return co_await _execute_with_retries(_writer_conn_current_, item);
}

namespace {

// Items taken from the queue in one go.
constexpr std::size_t MAX_BATCH = 256;

struct BatchRun {
  std::size_t committed = 0;  // leading items applied on their first attempt
  bool failed = false;        // the next one's first attempt failed: `attempt`
  Attempt attempt;
};

}  // namespace

aio::Task<void> DB::_apply_batch(std::vector<ItemPtr>& in_hand, bool& stop) {
  // `in_hand` holds the item taken off the queue; what was taken along waits in _taken.
  if (!_shutdown_event.is_set() && in_hand.front() != detail::SENTINEL) {
    while (!_taken.empty() && _taken.front() != detail::SENTINEL) {
      in_hand.push_back(std::move(_taken.front()));
      _taken.pop_front();
    }
    // Set when this task ends, also by a cancel: the worker stops after the write in hand.
    auto halt = std::make_shared<std::atomic<bool>>(false);
    struct HaltOnExit {
      std::shared_ptr<std::atomic<bool>> flag;
      ~HaltOnExit() { flag->store(true); }
    } halt_on_exit{halt};
    // The common case back to back in one call: no transaction left open, and
    // each write commits on its first attempt. Anything else stops the run and
    // takes the per-item path.
    BatchRun run = co_await off_loop(_writer_conn_current_, [conn = _writer_conn_current_, writes = in_hand, halt] {
      BatchRun r;
      for (; r.committed < writes.size() && !halt->load(); ++r.committed) {
        bool open = false;
        try {
          open = conn->in_transaction();
        } catch (const std::exception&) {
          // Counts as none open, as on the per-item path.
        }
        if (open) break;
        r.attempt = run_attempt(*conn, writes[r.committed]->sql, writes[r.committed]->params);
        if (r.attempt.error) {
          r.failed = true;
          break;
        }
      }
      return r;
    });
    std::size_t next = 0;
    for (; next < run.committed; ++next) _resolve(in_hand[next], true);
    // The writes not started go back in front of the others taken along.
    std::size_t first_unstarted = run.failed ? next + 1 : next;
    _taken.insert(_taken.begin(), in_hand.begin() + static_cast<std::ptrdiff_t>(first_unstarted), in_hand.end());
    in_hand.resize(first_unstarted);
    if (run.failed) co_await _handle_item(in_hand[next], stop, &run.attempt);
    if (stop) co_return;
  } else {
    co_await _handle_item(in_hand.front(), stop);
    if (stop) co_return;
  }
  while (!_taken.empty() && !stop) {
    in_hand.assign(1, std::move(_taken.front()));
    _taken.pop_front();
    co_await _handle_item(in_hand.front(), stop);
  }
}

aio::Task<void> DB::_writer_loop() {
  auto queue = _queue;
  if (!queue || !_writer_conn) throw std::logic_error("writer started without a queue or a connection");
  _writer_conn_current_ = _writer_conn;
  _taken.clear();
  std::vector<ItemPtr> in_hand;
  for (;;) {
    bool stop = false;
    in_hand.clear();
    try {
      in_hand.push_back(co_await queue->get());
      // On an unbounded queue what is queued already is taken along, up to
      // the end marker; a bounded one keeps its items so that puts wait for room.
      if (queue->maxsize() == 0) {
        while (in_hand.front() != detail::SENTINEL && _taken.size() < MAX_BATCH &&
               (_taken.empty() || _taken.back() != detail::SENTINEL)) {
          auto more = queue->try_get();
          if (!more) break;
          _taken.push_back(std::move(*more));
        }
      }
      co_await _apply_batch(in_hand, stop);
    } catch (const aio::Cancelled&) {
      // The writes in hand left the queue: their waiters get the stop's error.
      auto exc = _stop_exc ? _stop_exc : std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down."));
      for (const auto& item : in_hand) {
        if (item != detail::SENTINEL) _resolve(item, exc);
      }
      co_return;
    } catch (const std::exception&) {
      _logger->critical("Writer loop internal error:\n{}", describe(std::current_exception()));
    }
    if (stop) co_return;
  }
}

aio::Task<void> DB::_drain_queue_resolve_futures(std::exception_ptr exc) {
  if (!_queue) co_return;
  int count = 0;
  std::exception_ptr failure;
  // Items the writer took along but did not start come first: they were queued before the rest.
  auto next = [this]() -> std::optional<ItemPtr> {
    if (_taken.empty()) return _queue->try_get();
    ItemPtr item = std::move(_taken.front());
    _taken.pop_front();
    return item;
  };
  while (auto item = next()) {
    ++count;
    if (*item != detail::SENTINEL) {
      try {
        _resolve(*item, exc);
      } catch (...) {
        failure = std::current_exception();
        break;
      }
    }
  }
  if (count > 0) _logger->debug("Drained {} queued write items during shutdown.", count);
  if (failure) std::rethrow_exception(failure);
}

aio::Task<void> DB::_stop_writer_task_and_drain(std::exception_ptr shutdown_exc) {
  if (!_queue) co_return;
  _stop_exc = shutdown_exc;
  auto stopped = co_await aio::settle(_end_writer_task());
  if (stopped.cancelled() && _writer_task && !_writer_task.done()) _writer_task.cancel();
  try {
    co_await _drain_queue_resolve_futures(shutdown_exc);
  } catch (const std::exception&) {
    _logger->error("Failed while draining write queue during shutdown: {}", describe(std::current_exception()));
  }
  stopped.raise_if_not_ok();
}

aio::Task<void> DB::_end_writer_task() {
  if (!_queue->try_put(detail::SENTINEL)) {
    bool ok = true;
    try {
      co_await aio::wait_for(_queue->put(detail::SENTINEL), 1s);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) _logger->warn("Failed to enqueue sentinel promptly; proceeding to cancel writer task.");
  }
  if (_writer_task) {
    auto task = _writer_task;
    auto res = co_await aio::wait({task}, 10s);
    if (!res.pending.empty()) {
      _logger->warn("Writer task timed out during shutdown; cancelling...");
      task.cancel();
      co_await task.wait_done();
      if (!task.cancelled() && task.exception()) {
        _logger->error("Writer task error after cancel: {}", describe(task.exception()));
      }
    } else if (!task.cancelled() && task.exception()) {
      _logger->error("Writer task error during shutdown: {}", describe(task.exception()));
    }
  }
}

// Closes the connection held in `slot` off the loop; a failure is only logged.
aio::Task<void> DB::_close_conn(ConnPtr& slot, std::string_view which) {
  ConnPtr conn = std::exchange(slot, nullptr);
  if (!conn) co_return;
  try {
    co_await off_loop(conn, [conn] { conn->close(); });
  } catch (const std::exception&) {
    _logger->critical("Failed to close {} connection:\n{}", which, describe(std::current_exception()));
  }
}

// Closes the writer connection, then ends the writer thread once what it was given has run.
aio::Task<void> DB::_close_writer_conn() {
  co_await _close_conn(_writer_conn, "writer");
  if (auto thread = std::exchange(_writer_thread, nullptr)) co_await off_loop([thread] { thread->join(); });
}

aio::Task<void> DB::_close_read_conn() { return _close_conn(_read_conn, "read"); }

// ---- lifecycle --------------------------------------------------------------------

aio::Task<void> DB::start_writer() {
  auto guard = co_await _lifecycle_lock.acquire();
  _check_open();
  _bind_loop();
  if (_writer_running && _writer_task && !_writer_task.done()) {
    _logger->debug("start_writer(): writer already running; no-op.");
    co_return;
  }
  if (_writer_running) {
    // The writer ended by itself: release what is left of that run first.
    co_await _drain_queue_resolve_futures(
        std::make_exception_ptr(DBWriterNotRunningError("Writer stopped; pending writes cancelled.")));
    co_await _close_writer_conn();
    _writer_running = false;
    _writer_task = {};
  }
  auto launched = co_await aio::settle(_launch_writer());
  launched.raise_if_cancelled();
  if (launched.failed()) {
    _writer_running = false;
    _writer_task = {};
    _shutting_down = true;
    _shutdown_event.set();
    co_await _close_writer_conn();
    launched.raise_if_not_ok();
  }
}

aio::Task<void> DB::_launch_writer() {
  _create_new_writer_queue();
  _writer_thread = std::make_shared<aio::Worker>();
  _writer_conn = co_await _open_rw_connection(true, _writer_thread);
  co_await _ensure_schema_exists(_writer_conn);
  _shutting_down = false;
  _shutdown_event.clear();
  _stop_exc = nullptr;
  _writer_task = aio::spawn([this]() -> aio::Task<void> { co_await _writer_loop(); }, "quarvo.db.writer");
  _writer_running = true;
  _logger->debug("start_writer(): writer started.");
}

aio::Task<void> DB::stop_writer() {
  auto guard = co_await _lifecycle_lock.acquire();
  _check_open();
  _bind_loop();
  if (!_writer_running) {
    _logger->debug("stop_writer(): writer not running; no-op.");
    co_return;
  }
  _shutting_down = true;
  _shutdown_event.set();
  auto stopped = co_await aio::settle([](DB& self) -> aio::Task<void> {
    co_await self._wait_pending_puts(5.0);
    co_await self._stop_writer_task_and_drain(
        std::make_exception_ptr(DBWriterNotRunningError("Writer stopped; pending writes cancelled.")));
  }(*this));
  co_await _close_writer_conn();
  _writer_task = {};
  _writer_running = false;
  _shutting_down = false;
  stopped.raise_if_not_ok();
  _logger->debug("stop_writer(): writer stopped; writer connection closed; read connection kept open.");
}

aio::Task<void> DB::close() {
  auto guard = co_await _lifecycle_lock.acquire();
  if (_closed) co_return;
  _bind_loop(true);
  _closed = true;
  _shutting_down = true;
  _shutdown_event.set();
  co_await _wait_pending_puts(5.0);
  auto stopped = co_await aio::settle([](DB& self) -> aio::Task<void> {
    if (self._writer_running) {
      co_await self._stop_writer_task_and_drain(
          std::make_exception_ptr(DBClosedError("DB closed; pending writes cancelled.")));
    }
  }(*this));
  co_await _close_writer_conn();
  {
    auto read_guard = co_await _read_op_lock.acquire();
    co_await _close_read_conn();
  }
  _writer_task = {};
  _writer_running = false;
  _queue = nullptr;
  _shutting_down = false;
  stopped.raise_if_not_ok();
}

aio::Task<bool> DB::flush(FlushOptions opts) {
  _check_open();
  _bind_loop();
  _require_writer();
  aio::Future<bool> fut;
  auto item = std::make_shared<const detail::WriteItem>(
      detail::WriteItem{"SELECT 1;", Params{}, fut, std::max(0, opts.max_retries), opts.raise_on_error});
  co_await _put_write_item(item);
  if (!opts.timeout) {
    bool done = co_await fut.wait();
    co_await aio::checkpoint();  // a cancel that came with the outcome
    co_return done;
  }
  bool timed_out = false;
  std::exception_ptr timeout_error;
  try {
    co_return co_await aio::wait_for(fut.wait(), seconds(*opts.timeout));
  } catch (const aio::TimeoutError&) {
    timed_out = true;
    timeout_error = std::current_exception();
  }
  if (timed_out && opts.raise_on_error) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *opts.timeout);
    throw DBFlushTimeoutError(
        std::string("flush() timed out after ") + buf + "s while waiting for queued writes to drain.", timeout_error);
  }
  co_return false;
}

aio::Task<bool> DB::flush_and_close(FlushOptions opts) {
  if (!_writer_running) {
    co_await close();
    co_return true;
  }
  co_return co_await aio::finally(flush(std::move(opts)), close());
}

// ---- enqueueing ----------------------------------------------------------------

aio::Task<void> DB::_pending_puts_inc() {
  auto guard = co_await _pending_puts_lock.acquire();
  if (++_pending_puts == 1) _pending_puts_drained.clear();
}

aio::Task<void> DB::_pending_puts_dec() {
  // The count must come down also for a put whose caller has a cancel pending,
  // so a free lock is taken without a cancellation point. Neither side holds it
  // across a suspension, so it is always free here.
  aio::Lock::Guard guard;
  if (_pending_puts_lock.try_acquire()) {
    guard = aio::Lock::Guard(&_pending_puts_lock);
  } else {
    guard = co_await _pending_puts_lock.acquire();
  }
  if (_pending_puts > 0) --_pending_puts;
  if (_pending_puts == 0) _pending_puts_drained.set();
}

aio::Task<void> DB::_wait_pending_puts(std::optional<double> timeout) {
  if (!timeout) {
    co_await _pending_puts_drained.wait();
    co_return;
  }
  bool timed_out = false;
  try {
    co_await aio::wait_for(_pending_puts_drained.wait(), seconds(*timeout));
  } catch (const aio::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    _logger->warn("Timed out waiting for pending queue puts to finish (pending={}); proceeding with shutdown.",
                  _pending_puts);
  }
}

aio::Task<void> DB::_put_write_item(ItemPtr item) {
  std::shared_ptr<aio::Queue<ItemPtr>> queue;
  {
    auto guard = co_await _lifecycle_lock.acquire();
    if (_closed) throw DBClosedError("DB is closed.");
    if (_shutting_down) throw DBWriterNotRunningError("Writer is shutting down; no new writes accepted.");
    if (!_queue || !_writer_running) throw DBWriterNotRunningError("Writer not available for writes.");
    queue = _queue;
    if (queue->size() >= LARGE_QUEUE_WARN_THRESHOLD) _logger->warn("Write queue depth high: {}", queue->size());
    co_await _pending_puts_inc();
  }
  auto put = co_await aio::settle(_put_on_queue(queue, item));
  co_await _pending_puts_dec();
  put.raise_if_cancelled();
  // A cancel that reached the caller after its last wait had ended.
  co_await aio::checkpoint();
  put.raise_if_not_ok();
}

aio::Task<void> DB::_put_on_queue(std::shared_ptr<aio::Queue<ItemPtr>> queue, ItemPtr item) {
  if (_shutdown_event.is_set()) throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
  if (queue->try_put(item)) co_return;
  auto put = aio::spawn([queue, item]() -> aio::Task<void> { co_await queue->put(item); }, "quarvo.db.queue_put");
  auto watch = aio::spawn([this]() -> aio::Task<void> { co_await _shutdown_event.wait(); }, "quarvo.db.shutdown_wait");
  auto waited = co_await aio::settle(aio::wait({put, watch}, std::nullopt, aio::ReturnWhen::FIRST_COMPLETED));
  // A put that finished has landed on the queue, whatever the watcher did.
  bool landed = put.done() && !put.cancelled() && !put.exception();
  if (!put.done()) put.cancel();
  if (!watch.done()) watch.cancel();
  co_await put.wait_done();
  co_await watch.wait_done();
  landed = landed || (put.done() && !put.cancelled() && !put.exception());
  // The caller's cancellation always reaches it; an item that landed all
  // the same stays queued and is executed.
  waited.raise_if_not_ok();
  if (!landed) throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
}

aio::Task<void> DB::enqueue(std::string sql, Params params) {
  try {
    _check_open();
    _bind_loop();
    _require_writer();
    auto item = std::make_shared<const detail::WriteItem>(std::move(sql), std::move(params), std::nullopt, 10, false);
    co_await _put_write_item(item);
  } catch (const DBError& e) {
    _logger->warn("enqueue(): write failed fast: {}", e.what());
  } catch (const std::exception&) {
    _logger->error("enqueue(): unexpected error:\n{}", describe(std::current_exception()));
  }
}

aio::Task<bool> DB::enqueue_and_wait(std::string sql, Params params, long max_retries, bool raise_on_error) {
  _check_open();
  _bind_loop();
  _require_writer();
  aio::Future<bool> fut;
  int retries = static_cast<int>(std::clamp<long>(max_retries, 0, 1'000'000));
  auto item =
      std::make_shared<const detail::WriteItem>(std::move(sql), std::move(params), fut, retries, raise_on_error);
  co_await _put_write_item(item);
  bool ok = co_await fut.wait();
  co_await aio::checkpoint();  // a cancel that came with the outcome
  co_return ok;
}

}  // namespace quarvo::db
