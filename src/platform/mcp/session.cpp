// The JSON-RPC client session: request ids, pending answers, server requests,
// the handshake and the typed operations.

#include <cstdint>
#include <exception>
#include <utility>

#include "platform/mcp/mcp.hpp"

namespace mcp {

// initialize only tests membership in this list, so the order has no effect.
const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TIMEOUT:
      return "timeout";
    case ErrorKind::NETWORK:
      return "network";
    case ErrorKind::REMOTE_PROTOCOL:
      return "remote_protocol";
    case ErrorKind::STATUS:
      return "status";
    case ErrorKind::CLOSED_STREAM:
      return "closed_stream";
    case ErrorKind::PROTOCOL:
      return "protocol";
    case ErrorKind::REQUEST_FAILED:
      return "request_failed";
    case ErrorKind::START:
      return "start";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// The factories below set the one extra field that belongs to their kind; the others stay empty or
// zero.
Error::Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

Error Error::status(long code, const std::string& message) {
  Error e(ErrorKind::STATUS, message);
  e.status_ = code;
  return e;
}

Error Error::request_failed(long code, const std::string& message) {
  Error e(ErrorKind::REQUEST_FAILED, message);
  e.rpc_code_ = code;
  return e;
}

Error Error::start(int os_error, const std::string& message) {
  Error e(ErrorKind::START, message);
  e.os_error_ = os_error;
  return e;
}

// Shared by the session, the tasks it spawns and the transport callbacks. The callbacks hold it
// weakly, so the transport it owns cannot keep it alive.
struct ClientSession::State {
  std::unique_ptr<Transport> transport;
  SessionOptions options;
  // Ids start at 1 and only grow, so an answer cannot reach a later request that happens to share
  // the id of an earlier one.
  std::int64_t next_id = 1;
  // Request id to answer. An entry leaves when its answer arrives, when it fails, or when
  // run_request finishes.
  std::map<std::int64_t, aio::Future<Json>> pending;
  std::exception_ptr closed;  // set once the transport has ended
  aio::Event closed_event;    // set with `closed`
  std::string protocol_version;
  std::vector<aio::TaskRef> side_tasks;  // answers to server requests, withdrawals

  // The map is emptied before any answer is settled, so a waiter resumed by set_exception finds no
  // entry left. clear() gives the moved-from map a defined empty state.
  void fail_pending(std::exception_ptr e) {
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, future] : waiting) future.set_exception(e);
  }
};

