// The window's MCP parts: the approval prompt of MCP calls, the trust prompt
// for the project's server file, the configuration load and discovery, the
// sessions on demand and the reload.

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/config/tool_server_settings.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/quarvo_screen_app.hpp"

namespace quarvo {

namespace {

using Json = nlohmann::ordered_json;

// Each call fetches the logger named for the window module, so every MCP message here goes to that
// logger.
logger::Logger module_log() { return logger::get("quarvo.quarvo_screen_app"); }

// Prefixes of diagnostics meaning the file as a whole could not be used; has_fatal_mcp_diagnostic
// compares the start of each diagnostic with each of them, and one match stops a reload before it
// changes anything.
const std::vector<std::string> FATAL_MARKERS = {
    "Unable to read .quarvo/mcp.json",
    ".quarvo/mcp.json contains malformed JSON",
    ".quarvo/mcp.json must contain a JSON object",
    "The 'mcpServers' value in .quarvo/mcp.json must be an object",
};

// User-settings key whose object maps a project root path, as a string, to the hex SHA-256 of the
// approved file's bytes.
constexpr std::string_view APPROVED_FILES_KEY = "approved_mcp_files";

// Status of a configured server that has not been opened yet: connection and discovery both
// "pending", and no "error" key at all, which is why record_initial_discovery_results checks for
// the key before reading it.
OrderedMap<std::string> pending_status() {
  OrderedMap<std::string> record;
  record["connection"] = "pending";
  record["discovery"] = "pending";
  return record;
}

// Hex digest of the file's bytes, compared with the stored approval; any change to the bytes gives
// a different digest, so an edited file is asked about again. sodium_init runs on every call and
// throws only when it reports failure.
std::string sha256_hex(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two hex characters per digest byte plus the terminating null.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Names joined with ", " in set order, which is sorted; for example {"b", "a"} gives "a, b", and
// an empty set gives "none".
std::string joined_names(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// What a server of the file runs or contacts, as the trust prompt lists it.
std::string server_target(const Json& definition) {
  // HTTP servers show their URL; any other type shows its command followed by each argument, each
  // passed through str_repr and joined by spaces. Missing keys fall back to empty values, and a
  // non-string argument makes get<std::string>() throw.
  if (definition.value("type", "") == "http") return definition.value("url", "");
  std::string line = pytext::str_repr(definition.value("command", ""));
  for (const auto& arg : definition.value("args", Json::array()))
    line += " " + pytext::str_repr(arg.get<std::string>());
  return line;
}

}  // namespace

// What an MCP prompt disturbs, taken before the prompt and written back after it. This covers the
// workflow's input mode, the pending input future, the box's disabled state, text, placeholder,
// opacity and background, and the spinner's running state and texts.
struct QuarvoScreenApp::ApprovalInputState {
  InputMode mode;
  std::optional<aio::Future<std::string>> future;
  bool disabled = true;
  std::string text;
  std::string placeholder;
  std::optional<double> opacity = 1.0;
  std::optional<richtext::Color> background;
  bool has_box = false;
  // Whether the spinner task was running at snapshot time, so the restore can start it again.
  bool spinner_active = false;
  std::string spinner_message;
  std::optional<std::string> spinner_action;
  std::optional<std::string> tip;
};

// Result of reading the server file. servers stays an empty object when the user declined or the
// file declared nothing, and declined tells apply_mcp_reload to add the declined line to its
// report.
struct QuarvoScreenApp::TrustedServers {
  Json servers = Json::object();
  std::vector<std::string> diagnostics;
  bool declined = false;
};

// ---------------------------------------------------------------------------
// The approval prompt

QuarvoScreenApp::ApprovalInputState QuarvoScreenApp::snapshot_approval_input_state() const {
  // With no input box, disabled keeps its default of true and the background falls back to a fixed
  // colour, so a later restore always has concrete values.
  ApprovalInputState s;
  s.mode = live_context.workflow.input_mode;
  s.future = input_future;
  if (input != nullptr) {
    s.has_box = true;
    s.disabled = input->disabled();
    s.text = input->text();
    s.placeholder = input->placeholder();
    s.opacity = input->styles().opacity;
    s.background = input->styles().background;
  } else {
    s.background = richtext::parse_color("#2f2f2f");
  }
  // An empty handle or a finished task both count as a spinner that was not running.
  s.spinner_active = spinner_task && !spinner_task.done();
  s.spinner_message = spinner_message;
  s.spinner_action = spinner_action;
  s.tip = current_tip;
  return s;
}

void QuarvoScreenApp::restore_approval_input_state(const ApprovalInputState& s) {
  live_context.workflow.input_mode = s.mode;
  // Choice keys set by get_choice during the prompt are dropped; the snapshot never holds any.
  picker_keys.reset();
  // The prompt's own future is cancelled unless it is the very future saved in the snapshot or has
  // already finished, so nothing stays waiting on it. The saved future, if any, then becomes the
  // pending one again.
  if (input_future && !(s.future && *s.future == *input_future) && !input_future->done()) input_future->cancel();
  input_future = s.future;
  spinner_message = s.spinner_message;
  spinner_action = s.spinner_action;
  current_tip = s.tip;
  // Widget writes are skipped once the app is unmounted or has no screen, for example when a
  // prompt ends during shutdown; the plain fields above are restored either way.
  const bool widgets = is_mounted() && has_screen();
  if (input != nullptr && widgets) {
    input->set_disabled(s.disabled);
    input->set_text(s.text);
    input->set_placeholder(s.placeholder);
    input->styles().opacity = s.opacity;
    input->styles().background = s.background;
    // Focus is given back only to a box that was enabled before the prompt.
    if (!s.disabled) input->focus();
  }
  if (s.spinner_active && widgets) start_spinner();
}

aio::Task<std::string> QuarvoScreenApp::get_mcp_denial_reason() {
  // The mode is set to text entry before the box is enabled with its own placeholder; the typed
  // reason comes back stripped of surrounding whitespace.
  live_context.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  enable_input("Enter a reason for denying this MCP action");
  co_return pytext::strip(co_await wait_for_input());
}

aio::Task<McpToolApproval> QuarvoScreenApp::request_mcp_tool_approval(std::string invocation_details) {
  // The snapshot is taken before anything is printed or changed, so the restore brings back the
  // state from before the prompt.
  ApprovalInputState snapshot = snapshot_approval_input_state();
  print("\nMCP action approval required:", "white");
  print("\n" + invocation_details, "blue");
  print("\nGrant permission?");
  print("  (Y) Yolo, allow all commands for this goal.", "green");
  print("  (G) Grant, just for this goal.", "yellow");
  print("  (D) Deny, do not run the command.", "red");
  print("  (R) Deny, and provide a reason.", "red");
  print("\nCtrl+R to reset.", "white");
  // settle turns success, failure or cancellation of the inner task into a result instead of
  // throwing here, so restore_approval_input_state runs on every path and asked.get() rethrows
  // afterwards. The window is passed as a coroutine parameter, not captured, because a temporary
  // lambda's captures die before its coroutine resumes, while parameters are kept in the coroutine
  // frame.
  auto asked = co_await aio::settle([](QuarvoScreenApp* app) -> aio::Task<McpToolApproval> {
    McpToolApproval answer;
    // Only "r" asks for a reason; pressing "g" returns decision "g" with no reason.
    answer.decision = co_await app->get_choice(std::vector<std::string>{"y", "g", "d", "r"});
    if (answer.decision == "r") answer.reason = co_await app->get_mcp_denial_reason();
    // The input box finishes its submission (and clears itself) before the state is put back.
    co_await aio::yield_now();
    co_return answer;
  }(this));
  restore_approval_input_state(snapshot);
  co_return asked.get();
}

// ---------------------------------------------------------------------------
// The trust prompt

aio::Task<bool> QuarvoScreenApp::ask_tool_server_trust(const Json& servers) {
  // Same snapshot, settle and restore pattern as the call-approval prompt, so the input state
  // comes back however the question ends.
  ApprovalInputState snapshot = snapshot_approval_input_state();
  print("\nThis project's .quarvo/mcp.json declares MCP servers that Quarvo would start or contact:", "yellow");
  // One yellow line per server, in the file's order, showing its name and its target.
  for (const auto& [name, definition] : servers.items()) {
    print("  " + name + ": " + server_target(definition), "yellow");
  }
  print("Approve these servers for this project? Only approve a file you trust. (Y/N)", "yellow");
  auto asked = co_await aio::settle([](QuarvoScreenApp* app) -> aio::Task<std::string> {
    std::string key = co_await app->get_choice(std::vector<std::string>{"y", "n"});
    co_await aio::yield_now();
    co_return key;
  }(this));
  restore_approval_input_state(snapshot);
  // get_choice accepts only "y" and "n", so anything other than "y" means the file was declined.
  co_return asked.get() == "y";
}

// The file is read on a worker thread. When it is present, readable and its hash differs from the
// stored approval, it is parsed without expansion and asked about if it declares any server. A
// decline returns no servers and records the names; an approval stores the hash. Every other path
// ends in a second parse with expansion.
aio::Task<QuarvoScreenApp::TrustedServers> QuarvoScreenApp::read_trusted_tool_server_settings() {
  std::filesystem::path root = live_context.project.project_root;
  config::ToolServerFile file = co_await aio::to_thread([root] { return config::read_tool_server_file(root); });
  TrustedServers result;
  // An absent or unreadable file skips the trust check and goes straight to the parse, whose
  // diagnostics then report the problem.
  if (file.present && file.readable) {
    std::string hash = sha256_hex(file.bytes);
    Json& settings = live_context.user_settings;
    const std::string key = root.string();
    // The lookup tolerates settings that are not an object, or that lack the key or the project
    // entry; any missing level gives nullptr and so a prompt.
    const Json* approved = settings.is_object() && settings.contains(APPROVED_FILES_KEY) &&
                                   settings[APPROVED_FILES_KEY].is_object() &&
                                   settings[APPROVED_FILES_KEY].contains(key)
                               ? &settings[APPROVED_FILES_KEY][key]
                               : nullptr;
    if (approved == nullptr || *approved != hash) {
      // Shown as written: nothing of the environment is looked at before the approval.
      auto preview = config::parse_tool_server_settings(file, false);
      // A file that declares no servers is neither asked about nor recorded as approved.
      if (!preview.first.empty()) {
        if (!co_await ask_tool_server_trust(preview.first)) {
          // The declined set is replaced rather than merged, so names from an earlier declined
          // file do not stay in it.
          mcp_declined_servers.clear();
          for (const auto& item : preview.first.items()) mcp_declined_servers.insert(item.key());
          // The diagnostics of the unexpanded parse are kept so that a reload report can show
          // them; servers stays an empty object.
          result.diagnostics = std::move(preview.second);
          result.declined = true;
          co_return result;
        }
        // Settings of the wrong shape are replaced by objects before the hash is written into
        // them.
        if (!settings.is_object()) settings = Json::object();
        if (!settings.contains(APPROVED_FILES_KEY) || !settings[APPROVED_FILES_KEY].is_object()) {
          settings[APPROVED_FILES_KEY] = Json::object();
        }
        settings[APPROVED_FILES_KEY][key] = hash;
        // Saved at once, so the approval holds in later runs; a save failure propagates out of
        // this coroutine.
        config::save_user_settings(settings);
      }
    }
  }
  // Cleared on every path that did not decline, including an absent or unreadable file.
  mcp_declined_servers.clear();
  // The second parse passes true and runs on a worker thread; only here are the file's ${VAR}
  // references expanded.
  auto loaded = co_await aio::to_thread([file] { return config::parse_tool_server_settings(file, true); });
  result.servers = std::move(loaded.first);
  result.diagnostics = std::move(loaded.second);
  co_return result;
}

// Each declined name gets the declined status record, replacing any record already held for that
// name.
void QuarvoScreenApp::record_declined_servers() {
  for (const auto& name : mcp_declined_servers) {
    OrderedMap<std::string> record;
    record["connection"] = "not connected";
    record["discovery"] = "declined";
    record["error"] = std::string(MCP_SERVERS_DECLINED);
    live_context.mcp_server_status[name] = std::move(record);
  }
}

// ---------------------------------------------------------------------------
// Configuration load and discovery

bool QuarvoScreenApp::has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics) {
  return std::any_of(diagnostics.begin(), diagnostics.end(), [](const std::string& text) {
    return std::any_of(FATAL_MARKERS.begin(), FATAL_MARKERS.end(),
                       [&](const std::string& marker) { return text.starts_with(marker); });
  });
}

aio::Task<void> QuarvoScreenApp::load_tool_server_settings_task() {
  auto read = co_await aio::settle(read_trusted_tool_server_settings());
  // Cancellation is rethrown before any shared state is touched, so a cancelled load leaves the
  // context as it was. Any other failure becomes one generic diagnostic with no servers.
  read.raise_if_cancelled();
  TrustedServers trusted;
  if (read.ok()) {
    trusted = read.get();
  } else {
    trusted.diagnostics = {"Unable to load .quarvo/mcp.json due to an unexpected error."};
  }
  LiveContext& c = live_context;
  c.mcp_servers = trusted.servers;
  c.mcp_diagnostics = trusted.diagnostics;
  // Status is rebuilt from scratch: each configured server is pending, then declined names get
  // their records.
  c.mcp_server_status = {};
  for (const auto& item : trusted.servers.items()) c.mcp_server_status[item.key()] = pending_status();
  record_declined_servers();
  // Pending servers and remembered sessions are cleared because the refresh below opens every
  // configured server itself.
  c.mcp_pending_servers.clear();
  // Set before the discovery is awaited, so ensure_tool_server_catalog_ready waits on this task
  // through its slot and does not start a second load.
  c.tool_server_settings_loaded = true;
  mcp_server_sessions.clear();
  // The registry refresh opens each server through load_configured_mcp_session, which records
  // connection results, and returns the names whose discovery failed.
  auto failures = co_await ai::refresh_mcp_tool_registry(
      c.mcp_tool_registry, trusted.servers,
      [this](std::string name) { return load_configured_mcp_session(std::move(name)); });
  record_initial_discovery_results(trusted.servers, failures);
  // Every record here has both keys, since pending, declined and failure records all set them, so
  // at() does not throw.
  for (const auto& [name, record] : c.mcp_server_status) {
    module_log()->info("MCP server {}: {}, {}.", pytext::str_repr(name), record.at("connection"),
                       record.at("discovery"));
  }
  for (const auto& diagnostic : trusted.diagnostics) module_log()->warn("{}", diagnostic);
}

aio::Task<void> QuarvoScreenApp::ensure_tool_server_catalog_ready() {
  aio::TaskRef& slot = live_context.tasks.current_tool_server_settings_task;
  // A cancelled load is dropped so that a new one can start; a load starts only when none is held
  // and nothing was loaded yet.
  if (slot && slot.cancelled()) slot = {};
  if (!slot && !live_context.tool_server_settings_loaded) {
    slot = start_background_task(load_tool_server_settings_task(), "load_tool_server_settings");
  }
  aio::TaskRef task = slot;
  // A task never waits on itself. The load's exception is rethrown to each waiter.
  if (task && task != aio::current_task()) {
    // Waiting does not cancel the load, so a cancelled caller leaves it running.
    co_await task.wait_done();
    if (task.exception()) std::rethrow_exception(task.exception());
  }
  // Pending servers come only from a reload; they are discovered under the reload lock so
  // discovery cannot interleave with apply_mcp_reload changing the configuration.
  if (!live_context.mcp_pending_servers.empty()) {
    auto guard = co_await mcp_reload_lock.acquire();
    co_await discover_pending_mcp_servers();
  }
}

aio::Task<void> QuarvoScreenApp::discover_pending_mcp_servers() {
  // Names are copied because each discovery awaits while the set may change. Each name leaves the
  // set before it is discovered, so a failed discovery is not retried by the next call.
  std::vector<std::string> names(live_context.mcp_pending_servers.begin(), live_context.mcp_pending_servers.end());
  for (const auto& name : names) {
    live_context.mcp_pending_servers.erase(name);
    co_await discover_pending_server(name);
  }
}

aio::Task<void> QuarvoScreenApp::discover_pending_server(std::string server_name) {
  auto& record = live_context.mcp_server_status[server_name];
  // The record is marked in progress before the await, so status readers see "connecting" and
  // "discovering" meanwhile.
  record["connection"] = "connecting";
  record["discovery"] = "discovering";
  record["error"] = "";
  auto opened = co_await aio::settle(get_configured_mcp_session(server_name));
  // Cancellation propagates; any other failure is recorded on the server's status and the server
  // is left without a session.
  opened.raise_if_cancelled();
  if (opened.failed()) {
    record_mcp_connection_failure(server_name, opened.error());
    co_return;
  }
  ToolServerSessionPtr session = opened.get();
  // Remembered so that acquire_mcp_session sees the same session and skips listing its tools
  // again.
  mcp_server_sessions[server_name] = session;
  bool discovered = co_await ai::refresh_mcp_server_tools(live_context.mcp_tool_registry, server_name, session);
  record_mcp_discovery_result(server_name, discovered);
}

aio::Task<ToolServerSessionPtr> QuarvoScreenApp::get_configured_mcp_session(std::string server_name) {
  std::optional<McpServerDefinition> definition;
  // A name missing from the configuration is passed with no definition, and the link manager
  // decides what happens then.
  if (live_context.mcp_servers.contains(server_name)) definition = live_context.mcp_servers[server_name];
  co_return co_await live_context.tool_server_link_manager.get_session(server_name, std::move(definition));
}

// Used by the initial refresh. Like discover_pending_server, but it rethrows the failure so the
// refresh counts the server as failed, and it sets only the connection; discovery is filled in by
// record_initial_discovery_results.
aio::Task<ToolServerSessionPtr> QuarvoScreenApp::load_configured_mcp_session(std::string server_name) {
  auto opened = co_await aio::settle(get_configured_mcp_session(server_name));
  opened.raise_if_cancelled();
  if (opened.failed()) {
    record_mcp_connection_failure(server_name, opened.error());
    std::rethrow_exception(opened.error());
  }
  ToolServerSessionPtr session = opened.get();
  mcp_server_sessions[server_name] = session;
  auto& record = live_context.mcp_server_status[server_name];
  record["connection"] = "connected";
  record["error"] = "";
  co_return session;
}

void QuarvoScreenApp::record_mcp_connection_failure(const std::string& server_name, std::exception_ptr error) {
  auto& record = live_context.mcp_server_status[server_name];
  record["connection"] = "disconnected";
  record["discovery"] = "failed";
  // The default text is kept unless the error is an MCPServerError, whose message replaces it; the
  // text of any other exception is dropped.
  std::string text = "Unable to connect to this server.";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const MCPServerError& e) {
      text = e.what();
    } catch (...) {
    }
  }
  record["error"] = text;
}

