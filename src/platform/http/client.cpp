/*
 * Runs HTTP requests as coroutines over a curl multi handle that is driven by an asio io_context.
 * Client shares one Multi among all its requests. Each request builds a Transfer, and configure
 * turns the Options into easy-handle settings. The coroutine then suspends until Transfer::finish
 * posts the stored completion handler. Multi turns curl's socket and timer callbacks into asio
 * waits and timers; after each curl_multi_socket_action, collect finishes every completed
 * transfer, found through CURLINFO_PRIVATE. After resuming, the request turns cancellation, a
 * callback's exception, a curl failure or an error status into an exception, with secret query
 * values redacted from URLs in messages.
 */
#include "platform/http/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "platform/aio/asio.hpp"

namespace http {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// Case-insensitive comparison of bytes via tolower on unsigned char. Different lengths return
// false at once; "Content-Type" and "content-type" compare equal.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// Strips spaces and tabs from the front, but also CR and LF from the back, so a raw header value "
// text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// This process's open socket descriptors.
std::set<int> open_sockets() {
  std::set<int> out;
  // If /proc cannot be opened the set is empty, so multi_init then treats every socket it sees
  // afterwards as new.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  // The directory stream's own descriptor is excluded so it is not mistaken for one of the
  // process's sockets.
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd != self && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.insert(fd);
  }
  ::closedir(d);
  return out;
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // Writes only when the flag is missing; a failed F_GETFD (negative result) leaves the descriptor
  // alone.
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// curl_multi_init opens a socket pair for curl_multi_wakeup that is inheritable
// (curl 7.88): mark the sockets it opened close-on-exec.
CURLM* multi_init() {
  // The sockets present before and after curl_multi_init are compared, and only the difference is
  // marked.
  std::set<int> before = open_sockets();
  CURLM* m = curl_multi_init();
  for (int fd : open_sockets()) {
    if (!before.count(fd)) set_cloexec(fd);
  }
  return m;
}

// Whether `s` is an HTTP token (a method or a header name): one or more of
// letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view s) {
  static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
  });
}

