// The SQLite connection wrapper: one connection in autocommit mode, its
// statements, and the test-only fault-injection hook on statement steps.

#include "quarvo/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "quarvo/db_internal.hpp"

namespace quarvo::db {

// ---- SQLite -----------------------------------------------------------------

bool SqliteError::operational() const {
  // The class is judged from the low byte of the extended code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff = 5 = SQLITE_BUSY, so it counts as operational.
  switch (primary_code()) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<Connection> Connection::open(const std::string& target, bool uri) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own connection mutex; the class's mutex_ serialises the calls
  // instead.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // When a handle was allocated, its message and extended code are used; otherwise only the
    // code's generic text is available. The handle is released either way.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, msg);
  }
  // Extended codes make code() carry values such as 517, from which primary_code() recovers the
  // base code.
  sqlite3_extended_result_codes(db, 1);
  // Python's sqlite3.connect waits up to 5 s on a lock until a statement sets
  // its own busy time-out; the pragmas that open a connection rely on that.
  sqlite3_busy_timeout(db, 5000);
  return std::shared_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // After close() the handle is already null, so destruction does nothing more.
  if (db_ == nullptr) return;
  // Statements are finalized first; sqlite3_close_v2 would otherwise leave the connection open
  // until they were.
  finalize_cached();
  sqlite3_close_v2(db_);
}

namespace {
// Statements kept prepared per connection, as Python's sqlite3 keeps 128.
constexpr std::size_t MAX_CACHED_STATEMENTS = 128;
}  // namespace

