// The streamable HTTP transport: a POST per message, answered with JSON or an
// SSE stream of messages that ends with the answer.

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "platform/mcp/mcp.hpp"

namespace mcp {

namespace {

// The loop counts hops from 0, so five redirects are followed and a sixth fails.
constexpr int MAX_REDIRECTS = 5;
constexpr auto DELETE_TIMEOUT = std::chrono::seconds(5);
// A POST's whole transfer; the request's own time-out and the read time-out bound it first.
constexpr auto TRANSFER_LIMIT = std::chrono::hours(24);

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "scheme://host:port" of an absolute address, lower-cased, the port made explicit; empty when not absolute.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  std::string port;
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + lower(host) + ":" + port;
}

// The absolute address a Location header names, relative to `base`.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::string origin_part = base.substr(0, base.find('/', base.find("://") + 3));
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find("://") + 1) + location;
  if (!location.empty() && location.front() == '/') return origin_part + location;
  auto cut = base.find_first_of("?#");
  std::string path = base.substr(0, cut);
  return path.substr(0, path.rfind('/') + 1) + location;
}

// Caller headers of these names, in any letter case, are left out because the transport sets them
// itself.
bool is_protocol_header(std::string_view name) {
  for (std::string_view reserved : {"content-type", "accept", "mcp-session-id", "mcp-protocol-version"}) {
    if (http::iequals(name, reserved)) return true;
  }
  return false;
}

// Server-sent events, fed chunk by chunk; each "message" event's data is a JSON-RPC message.
class EventStream {
 public:
  explicit EventStream(std::function<void(Json)> deliver) : deliver_(std::move(deliver)) {}

  // Accepts LF, CR or CRLF as line ends; an unfinished tail stays in buffer_ for the next chunk.
  void feed(std::string_view chunk) {
    buffer_.append(chunk);
    std::size_t start = 0;
    for (;;) {
      auto end = buffer_.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      // A CR at the end of the buffer may be the first half of CRLF.
      if (buffer_[end] == '\r' && end + 1 == buffer_.size()) break;
      line(std::string_view(buffer_).substr(start, end - start));
      // buffer_[end + 1] exists here, since a CR at the very end has already stopped the loop.
      start = end + ((buffer_[end] == '\r' && buffer_[end + 1] == '\n') ? 2 : 1);
    }
    buffer_.erase(0, start);
  }

 private:
  // Lines starting with ':' are comments; a field without a colon gets an empty value; one space
  // after the colon is dropped; fields other than data and event, such as id, are ignored.
  void line(std::string_view text) {
    if (text.empty()) {
      dispatch();
      return;
    }
    if (text.front() == ':') return;
    auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Several data lines of one event join with '\n'.
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_ = std::string(value);
    }
  }

  void dispatch() {
    // An event with no name counts as "message"; all event state is reset before the checks, so a
    // skipped event leaves nothing behind.
    bool message = event_.empty() || event_ == "message";
    std::string data = std::exchange(data_, {});
    bool had = std::exchange(has_data_, false);
    event_.clear();
    // An event without data (a priming event with an id only) carries no message.
    if (!message || !had || data.empty()) return;
    Json parsed = Json::parse(data, nullptr, false);
    // The throw leaves feed() with this error.
    if (parsed.is_discarded()) throw Error(ErrorKind::PROTOCOL, "the server sent an event that is not JSON");
    deliver_(std::move(parsed));
  }

  std::function<void(Json)> deliver_;
  // buffer_ holds bytes not yet ended by a line break; data_, has_data_ and event_ collect the
  // event being built until a blank line.
  std::string buffer_;
  std::string data_;
  bool has_data_ = false;
  std::string event_;
};

// Whether `message` answers the request with id `id`.
bool answers(const Json& message, const Json& id) {
  if (message.is_array()) {
    return std::any_of(message.begin(), message.end(), [&](const Json& m) { return answers(m, id); });
  }
  // Only a response counts: an object with this id and no method, so a server request that reuses
  // the id does not; a batch counts if any element answers.
  return message.is_object() && !message.contains("method") && message.contains("id") && message["id"] == id;
}

}  // namespace

struct HttpTransport::State {
  std::string url;
  // Not owned; taken from the reference given to the constructor.
  http::Client* client;
  HttpOptions options;
  // Learned from a response's Mcp-Session-Id header and sent back on every later request.
  std::string session_id;
  std::string protocol_version;
  MessageHandler on_message;
  ClosedHandler on_closed;
  bool closed = false;

