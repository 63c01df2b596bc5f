/*
 * Keeps one MCP client session per server name. Each session is owned by a background task that
 * opens a stdio or HTTP transport, runs the handshake with retries, and holds the session until it
 * closes or is cancelled. Callers use get_session, which, under a per-name lock, reuses a live
 * entry or starts one, then awaits its ready future; a waiter count lets the last cancelled waiter
 * stop a start no one still wants. Sessions are handed out as SafeSession, whose operations turn
 * raw failures into MCPServerError messages without server text. A Core shared by the manager, the
 * owner tasks and the sessions holds entries, locks and child-process records. Shutdown escalates
 * from terminate to kill.
 */
#include "quarvo/tool_server_link.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/proc/process.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/logger.hpp"

// This is read to copy the parent's environment into a stdio server's environment before the
// configured overrides are applied.
extern char** environ;

namespace quarvo {

using Manager = ToolServerLinkManager;
using Json = mcp::Json;

namespace tool_server_link_detail {

// One connection attempt's transport and session. The HTTP client is declared
// first, so that it outlives the session whose transport uses it.
struct ServerLink {
  std::unique_ptr<http::Client> http_client;
  std::unique_ptr<mcp::ClientSession> session;
  // This pointer does not own the transport: `session` owns it, so the pointer is valid only while
  // the session lives.
  mcp::StdioTransport* stdio = nullptr;  // the session's transport, for a stdio server

  // The server's child process while the transport holds it.
  proc::Process* process() const { return session && stdio ? stdio->process() : nullptr; }
};

// One start of one server.
struct SessionEntry {
  // Unique for each start, taken from Core::next_id and starting at 1. It keys the process record,
  // so each retry and restart is told apart.
  std::uint64_t id = 0;
  // Settled once, either with the session after a handshake or with an MCPServerError. The owner
  // task and every waiter share it.
  aio::Future<std::shared_ptr<SafeSession>> ready;
  aio::Handle<void> task;
  // Stored by a waiter that sees the ready future succeed. discard_session compares against it to
  // find the entry to stop.
  std::shared_ptr<SafeSession> session;
  // Counts callers inside await_session. It changes only while the server's lock is held.
  int waiters = 0;
};

// The child process of one start of a stdio server. Keyed by the start, so an
// old owner's end never forgets, and a stop never signals, a newer start's.
struct ProcessRecord {
  std::string server_name;
  // This is weak so the record does not keep the link alive. Once the owner drops its link,
  // process() returns null and the process counts as gone.
  std::weak_ptr<ServerLink> link;

  proc::Process* process() const {
    auto l = link.lock();
    return l ? l->process() : nullptr;
  }
};

// Shared through shared_ptr by the manager and the owner tasks. Sessions and done-callbacks hold
// it weakly, so they can find the manager gone.
struct Core {
  // Holds at most one entry per name. A finished owner's entry is replaced on the next acquire.
  std::map<std::string, std::shared_ptr<SessionEntry>> sessions;
  // Each lock is made on the first acquire of a name and never removed, so a name keeps one lock
  // across restarts.
  std::map<std::string, std::shared_ptr<aio::Lock>> locks;
  std::map<std::uint64_t, ProcessRecord> processes;  // by SessionEntry::id, in start order
  std::uint64_t next_id = 0;
  // Set by aclose. Every acquire after that throws closed_error.
  bool closed = false;
};

}  // namespace tool_server_link_detail

namespace {

using tool_server_link_detail::Core;
using tool_server_link_detail::ProcessRecord;
using tool_server_link_detail::ServerLink;
using tool_server_link_detail::SessionEntry;
using CorePtr = std::shared_ptr<Core>;
using EntryPtr = std::shared_ptr<SessionEntry>;
using Ready = aio::Future<std::shared_ptr<SafeSession>>;

logger::Logger log() { return logger::get("quarvo.tool_server_link"); }

aio::Duration seconds(double s) {
  // Negative values clamp to zero. Example: -3 gives a zero Duration, and 1.5 gives 1.5 seconds in
  // Duration units.
  return std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}

double seconds_until(aio::Clock::time_point deadline) {
  // Returns zero once the deadline has passed, so later waits do not block.
  return std::max(std::chrono::duration<double>(deadline - aio::Clock::now()).count(), 0.0);
}

MCPServerError server_error(const std::string& name, std::string_view tail) {
  // The tail begins with the closing quote. Example: name "git" with "' is not configured." gives
  // "MCP server 'git' is not configured."
  return MCPServerError("MCP server '" + name + std::string(tail));
}

// ---------------------------------------------------------------------------
// What a failure is, by the kinds of the layers it comes from.

enum class Kind {
  SERVER_ERROR,    // already an MCPServerError
  TIMEOUT,         // a deadline or one of the HTTP client's time-outs
  HTTP_NETWORK,    // the HTTP client could not connect, send or receive
  HTTP_PROTOCOL,   // the HTTP server answered in a form the transport cannot use
  HTTP_STATUS,     // an HTTP error status
  HTTP_OTHER,      // any other failure of the HTTP client
  OS_CONNECTION,   // connection refused, reset or aborted; broken pipe
  NOT_FOUND,       // the executable (or another file) does not exist
  CLOSED_STREAM,   // the session's stream ended
  REQUEST_FAILED,  // the server answered with a JSON-RPC error
  MALFORMED,       // a reply that does not decode or has the wrong shape
  OTHER,
};

struct Cause {
  Cause(Kind k = Kind::OTHER, std::optional<long> s = std::nullopt, std::string t = {})
      : kind(k), status(s), text(std::move(t)) {}
  Kind kind;
  // Set only for HTTP status failures. retryable() lets it decide by itself, whatever the kind.
  std::optional<long> status;
  std::string text;  // of a REQUEST_FAILED error only
};

// Errno values not listed here fall to OTHER, so they are neither retried nor named as connection
// failures.
Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return Kind::NOT_FOUND;
    case ETIMEDOUT:
      return Kind::TIMEOUT;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return Kind::OS_CONNECTION;
    default:
      return Kind::OTHER;
  }
}

