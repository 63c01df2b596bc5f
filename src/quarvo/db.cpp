#include "quarvo/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/exceptions.hpp"

namespace quarvo::db {

namespace fs = std::filesystem;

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

const ItemPtr _SENTINEL = std::make_shared<const _WriteItem>(_WriteItem{"", Params{}, std::nullopt, 0, false});

SqliteError::~SqliteError() = default;
DBError::~DBError() = default;
DBClosedError::~DBClosedError() = default;
DBWriterNotRunningError::~DBWriterNotRunningError() = default;
DBLockTimeoutError::~DBLockTimeoutError() = default;
DBFlushTimeoutError::~DBFlushTimeoutError() = default;
_ConnUnhealthyError::~_ConnUnhealthyError() = default;

namespace {

using namespace std::chrono_literals;

aio::Duration seconds(double s) {
  return std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

std::string kind_name(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const _ConnUnhealthyError&) {
    return "_ConnUnhealthyError";
  } catch (const DBLockTimeoutError&) {
    return "DBLockTimeoutError";
  } catch (const DBFlushTimeoutError&) {
    return "DBFlushTimeoutError";
  } catch (const DBWriterNotRunningError&) {
    return "DBWriterNotRunningError";
  } catch (const DBClosedError&) {
    return "DBClosedError";
  } catch (const DBError&) {
    return "DBError";
  } catch (const SqliteError& s) {
    return s.operational() ? "OperationalError" : s.primary_code() == SQLITE_CONSTRAINT ? "IntegrityError"
                                                                                          : "DatabaseError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "Exception";
  }
}

// Kind name followed by the message in parentheses.
std::string error_repr(const std::exception_ptr& e) { return kind_name(e) + "(" + pytext::str_repr(message_of(e)) + ")"; }

// Description of an error with its chain of causes, for log lines.
std::string describe(const std::exception_ptr& e) {
  std::string out = kind_name(e) + ": " + message_of(e);
  std::exception_ptr cause;
  try {
    std::rethrow_exception(e);
  } catch (const DBError& d) {
    cause = d.cause();
  } catch (...) {
  }
  if (cause) {
    out += "\nCaused by: " + describe(cause);
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string value_repr(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return pytext::float_repr(d); }
    std::string operator()(const std::string& s) const { return pytext::str_repr(s); }
    std::string operator()(const Blob& b) const { return pytext::str_repr("<bytes:" + std::to_string(b.bytes.size()) + ">"); }
  } visit;
  return std::visit(visit, v);
}

template <class F>
aio::Task<std::invoke_result_t<F&>> off_loop(F fn) {
  co_return co_await aio::to_thread(std::move(fn));
}

// Accepts the text of an error for log lines from any exception.
struct Caught {
  std::exception_ptr error;
  explicit operator bool() const { return error != nullptr; }
};

}  // namespace

// ---- Row --------------------------------------------------------------------

void Row::set(const std::string& name, Value v) {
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

// ---- SQLite -----------------------------------------------------------------

bool SqliteError::operational() const {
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
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  // Python's sqlite3.connect waits up to 5 s on a lock until a statement sets
  // its own busy time-out; the pragmas that open a connection rely on that.
  sqlite3_busy_timeout(db, 5000);
  return std::shared_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::fail(int rc) {
  (void)rc;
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
    rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(st, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

}  // namespace

std::vector<Row> Connection::execute(const std::string& sql, const Params& params, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  Stmt stmt;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt.st, &tail);
  if (rc != SQLITE_OK) fail(rc);
  std::vector<Row> rows;
  if (stmt.st == nullptr) return rows;  // empty statement
  int count = sqlite3_bind_parameter_count(stmt.st);
  if (auto* pos = std::get_if<Positional>(&params)) {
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
      std::string key(pname + 1);
      auto it = std::find_if(named->begin(), named->end(), [&](const auto& e) { return e.first == key; });
      if (it == named->end()) throw SqliteError(SQLITE_MISUSE, "You did not supply a value for binding parameter :" + key + ".");
      bind_value(stmt.st, i, it->second, db_);
    }
  } else if (count > 0) {
    throw SqliteError(SQLITE_MISUSE, "Incorrect number of bindings supplied. The current statement uses " +
                                         std::to_string(count) + ", and there are 0 supplied.");
  }
  int ncols = sqlite3_column_count(stmt.st);
  for (;;) {
    rc = sqlite3_step(stmt.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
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
        default:
          break;
      }
      row.set(name != nullptr ? name : "", std::move(v));
    }
    rows.push_back(std::move(row));
    if (limit != 0 && rows.size() >= limit) break;
  }
  return rows;
}

bool Connection::in_transaction() {
  std::lock_guard lock(mutex_);
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void Connection::commit() {
  if (in_transaction()) execute("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) execute("ROLLBACK");
}

void Connection::close() {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return;
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errstr(rc));
}

bool Connection::closed() {
  std::lock_guard lock(mutex_);
  return db_ == nullptr;
}

// ---- construction, binding, paths ---------------------------------------------

DB::DB(std::optional<std::string> path, std::optional<long> max_queue_size, logger::Logger logger)
    : _path(std::move(path)),
      _max_queue_size(max_queue_size.value_or(0)),
      _logger(logger ? std::move(logger) : logger::get("quarvo.db")),
      _rng(std::random_device{}()) {
  _pending_puts_drained.set();
}

DB::~DB() {
  try {
    if (!_closed) _logger->debug("DB.__del__ called while not closed; no cleanup performed.");
  } catch (...) {
  }
}

void DB::_bind_loop(bool best_effort) {
  aio::Loop* running = nullptr;
  try {
    running = &aio::Loop::current();
  } catch (const std::logic_error&) {
    if (_loop != nullptr) {
      throw std::runtime_error(
          "DB.close()/lifecycle called without a running event loop, but this DB instance is already bound to a "
          "loop. Call close() from the same asyncio context that created/used the DB instance.");
    }
    if (best_effort) return;
    throw;
  }
  if (_loop == nullptr) {
    _loop = running;
    return;
  }
  if (_loop != running) {
    throw std::runtime_error(
        "DB instance used from a different asyncio event loop. Create one DB instance per event loop/thread/process.");
  }
}

std::string DB::_db_path() const {
  if (!_path || _path->empty()) throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
  std::string p = pytext::strip(*_path);
  if (p == ":memory:" || p.starts_with("file:")) return p;
  if (p.starts_with("~") && (p.size() == 1 || p[1] == '/')) {
    if (const char* home = std::getenv("HOME")) p = std::string(home) + p.substr(1);
  }
  std::error_code ec;
  fs::path parent = fs::path(p).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  return p;
}

namespace {

std::string percent_encode(const std::string& s, const std::string& safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~' || safe.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Form encoding: space as "+", everything but unreserved characters escaped.
std::string form_encode(const std::string& s) {
  std::string enc = percent_encode(s, " ");
  std::replace(enc.begin(), enc.end(), ' ', '+');
  return enc;
}

std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2])) != 0) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string DB::_build_ro_uri(const std::string& path) {
  std::string base;
  if (path.starts_with("file:")) {
    base = path;
  } else {
    std::string abs = fs::path(path).is_absolute() ? path : (fs::current_path() / path).string();
    base = "file://" + percent_encode(abs, "/");
  }
  std::string fragment;
  if (auto h = base.find('#'); h != std::string::npos) {
    fragment = base.substr(h);
    base.resize(h);
  }
  std::string query;
  if (auto q = base.find('?'); q != std::string::npos) {
    query = base.substr(q + 1);
    base.resize(q);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string name = form_decode(part.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : form_decode(part.substr(eq + 1));
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
      if (it != pairs.end()) {
        it->second = value;
      } else {
        pairs.emplace_back(name, value);
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  auto mode = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "mode"; });
  if (mode != pairs.end()) {
    mode->second = "ro";
  } else {
    pairs.emplace_back("mode", "ro");
  }
  std::string out = base + "?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    out += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
  }
  return out + fragment;
}

