#pragma once

// Per-project summaries database: one SQLite file, written through one writer
// task per DB object fed by a queue, read through a lazily opened connection.
// Every SQLite call runs on the worker pool and is awaited.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/logger.hpp"

QUARVO_EXPORT_BEGIN

struct sqlite3;
struct sqlite3_stmt;

namespace quarvo::db {

inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 200;
inline constexpr int DEFAULT_SCHEMA_INIT_MAX_RETRIES = 10;
inline constexpr std::size_t LARGE_QUEUE_WARN_THRESHOLD = 1000;
namespace detail {
inline constexpr const char* LOCK_ERROR_SUBSTRINGS[] = {"database is locked", "database is busy",
                                                        "database schema is locked"};
}  // namespace detail

extern const char* const FILE_SUMMARIES_SCHEMA;
extern const char* const FOLDER_SUMMARIES_SCHEMA;

// ---- values, rows, parameters ---------------------------------------------

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// None (SQL NULL), integer, real, text or blob, as SQLite returns them.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// One result row: column names to values in result-column order. A name that
// occurs twice keeps its first position and its last value.
class Row {
 public:
  void set(const std::string& name, Value v);
  const Value* find(const std::string& name) const;
  const Value& at(const std::string& name) const;  // throws std::out_of_range
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool operator==(const Row&) const = default;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

using Positional = std::vector<Value>;
using Named = std::vector<std::pair<std::string, Value>>;  // names without ":", "@" or "$"
// Statement parameters: none, "?" values in order, or named values.
using Params = std::variant<std::monostate, Positional, Named>;

// ---- SQLite access ---------------------------------------------------------

// An error reported by SQLite, with its message and extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ~SqliteError() override;
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  // Busy, locked, I/O, read-only, missing table, syntax and the like; not a
  // constraint violation, a type mismatch, corruption or misuse.
  bool operational() const;

 private:
  int code_;
};

// One SQLite connection in autocommit mode. Calls on one connection are
// serialised by its mutex, so closing waits for a statement in progress.
class Connection {
 public:
  // Opens `target` read-write (creating the file) or, with `uri`, as a file URI.
  static std::shared_ptr<Connection> open(const std::string& target, bool uri);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement and returns up to `limit` rows (0: all).
  std::vector<Row> execute(const std::string& sql, const Params& params = {}, std::size_t limit = 0);
  bool in_transaction();
  void commit();    // no-op outside a transaction
  void rollback();  // no-op outside a transaction
  void close();     // idempotent
  bool closed();