// Catch clauses are tried in order, so a more specific type must stay above any broader type it
// may derive from. A null pointer gives OTHER.
Cause inspect(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const MCPServerError&) {
    return {Kind::SERVER_ERROR};
  } catch (const mcp::Error& e) {
    switch (e.kind()) {
      case mcp::ErrorKind::TIMEOUT:
        return {Kind::TIMEOUT};
      case mcp::ErrorKind::NETWORK:
        return {Kind::HTTP_NETWORK};
      case mcp::ErrorKind::REMOTE_PROTOCOL:
        return {Kind::HTTP_PROTOCOL};
      case mcp::ErrorKind::STATUS:
        return {Kind::HTTP_STATUS, e.status_code()};
      case mcp::ErrorKind::CLOSED_STREAM:
        return {Kind::CLOSED_STREAM};
      case mcp::ErrorKind::PROTOCOL:
        return {Kind::MALFORMED};
      case mcp::ErrorKind::REQUEST_FAILED:
        return {Kind::REQUEST_FAILED, std::nullopt, e.what()};
      case mcp::ErrorKind::START:
        // A start error is classified only by its OS error code, and only ENOENT is treated
        // specially.
        return {e.os_error() == ENOENT ? Kind::NOT_FOUND : Kind::OTHER};
    }
    // An ErrorKind not listed above falls through to OTHER.
    return {};
  } catch (const aio::TimeoutError&) {
    return {Kind::TIMEOUT};
  } catch (const http::StatusError& e) {
    return {Kind::HTTP_STATUS, e.status()};
  } catch (const http::TimeoutError&) {
    return {Kind::TIMEOUT};
  } catch (const http::ConnectError&) {
    return {Kind::HTTP_NETWORK};
  } catch (const http::Error&) {
    return {Kind::HTTP_OTHER};
  } catch (const proc::SpawnError& e) {
    return {e.code() == ENOENT ? Kind::NOT_FOUND : Kind::OTHER};
  } catch (const std::system_error& e) {
    const auto& category = e.code().category();
    // Only generic or system error categories are read as errno values; any other category gives
    // OTHER.
    if (category == std::generic_category() || category == std::system_category()) {
      return {kind_of_errno(e.code().value())};
    }
    return {};
  } catch (const nlohmann::json::exception&) {
    // Reply decoding and shape errors, from JSON access or conversions, all count as MALFORMED.
    return {Kind::MALFORMED};
  } catch (const std::invalid_argument&) {
    return {Kind::MALFORMED};
  } catch (const std::out_of_range&) {
    return {Kind::MALFORMED};
  } catch (const std::bad_cast&) {
    return {Kind::MALFORMED};
  } catch (...) {
    return {};
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool lost_session(const Cause& c) {
  if (c.kind == Kind::CLOSED_STREAM) return true;
  if (c.kind != Kind::REQUEST_FAILED) return false;
  // Matching is case-insensitive. Example: a request error reading "Connection Closed by peer"
  // counts as a lost session.
  std::string text = lower(c.text);
  return text.find("connection closed") != std::string::npos || text.find("end of stream") != std::string::npos;
}

bool retryable(const Cause& c) {
  if (c.status) {
    long s = *c.status;
    // An HTTP status decides alone. 408, 425, 429 and every status of 500 or above are retried;
    // 401 or 404 are not.
    return s == 408 || s == 425 || s == 429 || s >= 500;
  }
  switch (c.kind) {
    case Kind::TIMEOUT:
    case Kind::OS_CONNECTION:
    case Kind::HTTP_NETWORK:
    case Kind::HTTP_PROTOCOL:
      return true;
    default:
      // Closed streams, and request errors whose text shows a closed connection, are retried; all
      // other kinds are not.
      return lost_session(c);
  }
}

bool is_http(Kind k) {
  return k == Kind::HTTP_NETWORK || k == Kind::HTTP_PROTOCOL || k == Kind::HTTP_STATUS || k == Kind::HTTP_OTHER;
}

// The word a failed start logs: the failure's kind, nothing of its text.
std::string_view kind_name(const std::exception_ptr& error) {
  switch (inspect(error).kind) {
    case Kind::SERVER_ERROR:
      return "configuration";
    case Kind::TIMEOUT:
      return "timeout";
    case Kind::HTTP_NETWORK:
      return "network";
    case Kind::HTTP_PROTOCOL:
      return "remote protocol";
    case Kind::HTTP_STATUS:
      return "HTTP status";
    case Kind::HTTP_OTHER:
      return "HTTP client";
    case Kind::OS_CONNECTION:
      return "connection";
    case Kind::NOT_FOUND:
      return "executable not found";
    case Kind::CLOSED_STREAM:
      return "closed stream";
    case Kind::REQUEST_FAILED:
      return "request failed";
    case Kind::MALFORMED:
      return "malformed response";
    case Kind::OTHER:
      break;
  }
  return "other";
}

// ---------------------------------------------------------------------------
// Definitions and transports.

bool all_texts(const Json& map) {
  // A non-object gives false, and an empty object gives true.
  if (!map.is_object()) return false;
  return std::all_of(map.begin(), map.end(), [](const Json& v) { return v.is_string(); });
}

// Accepts only two forms: "stdio" with a string command, or "http" with a string URL and headers
// that are absent or all strings. Anything else, including a missing type, throws. The returned
// reference points into the caller's optional.
const Json& server_definition(const std::string& name, const std::optional<McpServerDefinition>& definition) {
  if (!definition) throw server_error(name, "' is not configured.");
  const Json& def = *definition;
  if (def.is_object()) {
    auto type = def.find("type");
    if (type != def.end() && *type == "stdio") {
      auto command = def.find("command");
      if (command != def.end() && command->is_string()) return def;
    } else if (type != def.end() && *type == "http") {
      auto url = def.find("url");
      auto headers = def.find("headers");
      bool headers_valid = headers == def.end() || all_texts(*headers);
      if (url != def.end() && url->is_string() && headers_valid) return def;
    }
  }
  throw server_error(name, "' has an invalid configuration.");
}

// What one start opens its transport with, built once per start.
struct TransportArguments {
  bool stdio = false;
  mcp::StdioParameters parameters;  // stdio
  std::string url;                  // http
  http::Headers headers;            // http
};

mcp::StdioParameters server_parameters(const std::string& name, const Json& def) {
  auto invalid = [&] { return server_error(name, "' has invalid configuration."); };
  mcp::StdioParameters params;
  params.command = def.at("command").get<std::string>();
  if (auto args = def.find("args"); args != def.end()) {
    // A non-array "args" or any non-string item rejects the whole definition.
    if (!args->is_array()) throw invalid();
    for (const auto& a : *args) {
      if (!a.is_string()) throw invalid();
      params.args.push_back(a.get<std::string>());
    }
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    auto eq = var.find('=');
    // Entries without "=" are skipped. For a repeated name, emplace keeps the first value.
    if (eq != std::string_view::npos) env.emplace(std::string(var.substr(0, eq)), std::string(var.substr(eq + 1)));
  }
  if (auto configured = def.find("env"); configured != def.end()) {
    if (!all_texts(*configured)) throw invalid();
    // Configured values replace inherited ones. Example: a "PATH" in "env" overrides the parent's
    // PATH for this server only.
    for (const auto& [k, v] : configured->items()) env[k] = v.get<std::string>();
  }
  params.env = std::move(env);
  return params;
}

TransportArguments transport_arguments(const std::string& name, const Json& def) {
  TransportArguments args;
  // acquire validates the definition through server_definition before a start, so the at() and get
  // calls here find the fields they read.
  if (def.at("type") == "http") {
    args.url = def.at("url").get<std::string>();
    if (auto headers = def.find("headers"); headers != def.end()) {
      for (const auto& [k, v] : headers->items()) args.headers.emplace_back(k, v.get<std::string>());
    }
  } else {
    args.stdio = true;
    args.parameters = server_parameters(name, def);
  }
  return args;
}

// Opens the transport and makes the session on it; both are immediate here.
std::shared_ptr<ServerLink> open_link(const TransportArguments& args) {
  auto link = std::make_shared<ServerLink>();
  std::unique_ptr<mcp::Transport> transport;
  if (args.stdio) {
    auto stdio = std::make_unique<mcp::StdioTransport>(args.parameters);
    // The raw pointer is taken before ownership moves into the session, so process() can reach the
    // child later.
    link->stdio = stdio.get();
    transport = std::move(stdio);
  } else {
    // The client lives in the link rather than in the transport, because the transport holds only
    // a reference to it. Connect and read time-outs are 30 and 300 seconds.
    link->http_client = std::make_unique<http::Client>();
    mcp::HttpOptions options;
    options.headers = args.headers;
    options.connect_timeout = std::chrono::seconds(30);
    options.read_timeout = std::chrono::seconds(300);
    transport = std::make_unique<mcp::HttpTransport>(args.url, *link->http_client, options);
  }
  link->session = std::make_unique<mcp::ClientSession>(std::move(transport));
  return link;
}

// ---------------------------------------------------------------------------
// Child process trees.

void signal_process_tree(const ProcessRecord& record, std::string_view signal_name) {
  proc::Process* process = record.process();
  if (process == nullptr) return;
  // Any name other than "kill" means SIGTERM.
  int sig = signal_name == "kill" ? SIGKILL : SIGTERM;
  // The tree is signalled first, then the process itself. A failure on the process is only logged,
  // so one that already exited does not stop the cleanup.
  process->signal_tree(sig);
  try {
    process->send_signal(sig);
  } catch (const std::exception& e) {
    log()->debug("Unable to {} an MCP subprocess. {}", signal_name, e.what());
  }
}

// True once the process is known to have exited within `timeout` seconds.
aio::Task<bool> wait_for_process(const CorePtr& core, std::uint64_t id, double timeout) {
  // A zero or negative time-out returns false without waiting, which makes callers go on to the
  // next step.
  if (timeout <= 0.0) co_return false;
  auto it = core->processes.find(id);
  proc::Process* process = it == core->processes.end() ? nullptr : it->second.process();
  if (process == nullptr) co_return true;  // the transport has reaped it
  auto exited = co_await aio::settle(aio::wait_for(process->wait(), seconds(timeout)));
  // Cancellation propagates. A time-out reads as not exited.
  exited.raise_if_cancelled();
  co_return exited.ok();
}

void kill_unclosed_processes(const CorePtr& core) {
  std::vector<ProcessRecord> records;
  for (const auto& [id, record] : core->processes) records.push_back(record);
  for (const auto& record : records) {
    proc::Process* process = record.process();
    // Every recorded process that has no return code yet is killed, whatever its server.
    if (process != nullptr && !process->returncode()) signal_process_tree(record, "kill");
  }
}

// ---------------------------------------------------------------------------
// Stopping.

void consume_task_result(const aio::TaskRef& task) {
  // Cancelled or successful ends are ignored. An exception is read and logged at debug level, so
  // it is observed.
  if (task.cancelled() || !task.exception()) return;
  try {
    std::rethrow_exception(task.exception());
  } catch (const std::exception& e) {
    log()->debug("MCP owner task ended with a cleanup error. {}", e.what());
  }
}

// Sends terminate, then waits for the grace period or for what remains of the deadline, whichever
// is shorter. Then it sends kill and waits for the rest. Example: 10 s left and a grace G under 10
// waits G, then at most 10 - G.
aio::Task<void> force_process_cleanup(CorePtr core, std::uint64_t id, aio::Clock::time_point deadline) {
  auto it = core->processes.find(id);
  if (it == core->processes.end() || it->second.process() == nullptr) co_return;
  signal_process_tree(it->second, "terminate");
  if (co_await wait_for_process(core, id, std::min(seconds_until(deadline), Manager::SHUTDOWN_GRACE_SECONDS))) {
    co_return;
  }
  // The record is looked up again because the owner's done-callback may have erased it during the
  // wait.
  it = core->processes.find(id);
  if (it != core->processes.end()) signal_process_tree(it->second, "kill");
  co_await wait_for_process(core, id, seconds_until(deadline));
}

// Cancelling first lets the owner close its own session. Process signals come only if it is still
// running after the grace period. A late cleanup is logged as a warning rather than thrown.
aio::Task<void> stop_entry(CorePtr core, std::string name, EntryPtr entry, double timeout) {
  double budget = std::max(timeout, 0.0);
  auto deadline = aio::Clock::now() + seconds(budget);
  entry->task.cancel();
  co_await aio::wait({entry->task}, seconds(std::min(budget, Manager::SHUTDOWN_GRACE_SECONDS)));
  if (!entry->task.done()) co_await force_process_cleanup(core, entry->id, deadline);
  if (!entry->task.done()) co_await aio::wait({entry->task}, seconds(seconds_until(deadline)));
  if (entry->task.done()) {
    consume_task_result(entry->task);
  } else {
    log()->warn("MCP server {} cleanup exceeded its deadline.", pytext::str_repr(name));
  }
}

// Removes the server's entry under its lock when `match` holds for it.
template <class Match>
aio::Task<EntryPtr> take_entry(CorePtr core, std::shared_ptr<aio::Lock> lock, std::string name, Match match) {
  // The check and the removal happen under the lock, so two stoppers cannot take the same entry;
  // the second one gets null.
  auto guard = co_await lock->acquire();
  auto it = core->sessions.find(name);
  if (it == core->sessions.end() || !match(*it->second)) co_return nullptr;
  EntryPtr entry = it->second;
  core->sessions.erase(it);
  co_return entry;
}

// Matching by session pointer means a failure on an old session does not stop a newer start that
// replaced it under the same name.
aio::Task<void> discard_session(CorePtr core, std::string name, const SafeSession* session) {
  auto lock = core->locks.find(name);
  // No lock means the name was never acquired, so there is nothing to stop.
  if (lock == core->locks.end()) co_return;
  EntryPtr entry = co_await take_entry(core, lock->second, name,
                                       [session](const SessionEntry& e) { return e.session.get() == session; });
  if (entry) co_await stop_entry(core, name, entry, Manager::SHUTDOWN_TIMEOUT_SECONDS);
}

aio::Task<void> close_server_now(CorePtr core, std::string name, std::shared_ptr<aio::Lock> lock) {
  EntryPtr entry = co_await take_entry(core, lock, name, [](const SessionEntry&) { return true; });
  if (entry) {
    co_await stop_entry(core, name, entry, Manager::SHUTDOWN_TIMEOUT_SECONDS);
    co_return;
  }
  // Processes an earlier stop left behind when it ran past its deadline.
  std::vector<std::uint64_t> left;
  for (const auto& [id, record] : core->processes) {
    if (record.server_name == name) left.push_back(id);
  }
  auto deadline = aio::Clock::now() + seconds(Manager::SHUTDOWN_TIMEOUT_SECONDS);
  for (auto id : left) co_await force_process_cleanup(core, id, deadline);
}

// ---------------------------------------------------------------------------
// The owner task.

void report_failure(Ready& ready, const MCPServerError& error) {
  // Only the first outcome lands on the future; later reports are dropped.
  if (!ready.done()) ready.set_exception(std::make_exception_ptr(error));
}

// The safe error of a start-up failure.
MCPServerError start_failure(const std::string& name, const std::exception_ptr& cause, std::string_view phase) {
  Cause c = inspect(cause);
  // A missing executable takes priority over the phase. A configuration error keeps its own
  // message below.
  if (c.kind == Kind::NOT_FOUND) return Manager::missing_executable(name);
  if (c.kind == Kind::SERVER_ERROR) {
    try {
      std::rethrow_exception(cause);
    } catch (const MCPServerError& e) {
      return e;
    }
  }
  return Manager::safe_failure(name, cause, phase);
}

// Opens the session and holds it until it ends or the task is cancelled.
aio::Task<void> hold_session(CorePtr core, std::string name, std::shared_ptr<ServerLink> link, Ready ready) {
  // The handshake is bounded by INITIALIZATION_TIMEOUT_SECONDS. Wrapping a failure in
  // InitializationFailure lets failure_details report the phase "initialize".
  auto handshake = co_await aio::settle(
      aio::wait_for(link->session->initialize(), std::chrono::seconds(Manager::INITIALIZATION_TIMEOUT_SECONDS)));
  handshake.raise_if_cancelled();
  if (handshake.failed()) throw Manager::InitializationFailure(handshake.error());
  // The session is published before this task waits on close. Waiters get it while this task keeps
  // holding the link.
  ready.set_result(std::make_shared<SafeSession>(name, link, core));
  // The owner stays alive until the stream closes, so task.done() is how acquire and
  // get_server_status see a lost session.
  co_await link->session->wait_closed();
}

// One connection attempt.
aio::Task<void> serve_transport(CorePtr core, std::string name, const TransportArguments& args, Ready ready,
                                std::uint64_t id) {
  std::shared_ptr<ServerLink> link = open_link(args);
  // Each retry replaces the record under the same start id with its new link.
  if (link->stdio != nullptr) core->processes[id] = ProcessRecord{name, link};
  auto held = co_await aio::settle(hold_session(core, name, link, ready));
  // Close runs even after a failed hold, so an opened transport is shut before any retry.
  // Cancellation during the close takes priority over the hold's error.
  auto closed = co_await aio::settle(link->session->close());
  closed.raise_if_cancelled();
  held.raise_if_not_ok();
}

aio::Task<void> serve_with_retries(CorePtr core, std::string name, TransportArguments args, Ready ready,
                                   std::uint64_t id) {
  // Example with three attempts allowed: retryable failures on attempts 0 and 1 sleep
  // backoff_seconds(0), then backoff_seconds(1). A third failure is reported.
  for (int attempt = 0; attempt < Manager::MAX_CONNECTION_ATTEMPTS; ++attempt) {
    auto out = co_await aio::settle(serve_transport(core, name, args, ready, id));
    if (out.ok()) co_return;
    out.raise_if_cancelled();
    // Once ready is set, the handshake had succeeded. A later session error ends the task without
    // a retry, and the loss shows through task.done().
    if (ready.done()) co_return;
    auto details = Manager::failure_details(out.error());
    MCPServerError failure = start_failure(name, details.cause, details.phase);
    // A failure that is not retryable is reported at once, without using the remaining attempts.
    if (!Manager::is_retryable(details.cause) || attempt + 1 == Manager::MAX_CONNECTION_ATTEMPTS) {
      log()->debug("MCP server {} failed to start: {}.", pytext::str_repr(name), kind_name(details.cause));
      report_failure(ready, failure);
      co_return;
    }
    co_await aio::sleep(seconds(Manager::backoff_seconds(attempt)));
  }
}

aio::Task<void> serve_prepared(CorePtr core, std::string name, Json definition, Ready ready, std::uint64_t id) {
  TransportArguments args = transport_arguments(name, definition);
  co_await serve_with_retries(core, name, std::move(args), ready, id);
}

aio::Task<void> serve_server(CorePtr core, std::string name, Json definition, Ready ready, std::uint64_t id) {
  // Settling turns any failure into a ready exception, including one raised while building the
  // transport arguments.
  auto out = co_await aio::settle(serve_prepared(core, name, std::move(definition), ready, id));
  if (out.cancelled()) {
    // Waiters learn of the cancellation as a startup failure. Cancellation is then rethrown so the
    // task ends as cancelled.
    report_failure(ready, Manager::startup_cancelled(name));
    throw aio::Cancelled{};
  }
  if (out.failed()) {
    log()->debug("MCP server {} failed to start: {}.", pytext::str_repr(name), kind_name(out.error()));
    report_failure(ready, start_failure(name, out.error(), "connect"));
  }
}

EntryPtr start_server(const CorePtr& core, const std::string& name, const Json& definition) {
  auto entry = std::make_shared<SessionEntry>();
  entry->id = ++core->next_id;
  entry->task = aio::spawn(serve_server(core, name, definition, entry->ready, entry->id), "mcp-server-owner");
  std::weak_ptr<Core> weak = core;
  // This runs whenever the owner ends. report_failure does nothing once ready is set. Erasing the
  // record makes later cleanups skip this start. The weak pointer keeps the callback from holding
  // Core alive.
  entry->task.add_done_callback([weak, id = entry->id, ready = entry->ready, name](aio::TaskRef) mutable {
    // A task cancelled before its first step has published nothing.
    report_failure(ready, Manager::startup_cancelled(name));
    if (auto c = weak.lock()) c->processes.erase(id);
  });
  return entry;
}

// ---------------------------------------------------------------------------
// Acquisition.

aio::Task<void> release_waiter(CorePtr core, std::string name, EntryPtr entry, std::shared_ptr<aio::Lock> lock,
                               bool cancelled) {
  auto guard = co_await lock->acquire();
  --entry->waiters;
  // Only the last waiter to leave, and only if it was cancelled before the start settled, stops
  // the start.
  bool cancel_task = cancelled && entry->waiters == 0 && !entry->ready.done();
  if (cancel_task) {
    auto it = core->sessions.find(name);
    // The entry is removed only if it is still the current one for the name, so a newer start is
    // left alone.
    if (it != core->sessions.end() && it->second == entry) core->sessions.erase(it);
    entry->task.cancel();
  }
  // The lock is released before stopping, so other acquirers of this name are not blocked during
  // cleanup.
  guard.release();
  if (cancel_task) co_await stop_entry(core, name, entry, Manager::SHUTDOWN_TIMEOUT_SECONDS);
}

aio::Task<std::shared_ptr<SafeSession>> await_session(CorePtr core, std::string name, EntryPtr entry,
                                                      std::shared_ptr<aio::Lock> lock) {
  std::shared_ptr<SafeSession> session;
  std::exception_ptr failure;
  // The wait is shielded so that cancelling one caller does not cancel the future shared with
  // other waiters.
  auto out = co_await aio::settle(entry->ready.wait_shielded());
  bool cancelled = out.cancelled();
  if (out.ok()) {
    entry->session = out.get();
    // The session was published but its owner has already ended, which means the session closed,
    // so it is reported as a disconnect.
    if (entry->task.done()) {
      failure = std::make_exception_ptr(server_error(name, "' disconnected."));
    } else {
      session = entry->session;
    }
  } else if (out.failed()) {
    failure = out.error();
  }
  // After a start fails with an MCPServerError, its entry is removed so the next acquire starts
  // again rather than reading the same failure.
  if (failure && inspect(failure).kind == Kind::SERVER_ERROR) {
    auto removed =
        co_await aio::settle(take_entry(core, lock, name, [&](const SessionEntry& e) { return &e == entry.get(); }));
    cancelled = cancelled || removed.cancelled();
  }
  // This always runs so the waiter count stays right, on success, failure or cancellation alike.
  co_await release_waiter(core, name, entry, lock, cancelled);
  if (cancelled) throw aio::Cancelled{};
  if (failure) std::rethrow_exception(failure);
  co_return session;
}

MCPServerError closed_error(const std::string& name) { return server_error(name, "' manager is closed."); }

aio::Task<std::shared_ptr<SafeSession>> acquire(CorePtr core, std::string name,
                                                std::optional<McpServerDefinition> definition) {
  // closed is checked again after the lock, because aclose may run while this call waits for it.
  if (core->closed) throw closed_error(name);
  auto& slot = core->locks[name];
  if (!slot) slot = std::make_shared<aio::Lock>();
  std::shared_ptr<aio::Lock> lock = slot;
  EntryPtr entry;
  {
    auto guard = co_await lock->acquire();
    if (core->closed) throw closed_error(name);
    auto it = core->sessions.find(name);
    // An entry whose owner has finished is dead and is replaced by a new start.
    if (it != core->sessions.end() && it->second->task.done()) {
      core->sessions.erase(it);
      it = core->sessions.end();
    }
    if (it == core->sessions.end()) {
      // The definition is checked only when a start is needed. A reused live entry ignores the
      // definition passed in.
      const Json& def = server_definition(name, definition);
      entry = start_server(core, name, def);
      core->sessions[name] = entry;
    } else {
      entry = it->second;
    }
    // The count goes up under the lock before the await, so a concurrent last-waiter release
    // cannot cancel a start this caller still wants.
    ++entry->waiters;
  }
  co_return co_await await_session(core, name, entry, lock);
}

// ---------------------------------------------------------------------------
// Shutdown.

struct Taken {
  std::string name;
  EntryPtr entry;
};

aio::Task<std::vector<Taken>> take_all_entries(CorePtr core) {
  // The locks are copied first because take_entry suspends, and acquire may add names to the map
  // meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<aio::Lock>>> locks(core->locks.begin(), core->locks.end());
  std::vector<Taken> taken;
  for (auto& [name, lock] : locks) {
    EntryPtr entry = co_await take_entry(core, lock, name, [](const SessionEntry&) { return true; });
    if (entry) taken.push_back({name, entry});
  }
  co_return taken;
}

void finish_shutdown(const CorePtr& core, const std::vector<Taken>& taken, const aio::WaitResult& waited) {
  for (const auto& t : taken) {
    // Owners still running after their cleanups are cancelled, and their process trees are killed.
    if (t.entry->task.done()) continue;
    t.entry->task.cancel();
    auto it = core->processes.find(t.entry->id);
    if (it != core->processes.end()) signal_process_tree(it->second, "kill");
  }
  for (const auto& task : waited.done) consume_task_result(task);
  if (!waited.pending.empty()) {
    // Cleanups that outlived the overall deadline are cancelled and reported once as a warning.
    for (auto task : waited.pending) task.cancel();
    log()->warn("MCP shutdown reached its overall cleanup deadline.");
  }
}

aio::Task<void> shutdown_all_sessions(CorePtr core, std::optional<double> timeout) {
  // No time-out means SHUTDOWN_TIMEOUT_SECONDS; a negative time-out means zero.
  double budget = !timeout ? Manager::SHUTDOWN_TIMEOUT_SECONDS : std::max(*timeout, 0.0);
  // The deadline is capped at SHUTDOWN_TIMEOUT_SECONDS even when a larger time-out is given.
  auto deadline = aio::Clock::now() + seconds(std::min(Manager::SHUTDOWN_TIMEOUT_SECONDS, budget));
  std::vector<Taken> taken = co_await take_all_entries(core);
  if (!taken.empty()) {
    double remaining = seconds_until(deadline);
    std::vector<aio::TaskRef> cleanups;
    for (const auto& t : taken) {
      // Cleanups run in parallel, and each gets the same remaining time.
      cleanups.push_back(aio::spawn(stop_entry(core, t.name, t.entry, remaining), "mcp-server-cleanup"));
    }
    aio::WaitResult waited = co_await aio::wait(cleanups, seconds(remaining));
    finish_shutdown(core, taken, waited);
  }
  // This runs even with no entries, so processes left by earlier stops that overran their deadline
  // are killed too.
  kill_unclosed_processes(core);
}

}  // namespace