void QuarvoScreenApp::record_mcp_discovery_result(const std::string& server_name, bool discovered) {
  auto& record = live_context.mcp_server_status[server_name];
  record["discovery"] = discovered ? "discovered" : "failed";
  // The connection value comes from the link manager rather than being assumed "connected".
  record["connection"] = live_context.tool_server_link_manager.get_server_status(server_name);
  record["error"] = discovered ? "" : "Unable to discover tools from this server.";
}

void QuarvoScreenApp::record_initial_discovery_results(const Json& servers, const std::vector<std::string>& failures) {
  for (const auto& item : servers.items()) {
    auto& record = live_context.mcp_server_status[item.key()];
    // A failed server keeps any earlier error, such as a connection message from
    // record_mcp_connection_failure, and gets the generic discovery message only when no error is
    // set. Pending records have no "error" key, hence the count check.
    if (std::find(failures.begin(), failures.end(), item.key()) != failures.end()) {
      record["discovery"] = "failed";
      if (record.count("error") == 0 || record["error"].empty()) {
        record["error"] = "Unable to discover tools from this server.";
      }
    } else {
      record["discovery"] = "discovered";
      record["error"] = "";
    }
  }
}

// ---------------------------------------------------------------------------
// Sessions on demand

aio::Task<ToolServerSessionPtr> QuarvoScreenApp::acquire_mcp_session(std::string server_name) {
  co_await ensure_tool_server_catalog_ready();
  // Declined servers are refused before any connection attempt.
  if (mcp_declined_servers.contains(server_name)) {
    throw MCPServerError("MCP server '" + server_name + "' was not approved for this project.");
  }
  auto found = mcp_server_sessions.find(server_name);
  // The previous session is kept to tell a reused session from a new one.
  ToolServerSessionPtr previous = found != mcp_server_sessions.end() ? found->second : nullptr;
  auto opened = co_await aio::settle(get_configured_mcp_session(server_name));
  opened.raise_if_cancelled();
  // On failure the server's tools are withdrawn by refreshing with a null session. The status is
  // updated only for servers that already have a record, so an unknown name gains none.
  if (opened.failed()) {
    mcp_server_sessions.erase(server_name);
    if (live_context.mcp_server_status.count(server_name) != 0) {
      record_mcp_connection_failure(server_name, opened.error());
    }
    co_await ai::refresh_mcp_server_tools(live_context.mcp_tool_registry, server_name, nullptr);
    std::rethrow_exception(opened.error());
  }
  ToolServerSessionPtr session = opened.get();
  // The same session as before means its tools are already listed, so it is returned without
  // listing them again.
  if (session == previous) co_return session;
  bool discovered = co_await ai::refresh_mcp_server_tools(live_context.mcp_tool_registry, server_name, session);
  // When discovery fails the session is still returned but not remembered, so the next call lists
  // its tools again.
  if (discovered) {
    mcp_server_sessions[server_name] = session;
  } else {
    mcp_server_sessions.erase(server_name);
    logger::root()->warn("Unable to refresh tools from MCP server {}.", pytext::str_repr(server_name));
  }
  if (live_context.mcp_server_status.count(server_name) != 0) record_mcp_discovery_result(server_name, discovered);
  co_return session;
}

