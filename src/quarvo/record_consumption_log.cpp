/*
 * Appends one JSON line of usage metrics to a file. record_consumption_log turns the figures into
 * whole token counts and two-decimal amounts stamped with UTC time, then serialises them as
 * compact ASCII JSON with NaN disallowed. The blocking append runs on a worker thread: it expands
 * ~ and $VAR in the path, creates the parent directories, and tries a locked append before a plain
 * one, stopping as soon as one succeeds or the line is known to be in the file. Write failures are
 * logged, not thrown; a figure that cannot be converted throws before any write.
 */
#include "quarvo/record_consumption_log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/pytext/json.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/logger.hpp"

namespace quarvo {

namespace {

using Json = nlohmann::ordered_json;

logger::Logger log() { return logger::root(); }

long long to_token_count(const Json& value, const char* name) {
  if (!pytext::truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound keeps the cast inside the range of long long.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(std::trunc(d));
  } else if (value.is_string()) {
    if (auto n = pytext::parse_py_int(value.get<std::string>())) return *n;
  }
  throw std::invalid_argument(std::string("The usage figure ") + name + " is not a whole number: " + value.dump());
}

// Same rules as token counts, except that any number is kept as a double and strings go through
// parse_py_float.
double to_amount(const Json& value, const char* name) {
  if (!pytext::truthy(value)) return 0.0;
  if (value.is_boolean()) return 1.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto d = pytext::parse_py_float(value.get<std::string>())) return *d;
  }
  throw std::invalid_argument(std::string("The usage figure ") + name + " is not a number: " + value.dump());
}

// Rounded to two decimals, half to even on the exact binary value.
double round2(double value) {
  if (!std::isfinite(value)) return value;
  char buffer[512];
  // The "%.2f" formatting rounds the exact binary value and strtod reads the result back; 2.675 is
  // stored slightly below itself, so it becomes 2.67. Infinities and NaN pass through unchanged
  // and are later written as null.
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

// Whole seconds in UTC, in ISO-8601 form with a Z suffix.
std::string utc_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// A leading "~" uses HOME, or the password entry when HOME is unset; "~user" uses that user's
// entry. If no home can be found the path is returned unchanged. Trailing slashes are trimmed
// except for root, so HOME "/home/u/" turns "~/x" into "/home/u/x".
std::string expand_user(const std::string& path) {
  if (!path.starts_with("~")) return path;
  std::size_t end = path.find('/');
  std::string user = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  std::string home;
  if (user.empty()) {
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    } else {
      return path;
    }
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  } else {
    return path;
  }
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  return home + (end == std::string::npos ? std::string() : path.substr(end));
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces $NAME, whose name runs over letters, digits and underscores, and ${NAME}. Unset
// variables, empty names and a "${" with no closing brace are left as written. With HOME=/h and
// NOPE unset, "$HOME/${NOPE}/$" gives "/h/${NOPE}/$".
std::string expand_vars(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    std::size_t start = i + 1;
    std::size_t end;
    std::string name;
    if (start < path.size() && path[start] == '{') {
      std::size_t close = path.find('}', start + 1);
      if (close == std::string::npos) {
        out += path[i++];
        continue;
      }
      name = path.substr(start + 1, close - start - 1);
      end = close + 1;
    } else {
      end = start;
      while (end < path.size() && word_char(path[end])) ++end;
      name = path.substr(start, end - start);
    }
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr) {
      // When no name was read (end == start), only the "$" is copied and scanning resumes at the
      // next character; "${}" is copied whole because end lies past its brace.
      out += path.substr(i, end == start ? 1 : end - i);
      i = end == start ? i + 1 : end;
    } else {
      out += value;
      i = end;
    }
  }
  return out;
}