void DB::_create_new_writer_queue() {
  std::size_t bound = _max_queue_size > 0 ? static_cast<std::size_t>(_max_queue_size) : 0;
  _queue = std::make_shared<aio::Queue<ItemPtr>>(bound);
}

double DB::_uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(_rng); }

// ---- checks -------------------------------------------------------------------

void DB::_check_open() const {
  if (_closed) throw DBClosedError("DB is closed; create a new instance to use the database.");
}

void DB::_require_writer() {
  if (_closed) throw DBClosedError("DB is closed.");
  if (!_writer_running || !_queue || !_writer_conn || !_writer_task) {
    throw DBWriterNotRunningError("Writer is not running. Call 'await db.start_writer()' before enqueueing writes.");
  }
  if (_writer_task.done()) {
    if (auto e = _writer_task.exception()) {
      _logger->error("Writer task has terminated with error: {}", error_repr(e));
    } else {
      _logger->error("Writer task has terminated unexpectedly.");
    }
    throw DBWriterNotRunningError("Writer task is not running (terminated). Call 'await db.start_writer()' to restart.");
  }
}

// ---- connections and schema ----------------------------------------------------

aio::Task<void> DB::_apply_pragmas(ConnPtr conn, bool set_wal) {
  std::vector<std::string> stmts;
  if (set_wal) stmts.emplace_back("PRAGMA journal_mode=WAL;");
  stmts.emplace_back("PRAGMA synchronous=NORMAL;");
  stmts.push_back("PRAGMA busy_timeout=" + std::to_string(DEFAULT_BUSY_TIMEOUT_MS) + ";");
  stmts.emplace_back("PRAGMA foreign_keys=ON;");
  for (auto& s : stmts) {
    co_await off_loop([conn, s] { conn->execute(s); });
  }
}