// ---------------------------------------------------------------------------
// Reload

aio::Task<std::vector<std::string>> QuarvoScreenApp::reload_tool_server_settings() {
  aio::TaskRef task = live_context.tasks.current_tool_server_settings_task;
  // A reload waits for a load already in progress and rethrows its failure; with no load task it
  // goes ahead at once.
  if (task && task != aio::current_task()) {
    co_await task.wait_done();
    if (task.exception()) std::rethrow_exception(task.exception());
  }
  auto read = co_await aio::settle(read_trusted_tool_server_settings());
  read.raise_if_cancelled();
  // Any failure other than cancellation gives a one-line report and leaves the running
  // configuration unchanged.
  if (read.failed()) co_return std::vector<std::string>{"Failure: Unable to load .quarvo/mcp.json."};
  TrustedServers trusted = read.get();
  // Fatal diagnostics stop the reload before the lock is taken, so servers that are running keep
  // running; the report lists the diagnostics after its headline.
  if (has_fatal_mcp_diagnostic(trusted.diagnostics)) {
    std::vector<std::string> report = {
        "Failure: Configuration was not applied because .quarvo/mcp.json could not be read or parsed."};
    report.insert(report.end(), trusted.diagnostics.begin(), trusted.diagnostics.end());
    co_return report;
  }
  // The lock keeps this reload from interleaving with discovery of pending servers.
  auto guard = co_await mcp_reload_lock.acquire();
  co_return co_await apply_mcp_reload(std::move(trusted.servers), std::move(trusted.diagnostics), trusted.declined);
}

