// Reads: the read-only connection opened on first use and the fetch calls.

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

namespace {

// Each byte outside letters, digits, "_.-~" and the characters in `safe` becomes "%" plus two
// uppercase hex digits. The byte is read unsigned so that high bytes index the table correctly;
// for example, a space with an empty `safe` becomes "%20".
std::string percent_encode(const std::string& s, const std::string& safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string::npos) {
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
  // Space is passed as safe so that it survives escaping and can then turn into "+". A literal "+"
  // in the input was already escaped as "%2B", so the two never clash.
  std::string enc = percent_encode(s, " ");
  std::replace(enc.begin(), enc.end(), ' ', '+');
  return enc;
}

// "+" becomes a space and "%" with two hex digits becomes that byte. A "%" without two hex digits
// after it is copied unchanged.
std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2])) != 0) {
      // For example, "%2F" gives stoi("2F", 16) = 47, which is '/'. The loop then skips both
      // digits.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string DB::build_ro_uri(const std::string& path) {
  std::string base;
  if (path.starts_with("file:")) {
    base = path;
  } else {
    std::string abs = fs::path(path).is_absolute() ? path : (fs::current_path() / path).string();
    base = "file://" + percent_encode(abs, "/");
  }
  std::string fragment;
  // The fragment is cut off first, because a "?" inside it does not start a query.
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
  // An empty query skips the loop. Empty parts from "&&" or a trailing "&" are dropped, and a
  // repeated name keeps its first position but takes the later value.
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
  // Any mode the caller gave is replaced, so this connection can only read.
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

// ---- read connection ------------------------------------------------------------

aio::Task<ConnPtr> DB::_open_ro_connection_if_possible() {
  std::string path = db_path();
  std::error_code ec;
  // A path that does not exist yet, or ":memory:", gets a read-write connection instead. A "file:"
  // URI is always treated as existing.
  bool exists = path != ":memory:" && !path.starts_with("file:") && fs::exists(path, ec);
  if (path.starts_with("file:")) exists = true;
  if (!exists) co_return co_await _open_rw_connection(false);
  std::string uri = build_ro_uri(path);
  ConnPtr conn = co_await off_loop([uri] { return Connection::open(uri, true); });
  auto pragmas = co_await aio::settle(_apply_pragmas(conn, false));
  pragmas.raise_if_cancelled();
  if (pragmas.failed()) {
    co_await off_loop([conn] { conn->close(); });
    pragmas.raise_if_not_ok();
  }
  co_return conn;
}

aio::Task<void> DB::_ensure_read_conn() {
  // The check is made before and again after taking the lock, so concurrent first reads open only
  // one connection.
  if (_read_conn) co_return;
  auto guard = co_await _read_conn_lock.acquire();
  if (_read_conn) co_return;
  // The schema is ensured through a read-write connection first: the writer's if it exists,
  // otherwise a temporary one. A failure to close the temporary connection is only logged, and the
  // schema error is raised after it.
  if (!_schema_initialized) {
    if (_writer_conn) {
      co_await _ensure_schema_exists(_writer_conn);
    } else {
      ConnPtr tmp = co_await _open_rw_connection(true);
      auto schema = co_await aio::settle(_ensure_schema_exists(tmp));
      try {
        co_await off_loop([tmp] { tmp->close(); });
      } catch (const std::exception&) {
        _logger->warn("Failed to close temp schema-init connection:\n{}", describe(std::current_exception()));
      }
      schema.raise_if_not_ok();
    }
  }
  _read_conn = co_await _open_ro_connection_if_possible();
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
  // fetch_one passes a limit of 1 and fetch_all passes 0. The lambda captures its own copies for
  // the call off the loop.
  co_return co_await off_loop([conn, sql, params, limit] { return conn->execute(sql, params, limit); });
}

aio::Task<std::optional<Row>> DB::fetch_one(std::string sql, Params params) {
  auto rows = co_await _read(std::move(sql), std::move(params), 1);
  // A query with no rows gives nullopt, not an error.
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

aio::Task<std::vector<Row>> DB::fetch_all(std::string sql, Params params) {
  co_return co_await _read(std::move(sql), std::move(params), 0);
}

}  // namespace quarvo::db