aio::Task<ConnPtr> DB::_open_rw_connection(bool set_wal) {
  std::string path = _db_path();
  // A "file:" name is opened as a URI, so that writer and reader name the same file.
  const bool uri = path.starts_with("file:");
  ConnPtr conn = co_await off_loop([path, uri] { return Connection::open(path, uri); });
  Caught failed;
  try {
    co_await _apply_pragmas(conn, set_wal);
  } catch (...) {
    failed.error = std::current_exception();
  }
  if (failed) {
    co_await off_loop([conn] { conn->close(); });
    std::rethrow_exception(failed.error);
  }
  co_return conn;
}

aio::Task<ConnPtr> DB::_open_ro_connection_if_possible() {
  std::string path = _db_path();
  std::error_code ec;
  bool exists = path != ":memory:" && !path.starts_with("file:") && fs::exists(path, ec);
  if (path.starts_with("file:")) exists = true;
  if (!exists) co_return co_await _open_rw_connection(false);
  std::string uri = _build_ro_uri(path);
  ConnPtr conn = co_await off_loop([uri] { return Connection::open(uri, true); });
  Caught failed;
  try {
    co_await _apply_pragmas(conn, false);
  } catch (const std::exception&) {
    failed.error = std::current_exception();
  }
  if (failed) {
    co_await off_loop([conn] { conn->close(); });
    std::rethrow_exception(failed.error);
  }
  co_return conn;
}

aio::Task<bool> DB::_safe_rollback(ConnPtr conn) {
  try {
    co_await off_loop([conn] { conn->rollback(); });
    co_return true;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    if (lower_ascii(msg).find("no transaction") != std::string::npos) co_return true;
    _logger->warn("Rollback failed: {}. Connection may be unhealthy.", msg);
    co_return false;
  }
}

aio::Task<void> DB::_init_db_once(ConnPtr conn) {
  Caught failed;
  try {
    co_await off_loop([conn] {
      conn->execute(FILE_SUMMARIES_SCHEMA);
      conn->execute(FOLDER_SUMMARIES_SCHEMA);
      conn->commit();
    });
  } catch (const std::exception&) {
    failed.error = std::current_exception();
  }
  if (failed) {
    if (!co_await _safe_rollback(conn)) {
      throw _ConnUnhealthyError("Rollback failed after schema init error; connection may be poisoned.", failed.error);
    }
    std::rethrow_exception(failed.error);
  }
}

