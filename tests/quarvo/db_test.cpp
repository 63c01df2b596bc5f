/*
 * Exercises quarvo::db: the DB object's reads, its queued writer with retries and shutdown, the
 * Connection beneath it, and DB's private helpers reached through DBTestAccess. Coroutines run to
 * completion on a new four-thread aio loop per run() call, and RecordSink keeps every log line as
 * "level|text" so that tests can count warnings, errors and retry lines. Lock contention comes
 * from Locker, a python3 child holding an exclusive SQLite transaction until released. Faults set
 * with _set_step_faults make chosen statements fail with chosen codes. Tests that use Locker first
 * open and close a DB with a writer so that the file exists before it is locked.
 */
#include "quarvo/db.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

using namespace std::chrono_literals;
using aio::Task;
using namespace quarvo::db;
namespace fs = std::filesystem;

// Forwards each call to the DB member of the same name so that the helper tests below can reach
// them.
struct quarvo::db::detail::DBTestAccess {
  static double compute_backoff_delay(double base, int attempt) { return DB::compute_backoff_delay(base, attempt); }
  static bool is_lock_error_message(const std::string& msg_lower) { return DB::is_lock_error_message(msg_lower); }
  static std::string sanitize_params(const Params& params) { return DB::sanitize_params(params); }
  static std::string build_ro_uri(const std::string& path) { return DB::build_ro_uri(path); }
  static std::string db_path(const DB& db) { return db.db_path(); }
};
using Access = quarvo::db::detail::DBTestAccess;

namespace {

// Keeps each log message as its spdlog level name, a bar and the payload, which count() matches
// against.
class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy so that count() can scan while other threads go on logging.
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // level is spdlog's level name, such as "debug" or "warning". An empty text matches every record
  // of that level, which the tests use to assert that no warnings or errors were logged at all.
  int count(const std::string& level, const std::string& text) {
    int n = 0;
    for (const auto& r : records()) {
      if (r.starts_with(level + "|") && r.find(text) != std::string::npos) ++n;
    }
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(records_mutex_);
    records_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                       std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::mutex records_mutex_;
  std::vector<std::string> records_;
};

// Each call builds a new loop with four threads, runs `main` on it to completion and returns its
// result.
template <class T>
T run(Task<T> main) {
  aio::Loop loop(4);
  return aio::run(loop, std::move(main));
}

// Another process holding the write lock of a database file until released.
class Locker {
 public:
  // The python3 script opens the file, takes BEGIN EXCLUSIVE, creates the marker file to signal
  // that the lock is held, then blocks reading its stdin. The pipe is opened for writing, so
  // closing it ends that read, after which the script rolls back and exits.
  explicit Locker(const fs::path& db) {
    fs::path marker = db.string() + ".locked";
    // A marker left from an earlier run would end the wait below before the lock is taken.
    fs::remove(marker);
    std::string cmd =
        "python3 -c \"import sqlite3,sys\n"
        "c=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "open(sys.argv[2],'w').close()\n"
        "sys.stdin.read()\n"
        "c.execute('ROLLBACK')\" '" +
        db.string() + "' '" + marker.string() + "'";
    pipe_ = ::popen(cmd.c_str(), "w");
    // python3 can take seconds to start on a loaded machine.
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    // The wait above polls every 10 ms up to 3000 times, about 30 seconds, before giving up.
    if (!fs::exists(marker)) throw std::runtime_error("locker did not start");
  }
  void release() {
    // pclose closes the child's stdin and waits for it to exit, so the lock is gone on return. The
    // exchange makes a second call, such as the destructor's, do nothing.
    if (pipe_ != nullptr) ::pclose(std::exchange(pipe_, nullptr));
  }
  ~Locker() { release(); }

 private:
  FILE* pipe_ = nullptr;
};

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, removed in TearDown.
    char tmpl[] = "/tmp/quarvo-db-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
    sink_ = std::make_shared<RecordSink>();
    log_ = std::make_shared<spdlog::logger>("dbtest", sink_);
    // Debug level is needed because the lock-retry and drain lines the tests count are logged at
    // debug.
    log_->set_level(spdlog::level::debug);
    // Only the path is set; the .quarvo folder is left for the DB or the test to create.
    path_ = dir_ / ".quarvo" / "codebase_index.sqlite";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<DB> make(std::optional<long> max_queue = std::nullopt) {
    // max_queue limits the write queue; tests below pass 5 and 1 to make enqueue wait for room.
    return std::make_unique<DB>(path_.string(), max_queue, log_);
  }

  fs::path dir_;
  fs::path path_;
  std::shared_ptr<RecordSink> sink_;
  std::shared_ptr<spdlog::logger> log_;
};

const char* INSERT_FOLDER = "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)";

Params folder(const std::string& rel, const std::string& summary) { return Positional{rel, summary}; }

// Returns what() of an E thrown by the task, or "<no error>" if it finishes; exceptions of other
// types pass through.
template <class E, class F>
Task<std::string> error_text(F make_task) {
  try {
    co_await make_task();
  } catch (const E& e) {
    co_return e.what();
  }
  co_return "<no error>";
}

// ---------------------------------------------------------------------------
// Plain helpers

TEST(DBHelpers, ReadOnlyUri) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/srv/proj/.quarvo/codebase_index.sqlite", "file:///srv/proj/.quarvo/codebase_index.sqlite?mode=ro"},
      {"file:data.db?mode=rw&cache=shared", "file:data.db?mode=ro&cache=shared"},
      {"file:data.db?a=&b=1&a=2", "file:data.db?a=2&b=1&mode=ro"},
      {"/srv/p q#/x.db", "file:///srv/p%20q%23/x.db?mode=ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::build_ro_uri(c.in), c.out) << c.in;
}