sqlite3_stmt* Connection::prepare(const std::string& sql, bool& cached) {
  // The cache is keyed on the exact SQL text, so a difference in whitespace makes a separate
  // entry.
  if (auto it = statements_.find(sql); it != statements_.end()) {
    cached = true;
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Only the first statement in the text is compiled; whatever follows it, reported through tail,
  // is not run.
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // A null statement (empty or comment-only SQL) is never kept. Once 128 statements are kept, any
  // new statement is owned by the caller and finalized after use.
  cached = st != nullptr && statements_.size() < MAX_CACHED_STATEMENTS;
  if (cached) statements_.emplace(sql, st);
  return st;
}

void Connection::finalize_cached() {
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  statements_.clear();
}

void Connection::fail(int rc) {
  (void)rc;
  // rc is not used; the code and message come from the connection's latest error.
  throw SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

namespace {

void bind_value(sqlite3_stmt* st, int idx, const Value& v, sqlite3* db) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(st, idx);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(st, idx, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(st, idx, *d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    // With SQLITE_TRANSIENT, SQLite copies the bytes, so the Value need not outlive the bind.
    rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(st, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// The armed step faults, each with the count of matching steps seen so far.
struct ArmedFaults {
  std::mutex mutex;
  std::vector<std::pair<StepFault, int>> faults;
};

ArmedFaults& armed_faults() {
  static ArmedFaults armed;
  return armed;
}

// Raises the injected error when a fault is due for this step of `sql`.
void maybe_inject_fault(const std::string& sql) {
  auto& armed = armed_faults();
  std::lock_guard lock(armed.mutex);
  int due = SQLITE_OK;
  for (auto& [fault, seen] : armed.faults) {
    // Every matching fault counts each matching step, and the first one due wins. The count keeps
    // rising past nth, so each fault fires once: with nth 2 on "INSERT", the first INSERT step
    // runs, the second fails and the third runs.
    if (sql.find(fault.sql_part) != std::string::npos && ++seen == fault.nth && due == SQLITE_OK) due = fault.code;
  }
  // The injected error carries only the code's generic text, not the connection's state.
  if (due != SQLITE_OK) throw SqliteError(due, sqlite3_errstr(due));
}

// A statement in use: a kept one is reset for its next use, any other finalized.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  bool cached = false;
  // This runs on every exit from execute, throws included: a kept statement is reset and its
  // bindings cleared, any other statement is finalized.
  ~Stmt() {
    if (!cached) {
      sqlite3_finalize(st);
      return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

std::vector<Row> Connection::execute(const std::string& sql, const Params& params, std::size_t limit) {
  std::lock_guard lock(mutex_);
  // A connection closed by close() has a null handle, and its use is reported as misuse.
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  Stmt stmt;
  stmt.st = prepare(sql, stmt.cached);
  int rc = SQLITE_OK;
  std::vector<Row> rows;
  // An empty statement yields no rows, and its parameters are not checked.
  if (stmt.st == nullptr) return rows;  // empty statement
  int count = sqlite3_bind_parameter_count(stmt.st);
  if (auto* pos = std::get_if<Positional>(&params)) {
    // The count must match exactly; extra or missing values are both refused.
    if (static_cast<int>(pos->size()) != count) {
      throw SqliteError(SQLITE_MISUSE, "Incorrect number of bindings supplied. The current statement uses " +
                                           std::to_string(count) + ", and there are " + std::to_string(pos->size()) +
                                           " supplied.");
    }
    for (int i = 0; i < count; ++i) bind_value(stmt.st, i + 1, (*pos)[static_cast<std::size_t>(i)], db_);
  } else if (auto* named = std::get_if<Named>(&params)) {
    for (int i = 1; i <= count; ++i) {
      const char* pname = sqlite3_bind_parameter_name(stmt.st, i);
      if (pname == nullptr) throw SqliteError(SQLITE_MISUSE, "Binding " + std::to_string(i) + " has no name.");
      // The first character (":", "@" or "$") is dropped, so ":rel_path" looks up "rel_path".
      // Named entries that the SQL does not use are ignored, and a bare "?" has no name and is
      // refused.
      std::string key(pname + 1);
      auto it = std::find_if(named->begin(), named->end(), [&](const auto& e) { return e.first == key; });
      if (it == named->end())
        throw SqliteError(SQLITE_MISUSE, "You did not supply a value for binding parameter :" + key + ".");
      bind_value(stmt.st, i, it->second, db_);
    }
  } else if (count > 0) {
    throw SqliteError(SQLITE_MISUSE, "Incorrect number of bindings supplied. The current statement uses " +
                                         std::to_string(count) + ", and there are 0 supplied.");
  }
  // Columns are counted once a row is in hand: a step may prepare the statement
  // anew for a changed schema.
  int ncols = -1;
  for (;;) {
    maybe_inject_fault(sql);
    rc = sqlite3_step(stmt.st);
    if (rc == SQLITE_DONE) break;
    // fail raises, and Stmt then resets the statement so it can be used again.
    if (rc != SQLITE_ROW) fail(rc);
    if (ncols < 0) ncols = sqlite3_column_count(stmt.st);
    Row row;
    for (int c = 0; c < ncols; ++c) {
      const char* name = sqlite3_column_name(stmt.st, c);
      Value v;
      switch (sqlite3_column_type(stmt.st, c)) {
        case SQLITE_INTEGER:
          v = static_cast<std::int64_t>(sqlite3_column_int64(stmt.st, c));
          break;
        case SQLITE_FLOAT:
          v = sqlite3_column_double(stmt.st, c);
          break;
        case SQLITE_TEXT: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.st, c));
          v = std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.st, c)));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.st, c));
          Blob b;
          b.bytes.assign(p, p + sqlite3_column_bytes(stmt.st, c));
          v = std::move(b);
          break;
        }
        // SQL NULL leaves the Value as monostate.
        default:
          break;
      }
      row.set(name != nullptr ? name : "", std::move(v));
    }
    rows.push_back(std::move(row));
    // Stopping early leaves the statement mid-run; Stmt's reset ends it.
    if (limit != 0 && rows.size() >= limit) break;
  }
  return rows;
}

bool Connection::in_transaction() {
  std::lock_guard lock(mutex_);
  // SQLite reports autocommit off (0) while a transaction is open.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void Connection::commit() {
  // in_transaction takes and releases the mutex before execute takes it again; std::mutex is not
  // recursive, so these two must stay separate calls.
  if (in_transaction()) execute("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) execute("ROLLBACK");
}

void Connection::close() {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return;
  finalize_cached();
  // The handle is cleared even when closing fails, so later calls see the connection as closed.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errstr(rc));
}

bool Connection::closed() {
  std::lock_guard lock(mutex_);
  return db_ == nullptr;
}
void _set_step_faults(std::vector<StepFault> faults) {
  auto& armed = armed_faults();
  std::lock_guard lock(armed.mutex);
  // Rearming restarts every step count from 0.
  armed.faults.clear();
  for (auto& f : faults) armed.faults.emplace_back(std::move(f), 0);
}

namespace internal {

aio::Task<bool> transaction_open(ConnPtr conn) {
  try {
    // Any failure of the check counts as no open transaction.
    co_return co_await off_loop(conn, [conn] { return conn->in_transaction(); });
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace internal

}  // namespace quarvo::db
