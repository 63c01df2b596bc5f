#include "quarvo/db.hpp"

#include <sqlite3.h>

#include <algorithm>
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

// IF NOT EXISTS lets this run on every start; rel_path is the key, so there is at most one row per
// relative path.
const char* const FILE_SUMMARIES_SCHEMA = R"(
                CREATE TABLE IF NOT EXISTS file_summaries (
                    rel_path TEXT PRIMARY KEY,
                    data_json TEXT NOT NULL,
                    short_summary TEXT NOT NULL,
                    checksum TEXT NOT NULL,
                    size INTEGER NOT NULL DEFAULT 0,
                    mtime_ns INTEGER NOT NULL DEFAULT 0,
                    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
                );
                )";

const char* const FOLDER_SUMMARIES_SCHEMA = R"(
                CREATE TABLE IF NOT EXISTS folder_summaries (
                    rel_path TEXT PRIMARY KEY,
                    summary TEXT NOT NULL,
                    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
                );
                )";

// The marker holds no future, so resolving it reaches no caller; a WriteItem built from equal
// fields is still a different object and is not the marker.
const ItemPtr detail::SENTINEL =
    std::make_shared<const detail::WriteItem>(detail::WriteItem{"", Params{}, std::nullopt, 0, false});

SqliteError::~SqliteError() = default;
DBError::~DBError() = default;
DBClosedError::~DBClosedError() = default;
DBWriterNotRunningError::~DBWriterNotRunningError() = default;
DBLockTimeoutError::~DBLockTimeoutError() = default;
DBFlushTimeoutError::~DBFlushTimeoutError() = default;
detail::ConnUnhealthyError::~ConnUnhealthyError() = default;
// ---- Row --------------------------------------------------------------------

void Row::set(const std::string& name, Value v) {
  // A linear scan keeps result-column order: a repeated name overwrites its value in place instead
  // of adding a second entry.
  for (auto& [k, val] : entries_) {
    if (k == name) {
      val = std::move(v);
      return;
    }
  }
  entries_.emplace_back(name, std::move(v));
}

const Value* Row::find(const std::string& name) const {
  for (const auto& [k, v] : entries_) {
    if (k == name) return &v;
  }
  return nullptr;
}

const Value& Row::at(const std::string& name) const {
  const Value* v = find(name);
  if (v == nullptr) throw std::out_of_range("no column " + name);
  return *v;
}
// ---- construction, binding, paths ---------------------------------------------

DB::DB(std::optional<std::string> path, std::optional<long> max_queue_size, logger::Logger logger)
    : _path(std::move(path)),
      _max_queue_size(max_queue_size.value_or(0)),
      _logger(logger ? std::move(logger) : logger::get("quarvo.db")),
      _rng(std::random_device{}()) {
  // The pending-put counter starts at zero, so the drained event starts set; otherwise a waiter
  // would block until some put came and went.
  _pending_puts_drained.set();
}

DB::~DB() {
  try {
    // Logging itself may throw, so it is wrapped.
    if (!_closed) _logger->debug("DB.__del__ called while not closed; no cleanup performed.");
  } catch (...) {
    // A destructor must not throw; the line is only a debugging aid.
  }
}

void DB::_bind_loop(bool best_effort) {
  aio::Loop* running = nullptr;
  try {
    // Loop::current throws std::logic_error when no loop is running on this thread.
    running = &aio::Loop::current();
  } catch (const std::logic_error&) {
    if (_loop != nullptr) {
      throw std::runtime_error(
          "DB.close()/lifecycle called without a running event loop, but this DB instance is already bound to a "
          "loop. Call close() from the same asyncio context that created/used the DB instance.");
    }
    // With best_effort and no loop ever bound, the call returns without binding anything.
    if (best_effort) return;
    throw;
  }
  // The first call with a running loop binds the instance to it; every later call must come from
  // that same loop.
  if (_loop == nullptr) {
    _loop = running;
    return;
  }
  if (_loop != running) {
    throw std::runtime_error(
        "DB instance used from a different asyncio event loop. Create one DB instance per event loop/thread/process.");
  }
}