// ---------------------------------------------------------------------------
// SafeSession.

SafeSession::SafeSession(std::string server_name, std::shared_ptr<tool_server_link_detail::ServerLink> link,
                         std::weak_ptr<tool_server_link_detail::Core> manager)
    : server_name_(std::move(server_name)), link_(std::move(link)), manager_(std::move(manager)) {}

const std::string& SafeSession::protocol_version() const { return link_->session->protocol_version(); }

aio::Task<Json> SafeSession::list_tools(std::optional<std::string> cursor, Timeout timeout) {
  // shared_from_this keeps this SafeSession alive for the whole operation. It needs shared
  // ownership, which make_shared in hold_session gives.
  return guarded(shared_from_this(), link_->session->list_tools(std::move(cursor), timeout));
}

aio::Task<Json> SafeSession::call_tool(std::string name, Json arguments, Timeout timeout) {
  return guarded(shared_from_this(), link_->session->call_tool(std::move(name), std::move(arguments), timeout));
}

aio::Task<Json> SafeSession::list_resources(std::optional<std::string> cursor, Timeout timeout) {
  return guarded(shared_from_this(), link_->session->list_resources(std::move(cursor), timeout));
}

aio::Task<Json> SafeSession::read_resource(std::string uri, Timeout timeout) {
  return guarded(shared_from_this(), link_->session->read_resource(std::move(uri), timeout));
}