TEST(DBHelpers, SanitizeParams) {
  Named big;
  // 60 named values print only the first 50, k0 to k49, followed by the count of the other 10.
  for (int i = 0; i < 60; ++i) big.emplace_back("k" + std::to_string(i), std::int64_t{i});
  // Exactly 50 values are not past the cut, so no "more" suffix appears.
  Positional fifty(50, Value{std::int64_t{1}});
  EXPECT_EQ(Access::sanitize_params(Params{}), "None");
  EXPECT_TRUE(Access::sanitize_params(big).ends_with("'k49': 49} ... +10 more"));
  EXPECT_EQ(Access::sanitize_params(fifty).find("more"), std::string::npos);
  // Strings are quoted, blobs print only their length, and null prints as None.
  EXPECT_EQ(Access::sanitize_params(Positional{std::string("a"), Blob{{1, 2, 3}}, std::monostate{}, 1.5}),
            "['a', '<bytes:3>', None, 1.5]");
}

TEST(DBHelpers, BackoffAndLockText) {
  // At attempt 10 the delay is exactly 2.0, where 0.1 doubled ten times would be 102.4, so the
  // delay is held at 2.0.
  EXPECT_EQ(Access::compute_backoff_delay(0.1, 10), 2.0);
  // At attempt 0 the delay varies between calls but stays between base and twice base, here 0.05
  // to 0.1, so it is sampled 50 times.
  for (int i = 0; i < 50; ++i) {
    double d = Access::compute_backoff_delay(0.05, 0);
    EXPECT_GE(d, 0.05);
    EXPECT_LE(d, 0.1);
  }
  EXPECT_TRUE(Access::is_lock_error_message("database is locked"));
  EXPECT_TRUE(Access::is_lock_error_message("the database schema is locked: main"));
  // Only the database and schema lock messages count as lock errors; a table lock does not.
  EXPECT_FALSE(Access::is_lock_error_message("database table is locked"));
}

// Statements run again on one connection start afresh each time: no rows or
// values left from the run before, a changed table seen, a failure left behind.
TEST_F(DBTest, RepeatedStatementsOnOneConnectionStartAfresh) {
  // The connection is opened directly, so its folder must exist first.
  fs::create_directories(path_.parent_path());
  auto conn = Connection::open(path_.string(), false);
  const std::string insert = "INSERT INTO t (a) VALUES (?)";
  const std::string select = "SELECT * FROM t ORDER BY a";
  conn->execute("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  for (std::int64_t a : {1, 2, 3}) conn->execute(insert, Positional{a});
  // A duplicate key and a missing bound value both fail; the insert of 4 that follows succeeds, so
  // neither failure left state behind.
  EXPECT_THROW(conn->execute(insert, Positional{std::int64_t{2}}), SqliteError);
  EXPECT_THROW(conn->execute(insert, Positional{}), SqliteError);
  conn->execute(insert, Positional{std::int64_t{4}});
  // The third argument limits the rows returned; a second limited run again yields the first row.
  EXPECT_EQ(conn->execute(select, {}, 1).size(), 1u);
  EXPECT_EQ(conn->execute(select, {}, 1).at(0).at("a"), Value{std::int64_t{1}});
  // Added after the select has already run; the next run of the same select sees column b with its
  // default.
  conn->execute("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
  auto rows = conn->execute(select);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().at("b"), Value{std::string("x")});
  // None of the failed statements left a transaction open.
  EXPECT_FALSE(conn->in_transaction());
  // A statement kept prepared does not hold the file: another connection can write.
  auto other = Connection::open(path_.string(), false);
  other->execute("BEGIN IMMEDIATE");
  other->execute(insert, Positional{std::int64_t{5}});
  other->commit();
  // conn's select sees the fifth row committed by the other connection.
  EXPECT_EQ(conn->execute(select).size(), 5u);
  conn->close();
  other->close();
}

TEST_F(DBTest, PathResolution) {
  DB none(std::nullopt, std::nullopt, log_);
  // Both a missing and an empty path throw only when db_path() is asked, not at construction.
  EXPECT_THROW(Access::db_path(none), std::invalid_argument);
  DB empty(std::string(""), std::nullopt, log_);
  EXPECT_THROW(Access::db_path(empty), std::invalid_argument);
  struct Cwd {
    fs::path saved = fs::current_path();
    // Puts the working directory back on scope exit, also if a check below throws.
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  fs::current_path(dir_);
  DB spaced(std::string("  data/x.db  "), std::nullopt, log_);
  // Surrounding spaces are trimmed and a relative path stays relative, but its folder is created
  // under the working directory.
  EXPECT_EQ(Access::db_path(spaced), "data/x.db");
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  DB mem(std::string(":memory:"), std::nullopt, log_);
  EXPECT_EQ(Access::db_path(mem), ":memory:");
  // HOME is saved and set back afterwards, so the ~ case reads the test's directory and later
  // tests see the former value; an unset HOME is saved as empty.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir_.c_str(), 1);
  DB home(std::string("~/x/y.db"), std::nullopt, log_);
  // ~ is expanded from HOME, and the missing folder x is created.
  EXPECT_EQ(Access::db_path(home), (dir_ / "x/y.db").string());
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "x"));
}

// ---------------------------------------------------------------------------
// Reads and writes