  void end(std::exception_ptr e) {
    closed = true;
    if (auto handler = std::exchange(on_closed, nullptr)) handler(e);
  }

  // Caller headers first, then the session and version headers once they are known.
  http::Options request_options() const {
    http::Options opts;
    for (const auto& [name, value] : options.headers) {
      if (!is_protocol_header(name)) opts.headers.emplace_back(name, value);
    }
    if (!session_id.empty()) opts.headers.emplace_back("Mcp-Session-Id", session_id);
    if (!protocol_version.empty()) opts.headers.emplace_back("MCP-Protocol-Version", protocol_version);
    opts.connect_timeout = options.connect_timeout;
    opts.idle_timeout = options.read_timeout;
    opts.raise_for_status = true;
    return opts;
  }
};

namespace {

using StatePtr = std::shared_ptr<HttpTransport::State>;

// Runs as its own task, spawned by perform.
aio::Task<void> end_session(StatePtr st) {
  st->end(std::make_exception_ptr(Error(ErrorKind::CLOSED_STREAM, "the server has ended the session")));
  co_return;
}

// Runs one HTTP exchange and maps the HTTP client's failures to this layer's kinds.
aio::Task<http::Response> perform(StatePtr st, std::string method, std::string url, http::Options opts) {
  std::exception_ptr failure;
  try {
    co_return co_await st->client->request(std::move(method), std::move(url), std::move(opts));
  } catch (const Error&) {
    // Errors already of this layer pass through unchanged.
    throw;
  } catch (const http::StatusError& e) {
    long code = e.status();
    // A 404 counts as the end of the session only once a session id exists; without one it is an
    // ordinary status error.
    if (code == 404 && !st->session_id.empty()) {
      failure = std::make_exception_ptr(Error::status(code, "the server has ended the session"));
    } else {
      throw Error::status(code, "the server answered with HTTP status " + std::to_string(code));
    }
  } catch (const http::TimeoutError& e) {
    throw Error(ErrorKind::TIMEOUT, e.what());
  } catch (const http::BodyTooLargeError& e) {
    throw Error(ErrorKind::PROTOCOL, e.what());
  } catch (const http::Error& e) {
    throw Error(ErrorKind::NETWORK, e.what());
  }
  // The session is gone: every later send fails at once, and what is still
  // waiting fails once this request has taken its own error.
  st->closed = true;
  aio::spawn(end_session(st), "mcp-session-ended");
  std::rethrow_exception(failure);
}

aio::Task<void> post(StatePtr st, Json message) {
  if (st->closed) throw Error(ErrorKind::CLOSED_STREAM, "the transport is closed");
  // Only a request, with method and id, expects an answer; notifications and responses succeed
  // once the POST does.
  const bool is_request = message.is_object() && message.contains("method") && message.contains("id");
  const Json id = is_request ? message["id"] : Json();
  bool answered = false;
  bool json_body = false;
  bool sniffed = false;
  std::string raw;
  // Sets answered by reference; events and on_chunk use it only while this coroutine runs.
  auto deliver = [st, id, is_request, &answered](Json m) {
    if (is_request && answers(m, id)) answered = true;
    if (st->on_message) st->on_message(std::move(m));
  };
  EventStream events(deliver);

  http::Options opts = st->request_options();
  opts.headers.emplace_back("Content-Type", "application/json");
  opts.headers.emplace_back("Accept", "application/json, text/event-stream");
  opts.data = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  opts.timeout = std::chrono::duration_cast<http::Duration>(TRANSFER_LIMIT);
  // The content type is known only once the body is complete, so the first
  // bytes decide: a JSON body is kept whole, an event stream is read as it comes.
  opts.on_chunk = [&](std::string_view chunk) {
    if (!sniffed) {
      auto first = chunk.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) {
        raw.append(chunk);
        return;
      }
      sniffed = true;
      // Example: a body starting "{" or "[" is JSON; one starting "event:" or "data:" is an event
      // stream. Blank bytes before the decision wait in raw and are replayed into events.
      json_body = chunk[first] == '{' || chunk[first] == '[';
      if (!json_body) {
        events.feed(raw);
        raw.clear();
      }
    }
    if (json_body) {
      raw.append(chunk);
    } else {
      events.feed(chunk);
    }
  };