aio::Task<void> DB::_init_db_with_retries(ConnPtr conn, int max_retries) {
  double base = _uniform(0.05, 0.1);
  bool in_tx = false;
  try {
    in_tx = co_await off_loop([conn] { return conn->in_transaction(); });
  } catch (const std::exception&) {
  }
  if (in_tx) {
    _logger->warn("Connection already in a transaction; rolling back defensively (schema init).");
    if (!co_await _safe_rollback(conn)) {
      throw _ConnUnhealthyError("Defensive rollback failed during schema init; connection may be poisoned.");
    }
  }
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    Caught failed;
    bool lock_error = false;
    bool operational = false;
    try {
      co_await _init_db_once(conn);
      co_return;
    } catch (const SqliteError& e) {
      failed.error = std::current_exception();
      operational = e.operational();
      lock_error = operational && _is_lock_error_message(lower_ascii(e.what()));
    } catch (const std::exception&) {
      failed.error = std::current_exception();
    }
    if (lock_error) {
      if (attempt < max_retries) {
        double delay = _compute_backoff_delay(base, attempt);
        _logger->debug("Schema init lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, max_retries, delay,
                       message_of(failed.error));
        co_await aio::sleep(seconds(delay));
        continue;
      }
      throw DBLockTimeoutError("Schema init lock timeout after " + std::to_string(max_retries) + " retries",
                               failed.error);
    }
    if (!operational) {
      bool is_unhealthy = false;
      try {
        std::rethrow_exception(failed.error);
      } catch (const _ConnUnhealthyError&) {
        is_unhealthy = true;
      } catch (...) {
      }
      if (!is_unhealthy && !co_await _safe_rollback(conn)) {
        throw _ConnUnhealthyError("Rollback failed during schema init; connection may be poisoned.", failed.error);
      }
    }
    std::rethrow_exception(failed.error);
  }
}

aio::Task<void> DB::_ensure_schema_exists(ConnPtr conn) {
  auto guard = co_await _init_lock.acquire();
  if (_schema_initialized) co_return;
  co_await _init_db_with_retries(conn, DEFAULT_SCHEMA_INIT_MAX_RETRIES);
  _schema_initialized = true;
  _logger->debug("Schema ensured (tables exist).");
}

aio::Task<ConnPtr> DB::_reconnect_writer_connection(ConnPtr old_conn) {
  if (_shutdown_event.is_set()) throw DBWriterNotRunningError("Writer is shutting down; reconnect aborted.");
  try {
    co_await off_loop([old_conn] { old_conn->close(); });
  } catch (const std::exception&) {
    _logger->warn("Failed to close unhealthy writer connection:\n{}", describe(std::current_exception()));
  }
  ConnPtr conn = co_await _open_rw_connection(true);
  Caught failed;
  try {
    co_await _ensure_schema_exists(conn);
  } catch (...) {
    failed.error = std::current_exception();
  }
  if (failed) {
    try {
      co_await off_loop([conn] { conn->close(); });
    } catch (const std::exception&) {
    }
    std::rethrow_exception(failed.error);
  }
  _writer_conn = conn;
  co_return conn;
}

aio::Task<void> DB::_ensure_read_conn() {
  if (_read_conn) co_return;
  auto guard = co_await _read_conn_lock.acquire();
  if (_read_conn) co_return;
  if (!_schema_initialized) {
    if (_writer_conn) {
      co_await _ensure_schema_exists(_writer_conn);
    } else {
      ConnPtr tmp = co_await _open_rw_connection(true);
      Caught failed;
      try {
        co_await _ensure_schema_exists(tmp);
      } catch (...) {
        failed.error = std::current_exception();
      }
      try {
        co_await off_loop([tmp] { tmp->close(); });
      } catch (const std::exception&) {
        _logger->warn("Failed to close temp schema-init connection:\n{}", describe(std::current_exception()));
      }
      if (failed) std::rethrow_exception(failed.error);
    }
  }
  _read_conn = co_await _open_ro_connection_if_possible();
}

// ---- write execution -------------------------------------------------------------

double DB::_compute_backoff_delay(double base, int attempt) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  double exp = base * std::pow(2.0, attempt);
  double jitter = std::uniform_real_distribution<double>(0.0, base)(rng);
  return std::min(exp + jitter, 2.0);
}