Task<void> reads_without_writer(DB* db, fs::path path) {
  // fetch_one gives an empty optional when no row matches, and both reads work with no writer
  // started.
  EXPECT_FALSE(co_await db->fetch_one("SELECT * FROM file_summaries"));
  EXPECT_TRUE((co_await db->fetch_all("SELECT * FROM folder_summaries", Positional{})).empty());
  // The first read has created the file.
  EXPECT_TRUE(fs::exists(path));
  // The read connection of an existing file is read-only.
  auto text = co_await error_text<SqliteError>([db]() -> Task<void> {
    co_await db->fetch_all("INSERT INTO folder_summaries (rel_path, summary) VALUES ('.', 'x')");
  });
  EXPECT_NE(text.find("readonly"), std::string::npos) << text;
  co_await db->close();
}

TEST_F(DBTest, ReadsWorkBeforeStartWriter) {
  // First read on a missing file creates the schema.
  {
    auto db = make();
    run(reads_without_writer(db.get(), path_));
  }
  // Second object on the existing file: read-only connection.
  {
    auto db = make();
    run(reads_without_writer(db.get(), path_));
  }
  // Each DB was closed inside the coroutine, so its destruction logs no not-closed line.
  EXPECT_EQ(sink_->count("debug", "DB.__del__"), 0);
}

Task<void> write_flush_read(DB* db) {
  co_await db->start_writer();
  co_await db->start_writer();  // no-op
  for (int i = 0; i < 20; ++i) co_await db->enqueue(INSERT_FOLDER, folder("d" + std::to_string(i), "s"));
  // flush returns true once the 20 queued writes are applied.
  EXPECT_TRUE(co_await db->flush());
  auto rows = co_await db->fetch_all("SELECT rel_path, summary AS s FROM folder_summaries ORDER BY rowid");
  EXPECT_EQ(rows.size(), 20u);
  // Rows keep the column order of the SELECT and use its aliases as names.
  EXPECT_EQ(rows[0].entries()[0].first, "rel_path");
  EXPECT_EQ(rows[0].at("s"), Value(std::string("s")));
  auto one = co_await db->fetch_one("SELECT summary FROM folder_summaries WHERE rel_path = :p",
                                    Named{{"p", std::string("d3")}});
  EXPECT_TRUE(one && one->at("summary") == Value(std::string("s")));
  // A file row without size and mtime gets 0 in both and a timestamp.
  EXPECT_TRUE(co_await db->enqueue_and_wait(
      "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, ?, ?, ?)",
      Positional{std::string("a.py"), std::string("{\"é\": 1}"), std::string("x"), std::string("ab")}));
  auto f = co_await db->fetch_one("SELECT size, mtime_ns, updated_at, data_json FROM file_summaries");
  EXPECT_TRUE(f && f->at("size") == Value(std::int64_t{0}) && f->at("mtime_ns") == Value(std::int64_t{0}));
  EXPECT_TRUE(f && std::holds_alternative<std::string>(f->at("updated_at")));
  // Non-ASCII text comes back byte for byte.
  EXPECT_TRUE(f && f->at("data_json") == Value(std::string("{\"é\": 1}")));

  // stop_writer keeps reads; a new start accepts writes again.
  co_await db->stop_writer();
  EXPECT_EQ((co_await db->fetch_all("SELECT 1 AS one")).size(), 1u);
  // After stop_writer, an awaited write is refused with this text rather than queued.
  auto refused = co_await error_text<DBWriterNotRunningError>(
      [db]() -> Task<void> { co_await db->enqueue_and_wait(INSERT_FOLDER, folder("z", "z")); });
  EXPECT_EQ(refused, "Writer is not running. Call 'await db.start_writer()' before enqueueing writes.");
  co_await db->start_writer();
  EXPECT_TRUE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder("z", "z")));
  // flush_and_close applies the queued write and closes; after it, reads fail with DBClosedError.
  EXPECT_TRUE(co_await db->flush_and_close());
  auto closed = co_await error_text<DBClosedError>([db]() -> Task<void> { co_await db->fetch_all("SELECT 1"); });
  EXPECT_EQ(closed, "DB is closed; create a new instance to use the database.");
  co_await db->enqueue(INSERT_FOLDER, folder("late", "x"));  // logs, never raises
  // A second flush_and_close on a closed DB still returns true.
  EXPECT_TRUE(co_await db->flush_and_close());
}

TEST_F(DBTest, WritesFlushAndReads) {
  auto db = make();
  run(write_flush_read(db.get()));
  // The one warning comes from the enqueue made after close.
  EXPECT_EQ(sink_->count("warning", "enqueue(): write failed fast: DB is closed; create a new instance"), 1);
  // WAL mode was set by the writer.
  DB again(path_.string(), std::nullopt, log_);
  auto mode = run([](DB* d) -> Task<std::optional<Row>> {
    auto r = co_await d->fetch_one("PRAGMA journal_mode");
    co_await d->close();
    co_return r;
  }(&again));
  EXPECT_TRUE(mode && mode->at("journal_mode") == Value(std::string("wal")));
}

Task<void> constraint_violation(DB* db) {
  co_await db->start_writer();
  // The first '.' row; the next insert of '.' breaks a constraint.
  co_await db->enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES ('.', 'root')");
  int code = 0;
  try {
    co_await db->enqueue_and_wait(INSERT_FOLDER, folder(".", "again"));
  } catch (const SqliteError& e) {
    code = e.primary_code();
  }
  EXPECT_EQ(code, SQLITE_CONSTRAINT);
  // A fire-and-forget duplicate fails in the writer with no caller to tell, so it is logged.
  co_await db->enqueue(INSERT_FOLDER, folder(".", "third"));
  co_await db->enqueue(INSERT_FOLDER, Positional{std::string("b"), Blob{{1, 2, 3}}});
  // flush is true even though one queued write failed.
  EXPECT_TRUE(co_await db->flush());
  // The writer goes on after failures.
  EXPECT_TRUE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder("ok", "fine")));
  co_await db->close();
}

