#pragma once

// Shared internals of quarvo.db's sources: error texts for log lines, time
// conversion and running SQLite calls off the loop.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/visibility.hpp"
#include "quarvo/db.hpp"
#include "quarvo/exceptions.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::db::internal {

inline aio::Duration seconds(double s) {
  return std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

inline std::string kind_name(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const detail::ConnUnhealthyError&) {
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
    return s.operational()                         ? "OperationalError"
           : s.primary_code() == SQLITE_CONSTRAINT ? "IntegrityError"
                                                   : "DatabaseError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "Exception";
  }
}

// Kind name followed by the message in parentheses.
inline std::string error_repr(const std::exception_ptr& e) {
  return kind_name(e) + "(" + pytext::str_repr(message_of(e)) + ")";
}

// Description of an error with its chain of causes, for log lines.
inline std::string describe(const std::exception_ptr& e) {
  std::string out = kind_name(e) + ": " + message_of(e);
  std::exception_ptr cause;
  try {
    std::rethrow_exception(e);
  } catch (const DBError& d) {
    cause = d.cause();
  } catch (...) {
    // Only DBError carries a cause.
  }
  if (cause) {
    out += "\nCaused by: " + describe(cause);
  }
  return out;
}

inline std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

inline std::string value_repr(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return pytext::float_repr(d); }
    std::string operator()(const std::string& s) const { return pytext::str_repr(s); }
    std::string operator()(const Blob& b) const {
      return pytext::str_repr("<bytes:" + std::to_string(b.bytes.size()) + ">");
    }
  } visit;
  return std::visit(visit, v);
}

template <class F>
aio::Task<std::invoke_result_t<F&>> off_loop(F fn) {
  co_return co_await aio::to_thread(std::move(fn));
}

// Runs `fn` off the loop on the thread `conn` belongs to (the worker pool when none).
template <class F>
aio::Task<std::invoke_result_t<F&>> off_loop(const ConnPtr& conn, F fn) {
  if (auto home = conn->home()) return home->run(std::move(fn));
  return aio::to_thread(std::move(fn));
}

// Whether `conn` has a transaction open. A probe that fails counts as none
// open: the statement that follows then fails if the connection is bad.
aio::Task<bool> transaction_open(ConnPtr conn);

}  // namespace quarvo::db::internal

QUARVO_EXPORT_END