std::string DB::db_path() const {
  // An empty path is refused just like a missing one.
  if (!_path || _path->empty()) throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
  std::string p = pytext::strip(*_path);
  // ":memory:" and "file:" URIs are returned untouched and create no directory.
  if (p == ":memory:" || p.starts_with("file:")) return p;
  // Only a bare "~" or a "~/" prefix is expanded; with HOME=/home/a, "~/d/x.db" becomes
  // "/home/a/d/x.db", and with HOME unset the path stays as given.
  if (p.starts_with("~") && (p.size() == 1 || p[1] == '/')) {
    if (const char* home = std::getenv("HOME")) p = std::string(home) + p.substr(1);
  }
  std::error_code ec;
  fs::path parent = fs::path(p).parent_path();
  // The error code is dropped, so a directory that cannot be made only shows up when the file is
  // opened.
  if (!parent.empty()) fs::create_directories(parent, ec);
  return p;
}

void DB::_create_new_writer_queue() {
  // A zero or negative maximum becomes a bound of 0, so a negative long never reaches the size_t
  // cast.
  std::size_t bound = _max_queue_size > 0 ? static_cast<std::size_t>(_max_queue_size) : 0;
  _queue = std::make_shared<aio::Queue<ItemPtr>>(bound);
}

// A new distribution is built on each call, drawing from [lo, hi) with the instance's shared
// engine.
double DB::_uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(_rng); }

// ---- checks -------------------------------------------------------------------

void DB::_check_open() const {
  if (_closed) throw DBClosedError("DB is closed; create a new instance to use the database.");
}

void DB::_require_writer() {
  if (_closed) throw DBClosedError("DB is closed.");
  // All four pieces must be present; a stop or a failed start can leave any one of them unset.
  if (!_writer_running || !_queue || !_writer_conn || !_writer_task) {
    throw DBWriterNotRunningError("Writer is not running. Call 'await db.start_writer()' before enqueueing writes.");
  }
  // The task may have ended while _writer_running is still true; its exception is only logged
  // here, and the caller gets a restart hint.
  if (_writer_task.done()) {
    if (auto e = _writer_task.exception()) {
      _logger->error("Writer task has terminated with error: {}", error_repr(e));
    } else {
      _logger->error("Writer task has terminated unexpectedly.");
    }
    throw DBWriterNotRunningError(
        "Writer task is not running (terminated). Call 'await db.start_writer()' to restart.");
  }
}

// ---- connections and schema ----------------------------------------------------

aio::Task<void> DB::_apply_pragmas(ConnPtr conn, bool set_wal) {
  std::vector<std::string> stmts;
  // The journal mode is stored in the database file itself, so only the caller that asks for WAL
  // sets it.
  if (set_wal) stmts.emplace_back("PRAGMA journal_mode=WAL;");
  stmts.emplace_back("PRAGMA synchronous=NORMAL;");
  stmts.push_back("PRAGMA busy_timeout=" + std::to_string(DEFAULT_BUSY_TIMEOUT_MS) + ";");
  stmts.emplace_back("PRAGMA foreign_keys=ON;");
  for (auto& s : stmts) {
    co_await off_loop(conn, [conn, s] { conn->execute(s); });
  }
}

aio::Task<ConnPtr> DB::_open_rw_connection(bool set_wal, std::shared_ptr<aio::Worker> home) {
  std::string path = db_path();
  // A "file:" name is opened as a URI, so that writer and reader name the same file.
  const bool uri = path.starts_with("file:");
  auto open = [path, uri] { return Connection::open(path, uri); };
  ConnPtr conn;
  // With a home worker, the open runs on that worker and is recorded on the connection, so its
  // later calls run on the same thread.
  if (home) {
    conn = co_await home->run(open);
    conn->set_home(home);
  } else {
    conn = co_await off_loop(open);
  }
  // settle captures the failure so that the connection is closed before the error is raised again;
  // without it the handle would stay open.
  auto pragmas = co_await aio::settle(_apply_pragmas(conn, set_wal));
  if (!pragmas.ok()) {
    co_await off_loop(conn, [conn] { conn->close(); });
    pragmas.raise_if_not_ok();
  }
  co_return conn;
}