TEST_F(DBTest, ConstraintViolationReachesWaiterAndIsLoggedOnce) {
  auto db = make();
  run(constraint_violation(db.get()));
  // Exactly one permanent-failure line, carrying the params of 'third': the awaited duplicate
  // reached its caller as an exception instead of being logged.
  EXPECT_EQ(sink_->count("error", "Permanent write failure: sql='INSERT INTO folder_summaries"), 1);
  EXPECT_EQ(sink_->count("error", "params=['.', 'third'] error=IntegrityError("), 1);
  EXPECT_EQ(sink_->count("warning", "enqueue()"), 0);
}

Task<void> before_start(DB* db) {
  // A fire-and-forget enqueue before start_writer does not throw; it logs the warning counted
  // below.
  co_await db->enqueue(INSERT_FOLDER, folder("a", "b"));
  auto t = co_await error_text<DBWriterNotRunningError>(
      [db]() -> Task<void> { co_await db->enqueue_and_wait(INSERT_FOLDER, folder("a", "b")); });
  EXPECT_EQ(t, "Writer is not running. Call 'await db.start_writer()' before enqueueing writes.");
  EXPECT_TRUE(co_await db->flush_and_close());  // never started: no flush
  // close after flush_and_close is accepted.
  co_await db->close();
}

TEST_F(DBTest, WritesBeforeStartAreRefused) {
  auto db = make();
  run(before_start(db.get()));
  EXPECT_EQ(sink_->count("warning", "enqueue(): write failed fast: Writer is not running."), 1);
}

// ---------------------------------------------------------------------------
// Lock contention with another process

Task<void> lock_outcomes(DB* db, Locker* locker) {
  co_await db->start_writer();
  // Awaited, no raise: false after the retries, no warning line.
  EXPECT_FALSE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder("a", "1"), 2, false));
  // Awaited, raise: the lock error naming the statement.
  auto t = co_await error_text<DBLockTimeoutError>(
      [db]() -> Task<void> { co_await db->enqueue_and_wait(INSERT_FOLDER, folder("a", "1"), 1, true); });
  EXPECT_EQ(t, std::string("Lock timeout after 1 retries for SQL: '") + INSERT_FOLDER + "'");
  // max_retries below 0 means a single attempt.
  EXPECT_FALSE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder("a", "1"), -3, false));
  // A read meets no lock in WAL mode.
  EXPECT_TRUE((co_await db->fetch_all("SELECT * FROM folder_summaries")).empty());
  // Once the other process lets go, a write waiting in its retries gets through.
  auto h = aio::spawn(
      [db]() -> Task<bool> { co_return co_await db->enqueue_and_wait(INSERT_FOLDER, folder("b", "2"), 10, true); },
      "writer");
  co_await aio::sleep(300ms);
  // release runs through to_thread because pclose blocks until the child exits.
  co_await aio::to_thread([locker] { locker->release(); });
  EXPECT_TRUE(co_await h.join());
  co_await db->close();
}

TEST_F(DBTest, LockHeldByAnotherProcessIsRetriedWithBackoff) {
  {
    auto db = make();
    run([](DB* d) -> Task<void> {
      co_await d->start_writer();
      co_await d->close();
    }(db.get()));
  }
  Locker locker(path_);
  auto db = make();
  run(lock_outcomes(db.get(), &locker));
  // One retry line per retry: 1/2 and 2/2 from the first write, 1/1 from the raising one, and none
  // for max_retries -3, since 1/1 appears only once.
  EXPECT_EQ(sink_->count("debug", "Lock retry 1/2 (delay="), 1);
  EXPECT_EQ(sink_->count("debug", "Lock retry 2/2 (delay="), 1);
  EXPECT_EQ(sink_->count("debug", "Lock retry 1/1 (delay="), 1);
  // Awaited writes report a timeout to their caller, so no timeout warning is logged.
  EXPECT_EQ(sink_->count("warning", "Lock timeout after"), 0);
  // At least one, as the number of retries before release depends on timing.
  EXPECT_GE(sink_->count("debug", "Lock retry 1/10 (delay="), 1);
}

// Faults injected into statement steps of the writer: lock retries, lock
// time-outs, plain failures and the reconnect of an unhealthy connection.
struct FaultCase {
  std::string name;
  // Each fault pairs a statement text with a number and the SQLite result code to fail with.
  std::vector<StepFault> faults;
  long max_retries;
  bool raise_on_error;
  std::string outcome;  // "true", "false" or the error's kind and text
  bool written;
  std::string log_line;  // expected in the log, or empty
};

Task<std::string> write_with_faults(DB* db, const FaultCase* c, bool* written) {
  co_await db->start_writer();
  // Faults are set after start_writer, so the statements it runs at start are not hit; the
  // journal_mode fault below is met only by the reconnect.
  _set_step_faults(c->faults);
  std::string outcome;
  try {
    outcome = co_await db->enqueue_and_wait(INSERT_FOLDER, folder("f", "1"), c->max_retries, c->raise_on_error)
                  ? "true"
                  : "false";
  } catch (const DBLockTimeoutError& e) {
    outcome = std::string("DBLockTimeoutError: ") + e.what();
  } catch (const SqliteError& e) {
    outcome = std::string("SqliteError: ") + e.what();
  }
  // Cleared before the read that checks whether the row was written.
  _set_step_faults({});
  *written = (co_await db->fetch_one("SELECT summary FROM folder_summaries WHERE rel_path = 'f'")).has_value();
  co_await db->close();
  co_return outcome;
}