  std::string url = st->url;
  http::Response response;
  for (int hops = 0;; ++hops) {
    response = co_await perform(st, "POST", url, opts);
    if (response.status < 300 || response.status >= 400) break;
    auto location = response.header("Location");
    // Only 307 and 308 are followed, since they keep the method and body, and only to the origin
    // of the current address.
    bool follow = (response.status == 307 || response.status == 308) && location && hops < MAX_REDIRECTS;
    std::string target = location ? resolve_location(url, *location) : std::string();
    if (!follow || origin_of(target).empty() || origin_of(target) != origin_of(url)) {
      throw Error::status(response.status,
                          "the server redirected the request; a redirect to another origin, "
                          "or one that would change the request, is not followed");
    }
    url = std::move(target);
    // The redirect's own body may have reached on_chunk, so sniffing starts over for the next
    // response.
    sniffed = false;
    json_body = false;
    raw.clear();
  }

  // An empty or absent header keeps the session id already held.
  if (auto sid = response.header("Mcp-Session-Id"); sid && !sid->empty()) st->session_id = *sid;
  std::string type = lower(response.header("Content-Type").value_or(""));
  if (json_body) {
    if (type.find("application/json") == std::string::npos) {
      throw Error(ErrorKind::REMOTE_PROTOCOL, "the server answered with an unexpected content type");
    }
    Json parsed = Json::parse(raw, nullptr, false);
    if (parsed.is_discarded()) throw Error(ErrorKind::PROTOCOL, "the server's answer is not JSON");
    deliver(std::move(parsed));
  } else if (sniffed && type.find("text/event-stream") == std::string::npos) {
    throw Error(ErrorKind::REMOTE_PROTOCOL, "the server answered with an unexpected content type");
  } else {
    // A final "\n\n" ends a last line that had no line break and dispatches the event still
    // pending; with an empty body it delivers nothing.
    events.feed("\n\n");
  }
  // Example: a 202 with no body to a request fails here as a remote protocol error; an event
  // stream that ends without the answer is a closed stream.
  if (is_request && !answered) {
    if (!sniffed) throw Error(ErrorKind::REMOTE_PROTOCOL, "the server accepted the request without answering it");
    throw Error(ErrorKind::CLOSED_STREAM, "the server's reply stream ended before the answer");
  }
}

}  // namespace

// No I/O happens here; the first request goes out on send.
HttpTransport::HttpTransport(std::string url, http::Client& client, HttpOptions options)
    : st_(std::make_shared<State>()) {
  st_->url = std::move(url);
  st_->client = &client;
  st_->options = std::move(options);
}

// Spawned tasks may still hold the state; clearing the handlers keeps them from calling back into
// the owner.
HttpTransport::~HttpTransport() {
  st_->on_message = nullptr;
  st_->on_closed = nullptr;
}

// There is no background reader: messages arrive only within replies to send.
void HttpTransport::start(MessageHandler on_message, ClosedHandler on_closed) {
  st_->on_message = std::move(on_message);
  st_->on_closed = std::move(on_closed);
}

aio::Task<void> HttpTransport::send(Json message) { return post(st_, std::move(message)); }

// Added to every request built after this call.
void HttpTransport::set_protocol_version(std::string version) { st_->protocol_version = std::move(version); }

const std::string& HttpTransport::session_id() const { return st_->session_id; }

// Closing is local first: end() runs before the DELETE, which is sent only when the server gave a
// session id; its status is not raised and a failure or time-out is absorbed, so only a cancel
// propagates.
aio::Task<void> HttpTransport::close() {
  auto st = st_;
  if (st->closed) co_return;
  st->end(std::make_exception_ptr(Error(ErrorKind::CLOSED_STREAM, "the transport is closed")));
  if (st->session_id.empty()) co_return;
  http::Options opts = st->request_options();
  opts.raise_for_status = false;
  opts.timeout = std::chrono::duration_cast<http::Duration>(DELETE_TIMEOUT);
  // The server may refuse to end sessions (405) or be gone already; the session ends here either way.
  auto out = co_await aio::settle(st->client->request("DELETE", st->url, std::move(opts)));
  out.raise_if_cancelled();
}

}  // namespace mcp