// `s` with control bytes written as \xNN, for error texts.
std::string printable(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and DEL are escaped, so "\r" becomes "\x0d"; bytes of 0x80 and above
    // pass through unchanged.
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a query parameter of this (percent-encoded) name carries a secret.
bool secret_parameter(std::string_view encoded_name) {
  std::string name;
  for (size_t i = 0; i < encoded_name.size(); ++i) {
    char c = encoded_name[i];
    // A '%' with two hex digits is decoded before lowercasing, so "API%5FKey" becomes "api_key";
    // any other '%' is kept literally, and '+' is not decoded.
    if (c == '%' && i + 2 < encoded_name.size() && std::isxdigit(static_cast<unsigned char>(encoded_name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(encoded_name[i + 2]))) {
      c = static_cast<char>(std::strtol(std::string(encoded_name.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    }
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view secret_names[] = {"key",      "token",         "auth",      "access_token",
                                                      "id_token", "refresh_token", "api_key",   "apikey",
                                                      "password", "secret",        "signature", "sig"};
  // Exact names or the "_token"/"_key" suffixes match, so "client_key" is secret while "keyword"
  // is not.
  return std::find(std::begin(secret_names), std::end(secret_names), name) != std::end(secret_names) ||
         name.ends_with("_token") || name.ends_with("_key");
}

// "64 MiB" for whole mebibytes, else "1000 bytes".
std::string body_limit_text(std::size_t limit) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // For example 64 << 20 gives "64 MiB", while 1.5 MiB and 1000 both fall back to the byte count.
  if (limit >= mib && limit % mib == 0) return std::to_string(limit / mib) + " MiB";
  return std::to_string(limit) + " bytes";
}

void global_init() {
  static std::once_flag once;
  // call_once makes the global init run once per process, even when several Multi objects are
  // built on different threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // The first header with a matching name wins, compared case-insensitively; std::nullopt when
  // none matches.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json Response::json() const { return nlohmann::json::parse(body); }

// The message carries the redacted URL, while the moved-in response keeps the URL unchanged.
StatusError::StatusError(Response r)
    : Error("HTTP " + std::to_string(r.status) + " from " + redact_url(r.url)), response_(std::move(r)) {}

std::string redact_url(std::string_view url) {
  // The fragment bound is the string end when there is no '#'. If there is no '?', or the '?' lies
  // inside the fragment, the URL is returned unchanged.
  const size_t fragment = std::min(url.find('#'), url.size());
  const size_t query = url.find('?');
  if (query >= fragment) return std::string(url);
  std::string out(url.substr(0, query + 1));
  size_t start = query + 1;
  // Trace: "h/p?a=1&token=x#f" keeps "a=1", writes "token=REDACTED" and then appends "#f".
  // "token=" with no value and parameters without '=' are copied as they are.
  while (true) {
    const size_t end = std::min(url.find('&', start), fragment);
    std::string_view parameter = url.substr(start, end - start);
    const size_t eq = parameter.find('=');
    if (eq != std::string_view::npos && eq + 1 < parameter.size() && secret_parameter(parameter.substr(0, eq))) {
      out += parameter.substr(0, eq + 1);
      out += "REDACTED";
    } else {
      out += parameter;
    }
    if (end == fragment) break;
    out += '&';
    start = end + 1;
  }
  out += url.substr(fragment);
  return out;
}

std::string url_encode_form(const Headers& fields) {
  std::string out;
  auto escape = [](const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string r = e ? e : "";
    curl_free(e);
    return r;
  };
  // Pairs keep their order and are joined by '&'; keys and values are percent-encoded, for example
  // {"a b", "c&d"} gives "a%20b=c%26d". A failed escape yields an empty string.
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escape(k);
    out += '=';
    out += escape(v);
  }
  return out;
}

namespace detail {

struct Transfer;

// One watched socket. curl owns the descriptor; the watcher only deregisters it.
struct Watch {
  // The stream_descriptor lets asio wait on curl's socket without owning it.
  Watch(asio::io_context& io, curl_socket_t fd) : sd(io, fd), fd(fd) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  // The last CURL_POLL_* mask curl reported; reading and writing record that a wait is already
  // pending, so arm never stacks a second one.
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool released = false;
  void release() {
    if (!released) {
      released = true;
      // release also hands the descriptor back without closing it, because curl closes it itself.
      sd.release();  // cancels pending waits
    }
  }
};

// Bridges curl's socket and timer callbacks to asio. The raw this pointer is handed to curl as
// callback data, so the multi handle is cleaned up last, in the destructor.
struct Multi : std::enable_shared_from_this<Multi> {
  explicit Multi(asio::io_context& io) : io(io), timer(io) {
    global_init();
    m = multi_init();
    if (!m) throw Error("curl_multi_init failed");
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  }

  ~Multi() {
    // Set first, so that socket callbacks curl makes during cleanup create no new watches;
    // removals are still honoured.
    closing = true;
    timer.cancel();
    for (auto& [fd, w] : sockets) w->release();
    sockets.clear();
    curl_multi_cleanup(m);
  }

  asio::io_context& io;
  CURLM* m = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Watch>> sockets;
  bool closing = false;

  void forget(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it != sockets.end()) {
      it->second->release();
      sockets.erase(it);
    }
  }

  // operator[] creates the entry on first sight. The mask is replaced each time, and arm adds
  // waits only for directions not already pending.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    if (self->closing) return 0;
    auto& w = self->sockets[fd];
    if (!w) w = std::make_shared<Watch>(self->io, fd);
    w->what = what;
    self->arm(w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    // A negative time-out means curl wants no timer. expires_after cancels any earlier wait, whose
    // handler then returns on its error code.
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // The weak pointer keeps a timer firing after Multi is destroyed from touching it.
    self->timer.async_wait([weak = self->weak_from_this()](ErrorCode ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->released) return;
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      // The reactor is edge-triggered: bytes curl left buffered would bring no new edge.
      pollfd p{w->fd, POLLIN, 0};
      // A zero-time-out poll checks whether data is already readable; if so, ready is posted at
      // once instead of waiting for an edge that will not come.
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        asio::post(io, [weak = weak_from_this(), w] { ready(weak, w, CURL_CSELECT_IN, ErrorCode{}); });
      } else {
        w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this(), w](ErrorCode ec) { ready(weak, w, CURL_CSELECT_IN, ec); });
      }
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [weak = weak_from_this(), w](ErrorCode ec) { ready(weak, w, CURL_CSELECT_OUT, ec); });
    }
  }

  static void ready(const std::weak_ptr<Multi>& weak, const std::shared_ptr<Watch>& w, int ev, ErrorCode ec) {
    (ev == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (ec || w->released) return;
    auto me = weak.lock();
    if (!me) return;
    me->action(w->fd, ev);
    // action may have changed the mask or released the watch, so it is re-armed only if still
    // held.
    if (!w->released) me->arm(w);
  }

  void action(curl_socket_t fd, int ev) {
    int running = 0;
    curl_multi_socket_action(m, fd, ev, &running);
    // Every socket action is followed by collect, so transfers that completed during it are
    // finished.
    collect();
  }

  void collect();
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Holding the shared Multi keeps the multi handle alive as long as any transfer. The destructor
  // detaches the easy handle before cleaning it up.
  explicit Transfer(std::shared_ptr<Multi> multi) : multi(std::move(multi)), idle_timer(this->multi->io) {
    easy = curl_easy_init();
    if (!easy) throw Error("curl_easy_init failed");
    // Emptied so raise_failure can tell whether curl wrote its own message.
    error_buf[0] = '\0';
  }
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi->m, easy);
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }

  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  // The request body that CURLOPT_POSTFIELDS points at; it is not copied by curl, so it lives as
  // long as the transfer.
  std::string body;
  char error_buf[CURL_ERROR_SIZE];
  Response response;
  std::function<void(std::string_view)> on_chunk;
  std::function<void(long, const Headers&)> before_body;
  bool body_started = false;
  std::exception_ptr chunk_error;
  bool stopped = false;  // on_chunk asked to stop reading
  bool raise_for_status = false;
  std::size_t max_body = DEFAULT_MAX_BODY_SIZE;
  std::size_t received = 0;
  bool body_too_large = false;

  std::optional<Duration> idle_limit;
  asio::steady_timer idle_timer;
  aio::Clock::time_point last_activity;
  bool idle_expired = false;
  curl_off_t uploaded = 0;

  bool added = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<asio::any_completion_handler<void(ErrorCode)>> handler;
  asio::any_io_executor handler_ex;
  asio::cancellation_slot slot;

  void touch() { last_activity = aio::Clock::now(); }

  // An error reply that will be raised: its body is kept for the StatusError.
  bool error_status() const {
    // With raise_for_status and a status of 400 or more, on_write stores the body instead of
    // streaming it, so the StatusError carries it.
    if (!raise_for_status) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 400;
  }

  void arm_idle() {
    // The deadline counts from the last activity. On waking, the timer re-arms if there was
    // activity meanwhile: with a 10 s limit and data at 7 s, it fires at 10 s and then waits until
    // 17 s.
    auto deadline = last_activity + *idle_limit;
    idle_timer.expires_at(deadline);
    idle_timer.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (ec) return;
      auto me = weak.lock();
      if (!me || me->finished) return;
      if (aio::Clock::now() < me->last_activity + *me->idle_limit) {
        me->arm_idle();
        return;
      }
      me->idle_expired = true;
      me->finish(CURLE_OPERATION_TIMEDOUT, ErrorCode{});
    });
  }

  // Takes the transfer off the multi handle and resumes the awaiter.
  void finish(CURLcode code, ErrorCode ec) {
    // finish can be reached from collect, from cancellation, from the idle timer and from a failed
    // add; only the first call counts.
    if (finished) return;
    finished = true;
    result = code;
    idle_timer.cancel();
    if (added) {
      curl_multi_remove_handle(multi->m, easy);
      added = false;
    }
    if (slot.is_connected()) slot.clear();
    if (handler) {
      // The handler is posted to its executor and never called inline, so the coroutine resumes
      // outside any curl callback.
      asio::post(handler_ex, [h = std::move(*handler), ec]() mutable { std::move(h)(ec); });
      handler.reset();
    }
  }

  static size_t on_write(char* ptr, size_t size, size_t n, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    size_t len = size * n;
    self->touch();
    // before_body runs once, at the first body bytes, with the status and the headers of the final
    // reply; a throw from it makes the return of 0 abort the transfer.
    if (!self->body_started) {
      self->body_started = true;
      if (self->before_body && !self->deliver([self] {
            long status = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
            self->before_body(status, self->response.headers);
          })) {
        return 0;
      }
    }
    self->received += len;
    // Every received byte counts, streamed or stored: with a 1 MiB limit, the chunk that takes the
    // total past 1048576 aborts the transfer.
    if (self->received > self->max_body) {
      self->body_too_large = true;
      return 0;  // aborts the transfer
    }
    if (!self->on_chunk || self->error_status()) {
      self->response.body.append(ptr, len);
      return len;
    }
    return self->deliver([&] { self->on_chunk(std::string_view(ptr, len)); }) ? len : 0;
  }

  // Runs a caller's callback; false when it stopped or failed the transfer.
  template <class F>
  bool deliver(F&& fn) {
    // StopReading marks a deliberate stop, which request treats as success; any other exception is
    // kept to be rethrown after the transfer ends.
    try {
      fn();
      return true;
    } catch (const StopReading&) {
      stopped = true;
    } catch (...) {
      chunk_error = std::current_exception();
    }
    return false;
  }

  // Sending counts as activity for the idle time-out, so a slow upload is not cut off.
  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(userp);
    if (ulnow != self->uploaded) {
      self->uploaded = ulnow;
      self->touch();
    }
    return 0;
  }

  static size_t on_header(char* ptr, size_t size, size_t n, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    size_t len = size * n;
    self->touch();
    std::string_view line(ptr, len);
    // A status line starts a new reply, so after redirects only the final reply's headers remain.
    if (line.starts_with("HTTP/")) {
      self->response.headers.clear();  // a new reply (redirect, 100 Continue)
      return len;
    }
    // Lines without a colon, such as the blank end of the headers, are skipped. Names keep their
    // case, and duplicates stay in order.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
    }
    return len;
  }

  static int on_sockopt(void*, curl_socket_t fd, curlsocktype) {
    // Each socket curl opens is made close-on-exec before it connects.
    set_cloexec(fd);
    return CURL_SOCKOPT_OK;
  }

  static int on_close(void* clientp, curl_socket_t fd) {
    // clientp is the Multi set as CLOSESOCKETDATA. The watch is released before the close, so asio
    // drops the number before it can be reused.
    auto* m = static_cast<Multi*>(clientp);
    m->forget(fd);
    return ::close(fd);
  }
};