TEST_F(DBTest, InjectedStepFaultsAreRetriedOrReconnected) {
  const std::string lock_timeout =
      std::string("DBLockTimeoutError: Lock timeout after 2 retries for SQL: '") + INSERT_FOLDER + "'";
  // Busy once on any of the transaction's three statements costs one retry. Three busy failures
  // exceed 2 retries, giving false or DBLockTimeoutError, while an I/O error is not retried. An
  // I/O error whose rollback also fails marks the connection unhealthy, and a reconnect writes the
  // row, unless the reconnect's journal_mode step fails too, in which case the first error reaches
  // the waiter.
  const std::vector<FaultCase> cases = {
      {"busy once on the statement", {{"INSERT", 1, SQLITE_BUSY}}, 10, true, "true", true, "Lock retry 1/10"},
      {"busy once on BEGIN", {{"BEGIN", 1, SQLITE_BUSY}}, 10, true, "true", true, "Lock retry 1/10"},
      {"busy once on COMMIT", {{"COMMIT", 1, SQLITE_BUSY}}, 10, true, "true", true, "Lock retry 1/10"},
      {"busy past the retries",
       {{"INSERT", 1, SQLITE_BUSY}, {"INSERT", 2, SQLITE_BUSY}, {"INSERT", 3, SQLITE_BUSY}},
       2,
       false,
       "false",
       false,
       "Lock retry 2/2"},
      {"busy past the retries, raised",
       {{"INSERT", 1, SQLITE_BUSY}, {"INSERT", 2, SQLITE_BUSY}, {"INSERT", 3, SQLITE_BUSY}},
       2,
       true,
       lock_timeout,
       false,
       "Lock retry 2/2"},
      {"I/O error is not retried", {{"INSERT", 1, SQLITE_IOERR}}, 10, true, "SqliteError: disk I/O error", false, ""},
      {"failed rollback reconnects and writes",
       {{"INSERT", 1, SQLITE_IOERR}, {"ROLLBACK", 1, SQLITE_IOERR}},
       10,
       true,
       "true",
       true,
       "Writer connection unhealthy"},
      {"reconnect that fails reaches the waiter",
       {{"INSERT", 1, SQLITE_IOERR}, {"ROLLBACK", 1, SQLITE_IOERR}, {"journal_mode", 1, SQLITE_IOERR}},
       10,
       true,
       "SqliteError: disk I/O error",
       false,
       "Writer connection unhealthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no database file and a new sink, so its log counts and rows are its
    // own.
    fs::remove_all(path_.parent_path());
    sink_ = std::make_shared<RecordSink>();
    log_->sinks() = {sink_};
    auto db = make();
    bool written = false;
    EXPECT_EQ(run(write_with_faults(db.get(), &c, &written)), c.outcome);
    EXPECT_EQ(written, c.written);
    if (!c.log_line.empty()) {
      // The line may be logged at debug or at error, so both are counted.
      EXPECT_GE(sink_->count("debug", c.log_line) + sink_->count("error", c.log_line), 1);
    } else {
      EXPECT_EQ(sink_->count("debug", "Lock retry"), 0);
    }
  }
  // Cleared once more so that later tests never inherit faults.
  _set_step_faults({});
}

Task<void> fire_and_forget_lock(DB* db) {
  co_await db->start_writer();
  co_await db->enqueue(INSERT_FOLDER, folder("a", "1"));
  // No time limit on the flush; the write queued before it runs out its own retries under the held
  // lock.
  co_await db->flush_and_close({.timeout = std::nullopt, .max_retries = 0});
}

TEST_F(DBTest, FireAndForgetLockTimeoutLogsWarning) {
  {
    auto db = make();
    run([](DB* d) -> Task<void> {
      co_await d->start_writer();
      co_await d->close();
    }(db.get()));
  }
  Locker locker(path_);
  auto db = make();
  run(fire_and_forget_lock(db.get()));
  // The warning names 10 retries even though flush_and_close was given max_retries = 0, and the
  // failure is not also logged as an error.
  EXPECT_EQ(sink_->count("warning", std::string("Lock timeout after 10 retries for SQL: '") + INSERT_FOLDER + "'"), 1);
  EXPECT_EQ(sink_->count("error", ""), 0);
}

// ---------------------------------------------------------------------------
// Shutdown

struct CloseOutcome {
  // Each waiter's outcome in spawn order: "written" or the text of the DBError it caught.
  std::vector<std::string> waiters;
};

Task<void> close_with_work(DB* db, CloseOutcome* out) {
  co_await db->start_writer();
  // The first write is held in lock retries while close begins.
  auto running = aio::spawn(
      [db]() -> Task<bool> { co_return co_await db->enqueue_and_wait(INSERT_FOLDER, folder("r", "1"), 3); }, "running");
  co_await aio::sleep(50ms);
  std::vector<aio::Handle<std::string>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(aio::spawn(
        [db, i]() -> Task<std::string> {
          try {
            co_await db->enqueue_and_wait(INSERT_FOLDER, folder("w" + std::to_string(i), "x"));
          } catch (const DBError& e) {
            co_return e.what();
          }
          co_return "written";
        },
        "waiter"));
    // Two yields let the new waiter queue its write before the next is spawned, so the waiters
    // queue in order of i.
    co_await aio::yield_now();
    co_await aio::yield_now();
  }
  co_await aio::sleep(20ms);
  co_await db->enqueue(INSERT_FOLDER, folder("ff", "x"));
  co_await db->close();
  // The write held in retries ends false rather than raising.
  EXPECT_FALSE(co_await running.join());
  for (auto& w : waiters) out->waiters.push_back(co_await w.join());
  co_await db->close();  // idempotent
}