aio::Task<void> SafeSession::ping(Timeout timeout) {
  return guarded(shared_from_this(), link_->session->ping(timeout));
}

aio::Task<Json> SafeSession::request(std::string method, Json params, Timeout timeout) {
  return guarded(shared_from_this(), link_->session->request(std::move(method), std::move(params), timeout));
}

// Any retryable failure drops this session, so the next get_session starts a new one. The error
// thrown is always the message for the "operation" phase, so server text does not pass through.
aio::Task<void> SafeSession::raise_failure(std::shared_ptr<const SafeSession> self, std::exception_ptr failure) {
  auto details = Manager::failure_details(std::move(failure));
  if (Manager::is_retryable(details.cause)) {
    // If the manager is already gone, there is nothing to discard, and only the error is thrown.
    if (auto core = self->manager_.lock()) co_await discard_session(core, self->server_name_, self.get());
  }
  throw Manager::safe_failure(self->server_name_, details.cause, "operation");
}

// ---------------------------------------------------------------------------
// The manager.

ToolServerLinkManager::ToolServerLinkManager() : core_(std::make_shared<Core>()) {}
ToolServerLinkManager::~ToolServerLinkManager() = default;

aio::Task<std::shared_ptr<SafeSession>> ToolServerLinkManager::get_session(
    std::string server_name, std::optional<McpServerDefinition> definition) {
  return acquire(core_, std::move(server_name), std::move(definition));
}