namespace {

using StatePtr = std::shared_ptr<ClientSession::State>;

std::exception_ptr closed_error(const char* what) {
  return std::make_exception_ptr(Error(ErrorKind::CLOSED_STREAM, what));
}

// Sends in a task of its own, so that a withdrawal or an answer outlives the
// request or the handler that made it. Failures are dropped: the message is
// advisory, and a broken transport shows in the requests.
aio::Task<void> send_quietly(StatePtr st, Json message) {
  try {
    co_await st->transport->send(std::move(message));
  } catch (const std::exception&) {
  }
}

// Nothing is sent once the session is closed. Finished tasks are pruned on each call, so
// side_tasks grows only with sends still in flight; close() and the destructor cancel those.
void send_detached(const StatePtr& st, Json message) {
  if (st->closed) return;
  auto& tasks = st->side_tasks;
  std::erase_if(tasks, [](const aio::TaskRef& t) { return t.done(); });
  tasks.push_back(aio::spawn(send_quietly(st, std::move(message)), "mcp-send"));
}

// A batch array is handled item by item, and anything that is not an object is ignored. A message
// with a string "method" is a server request when it carries an id, otherwise a notification. A
// message without a method is treated as an answer.
void handle_message(const StatePtr& st, Json message) {
  if (message.is_array()) {
    for (auto& item : message) handle_message(st, std::move(item));
    return;
  }
  if (!message.is_object()) return;
  auto method = message.find("method");
  auto id = message.find("id");
  bool has_id = id != message.end() && (id->is_number_integer() || id->is_string());
  if (method != message.end() && method->is_string()) {
    if (!has_id) {
      if (st->options.on_notification) st->options.on_notification(message);
      return;
    }
    // The answer echoes the request's id, whether integer or string. "ping" gets an empty result;
    // every other method gets -32601.
    Json answer{{"jsonrpc", "2.0"}, {"id", *id}};
    if (*method == "ping") {
      answer["result"] = Json::object();
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    send_detached(st, std::move(answer));
    return;
  }
  // This session sends only integer ids. A string id or an unknown id, such as one for a request
  // already withdrawn, is dropped.
  if (!has_id || !id->is_number_integer()) return;
  auto found = st->pending.find(id->get<std::int64_t>());
  if (found == st->pending.end()) return;
  // The entry is removed before the future is settled, so run_request's later erase finds nothing.
  auto future = found->second;
  st->pending.erase(found);
  // An "error" member wins over "result". A missing or non-integer code becomes 0, and a missing
  // message gets the default text.
  if (auto error = message.find("error"); error != message.end()) {
    long code = 0;
    std::string text = "the server answered with an error";
    if (error->is_object()) {
      if (auto c = error->find("code"); c != error->end() && c->is_number_integer()) code = c->get<long>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
    }
    future.set_exception(std::make_exception_ptr(Error::request_failed(code, text)));
  } else if (auto result = message.find("result"); result != message.end() && result->is_object()) {
    future.set_result(std::move(*result));
  } else {
    future.set_exception(std::make_exception_ptr(
        Error(ErrorKind::PROTOCOL, "the server's answer has neither a result object nor an error")));
  }
}

// Sends a request in a task of its own; a failure to send becomes its answer.
aio::Task<void> send_request(StatePtr st, Json message, aio::Future<Json> answer) {
  try {
    co_await st->transport->send(std::move(message));
  } catch (const std::exception&) {
    answer.set_exception(std::current_exception());
  }
}

// A failed or withdrawn request stops its send at once: a closed session fails
// the answer while an HTTP reply stream may still be open. An answered one lets
// the send finish, as the reply carrying the answer also carries the session's
// headers.
aio::Task<Json> exchange(StatePtr st, Json message, aio::Future<Json> answer) {
  // settle hands back the answer's outcome without raising it, so the send can be cancelled or
  // joined before that outcome is passed on.
  auto sending = aio::spawn(send_request(st, std::move(message), answer), "mcp-request");
  auto out = co_await aio::settle(answer.wait());
  if (!out.ok()) {
    sending.cancel();
    co_return out.get();
  }
  co_await sending.join();
  co_return out.get();
}

// The id is registered in pending before anything is sent, because HTTP may deliver the answer
// while send is still running. A per-call timeout overrides options.request_timeout; with neither,
// the request waits without limit.
aio::Task<Json> run_request(StatePtr st, std::string method, Json params, std::optional<aio::Duration> timeout) {
  if (st->closed) std::rethrow_exception(st->closed);
  const std::int64_t id = st->next_id++;
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  aio::Future<Json> answer;
  st->pending.emplace(id, answer);
  if (!timeout) timeout = st->options.request_timeout;
  auto body = exchange(st, std::move(message), answer);
  auto out =
      timeout ? co_await aio::settle(aio::wait_for(std::move(body), *timeout)) : co_await aio::settle(std::move(body));
  // The entry is still present after a timeout or cancellation, so it is removed here in every
  // case.
  st->pending.erase(id);
  if (out.ok()) co_return out.get();
  bool timed_out = false;
  // Rethrowing is the only way to test the failure's type. Any failure other than a timeout passes
  // on unchanged.
  if (out.failed()) {
    try {
      std::rethrow_exception(out.error());
    } catch (const aio::TimeoutError&) {
      timed_out = true;
    } catch (...) {
    }
  }
  // The withdrawal goes out through send_detached, so it still runs after this task has been
  // cancelled.
  if (out.cancelled() || timed_out) {
    Json reason = timed_out ? "the request timed out" : "the request was cancelled";
    send_detached(st, Json{{"jsonrpc", "2.0"},
                           {"method", "notifications/cancelled"},
                           {"params", {{"requestId", id}, {"reason", std::move(reason)}}}});
  }
  // The aio timeout becomes Error(TIMEOUT) naming the method. Cancellation and other failures
  // leave through get() below.
  if (timed_out) throw Error(ErrorKind::TIMEOUT, "the server did not answer " + method + " in time");
  co_return out.get();
}

// Raises a PROTOCOL error unless `result[key]` is an array.
void require_list(const Json& result, const char* key, const std::string& method) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_array()) {
    throw Error(ErrorKind::PROTOCOL, "the answer to " + method + " has no list \"" + key + "\"");
  }
  if (auto cursor = result.find("nextCursor"); cursor != result.end() && !cursor->is_null() && !cursor->is_string()) {
    throw Error(ErrorKind::PROTOCOL, "the answer to " + method + " has a cursor that is not text");
  }
}

// A null value makes run_request omit "params" entirely.
Json cursor_params(const std::optional<std::string>& cursor) {
  if (!cursor) return nullptr;
  return Json{{"cursor", *cursor}};
}

}  // namespace

// Once the session is destroyed the weak pointers fail to lock, so late messages and close events
// are ignored.
ClientSession::ClientSession(std::unique_ptr<Transport> transport, SessionOptions options)
    : st_(std::make_shared<State>()) {
  st_->transport = std::move(transport);
  st_->options = std::move(options);
  std::weak_ptr<State> weak = st_;
  st_->transport->start(
      [weak](Json message) {
        if (auto st = weak.lock()) handle_message(st, std::move(message));
      },
      [weak](std::exception_ptr e) {
        if (auto st = weak.lock()) {
          // An error already stored by close() is kept; the transport's own error is used only if
          // none was set.
          if (!st->closed) st->closed = e;
          st->closed_event.set();
          st->fail_pending(e);
        }
      });
}