TEST_F(DBTest, CloseResolvesEveryWaiter) {
  {
    auto db = make();
    run([](DB* d) -> Task<void> {
      co_await d->start_writer();
      co_await d->close();
    }(db.get()));
  }
  Locker locker(path_);
  auto db = make();
  CloseOutcome out;
  run(close_with_work(db.get(), &out));
  ASSERT_EQ(out.waiters.size(), 3u);
  EXPECT_EQ(out.waiters[0], "Writer shutting down.");
  EXPECT_EQ(out.waiters[1], "DB closed; pending writes cancelled.");
  EXPECT_EQ(out.waiters[2], "DB closed; pending writes cancelled.");
  EXPECT_EQ(sink_->count("debug", "Drained 4 queued write items during shutdown."), 1);
}

Task<void> stuck_writer(DB* db, std::string* outcome) {
  co_await db->start_writer();
  auto h = aio::spawn(
      [db]() -> Task<std::string> {
        try {
          // Ten retries with backoff outlast close's wait for the writer, so close cancels it.
          co_await db->enqueue_and_wait(INSERT_FOLDER, folder("s", "1"), 10);
        } catch (const DBError& e) {
          co_return e.what();
        }
        co_return "no error";
      },
      "stuck");
  co_await aio::sleep(100ms);
  co_await db->close();
  *outcome = co_await h.join();
}

TEST_F(DBTest, WriterStuckPastShutdownLimitReleasesItsWaiter) {
  {
    auto db = make();
    run([](DB* d) -> Task<void> {
      co_await d->start_writer();
      co_await d->close();
    }(db.get()));
  }
  Locker locker(path_);
  auto db = make();
  std::string outcome;
  run(stuck_writer(db.get(), &outcome));
  // The cancelled writer still settles its waiter, with the cancelled-writes text and no error
  // line.
  EXPECT_EQ(outcome, "DB closed; pending writes cancelled.");
  EXPECT_EQ(sink_->count("warning", "Writer task timed out during shutdown; cancelling..."), 1);
  EXPECT_EQ(sink_->count("error", "Writer task error"), 0);
}

Task<void> flush_timeout(DB* db, Locker* locker) {
  co_await db->start_writer();
  co_await db->enqueue(INSERT_FOLDER, folder("a", "1"));
  EXPECT_FALSE(co_await db->flush({.timeout = 0.2}));
  auto t = co_await error_text<DBFlushTimeoutError>(
      [db]() -> Task<void> { co_await db->flush({.timeout = 0.25, .raise_on_error = true}); });
  EXPECT_EQ(t, "flush() timed out after 0.250s while waiting for queued writes to drain.");
  co_await aio::to_thread([locker] { locker->release(); });
  // After release, the same queued write is applied, once.
  EXPECT_TRUE(co_await db->flush());
  EXPECT_EQ((co_await db->fetch_all("SELECT * FROM folder_summaries")).size(), 1u);
  co_await db->close();
}

TEST_F(DBTest, FlushTimeout) {
  {
    auto db = make();
    run([](DB* d) -> Task<void> {
      co_await d->start_writer();
      co_await d->close();
    }(db.get()));
  }
  Locker locker(path_);
  auto db = make();
  run(flush_timeout(db.get(), &locker));
}

Task<void> bounded_queue(DB* db, Locker* locker) {
  co_await db->start_writer();
  // The writer is held by the first write; five more fill the queue.
  for (int i = 0; i < 6; ++i) co_await db->enqueue(INSERT_FOLDER, folder("q" + std::to_string(i), "x"));
  co_await aio::sleep(20ms);
  // The seventh enqueue waits for room in the five-place queue rather than failing or dropping its
  // write.
  auto blocked =
      aio::spawn([db]() -> Task<void> { co_await db->enqueue(INSERT_FOLDER, folder("late", "x")); }, "blocked");
  co_await aio::sleep(50ms);
  EXPECT_FALSE(blocked.done());
  co_await aio::to_thread([locker] { locker->release(); });
  co_await blocked.join();
  EXPECT_TRUE(co_await db->flush());
  // All seven writes land, including the one that waited.
  EXPECT_EQ((co_await db->fetch_all("SELECT * FROM folder_summaries")).size(), 7u);
  co_await db->close();
}

TEST_F(DBTest, BoundedQueueWaitsForRoom) {
  {
    auto db = make();
    run([](DB* d) -> Task<void> {
      co_await d->start_writer();
      co_await d->close();
    }(db.get()));
  }
  Locker locker(path_);
  auto db = make(5);
  run(bounded_queue(db.get(), &locker));
}

// ---------------------------------------------------------------------------
// Cancelled writers

// Awaits a spawned write and tells whether it raised the cancellation.
template <class T>
Task<bool> raised_cancelled(aio::Handle<T> h) {
  // Only aio::Cancelled counts; any other error passes through to the caller.
  try {
    co_await h.join();
  } catch (const aio::Cancelled&) {
    co_return true;
  }
  co_return false;
}

Task<std::vector<std::string>> written_paths(DB* db) {
  std::vector<std::string> out;
  // Ordered by rel_path, not by insertion order.
  for (const auto& r : co_await db->fetch_all("SELECT rel_path FROM folder_summaries ORDER BY rel_path")) {
    out.push_back(std::get<std::string>(r.at("rel_path")));
  }
  co_return out;
}