void Multi::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Each Transfer pointer comes from CURLOPT_PRIVATE as set in configure; messages other than
    // DONE are skipped.
    CURLcode code = msg->data.result;  // copied before the handle is removed
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t) t->finish(code, ErrorCode{});
  }
}

namespace {

void set(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) throw Error(std::string("cannot set ") + what + ": " + curl_easy_strerror(rc));
}

// The count is passed as milliseconds, floored at 1, so a zero or negative duration does not
// become curl's 0, which means no limit.
long to_ms(Duration d) { return static_cast<long>(std::max<Duration::rep>(d.count(), 1)); }

void configure(Transfer& t, const std::string& method, const std::string& url, Options& opts) {
  CURL* e = t.easy;
  // Method and body choice are checked before any option is set, so a bad request fails without
  // touching the network.
  if (!is_token(method)) throw Error("invalid HTTP method: \"" + printable(method) + "\"");
  int bodies = opts.json.has_value() + opts.form.has_value() + opts.data.has_value();
  if (bodies > 1) throw Error("a request takes at most one of json, form and data");

  // Options is consumed: the headers, data and callbacks are moved out of it.
  Headers headers = std::move(opts.headers);
  auto has_header = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
  };
  std::optional<std::string> body;
  if (opts.json) {
    body = opts.json->dump();
    if (!has_header("Content-Type")) headers.emplace_back("Content-Type", "application/json");
  } else if (opts.form) {
    body = url_encode_form(*opts.form);
    if (!has_header("Content-Type")) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (opts.data) {
    body = std::move(*opts.data);
  }
  // Raw bytes carry no content type unless the caller names one (curl would call them a form).
  const bool untyped_raw_body = opts.data.has_value() && !has_header("Content-Type");
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) throw Error("out of memory");
    t.header_list = next;
  };
  for (const auto& [k, v] : headers) {
    // A name must be a token and a value must hold no CR, LF or NUL; the message shows only the
    // name.
    if (!is_token(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Error("invalid header: \"" + printable(k) + "\"");
    }
    append(v.empty() ? k + ";" : k + ": " + v);  // "Name;" is curl's form for an empty value
  }
  if (body && !has_header("Expect")) append("Expect:");  // no 100-continue round trip
  // An empty "Content-Type:" line makes curl drop the type it would add by itself.
  if (untyped_raw_body) append("Content-Type:");         // no 100-continue round trip

  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), "url");
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t), "private");
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "redirect protocols");
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), "nosignal");
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buf), "errorbuffer");
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L), "verifypeer");
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L), "verifyhost");
  if (opts.ca_file) set(curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str()), "cainfo");
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write), "writefunction");
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t), "writedata");
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header), "headerfunction");
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t), "headerdata");
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_sockopt), "sockoptfunction");
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close), "closesocketfunction");
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.multi.get()), "closesocketdata");
  // curl keeps the list pointer, so the list is owned by the transfer and freed in its destructor.
  if (t.header_list) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list), "headers");
  for (const std::string& entry : opts.resolve) {
    curl_slist* next = curl_slist_append(t.resolve_list, entry.c_str());
    if (!next) throw Error("out of memory");
    t.resolve_list = next;
  }
  if (t.resolve_list) set(curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list), "resolve");
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L), "followlocation");
  // The redirect limit is set only when redirects are followed.
  if (opts.follow_redirects) set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects), "maxredirs");
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(opts.timeout)), "timeout");
  if (opts.connect_timeout) {
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*opts.connect_timeout)), "connecttimeout");
  }

  // HEAD uses NOBODY. GET with a body and every other method are named explicitly, since
  // POSTFIELDS alone would turn the request into a POST.
  if (method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L), "nobody");
  } else if (method != "GET" || body) {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()), "method");
  }
  if (body) {
    t.body = std::move(*body);
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size())), "body size");
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data()), "body");
  }
  t.on_chunk = std::move(opts.on_chunk);
  t.before_body = std::move(opts.before_body);
  t.raise_for_status = opts.raise_for_status;
  t.max_body = opts.max_body_size;
  t.idle_limit = opts.idle_timeout;
  // Progress callbacks are enabled only for uploads under an idle limit, since sending produces no
  // write callbacks to count as activity.
  if (t.idle_limit && body) {
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress), "xferinfofunction");
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t), "xferinfodata");
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L), "noprogress");
  }
}