std::string ToolServerLinkManager::get_server_status(const std::string& server_name) const {
  auto it = core_->sessions.find(server_name);
  if (it == core_->sessions.end()) return "not connected";
  const SessionEntry& entry = *it->second;
  // A finished owner means the session ended, whatever the future holds.
  if (entry.task.done()) return "disconnected";
  // A future that has not settled, or was cancelled, reads as "connecting".
  if (!entry.ready.done() || entry.ready.cancelled()) return "connecting";
  try {
    // result() rethrows the stored failure. An MCPServerError there means the start failed.
    entry.ready.result();
    return "connected";
  } catch (const MCPServerError&) {
    return "disconnected";
  }
}

aio::Task<void> ToolServerLinkManager::close_server(std::string server_name) {
  auto lock = core_->locks.find(server_name);
  // A name that was never acquired returns at once. Below, cancellation propagates, and any other
  // failure is only logged.
  if (lock == core_->locks.end()) co_return;
  auto out = co_await aio::settle(close_server_now(core_, server_name, lock->second));
  out.raise_if_cancelled();
  if (out.failed()) {
    try {
      std::rethrow_exception(out.error());
    } catch (const std::exception& e) {
      log()->error("Failed to clean up MCP server {}. {}", pytext::str_repr(server_name), e.what());
    }
  }
}