aio::Handle<bool> spawn_wait(DB* db, std::string rel) {
  return aio::spawn(
      [db, rel]() -> Task<bool> { co_return co_await db->enqueue_and_wait(INSERT_FOLDER, folder(rel, "x")); },
      "wait-" + rel);
}

// Writes queued together keep their own transactions and outcomes: a failing
// one in their midst fails alone.
Task<void> writes_queued_together(DB* db) {
  co_await db->start_writer();
  std::vector<aio::Handle<bool>> waits;
  // Item 25 reuses w3, so only that write breaks a constraint, and the 39 others commit.
  for (int i = 0; i < 40; ++i) waits.push_back(spawn_wait(db, "w" + std::to_string(i == 25 ? 3 : i)));
  std::vector<int> failed;
  for (int i = 0; i < 40; ++i) {
    try {
      EXPECT_TRUE(co_await waits[static_cast<std::size_t>(i)].join());
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
      failed.push_back(i);
    }
  }
  EXPECT_EQ(failed, std::vector<int>{25});
  EXPECT_EQ((co_await written_paths(db)).size(), 39u);
  EXPECT_TRUE(co_await db->flush_and_close());
}

TEST_F(DBTest, WritesQueuedTogetherKeepTheirOwnOutcomes) {
  auto db = make();
  run(writes_queued_together(db.get()));
  // The failure went to its awaiting caller, so nothing is logged as permanent.
  EXPECT_EQ(sink_->count("error", "Permanent write failure"), 0);
}

// Threads of this process.
std::size_t thread_count() {
  // Counts this process's threads through /proc/self/task, which Linux provides.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// The writer has a thread of its own from start to stop or close, also across a restart.
Task<std::vector<std::size_t>> writer_thread_lifetime(DB* db) {
  std::vector<std::size_t> seen{thread_count()};
  co_await db->start_writer();
  EXPECT_TRUE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder("a", "x")));
  seen.push_back(thread_count());
  co_await db->stop_writer();
  seen.push_back(thread_count());
  co_await db->start_writer();
  EXPECT_TRUE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder("b", "x")));
  seen.push_back(thread_count());
  co_await db->close();
  seen.push_back(thread_count());
  co_return seen;
}

TEST_F(DBTest, WriterThreadStartsWithTheWriterAndIsJoinedAtStopAndClose) {
  auto db = make();
  auto seen = run(writer_thread_lifetime(db.get()));
  const std::size_t base = seen[0];
  EXPECT_EQ(seen, (std::vector<std::size_t>{base, base + 1, base, base + 1, base}));
}

// The writer is held on "held" by the other process; "queued" fills the
// one-place queue, so the puts of later writes wait for room.
Task<std::pair<aio::Handle<bool>, aio::Handle<bool>>> hold_writer_and_fill_queue(DB* db) {
  co_await db->start_writer();
  auto held = spawn_wait(db, "held");
  // The pauses let 'held' reach the writer and 'queued' take the one queue place before returning.
  co_await aio::sleep(50ms);
  auto queued = spawn_wait(db, "queued");
  co_await aio::sleep(20ms);
  co_return std::pair{held, queued};
}

Task<void> cancel_pending_puts(DB* db, Locker* locker) {
  auto [held, queued] = co_await hold_writer_and_fill_queue(db);
  auto waiting = spawn_wait(db, "waiting");
  auto fire = aio::spawn([db]() -> Task<void> { co_await db->enqueue(INSERT_FOLDER, folder("fire", "x")); }, "fire");
  co_await aio::sleep(20ms);
  // Both this write and the enqueue of 'fire' are blocked on the full queue.
  EXPECT_FALSE(waiting.done());
  EXPECT_FALSE(fire.done());
  // Cancelling 'queued' affects only its caller, whose item already sits in the queue.
  for (aio::TaskRef t : {aio::TaskRef(queued), aio::TaskRef(waiting), aio::TaskRef(fire)}) t.cancel();
  EXPECT_TRUE(co_await raised_cancelled(queued));
  EXPECT_TRUE(co_await raised_cancelled(waiting));
  EXPECT_TRUE(co_await raised_cancelled(fire));
  co_await aio::to_thread([locker] { locker->release(); });
  EXPECT_TRUE(co_await held.join());
  EXPECT_TRUE(co_await db->flush());
  // The put that waited for room was withdrawn; the item already queued ran.
  EXPECT_EQ(co_await written_paths(db), (std::vector<std::string>{"held", "queued"}));
  co_await db->close();
}

class CancelledWriteTest : public DBTest {
 protected:
  // Runs `scenario` on a one-place queue while another process holds the lock.
  void run_locked(Task<void> (*scenario)(DB*, Locker*)) {
    {
      // The DB is opened once with a writer and closed so that the file exists before Locker locks
      // it.
      auto db = make();
      run([](DB* d) -> Task<void> {
        co_await d->start_writer();
        co_await d->close();
      }(db.get()));
    }
    Locker locker(path_);
    auto db = make(1);
    run(scenario(db.get(), &locker));
    // Close found no pending put it had to wait out.
    EXPECT_EQ(sink_->count("warning", "Timed out waiting for pending queue puts"), 0);
  }
};

TEST_F(CancelledWriteTest, CancelWhileThePutWaitsForRoomWithdrawsTheWrite) { run_locked(cancel_pending_puts); }

// Cancels `target` as soon as `put` ends: a waiter of that task is woken before
// the put's own done-callbacks, so the cancel reaches `target` in the loop turn
// in which its item lands on the queue.
Task<void> cancel_when_done(aio::TaskRef put, aio::TaskRef target) {
  co_await put.wait_done();
  target.cancel();
}