[[noreturn]] void raise_failure(const Transfer& t, const std::string& raw_url) {
  const std::string url = redact_url(raw_url);
  // Checked first: the oversize abort surfaces from curl as a plain write error.
  if (t.body_too_large) throw BodyTooLargeError(url + ": Response body exceeds " + body_limit_text(t.max_body));
  std::string detail = t.error_buf[0] ? std::string(t.error_buf) : std::string(curl_easy_strerror(t.result));
  std::string msg = url + ": " + detail;
  switch (t.result) {
    case CURLE_OPERATION_TIMEDOUT:
      // An abort by the idle timer is told apart from the overall time-out by the idle_expired
      // flag.
      if (t.idle_expired) throw TimeoutError(url + ": no data received within the idle time-out");
      throw TimeoutError(msg);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw ConnectError(msg);
    default:
      throw Error(msg);
  }
}

}  // namespace

}  // namespace detail

Client::Client() : Client(aio::Loop::current().context()) {}

Client::Client(asio::io_context& io) : multi_(std::make_shared<detail::Multi>(io)) {}

Client::~Client() = default;

aio::Task<Response> Client::request(std::string method, std::string url, Options opts) {
  // Checks for cancellation before any work starts.
  co_await aio::checkpoint();
  auto t = std::make_shared<detail::Transfer>(multi_);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  detail::configure(*t, method, url, opts);

  auto ex = co_await asio::this_coro::executor;
  ErrorCode ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
      [t, ex](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler is stored so finish can resume the coroutine later, on the executor it was
        // started from.
        t->handler.emplace(std::move(handler));
        t->handler_ex = ex;
        // A cancel may be emitted inside a curl callback, where curl must not be called: post the abort.
        if (slot.is_connected()) {
          t->slot = slot;
          slot.assign([weak = std::weak_ptr<detail::Transfer>(t)](asio::cancellation_type) {
            if (auto me = weak.lock()) {
              asio::post(me->multi->io, [weak] {
                if (auto me = weak.lock()) me->finish(CURLE_ABORTED_BY_CALLBACK, asio::error::operation_aborted);
              });
            }
          });
        }
        CURLMcode rc = curl_multi_add_handle(t->multi->m, t->easy);
        if (rc != CURLM_OK) {
          t->error_buf[0] = '\0';
          // When the add fails, finish posts the handler at once, and the failure is then raised
          // from CURLE_FAILED_INIT.
          t->finish(CURLE_FAILED_INIT, ErrorCode{});
          return;
        }
        t->added = true;
        // The idle clock starts when the transfer joins the multi handle.
        if (t->idle_limit) {
          t->touch();
          t->arm_idle();
        }
      },
      token);
  co_await aio::checkpoint();
  // Cancellation wins, then a callback's exception, then a curl failure, unless the caller stopped
  // reading, in which case the partial response is returned.
  if (ec) throw boost::system::system_error(ec);
  if (t->chunk_error) std::rethrow_exception(t->chunk_error);
  if (t->result != CURLE_OK && !t->stopped) detail::raise_failure(*t, url);

  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->response.status = status;
  char* eff = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff);
  // After redirects this is the final URL; the requested URL is used if curl gives none.
  t->response.url = eff ? eff : url;
  if (t->raise_for_status && status >= 400) throw StatusError(std::move(t->response));
  co_return std::move(t->response);
}

aio::Task<Response> Client::get(std::string url, Options opts) {
  return request("GET", std::move(url), std::move(opts));
}

aio::Task<Response> Client::post(std::string url, Options opts) {
  return request("POST", std::move(url), std::move(opts));
}

}  // namespace http