// Cancels the side tasks and fails every waiter, but leaves the transport to its own destructor
// instead of calling close().
ClientSession::~ClientSession() {
  for (auto& task : st_->side_tasks) task.cancel();
  st_->fail_pending(closed_error("the session was destroyed"));
}

aio::Task<Json> ClientSession::request(std::string method, Json params, std::optional<aio::Duration> timeout) {
  return run_request(st_, std::move(method), std::move(params), timeout);
}

// No id and no answer. Unlike send_detached, a send failure is raised to the caller.
aio::Task<void> ClientSession::notify(std::string method, Json params) {
  if (st_->closed) std::rethrow_exception(st_->closed);
  Json message{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  co_await st_->transport->send(std::move(message));
}

// Any version in supported_protocol_versions() is accepted, not only PROTOCOL_VERSION. The version
// is handed to the transport before "notifications/initialized" is sent, so that message already
// carries it.
aio::Task<Json> ClientSession::initialize(std::optional<aio::Duration> timeout) {
  Json params{{"protocolVersion", PROTOCOL_VERSION},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", st_->options.client_name}, {"version", st_->options.client_version}}}};
  Json result = co_await request("initialize", std::move(params), timeout);
  auto version = result.find("protocolVersion");
  if (version == result.end() || !version->is_string()) {
    throw Error(ErrorKind::PROTOCOL, "the answer to initialize names no protocol version");
  }
  const auto& known = supported_protocol_versions();
  if (std::find(known.begin(), known.end(), version->get<std::string>()) == known.end()) {
    throw Error(ErrorKind::PROTOCOL, "the server speaks an unsupported protocol version");
  }
  st_->protocol_version = version->get<std::string>();
  st_->transport->set_protocol_version(st_->protocol_version);
  co_await notify("notifications/initialized");
  co_return result;
}

aio::Task<Json> ClientSession::list_tools(std::optional<std::string> cursor, std::optional<aio::Duration> timeout) {
  Json result = co_await request("tools/list", cursor_params(cursor), timeout);
  require_list(result, "tools", "tools/list");
  co_return result;
}

aio::Task<Json> ClientSession::call_tool(std::string name, Json arguments, std::optional<aio::Duration> timeout) {
  // Null arguments are sent as an empty object.
  Json params{{"name", std::move(name)}, {"arguments", arguments.is_null() ? Json::object() : std::move(arguments)}};
  Json result = co_await request("tools/call", std::move(params), timeout);
  require_list(result, "content", "tools/call");
  // isError may be absent, null or boolean; any other value is a PROTOCOL error.
  if (auto flag = result.find("isError"); flag != result.end() && !flag->is_boolean() && !flag->is_null()) {
    throw Error(ErrorKind::PROTOCOL, "the answer to tools/call has an isError that is not a boolean");
  }
  co_return result;
}

aio::Task<Json> ClientSession::list_resources(std::optional<std::string> cursor, std::optional<aio::Duration> timeout) {
  Json result = co_await request("resources/list", cursor_params(cursor), timeout);
  require_list(result, "resources", "resources/list");
  co_return result;
}

aio::Task<Json> ClientSession::read_resource(std::string uri, std::optional<aio::Duration> timeout) {
  Json result = co_await request("resources/read", Json{{"uri", std::move(uri)}}, timeout);
  require_list(result, "contents", "resources/read");
  // Each item must be an object with a string "text" or "blob"; the first that has neither fails
  // the whole answer.
  for (const auto& item : result["contents"]) {
    bool text = item.is_object() && item.contains("text") && item["text"].is_string();
    bool blob = item.is_object() && item.contains("blob") && item["blob"].is_string();
    if (!text && !blob) throw Error(ErrorKind::PROTOCOL, "a content of resources/read has neither text nor blob");
  }
  co_return result;
}

aio::Task<void> ClientSession::ping(std::optional<aio::Duration> timeout) {
  // Any result object counts as a successful ping; its content is discarded.
  co_await request("ping", nullptr, timeout);
}

const std::string& ClientSession::protocol_version() const { return st_->protocol_version; }

bool ClientSession::is_open() const { return !st_->closed; }

// The copy of st_ keeps the state alive while waiting, even if the session is destroyed first.
aio::Task<void> ClientSession::wait_closed() {
  auto st = st_;
  co_await st->closed_event.wait();
}

Transport& ClientSession::transport() { return *st_->transport; }

aio::Task<void> ClientSession::close() {
  auto st = st_;
  // closed is set before anything else, so a request started during the steps below is refused and
  // send_detached drops its message.
  if (!st->closed) st->closed = closed_error("the session is closed");
  st->closed_event.set();
  st->fail_pending(st->closed);
  for (auto& task : st->side_tasks) task.cancel();
  co_await st->transport->close();
}

}  // namespace mcp