Task<void> cancel_as_the_put_lands(DB* db, Locker* locker) {
  auto [held, queued] = co_await hold_writer_and_fill_queue(db);
  auto waiting = spawn_wait(db, "waiting");
  co_await aio::sleep(20ms);
  aio::TaskRef put;
  // The queue put of 'waiting' is found by its task name among the live tasks.
  for (const auto& core : aio::detail::live_tasks()) {
    if (core->name == "quarvo.db.queue_put") put = aio::TaskRef(core);
  }
  EXPECT_TRUE(put);
  if (!put) co_return;
  // The canceller waits on the put before the lock is released, so it runs as soon as the put
  // finishes.
  auto canceller = aio::spawn(cancel_when_done(put, waiting), "canceller");
  co_await aio::to_thread([locker] { locker->release(); });
  // 'waiting' raises Cancelled even though its item reached the queue.
  EXPECT_TRUE(co_await raised_cancelled(waiting));
  co_await canceller.join();
  EXPECT_TRUE(co_await held.join());
  EXPECT_TRUE(co_await queued.join());
  EXPECT_TRUE(co_await db->flush());
  // The item that landed is applied although its caller was cancelled.
  EXPECT_EQ(co_await written_paths(db), (std::vector<std::string>{"held", "queued", "waiting"}));
  co_await db->close();
}

TEST_F(CancelledWriteTest, CancelInTheTurnThePutLandsStillRaisesAndTheWriteIsApplied) {
  run_locked(cancel_as_the_put_lands);
}

TEST_F(DBTest, ConcurrentWritersInTwoProcessesAndObjects) {
  // A child process and this one write the same new file at the same time.
  std::string child =
      "python3 -c \"import sqlite3,sys\n"
      "c=sqlite3.connect(sys.argv[1], isolation_level=None, timeout=5)\n"
      "c.execute('PRAGMA journal_mode=WAL')\n"
      "c.execute('CREATE TABLE IF NOT EXISTS folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT NULL, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)')\n"
      "[c.execute('INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)', ('p%d' % i, 'x')) for i in "
      "range(200)]\" '" +
      path_.string() + "' &";
  fs::create_directories(path_.parent_path());
  // The trailing & puts the child in the background, so system returns at once and both sides
  // write together; timeout=5 lets the child wait out this process's locks.
  ASSERT_EQ(std::system(child.c_str()), 0);
  // Two DB objects on the same file, each running its own writer.
  DB a(path_.string(), std::nullopt, log_);
  DB b(path_.string(), std::nullopt, log_);
  run([](DB* x, DB* y) -> Task<void> {
    co_await x->start_writer();
    co_await y->start_writer();
    for (int i = 0; i < 100; ++i) {
      co_await x->enqueue(INSERT_FOLDER, folder("a" + std::to_string(i), "x"));
      co_await y->enqueue(INSERT_FOLDER, folder("b" + std::to_string(i), "x"));
    }
    EXPECT_TRUE(co_await x->flush_and_close());
    EXPECT_TRUE(co_await y->flush_and_close());
  }(&a, &b));
  // Wait for the child; a read may meet its lock while it still writes.
  for (int i = 0; i < 500; ++i) {
    DB r(path_.string(), std::nullopt, log_);
    // A read failing with a lock error counts as -1 and is retried, for up to 500 rounds of 20 ms,
    // about 10 s, until all 400 rows are there: 200 from the child and 100 from each object.
    auto n = run([](DB* d) -> Task<std::int64_t> {
      std::int64_t count = -1;
      try {
        auto row = co_await d->fetch_one("SELECT count(*) AS n FROM folder_summaries");
        count = std::get<std::int64_t>(row->at("n"));
      } catch (const SqliteError&) {
      }
      co_await d->close();
      co_return count;
    }(&r));
    if (n == 400) break;
    std::this_thread::sleep_for(20ms);
  }
  // A final read outside the loop, which fails the test if the count never reached 400.
  DB r(path_.string(), std::nullopt, log_);
  auto n = run([](DB* d) -> Task<std::int64_t> {
    auto row = co_await d->fetch_one("SELECT count(*) AS n FROM folder_summaries");
    co_await d->close();
    co_return std::get<std::int64_t>(row->at("n"));
  }(&r));
  EXPECT_EQ(n, 400);
  // Neither object logged any warning or error during the contention.
  EXPECT_EQ(sink_->count("error", ""), 0);
  EXPECT_EQ(sink_->count("warning", ""), 0);
}

Task<void> uri_round_trip(DB* db) {
  co_await db->start_writer();
  EXPECT_TRUE(co_await db->enqueue_and_wait(INSERT_FOLDER, folder(".", "root")));
  auto row = co_await db->fetch_one("SELECT summary FROM folder_summaries WHERE rel_path = '.'");
  EXPECT_TRUE(row && row->at("summary") == Value(std::string("root")));
  co_await db->close();
}

TEST_F(DBTest, FileUriNamesOneFileForWriterAndReader) {
  fs::create_directories(path_.parent_path());
  // A file: URI with its own query must name the same file for the writer and the read connection.
  DB db("file:" + path_.string() + "?cache=private", std::nullopt, log_);
  run(uri_round_trip(&db));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(DBTest, DroppedOpenObjectLogsDebugLine) {
  {
    // Destroyed without close.
    DB db(path_.string(), std::nullopt, log_);
  }
  EXPECT_EQ(sink_->count("debug", "DB.__del__ called while not closed; no cleanup performed."), 1);
}

}  // namespace