// Compares the new servers with the current ones. For example, old {a, b} and new {b', c} give
// added c, removed a and changed b; a and b are closed, and b and c become pending. A declined
// file arrives with no servers, so every current server counts as removed.
aio::Task<std::vector<std::string>> QuarvoScreenApp::apply_mcp_reload(Json servers,
                                                                      std::vector<std::string> diagnostics,
                                                                      bool declined) {
  LiveContext& c = live_context;
  std::set<std::string> added;
  std::set<std::string> removed;
  std::set<std::string> changed;
  for (const auto& item : servers.items()) {
    if (!c.mcp_servers.contains(item.key())) added.insert(item.key());
  }
  for (const auto& item : c.mcp_servers.items()) {
    if (!servers.contains(item.key())) {
      removed.insert(item.key());
    } else if (servers[item.key()] != item.value()) {
      changed.insert(item.key());
    }
  }
  std::set<std::string> invalidated = removed;
  invalidated.insert(changed.begin(), changed.end());
  // The old servers are closed before the configuration is replaced.
  std::vector<std::string> failures = co_await invalidate_mcp_servers(invalidated);
  c.mcp_servers = servers;
  c.mcp_diagnostics = diagnostics;
  c.tool_server_settings_loaded = true;
  std::set<std::string> renewed = added;
  renewed.insert(changed.begin(), changed.end());
  // Added and changed servers are not opened here; they wait in the pending set until the next
  // ensure_tool_server_catalog_ready.
  c.mcp_pending_servers.insert(renewed.begin(), renewed.end());
  for (const auto& name : removed) c.mcp_server_status.erase(name);
  // Records of a file declined before go; those of one declined now are set anew.
  for (auto it = c.mcp_server_status.begin(); it != c.mcp_server_status.end();) {
    auto discovery = it->second.find("discovery");
    it = discovery != it->second.end() && discovery->second == "declined" ? c.mcp_server_status.erase(it)
                                                                          : std::next(it);
  }
  for (const auto& name : renewed) c.mcp_server_status[name] = pending_status();
  record_declined_servers();

  std::vector<std::string> report = {"MCP configuration reloaded.", "Added: " + joined_names(added),
                                     "Removed: " + joined_names(removed), "Changed: " + joined_names(changed)};
  for (const auto& name : failures) report.push_back("Failure: Unable to close MCP server " + name + ".");
  if (declined) report.push_back("Failure: " + std::string(MCP_SERVERS_DECLINED));
  for (const auto& text : diagnostics) {
    // Diagnostics that start with "MCP server " concern one server and are labelled failures; all
    // others are labelled warnings.
    report.push_back((text.starts_with("MCP server ") ? "Failure: " : "Configuration warning: ") + text);
  }
  if (!renewed.empty()) report.push_back("New and changed servers will connect when MCP tools are next needed.");
  co_return report;
}