aio::Task<bool> DB::_safe_rollback(ConnPtr conn) {
  try {
    co_await off_loop(conn, [conn] { conn->rollback(); });
    co_return true;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // The message is matched lowercased, and a rollback with no transaction to undo counts as a
    // success.
    if (lower_ascii(msg).find("no transaction") != std::string::npos) co_return true;
    _logger->warn("Rollback failed: {}. Connection may be unhealthy.", msg);
    co_return false;
  }
}

aio::Task<void> DB::_init_db_once(ConnPtr conn) {
  // Both creates and the commit run in one off-loop call, so the schema is committed as a unit.
  auto created = co_await aio::settle(off_loop(conn, [conn] {
    conn->execute(FILE_SUMMARIES_SCHEMA);
    conn->execute(FOLDER_SUMMARIES_SCHEMA);
    conn->commit();
  }));
  // Cancellation propagates at once, with no rollback attempt.
  created.raise_if_cancelled();
  if (created.failed()) {
    // If the rollback also fails, the original error is carried as the cause of
    // ConnUnhealthyError; otherwise the original error is raised.
    if (!co_await _safe_rollback(conn)) {
      throw detail::ConnUnhealthyError("Rollback failed after schema init error; connection may be poisoned.",
                                       created.error());
    }
    created.raise_if_not_ok();
  }
}

aio::Task<void> DB::_init_db_with_retries(ConnPtr conn, int max_retries) {
  // The base is drawn once from [0.05, 0.1) and reused for each attempt's backoff.
  double base = _uniform(0.05, 0.1);
  // A transaction left open is rolled back first; transaction_open returns false when the check
  // itself fails.
  if (co_await transaction_open(conn)) {
    _logger->warn("Connection already in a transaction; rolling back defensively (schema init).");
    if (!co_await _safe_rollback(conn)) {
      throw detail::ConnUnhealthyError("Defensive rollback failed during schema init; connection may be poisoned.");
    }
  }
  // This runs up to max_retries + 1 attempts: 11 with the default of 10.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    auto once = co_await aio::settle(_init_db_once(conn));
    once.raise_if_cancelled();
    if (once.ok()) co_return;
    const std::exception_ptr failure = once.error();
    bool operational = false;
    bool lock_error = false;
    bool unhealthy = false;
    try {
      // The stored failure is rethrown only so that it can be classified by type.
      std::rethrow_exception(failure);
    } catch (const SqliteError& e) {
      operational = e.operational();
      // A lock error is an operational SqliteError whose lowercased message passes
      // is_lock_error_message.
      lock_error = operational && is_lock_error_message(lower_ascii(e.what()));
    } catch (const detail::ConnUnhealthyError&) {
      unhealthy = true;
    } catch (const std::exception&) {
      // Any other failure: rolled back below, then raised.
    }
    if (lock_error) {
      // Lock errors sleep and retry until the last attempt, then become DBLockTimeoutError with
      // the last failure as its cause.
      if (attempt < max_retries) {
        double delay = compute_backoff_delay(base, attempt);
        _logger->debug("Schema init lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, max_retries, delay,
                       message_of(failure));
        co_await aio::sleep(seconds(delay));
        continue;
      }
      throw DBLockTimeoutError("Schema init lock timeout after " + std::to_string(max_retries) + " retries", failure);
    }
    // Operational errors that are not lock errors, and unhealthy-connection errors, are raised as
    // they are; any other error is rolled back once more first.
    if (!operational && !unhealthy && !co_await _safe_rollback(conn)) {
      throw detail::ConnUnhealthyError("Rollback failed during schema init; connection may be poisoned.", failure);
    }
    std::rethrow_exception(failure);
  }
}

aio::Task<void> DB::_ensure_schema_exists(ConnPtr conn) {
  // The lock serialises concurrent callers: the second one finds the flag set and returns without
  // touching the connection.
  auto guard = co_await _init_lock.acquire();
  if (_schema_initialized) co_return;
  co_await _init_db_with_retries(conn, DEFAULT_SCHEMA_INIT_MAX_RETRIES);
  // The flag is set only after success, so a failed setup is tried again on the next call.
  _schema_initialized = true;
  _logger->debug("Schema ensured (tables exist).");
}

}  // namespace quarvo::db