bool DB::_is_lock_error_message(const std::string& msg_lower) {
  for (const char* s : _LOCK_ERROR_SUBSTRINGS) {
    if (msg_lower.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string DB::_sanitize_params(const Params& params) {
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
  _logger->error("Permanent write failure: sql={} params={} error={}", pytext::str_repr(sql), _sanitize_params(params),
                 error_repr(e));
}

namespace {

// One attempt: BEGIN IMMEDIATE, the statement, COMMIT.
struct Attempt {
  bool began = false;
  std::exception_ptr error;
};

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

aio::Task<bool> DB::_execute_with_retries(ConnPtr conn, ItemPtr item) {
  const std::string& sql = item->sql;
  double base = _uniform(0.05, 0.1);

  bool in_tx = false;
  try {
    in_tx = co_await off_loop([conn] { return conn->in_transaction(); });
  } catch (const std::exception&) {
  }
  if (in_tx) {
    _logger->warn("Writer connection was already in a transaction; rolling back defensively.");
    bool ok = true;
    try {
      ok = co_await _safe_rollback(conn);
    } catch (const std::exception&) {
    }
    if (!ok) throw _ConnUnhealthyError("Defensive rollback failed; connection may be poisoned.");
  }

  for (int attempt = 0; attempt <= item->max_retries; ++attempt) {
    Attempt a = co_await off_loop([conn, item] { return run_attempt(*conn, item->sql, item->params); });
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
      if (!co_await _safe_rollback(conn)) throw _ConnUnhealthyError(began_msg, a.error);
    } else {
      bool open_tx = false;
      try {
        open_tx = co_await off_loop([conn] { return conn->in_transaction(); });
      } catch (const std::exception&) {
      }
      if (open_tx) {
        bool ok = true;
        try {
          ok = co_await _safe_rollback(conn);
        } catch (const std::exception&) {
        }
        if (!ok) throw _ConnUnhealthyError(tx_msg, a.error);
      }
    }
    if (!operational || !_is_lock_error_message(lower_ascii(text))) std::rethrow_exception(a.error);

    if (attempt < item->max_retries) {
      double delay = _compute_backoff_delay(base, attempt);
      _logger->debug("Lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, item->max_retries, delay, text);
      co_await aio::sleep(seconds(delay));
      continue;
    }
    if (!item->future) {
      _logger->warn("Lock timeout after {} retries for SQL: {}", item->max_retries, pytext::str_repr(sql));
      co_return false;
    }
    if (!item->raise_on_lock_timeout) co_return false;
    throw DBLockTimeoutError("Lock timeout after " + std::to_string(item->max_retries) +
                                 " retries for SQL: " + pytext::str_repr(sql),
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

aio::Task<void> DB::_handle_item(ItemPtr item, bool& stop) {
  auto shutting = [] { return std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down.")); };
  if (item == _SENTINEL) {
    stop = true;
    co_return;
  }
  if (_shutdown_event.is_set()) {
    _resolve(item, shutting());
    stop = true;
    co_return;
  }
  const bool pending = item->future && !item->future->done();
  Caught failed;
  try {
    bool ok = co_await _execute_with_retries(_writer_conn_current_, item);
    _resolve(item, ok);
    co_return;
  } catch (const std::exception&) {
    failed.error = std::current_exception();
  }
  bool unhealthy = false;
  bool lock_timeout = false;
  try {
    std::rethrow_exception(failed.error);
  } catch (const _ConnUnhealthyError&) {
    unhealthy = true;
  } catch (const DBLockTimeoutError&) {
    lock_timeout = true;
  } catch (...) {
  }
  if (unhealthy) {
    if (_shutdown_event.is_set()) {
      _resolve(item, shutting());
      stop = true;
      co_return;
    }
    _logger->error("Writer connection unhealthy: {}. Reconnecting...", message_of(failed.error));
    Caught second;
    try {
      _writer_conn_current_ = co_await _reconnect_writer_connection(_writer_conn_current_);
      bool ok = co_await _execute_with_retries(_writer_conn_current_, item);
      _resolve(item, ok);
      co_return;
    } catch (const std::exception&) {
      second.error = std::current_exception();
    }
    if (item->future && !item->future->done()) {
      _resolve(item, second.error);
    } else {
      _log_permanent_write_failure(item->sql, item->params, second.error);
    }
    co_return;
  }
  if (pending && !item->future->done()) {
    _resolve(item, failed.error);
  } else if (lock_timeout) {
    _logger->error("Writer lock timeout (swallowed): {}", message_of(failed.error));
  } else {
    _log_permanent_write_failure(item->sql, item->params, failed.error);
  }
}

aio::Task<void> DB::_writer_loop() {
  auto queue = _queue;
  if (!queue || !_writer_conn) throw std::logic_error("writer started without a queue or a connection");
  _writer_conn_current_ = _writer_conn;
  for (;;) {
    ItemPtr item;
    bool stop = false;
    try {
      item = co_await queue->get();
      co_await _handle_item(item, stop);
    } catch (const aio::Cancelled&) {
      // The write in hand left the queue: its waiter gets the stop's error.
      if (item && item != _SENTINEL) {
        _resolve(item, _stop_exc ? _stop_exc
                                 : std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down.")));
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
  while (auto item = _queue->try_get()) {
    ++count;
    if (*item != _SENTINEL) {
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
  Caught outer;
  bool cancelled = false;
  try {
    if (!_queue->try_put(_SENTINEL)) {
      bool ok = true;
      try {
        co_await aio::wait_for(_queue->put(_SENTINEL), 1s);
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
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (...) {
    outer.error = std::current_exception();
  }
  if (cancelled && _writer_task && !_writer_task.done()) _writer_task.cancel();
  try {
    co_await _drain_queue_resolve_futures(shutdown_exc);
  } catch (const std::exception&) {
    _logger->error("Failed while draining write queue during shutdown: {}", describe(std::current_exception()));
  }
  if (cancelled) throw aio::Cancelled{};
  if (outer) std::rethrow_exception(outer.error);
}

// Closes the connection held in `slot` off the loop; a failure is only logged.
aio::Task<void> DB::_close_conn(ConnPtr& slot, std::string_view which) {
  ConnPtr conn = std::exchange(slot, nullptr);
  if (!conn) co_return;
  try {
    co_await off_loop([conn] { conn->close(); });
  } catch (const std::exception&) {
    _logger->critical("Failed to close {} connection:\n{}", which, describe(std::current_exception()));
  }
}

aio::Task<void> DB::_close_writer_conn() { return _close_conn(_writer_conn, "writer"); }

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
  Caught failed;
  try {
    _create_new_writer_queue();
    _writer_conn = co_await _open_rw_connection(true);
    co_await _ensure_schema_exists(_writer_conn);
    _shutting_down = false;
    _shutdown_event.clear();
    _stop_exc = nullptr;
    _writer_task = aio::spawn([this]() -> aio::Task<void> { co_await _writer_loop(); }, "quarvo.db.writer");
    _writer_running = true;
    _logger->debug("start_writer(): writer started.");
  } catch (const std::exception&) {
    failed.error = std::current_exception();
  }
  if (failed) {
    _writer_running = false;
    _writer_task = {};
    _shutting_down = true;
    _shutdown_event.set();
    co_await _close_writer_conn();
    std::rethrow_exception(failed.error);
  }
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
  Caught failed;
  try {
    co_await _wait_pending_puts(5.0);
    co_await _stop_writer_task_and_drain(
        std::make_exception_ptr(DBWriterNotRunningError("Writer stopped; pending writes cancelled.")));
  } catch (...) {
    failed.error = std::current_exception();
  }
  co_await _close_writer_conn();
  _writer_task = {};
  _writer_running = false;
  _shutting_down = false;
  if (failed) std::rethrow_exception(failed.error);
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
  Caught failed;
  try {
    if (_writer_running) {
      co_await _stop_writer_task_and_drain(
          std::make_exception_ptr(DBClosedError("DB closed; pending writes cancelled.")));
    }
  } catch (...) {
    failed.error = std::current_exception();
  }
  co_await _close_writer_conn();
  {
    auto read_guard = co_await _read_op_lock.acquire();
    co_await _close_read_conn();
  }
  _writer_task = {};
  _writer_running = false;
  _queue = nullptr;
  _shutting_down = false;
  if (failed) std::rethrow_exception(failed.error);
}

aio::Task<bool> DB::flush(FlushOptions opts) {
  _check_open();
  _bind_loop();
  _require_writer();
  aio::Future<bool> fut;
  auto item = std::make_shared<const _WriteItem>(
      _WriteItem{"SELECT 1;", Params{}, fut, std::max(0, opts.max_retries), opts.raise_on_error});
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
    throw DBFlushTimeoutError(std::string("flush() timed out after ") + buf +
                                  "s while waiting for queued writes to drain.",
                              timeout_error);
  }
  co_return false;
}

aio::Task<bool> DB::flush_and_close(FlushOptions opts) {
  bool result = true;
  std::exception_ptr failure;
  bool cancelled = false;
  if (_writer_running) {
    try {
      result = co_await flush(opts);
    } catch (const aio::Cancelled&) {
      cancelled = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await close();
  if (cancelled) throw aio::Cancelled{};
  if (failure) std::rethrow_exception(failure);
  co_return result;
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
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    if (_shutdown_event.is_set()) throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
    if (!queue->try_put(item)) {
      auto put = aio::spawn([queue, item]() -> aio::Task<void> { co_await queue->put(item); }, "quarvo.db.queue_put");
      auto watch = aio::spawn([this]() -> aio::Task<void> { co_await _shutdown_event.wait(); },
                              "quarvo.db.shutdown_wait");
      bool caller_cancelled = false;
      try {
        co_await aio::wait({put, watch}, std::nullopt, aio::ReturnWhen::FIRST_COMPLETED);
      } catch (const aio::Cancelled&) {
        caller_cancelled = true;
      }
      // A put that finished has landed on the queue, whatever the watcher did.
      bool landed = put.done() && !put.cancelled() && !put.exception();
      if (!put.done()) put.cancel();
      if (!watch.done()) watch.cancel();
      co_await put.wait_done();
      co_await watch.wait_done();
      landed = landed || (put.done() && !put.cancelled() && !put.exception());
      // The caller's cancellation always reaches it; an item that landed all
      // the same stays queued and is executed.
      if (caller_cancelled) throw aio::Cancelled{};
      if (!landed) throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
    }
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await _pending_puts_dec();
  if (cancelled) throw aio::Cancelled{};
  // A cancel that reached the caller after its last wait had ended.
  co_await aio::checkpoint();
  if (failure) std::rethrow_exception(failure);
}

aio::Task<void> DB::enqueue(std::string sql, Params params) {
  try {
    _check_open();
    _bind_loop();
    _require_writer();
    auto item = std::make_shared<const _WriteItem>(_WriteItem{std::move(sql), std::move(params), std::nullopt, 10, false});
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
  auto item = std::make_shared<const _WriteItem>(
      _WriteItem{std::move(sql), std::move(params), fut, retries, raise_on_error});
  co_await _put_write_item(item);
  bool ok = co_await fut.wait();
  co_await aio::checkpoint();  // a cancel that came with the outcome
  co_return ok;
}

// ---- reads ---------------------------------------------------------------------------

aio::Task<std::vector<Row>> DB::_read(std::string sql, Params params, std::size_t limit) {
  _check_open();
  _bind_loop();
  auto guard = co_await _read_op_lock.acquire();
  // A close that ran while this read waited for the lock has closed the
  // connection for good: do not reopen one.
  _check_open();
  co_await _ensure_read_conn();
  ConnPtr conn = _read_conn;
  if (!conn) throw std::logic_error("read connection missing");
  co_return co_await off_loop([conn, sql, params, limit] { return conn->execute(sql, params, limit); });
}

aio::Task<std::optional<Row>> DB::fetch_one(std::string sql, Params params) {
  auto rows = co_await _read(std::move(sql), std::move(params), 1);
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

aio::Task<std::vector<Row>> DB::fetch_all(std::string sql, Params params) {
  co_return co_await _read(std::move(sql), std::move(params), 0);
}

}  // namespace quarvo::db