// Each named server is closed. A failed close is reported, but the server's local state is
// discarded anyway: its session, its cached resources, registry entries whose server_name matches,
// and its pending mark.
aio::Task<std::vector<std::string>> QuarvoScreenApp::invalidate_mcp_servers(std::set<std::string> server_names) {
  std::vector<std::string> failures;
  LiveContext& c = live_context;
  for (const auto& name : server_names) {
    auto closed = co_await aio::settle(c.tool_server_link_manager.close_server(name));
    closed.raise_if_cancelled();
    if (closed.failed()) failures.push_back(name);
    mcp_server_sessions.erase(name);
    c.mcp_resource_cache.erase(name);
    // The loop walks a copy of the registry, so erasing aliases does not disturb the iteration.
    const Json registry = c.mcp_tool_registry;
    for (const auto& [alias, entry] : registry.items()) {
      if (entry.is_object() && entry.value("server_name", Json()) == name) c.mcp_tool_registry.erase(alias);
    }
    c.mcp_pending_servers.erase(name);
  }
  co_return failures;
}

// ---------------------------------------------------------------------------
// The services the tool bridge reaches through the window

SessionLoader QuarvoScreenApp::mcp_session_loader() {
  // Each returned callable holds the window as a raw pointer and starts a new coroutine on every
  // call.
  return [this](std::string server_name) { return acquire_mcp_session(std::move(server_name)); };
}

std::function<aio::Task<void>()> QuarvoScreenApp::tool_server_catalog_readiness() {
  return [this] { return ensure_tool_server_catalog_ready(); };
}

std::function<aio::Task<McpToolApproval>(std::string approval_text)> QuarvoScreenApp::mcp_tool_approval_prompt() {
  return [this](std::string approval_text) { return request_mcp_tool_approval(std::move(approval_text)); };
}

std::function<aio::Task<std::vector<std::string>>()> QuarvoScreenApp::tool_server_settings_reload() {
  return [this] { return reload_tool_server_settings(); };
}

}  // namespace quarvo