  // The thread this connection's calls are run on; none: the worker pool. Set
  // before the connection is shared.
  std::shared_ptr<aio::Worker> home() const { return home_.lock(); }
  void set_home(const std::shared_ptr<aio::Worker>& home) { home_ = home; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  [[noreturn]] void fail(int rc);
  // A prepared statement for `sql`, kept for reuse (up to a bound) or owned by
  // the caller (`cached` false). Called with the mutex held.
  sqlite3_stmt* prepare(const std::string& sql, bool& cached);
  void finalize_cached();
  std::mutex mutex_;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::weak_ptr<aio::Worker> home_;
};
using ConnPtr = std::shared_ptr<Connection>;

// Test-only fault injection on statement steps. While armed, the `nth` step
// (counting from 1) of the statements whose SQL contains `sql_part` fails with
// result code `code` (SQLITE_BUSY, SQLITE_IOERR, ...) instead of running, on
// any connection. Arming replaces the previous faults; an empty list disarms.
struct StepFault {
  std::string sql_part;
  int nth = 1;
  int code = 0;
};
void _set_step_faults(std::vector<StepFault> faults);

// ---- errors ----------------------------------------------------------------

// Base error for DB module.
class DBError : public std::runtime_error {
 public:
  explicit DBError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  ~DBError() override;
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Raised when an operation is attempted after DB is fully closed.
class DBClosedError : public DBError {
 public:
  using DBError::DBError;
  ~DBClosedError() override;
};

// Raised when a write is attempted but the writer is not running.
class DBWriterNotRunningError : public DBError {
 public:
  using DBError::DBError;
  ~DBWriterNotRunningError() override;
};

// Raised on lock timeout when raise_on_error=True for enqueue_and_wait.
class DBLockTimeoutError : public DBError {
 public:
  using DBError::DBError;
  ~DBLockTimeoutError() override;
};

// Raised when flush() times out while waiting for queued writes to drain.
class DBFlushTimeoutError : public DBError {
 public:
  using DBError::DBError;
  ~DBFlushTimeoutError() override;
};

namespace detail {

// Internal: raised when the current connection is considered unhealthy/poisoned.
class ConnUnhealthyError : public DBError {
 public:
  using DBError::DBError;
  ~ConnUnhealthyError() override;
};

// ---- queue items -----------------------------------------------------------

// One attempt of a write: BEGIN IMMEDIATE, the statement, COMMIT.
struct WriteAttempt {
  bool began = false;
  std::exception_ptr error;
};

struct WriteItem {
  const std::string sql;
  const Params params;
  const std::optional<aio::Future<bool>> future;
  const int max_retries;
  const bool raise_on_lock_timeout;
};

}  // namespace detail

using ItemPtr = std::shared_ptr<const detail::WriteItem>;

namespace detail {
// End-of-queue marker, compared by identity.
extern const ItemPtr SENTINEL;
}  // namespace detail

struct FlushOptions {
  std::optional<double> timeout;
  int max_retries = 10;
  bool raise_on_error = false;
};

// ---- DB --------------------------------------------------------------------

namespace detail {
// Test seam: reaches the DB's internal helpers.
struct DBTestAccess;
}  // namespace detail

class DB {
 public:
  explicit DB(std::optional<std::string> path = std::nullopt, std::optional<long> max_queue_size = std::nullopt,
              logger::Logger logger = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  aio::Task<void> start_writer();
  aio::Task<void> stop_writer();
  aio::Task<bool> flush(FlushOptions opts = {});
  aio::Task<void> close();
  aio::Task<bool> flush_and_close(FlushOptions opts = {});

  aio::Task<std::optional<Row>> fetch_one(std::string sql, Params params = {});
  aio::Task<std::vector<Row>> fetch_all(std::string sql, Params params = {});

  // Writes (enqueue, enqueue_and_wait, flush) and cancellation: a cancelled
  // caller always gets aio::Cancelled. A cancel while the put still waits for
  // room in a full queue withdraws the item, so that write is not applied. A
  // write enqueued before the cancellation may still be applied: once the item
  // is on the queue, also in the same loop turn as the cancel, the writer
  // executes it like any other; only its result goes unread.

  // Queues a fire-and-forget write. Failures are logged, never raised.
  aio::Task<void> enqueue(std::string sql, Params params = {});
  // Queues a write and waits for the writer's outcome: true when committed,
  // false when the lock retries ran out and `raise_on_error` is false.
  aio::Task<bool> enqueue_and_wait(std::string sql, Params params = {}, long max_retries = 10,
                                   bool raise_on_error = false);

  bool closed() const { return _closed; }
  bool writer_running() const { return _writer_running; }

  friend struct detail::DBTestAccess;

 private:
  static double compute_backoff_delay(double base, int attempt);
  static bool is_lock_error_message(const std::string& msg_lower);
  static std::string sanitize_params(const Params& params);
  static std::string build_ro_uri(const std::string& path);
  std::string db_path() const;

  void _bind_loop(bool best_effort = false);
  void _check_open() const;
  void _require_writer();
  void _create_new_writer_queue();

  // Puts `item` on the writer's queue, waiting for room while the writer runs;
  // returns once it is queued. Raises DBClosedError or DBWriterNotRunningError
  // when the write is refused or a shutdown overtakes the wait. A cancelled
  // caller gets aio::Cancelled whatever became of the put: the item is either
  // withdrawn or, when it landed before the put could be stopped, left queued,
  // and then the writer applies it.
  aio::Task<void> _put_write_item(ItemPtr item);
  aio::Task<void> _put_on_queue(std::shared_ptr<aio::Queue<ItemPtr>> queue, ItemPtr item);
  aio::Task<void> _pending_puts_inc();
  aio::Task<void> _pending_puts_dec();
  aio::Task<void> _wait_pending_puts(std::optional<double> timeout);

  aio::Task<void> _writer_loop();
  // `first`: the outcome of the item's first attempt when it was already made
  // (after finding no transaction open).
  aio::Task<void> _handle_item(ItemPtr item, bool& stop, const detail::WriteAttempt* first = nullptr);
  aio::Task<bool> _execute_with_retries(ConnPtr conn, ItemPtr item, const detail::WriteAttempt* first = nullptr);
  // Applies the items taken from the queue in order: back to back in one call
  // off the loop while each commits on its first attempt, the rest one by one.
  aio::Task<void> _apply_batch(std::vector<ItemPtr>& in_hand, bool& stop);
  // Reopens the writer connection and applies `item` once more on it.
  aio::Task<bool> _retry_on_new_connection(ItemPtr item);
  aio::Task<bool> _safe_rollback(ConnPtr conn);
  void _log_permanent_write_failure(const std::string& sql, const Params& params, const std::exception_ptr& e);
  void _resolve(const ItemPtr& item, std::exception_ptr e);
  void _resolve(const ItemPtr& item, bool ok);
  aio::Task<void> _drain_queue_resolve_futures(std::exception_ptr exc);
  aio::Task<void> _stop_writer_task_and_drain(std::exception_ptr shutdown_exc);
  // Ends the writer loop with the sentinel, cancelling it when it does not end in time.
  aio::Task<void> _end_writer_task();
  // Opens the writer connection with the schema ensured and spawns the writer.
  aio::Task<void> _launch_writer();
  aio::Task<void> _close_conn(ConnPtr& slot, std::string_view which);
  aio::Task<void> _close_writer_conn();
  aio::Task<void> _close_read_conn();

  aio::Task<void> _init_db_once(ConnPtr conn);
  aio::Task<void> _init_db_with_retries(ConnPtr conn, int max_retries);
  aio::Task<void> _ensure_schema_exists(ConnPtr conn);
  aio::Task<void> _apply_pragmas(ConnPtr conn, bool set_wal);
  aio::Task<ConnPtr> _open_rw_connection(bool set_wal, std::shared_ptr<aio::Worker> home = nullptr);
  aio::Task<ConnPtr> _open_ro_connection_if_possible();
  aio::Task<ConnPtr> _reconnect_writer_connection(ConnPtr old_conn);
  aio::Task<void> _ensure_read_conn();
  aio::Task<std::vector<Row>> _read(std::string sql, Params params, std::size_t limit);

  double _uniform(double lo, double hi);

  std::optional<std::string> _path;
  long _max_queue_size;
  logger::Logger _logger;
  aio::Loop* _loop = nullptr;
  bool _closed = false;
  bool _shutting_down = false;
  std::shared_ptr<aio::Queue<ItemPtr>> _queue;
  std::deque<ItemPtr> _taken;  // taken off the queue by the writer along with the item in hand, not started
  aio::Handle<void> _writer_task;
  ConnPtr _writer_conn;
  std::shared_ptr<aio::Worker> _writer_thread;  // runs the writer connection's calls
  ConnPtr _read_conn;
  aio::Lock _init_lock;
  aio::Lock _lifecycle_lock;
  aio::Lock _read_conn_lock;
  aio::Lock _read_op_lock;
  aio::Event _shutdown_event;
  aio::Lock _pending_puts_lock;
  int _pending_puts = 0;
  aio::Event _pending_puts_drained;
  bool _schema_initialized = false;
  bool _writer_running = false;
  // Error handed to the write in hand when the writer is cancelled by a stop.
  std::exception_ptr _stop_exc;
  // The writer loop's own reference to its connection.
  ConnPtr _writer_conn_current_;
  std::mt19937_64 _rng;
};

}  // namespace quarvo::db

QUARVO_EXPORT_END