// Reads errno when it is called, so it must directly follow the failing system call.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Writes all of `data` to `fd` (an append descriptor); true once the whole line is in.
void write_all(int fd, const std::string& data) {
  // Loops over partial writes, retries after EINTR, and treats a write of zero bytes as an error.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

// Closes the descriptor when the scope ends, including when an exception leaves it.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

// Appends under an exclusive lock held from before the write until after the
// sync. Returns whether the line reached the file, so that a failure after
// that point is not retried by another writer (which would repeat the line).
void write_with_flock(const std::string& path, const std::string& data, bool& written) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail("open");
  Descriptor guard{fd};
  int r;
  // Retried when a signal interrupts it; otherwise it blocks until other holders release the lock.
  while ((r = ::flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
  }
  if (r < 0) fail("flock");
  std::exception_ptr failure;
  try {
    write_all(fd, data);
    // Set before fsync, so an fsync failure still tells the caller the line is written and it is
    // not appended again.
    written = true;
    if (::fsync(fd) < 0) fail("fsync");
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // An unlock failure is raised only when nothing failed before; an earlier failure takes
  // precedence and is rethrown after the unlock.
  if (::flock(fd, LOCK_UN) < 0 && !failure) fail("flock unlock");
  if (failure) std::rethrow_exception(failure);
}

// The fallback: no lock, the append flag puts the line at the end.
void write_with_os_open(const std::string& path, const std::string& data, bool& written) {
  // Without a lock, concurrent writers rely only on O_APPEND, which places each write at the end
  // of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail("open");
  Descriptor guard{fd};
  write_all(fd, data);
  written = true;
  if (::fsync(fd) < 0) fail("fsync");
}

}  // namespace

namespace detail {

// Keys come out in a fixed order. Non-finite amounts become JSON null, which the serialiser
// accepts even with allow_nan off.
Json _build_metrics(const Json& input_tokens, const Json& output_tokens, const Json& cost, const Json& dev_time) {
  long long in = to_token_count(input_tokens, "input_tokens");
  long long out = to_token_count(output_tokens, "output_tokens");
  double c = round2(to_amount(cost, "cost"));
  double d = round2(to_amount(dev_time, "dev_time"));
  Json metrics = Json::object();
  metrics["timestamp"] = utc_timestamp();
  metrics["input_tokens"] = in;
  metrics["output_tokens"] = out;
  metrics["cost"] = std::isfinite(c) ? Json(c) : Json();
  metrics["dev_time"] = std::isfinite(d) ? Json(d) : Json();
  return metrics;
}

// No spaces between items or after keys, and non-ASCII text escaped; the trailing newline keeps
// one record per line.
std::string _serialize_metrics(const Json& metrics) {
  pytext::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ",";
  options.key_separator = ":";
  options.allow_nan = false;
  return pytext::json_dumps(metrics, options) + "\n";
}

// ~ is expanded before variables, so a variable whose value begins with "~" is left literal.
std::string _prepare_path(const std::string& path_str) { return expand_vars(expand_user(path_str)); }

void _blocking_append_usage(const std::string& path_str, const std::string& data) {
  const std::string path = _prepare_path(path_str);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // create_directories throws on failure; that throw happens outside the writer loop and reaches
  // record_consumption_log, which logs it.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  using Writer = void (*)(const std::string&, const std::string&, bool&);
  // The locked writer is tried first and the plain writer only after it throws; the names are used
  // only as labels in the debug log.
  const std::pair<const char*, Writer> writers[] = {{"_write_with_fcntl", write_with_flock},
                                                    {"_write_with_os_open", write_with_os_open}};
  for (const auto& [name, writer] : writers) {
    bool written = false;
    try {
      writer(path, data, written);
      return;
    } catch (const std::exception& e) {
      log()->debug("usage file write method {} failed: {}", name, e.what());
      if (written) return;  // the line is in the file; another writer would repeat it
    }
  }
  // Reached only when both writers threw before the line was written.
  log()->error("All write methods failed for usage file {}", path);
}

}  // namespace detail

aio::Task<void> record_consumption_log(std::string output_path, Json input_tokens, Json output_tokens, Json cost,
                                       Json dev_time) {
  // The metrics are built outside the try, so an unconvertible figure throws from this coroutine
  // to its awaiter; only the append runs on the worker thread.
  std::string line = detail::_serialize_metrics(detail::_build_metrics(input_tokens, output_tokens, cost, dev_time));
  std::optional<std::string> failure;
  try {
    co_await aio::to_thread(
        [path = output_path, line = std::move(line)] { detail::_blocking_append_usage(path, line); });
  } catch (const std::exception& e) {
    // The coroutine still completes normally after a write failure; the message is logged once the
    // catch has ended.
    failure = e.what();
  }
  if (failure) log()->error("Failed to append usage metrics to {}: {}", output_path, *failure);
}

}  // namespace quarvo