aio::Task<void> ToolServerLinkManager::aclose(std::optional<double> timeout) {
  // This is set before the shutdown so that acquires arriving during it throw rather than start
  // servers.
  core_->closed = true;
  co_await shutdown_all_sessions(core_, timeout);
}

ToolServerLinkManager::FailureDetails ToolServerLinkManager::failure_details(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const InitializationFailure& wrapper) {
    // The wrapper is unwrapped to its cause with the phase "initialize". Anything else is its own
    // cause, with the phase "connect".
    return {wrapper.cause, "initialize"};
  } catch (...) {
  }
  return {std::move(error), "connect"};
}

bool ToolServerLinkManager::is_retryable(const std::exception_ptr& error) { return retryable(inspect(error)); }

bool ToolServerLinkManager::is_lost_session_error(const std::exception_ptr& error) {
  return lost_session(inspect(error));
}

bool ToolServerLinkManager::malformed_response(const std::exception_ptr& error) {
  return inspect(error).kind == Kind::MALFORMED;
}

MCPServerError ToolServerLinkManager::safe_failure(const std::string& server_name, const std::exception_ptr& error,
                                                   std::string_view phase) {
  Cause c = inspect(error);
  // During an operation, any retryable cause means completion is unknown. Example: a 503 there
  // gives the disconnect message, but at connect it gives "returned an HTTP error".
  if (phase == "operation" && retryable(c)) {
    return server_error(server_name, "' disconnected during an operation; completion is unknown.");
  }
  // Rules are checked in order, and each message holds only the server name. Statuses 401 and 403
  // come before other statuses, then time-outs, then HTTP kinds.
  if (c.status && (*c.status == 401 || *c.status == 403))
    return server_error(server_name, "' rejected authentication.");
  if (c.status) return server_error(server_name, "' returned an HTTP error.");
  if (c.kind == Kind::TIMEOUT) return server_error(server_name, "' connection timed out.");
  if (is_http(c.kind)) return server_error(server_name, "' could not be reached.");
  // A malformed reply is named only after a handshake or operation began. At connect, it falls to
  // "failed to start".
  if ((phase == "initialize" || phase == "operation") && c.kind == Kind::MALFORMED) {
    return server_error(server_name, "' returned a malformed response.");
  }
  if (phase == "initialize") return server_error(server_name, "' failed to initialize.");
  if (phase == "operation") return server_error(server_name, "' failed to complete an operation.");
  return server_error(server_name, "' failed to start.");
}

MCPServerError ToolServerLinkManager::missing_executable(const std::string& server_name) {
  return server_error(server_name, "' executable was not found.");
}

MCPServerError ToolServerLinkManager::startup_cancelled(const std::string& server_name) {
  return server_error(server_name, "' startup was cancelled.");
}

double ToolServerLinkManager::backoff_seconds(int attempt) {
  double delay = INITIAL_BACKOFF_SECONDS;
  // The delay doubles once per attempt until it reaches the cap. Example: an initial 1 and a
  // maximum of 8 would give 1, 2, 4, 8, 8 for attempts 0 to 4.
  for (int i = 0; i < attempt && delay < MAX_BACKOFF_SECONDS; ++i) delay *= 2;
  return std::min(delay, MAX_BACKOFF_SECONDS);
}

}  // namespace quarvo
