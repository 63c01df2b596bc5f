// Provider schemas and the argument envelope, redaction, the call log, result
// text, invocation, approval and invocation errors of the MCP tool bridge.

#include <exception>
#include <set>
#include <stdexcept>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tool_server_catalog {

namespace {

// Replaces the whole value under a sensitive key, so an object or array under such a key is never
// walked and none of its contents reach the output.
constexpr std::string_view REDACTED = "[REDACTED]";
// Appended after the approval text is cut to INVOCATION_DISPLAY_LIMIT code points, so the final
// text can be longer than the limit by the length of this marker.
constexpr std::string_view TRUNCATION_MARKER = "\u2026 [truncated]";

// A name found in TOOL_MAPPING counts as built-in even when the MCP registry holds an alias with
// the same name, so built-ins always take precedence.
bool is_builtin_tool(std::string_view name) { return tools::TOOL_MAPPING.contains(name); }

// Returns a pointer into `map` instead of a copy, so it is valid only while `map` lives unchanged.
// A non-object `map` yields null instead of throwing, which lets callers probe JSON of any shape.
const Json* entry_of(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

// Lowercases the key and then tests for substrings. "X-Authorization", "githubToken" and "tokens"
// all match, so any key that merely contains one of these words is redacted.
bool is_sensitive_key(std::string_view key) {
  const std::string lowered = pytext::lower(key);
  for (std::string_view word : {"token", "secret", "password", "credential", "authorization", "apikey", "api_key",
                                "api-key", "accesskey", "access_key", "access-key"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// The function-local static fetches the logger once, on first use; C++ guarantees that this
// initialization is thread-safe.
logger::Logger log() {
  static const logger::Logger logger = logger::get("quarvo.ai.tool_server_catalog");
  return logger;
}

}  // namespace

// ---- provider schemas and the argument envelope ----

namespace detail {

// These bounds match _validate_mcp_rationale. minLength 1 and the "\S" pattern reject empty and
// all-whitespace text, and maxLength is the same code-point limit checked at call time, so a
// provider that enforces the schema agrees with the local check.
Json _rationale_schema() {
  return Json{
      {"type", "string"},
      {"description", "Explain why this MCP tool call is needed in 1 to " + std::to_string(MCP_RATIONALE_MAX_LENGTH) +
                          " characters in imperative mood."},
      {"minLength", 1},
      {"maxLength", MCP_RATIONALE_MAX_LENGTH},
      {"pattern", "\\S"},
  };
}

// Pushes the tool's own input schema one level down. The model must send {"rationale": ...,
// "arguments": {...}}, and parse_mcp_tool_call later unwraps that envelope; input_schema is placed
// unchanged.
Json _provider_arguments_schema(const Json& input_schema) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["rationale"] = _rationale_schema();
  schema["properties"]["arguments"] = input_schema;
  schema["required"] = Json::array({"rationale", "arguments"});
  return schema;
}

// Checks the type first, then blankness, then length. Length is counted in code points by cp_len,
// so a rationale of exactly MCP_RATIONALE_MAX_LENGTH multibyte characters passes even though it
// has more bytes. The text is returned unstripped.
std::string _validate_mcp_rationale(const Json& rationale) {
  if (!rationale.is_string()) throw std::invalid_argument("MCP tool call requires a string model rationale.");
  const std::string& text = rationale.get_ref<const std::string&>();
  if (pytext::strip(text).empty()) throw std::invalid_argument("MCP tool call rationale must not be blank.");
  if (pytext::cp_len(text) > MCP_RATIONALE_MAX_LENGTH) {
    throw std::invalid_argument("MCP tool call rationale must be at most " + std::to_string(MCP_RATIONALE_MAX_LENGTH) +
                                " characters.");
  }
  return text;
}

namespace {

// When the loaded definition's description is falsy, the registry metadata's description is used
// instead. The output has three shapes: "generic" nests the core under "function", "gemini" gets
// the bare core, and any other provider gets name, description and parameters beside "type":
// "function". at() throws if a key is missing.
Json provider_schema(const std::string& alias, const Json& metadata, const Json& definition,
                     std::string_view provider) {
  Json description = definition.at("description");
  if (!pytext::truthy(description)) description = metadata.at("description");
  Json core = Json::object();
  core["name"] = alias;
  core["description"] = std::move(description);
  core["parameters"] = _provider_arguments_schema(definition.at("parameters"));
  if (provider == "generic") return Json{{"type", "function"}, {"function", std::move(core)}};
  if (provider == "gemini") return core;
  Json flat = Json::object();
  flat["type"] = "function";
  // core is not used after this loop, so its values are moved into the flat object instead of
  // copied.
  for (auto& [key, value] : core.items()) flat[key] = std::move(value);
  return flat;
}

}  // namespace

}  // namespace detail

// Returns the enabled names plus the loaded MCP aliases, with provider schemas only for those
// loaded aliases; built-in tools get no schema here. A null enabled_tools returns nothing at all,
// whereas an empty list still picks up the loaded aliases.
aio::Task<std::pair<std::vector<std::string>, Json>> load_provider_tool_server_catalog(
    std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  if (!enabled_tools) co_return std::pair{std::vector<std::string>{}, Json::array()};
  auto context = detail::_session_context();
  const Json empty = Json::object();
  // Without live state the registry is empty. No loaded alias then has metadata, so only the
  // enabled names survive.
  const Json& registry = context.state != nullptr ? context.state->mcp_tool_registry : empty;
  std::shared_ptr<const Json> loaded = detail::_loaded_tools();
  std::vector<std::string> names;
  for (const auto& name : *enabled_tools) {
    // An enabled name that is also a registry alias is kept here only if it is built-in.
    // Registered MCP aliases enter the list through the loaded loop below instead, so a registered
    // tool that is not loaded is dropped.
    if (is_builtin_tool(name) || entry_of(registry, name) == nullptr) names.push_back(name);
  }
  Json schemas = Json::array();
  if (loaded) {
    for (const auto& [alias, definition] : loaded->items()) {
      const Json* metadata = entry_of(registry, alias);
      // Skips loaded aliases whose registry entry has gone or that collide with a built-in name.
      // Such aliases would fail in invoke_mcp_tool, so no schema is offered for them.
      if (metadata == nullptr || is_builtin_tool(alias)) continue;
      names.push_back(alias);
      schemas.push_back(detail::provider_schema(alias, *metadata, definition, provider));
    }
  }
  // unique_in_order keeps the first occurrence of each name, so ["a","x","a"] becomes ["a","x"].
  co_return std::pair{pytext::unique_in_order(names), std::move(schemas)};
}

// Mirrors provider_schema's shapes: for "generic" the name sits under "function", and for any
// other provider it sits at the top level. at() throws if a schema lacks the expected key.
std::vector<std::string> schemas_aliases(const Json& schemas, std::string_view provider) {
  std::vector<std::string> aliases;
  for (const auto& schema : schemas) {
    const Json& named = provider == "generic" ? schema.at("function") : schema;
    aliases.push_back(named.at("name").get<std::string>());
  }
  return aliases;
}

// Unwraps the envelope built by _provider_arguments_schema. The rationale is validated before the
// arguments, so a bad rationale is reported first. Extra top-level keys are ignored, and the
// arguments object is returned by value.
std::pair<Json, std::string> parse_mcp_tool_call(const Json& payload) {
  if (!payload.is_object()) {
    throw std::invalid_argument("MCP tool arguments must be an object containing rationale and arguments.");
  }
  std::string rationale = detail::_validate_mcp_rationale(detail::_field(payload, "rationale"));
  const Json* arguments = entry_of(payload, "arguments");
  if (arguments == nullptr || !arguments->is_object()) {
    throw std::invalid_argument("MCP tool arguments must contain an arguments object.");
  }
  return {*arguments, std::move(rationale)};
}

// ---- redaction, the approval text and the call log ----

namespace detail {

// Used for the approval text and the call log. Strings pass through redact_secrets, while numbers,
// booleans and null pass unchanged. Array items are visited with an empty key, so only object keys
// can trigger whole-value redaction. For example, {"auth": {"password": "x", "n": 1}} becomes
// {"auth": {"password": "[REDACTED]", "n": 1}}.
Json _sanitize_invocation_value(const Json& value, std::string_view key) {
  if (!key.empty() && is_sensitive_key(key)) return REDACTED;
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, item] : value.items()) out[name] = _sanitize_invocation_value(item, name);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(_sanitize_invocation_value(item));
    return out;
  }
  if (value.is_string()) return redact_secrets(value.get_ref<const std::string&>());
  return value;
}

// Redacts before cutting, so the shown rationale stays within MCP_RATIONALE_MAX_LENGTH code points
// even if a redaction lengthens the text.
std::string _bounded_rationale_display(std::string_view rationale) {
  return pytext::cp_slice(redact_secrets(rationale), 0, static_cast<long long>(MCP_RATIONALE_MAX_LENGTH));
}

// Renders the sanitized arguments as name=value pairs, with each value in py_repr form and the
// names redacted too. Arguments that are not an object give empty parentheses.
std::string _tool_call_log_line(std::string_view server_name, std::string_view tool_name, const Json& arguments) {
  Json redacted = _sanitize_invocation_value(arguments);
  std::string items;
  if (redacted.is_object()) {
    for (const auto& [name, value] : redacted.items()) {
      if (!items.empty()) items += ", ";
      items += redact_secrets(name) + "=" + pytext::py_repr(value);
    }
  }
  return "[TOOL] " + redact_secrets(server_name) + "." + redact_secrets(tool_name) + "(" + items + ")";
}

void _log_mcp_tool_call(std::string_view server_name, std::string_view tool_name, const Json& arguments) {
  log()->info("{}", _tool_call_log_line(server_name, tool_name, arguments));
}

// Serves as the key for per-invocation approval. Compact, key-sorted JSON makes {"b":1,"a":2} and
// {"a":2,"b":1} produce the same signature. With ensure_ascii off, non-ASCII text stays as it is.
// Nothing is redacted because the tuple is only compared, never shown.
std::tuple<std::string, std::string, std::string> _mcp_invocation_signature(std::string_view server_name,
                                                                            std::string_view tool_name,
                                                                            const Json& arguments) {
  pytext::DumpOptions canonical;
  canonical.ensure_ascii = false;
  canonical.sort_keys = true;
  canonical.item_separator = ",";
  canonical.key_separator = ":";
  return {std::string(server_name), std::string(tool_name), pytext::json_dumps(arguments, canonical)};
}

}  // namespace detail

// Builds the text shown in the approval prompt. The arguments are sanitized value by value and
// then redacted again as one dump, and the reason is bounded on its own. The whole text is then
// capped at INVOCATION_DISPLAY_LIMIT code points.
std::string format_mcp_invocation(std::string_view server_name, std::string_view tool_name, const Json& arguments,
                                  std::string_view rationale) {
  pytext::DumpOptions line;
  line.ensure_ascii = false;
  std::string text =
      "Server: " + redact_secrets(server_name) + "\nTool: " + redact_secrets(tool_name) +
      "\nArguments: " + redact_secrets(pytext::json_dumps(detail::_sanitize_invocation_value(arguments), line)) +
      "\n\nReason: " + detail::_bounded_rationale_display(rationale);
  if (pytext::cp_len(text) > INVOCATION_DISPLAY_LIMIT) {
    text = pytext::cp_slice(text, 0, static_cast<long long>(INVOCATION_DISPLAY_LIMIT)) + std::string(TRUNCATION_MARKER);
  }
  return text;
}

// ---- result text ----

namespace detail {

namespace {

// When the error flag is set, every message gets the error prefix, including the "returned ..."
// status phrases. Otherwise those phrases become a sentence naming the tool and server, and real
// result text passes through unchanged.
std::string format_result_message(std::string_view text, std::string_view server_name, std::string_view tool_name,
                                  bool is_error) {
  const std::string server = redact_secrets(server_name);
  const std::string tool = redact_secrets(tool_name);
  if (is_error)
    return "MCP server reported an error for tool '" + tool + "' on server '" + server + "': " + std::string(text);
  if (text.starts_with("returned "))
    return "MCP tool '" + tool + "' on server '" + server + "' " + std::string(text) + ".";
  return std::string(text);
}

}  // namespace

// Checks isError first and consults is_error only when isError is falsy. Blocks whose type is not
// "text" are skipped without notice, and a text block whose text is not a string marks the result
// malformed. Example: [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":5}]
// yields "a", a newline, then the malformed-block note.
std::string _tool_result_text(const Json& result, std::string_view server_name, std::string_view tool_name) {
  const Json content = _field(result, "content");
  Json flag = _field(result, "isError");
  if (!pytext::truthy(flag)) flag = _field(result, "is_error");
  const bool is_error = pytext::truthy(flag);
  auto format = [&](std::string_view text) { return format_result_message(text, server_name, tool_name, is_error); };
  if (content.is_null()) return format("returned no text content; result content is unavailable");
  if (!content.is_array()) return format("returned malformed content; expected a list of content blocks");
  std::vector<std::string> texts;
  bool malformed = false;
  for (const auto& block : content) {
    Json type = _field(block, "type");
    if (!type.is_string() || type.get_ref<const std::string&>() != "text") continue;
    Json text = _field(block, "text");
    if (text.is_string()) {
      texts.push_back(text.get<std::string>());
    } else {
      malformed = true;
    }
  }
  if (texts.empty()) {
    return format(malformed ? "returned malformed text content"
                            : "returned no text content (non-text and structured content is unsupported)");
  }
  std::string joined;
  // Joins the texts with single newlines and adds no trailing newline.
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : "\n") + texts[i];
  std::string answer = format(joined);
  // The note is formatted as well, so under an error flag it also carries the error prefix.
  if (malformed) answer += "\n" + format("returned malformed text content; malformed block was omitted");
  return answer;
}

// ---- errors and identity ----

std::runtime_error _invocation_error(std::string_view server_name, std::string_view tool_name,
                                     std::string_view detail) {
  // Redacts every part, including `detail`, which may carry exception text. The error is returned,
  // not thrown, so callers can choose between throw and throw_with_nested.
  return std::runtime_error("MCP tool '" + redact_secrets(tool_name) + "' on server '" + redact_secrets(server_name) +
                            "': " + redact_secrets(detail) + ".");
}

// Only exact string equality on both fields counts. A null or non-object entry, a missing field or
// a non-string field all give false.
bool _registry_matches_identity(const Json* metadata, std::string_view server_name, std::string_view tool_name) {
  if (metadata == nullptr || !metadata->is_object()) return false;
  const Json* server = entry_of(*metadata, "server_name");
  const Json* tool = entry_of(*metadata, "tool_name");
  return server != nullptr && server->is_string() && server->get_ref<const std::string&>() == server_name &&
         tool != nullptr && tool->is_string() && tool->get_ref<const std::string&>() == tool_name;
}

// ---- approval ----

aio::Task<std::optional<std::string>> _authorize_mcp_invocation(LiveContext& state, Json metadata, Json arguments,
                                                                std::string rationale) {
  // Only the server's own read-only hint skips the prompt: the tool search's
  // classification may be the model's guess, which never stands in for the user.
  const Json* hint = entry_of(metadata, "read_only_hint");
  // Only a boolean true skips the prompt; a string "true" or the number 1 does not.
  if (hint != nullptr && hint->is_boolean() && hint->get<bool>()) co_return std::nullopt;
  // yolo is also set by a "y" answer below, so a single "y" skips every later prompt in the issue.
  if (state.workflow.issue.yolo) co_return std::nullopt;
  const Json* goal = entry_of(state.cli_options, "goal");
  // In goal mode no one can answer a prompt, so the call fails instead of running. This check
  // comes after yolo, so yolo still lets goal mode run tools.
  if (goal != nullptr && pytext::truthy(*goal)) {
    throw std::runtime_error("MCP approval is unavailable; the tool cannot be executed without explicit approval.");
  }
  const std::string server = pytext::py_str(metadata.at("server_name"));
  const std::string tool = pytext::py_str(metadata.at("tool_name"));
  auto signature = _mcp_invocation_signature(server, tool, arguments);
  // Approvals given with "g" match on the exact server, tool and canonical arguments, so changing
  // any argument value brings the prompt back.
  if (state.workflow.approved_mcp_invocations.count(signature) != 0) co_return std::nullopt;
  auto prompt = state.tui != nullptr ? state.tui->mcp_tool_approval_prompt() : nullptr;
  if (!prompt) {
    throw std::runtime_error(
        "MCP action approval is unavailable; the tool cannot be executed without explicit approval.");
  }
  // "y" approves this and all later calls, "g" approves this exact invocation for the rest of the
  // workflow, and "r" denies with an optional reason. Any other answer denies without a reason.
  // Denials are returned as text for the model, not thrown.
  McpToolApproval answer = co_await prompt(format_mcp_invocation(server, tool, arguments, rationale));
  if (answer.decision == "y") {
    state.workflow.issue.yolo = true;
    co_return std::nullopt;
  }
  if (answer.decision == "g") {
    state.workflow.approved_mcp_invocations.insert(std::move(signature));
    co_return std::nullopt;
  }
  if (answer.decision == "r") {
    const std::string reason = answer.reason.value_or("");
    co_return "MCP action denied by user. Reason: " + (reason.empty() ? std::string("No reason provided.") : reason);
  }
  co_return "MCP action denied by user.";
}

namespace {

// The registry entry when the call still reaches the pair it was loaded for.
Json validate_registry_identity(std::string_view alias, const Json* loaded, const Json* metadata,
                                std::string_view server_name, std::string_view tool_name) {
  // Requires that both the loaded definition and the live registry entry still name this server
  // and tool, and that the alias still derives from them. This rejects an alias that was unloaded
  // or reassigned between steps.
  const bool valid =
      loaded != nullptr && loaded->is_object() && _registry_matches_identity(loaded, server_name, tool_name) &&
      alias == mcp_tool_alias(server_name, tool_name) && _registry_matches_identity(metadata, server_name, tool_name);
  if (!valid) throw _invocation_error(server_name, tool_name, "tool is unloaded or invalidated");
  return *metadata;
}

// A null state gives a null entry, which validate_registry_identity then rejects.
const Json* registry_entry(const LiveContext* state, std::string_view alias) {
  return state != nullptr ? entry_of(state->mcp_tool_registry, alias) : nullptr;
}

// Logs before calling, so calls that time out or fail are logged too. The original exception is
// kept nested inside the invocation error.
aio::Task<Json> call_mcp_server(ToolServerSessionPtr session, std::string tool_name, Json arguments,
                                std::string server_name) {
  _log_mcp_tool_call(server_name, tool_name, arguments);
  try {
    co_return co_await aio::wait_for(session->call_tool(tool_name, arguments),
                                     std::chrono::seconds(env::MCP_TIMEOUT_SECONDS));
  } catch (const aio::TimeoutError&) {
    std::throw_with_nested(
        _invocation_error(server_name, tool_name, "timed out; the action outcome is uncertain and was not retried"));
  } catch (const std::exception& e) {
    std::throw_with_nested(_invocation_error(server_name, tool_name, std::string("invocation failed: ") + e.what()));
  }
}

// Checks for a cancellation request just before the server call, the last point at which nothing
// has been sent yet.
void raise_if_invocation_cancelled() {
  aio::TaskRef task = aio::current_task();
  if (task && task.core()->cancel_requested) throw aio::Cancelled{};
}

}  // namespace

}  // namespace detail

// Runs in this order: validate input, resolve identity, check the registry, apply the policy,
// connect, verify the schema, recheck identity, ask approval, recheck and verify again, then call.
// The checks are repeated after awaits because the registry can change while the coroutine is
// suspended. Policy and user denials return text; other failures throw.
aio::Task<std::string> invoke_mcp_tool(std::string alias, Json arguments, std::string rationale,
                                       MCPAccessPolicy mcp_access_policy) {
  rationale = detail::_validate_mcp_rationale(rationale);
  if (!arguments.is_object()) throw std::invalid_argument("MCP tool arguments must be an object.");
  std::shared_ptr<const Json> scope = detail::_loaded_tools();
  const Json* found = scope ? entry_of(*scope, alias) : nullptr;
  // Copies the loaded definition, so changes to the loaded set during the awaits below cannot
  // alter what this call checks against.
  const std::optional<Json> loaded = found != nullptr ? std::optional<Json>(*found) : std::nullopt;
  const Json* loaded_ptr = loaded ? &*loaded : nullptr;
  auto context = detail::_session_context();
  // The registry entry is looked up again at each check instead of being cached, so each check
  // sees the current registry.
  const auto [server, tool] = detail::_tool_identity(alias, loaded_ptr, detail::registry_entry(context.state, alias));

  Json metadata =
      detail::validate_registry_identity(alias, loaded_ptr, detail::registry_entry(context.state, alias), server, tool);
  // Unless mutation with authorization is permitted, only tools whose registry "read_only" is a
  // boolean true may run. This is a separate field from the "read_only_hint" that approval checks.
  if (mcp_access_policy != MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION) {
    const Json* read_only = entry_of(metadata, "read_only");
    if (read_only == nullptr || !read_only->is_boolean() || !read_only->get<bool>()) {
      co_return "MCP tool invocation denied: policy permits read-only tools only.";
    }
  }
  // context.state is non-null from here on: a null state gives a null registry entry, which
  // validate_registry_identity has already rejected.
  if (!context.loader) throw detail::_invocation_error(server, tool, "server is unavailable");
  if (context.state->tui != nullptr) context.state->tui->set_spinner_action("executing " + server + "." + tool);

  ToolServerSessionPtr session;
  try {
    session = co_await context.loader(server);
  } catch (const std::exception& e) {
    std::throw_with_nested(detail::_invocation_error(server, tool, std::string("could not connect: ") + e.what()));
  }
  // Dereferencing loaded is valid because validate_registry_identity requires a non-null loaded
  // definition.
  co_await detail::_verify_loaded_schema(*session, *loaded, server, tool);
  metadata =
      detail::validate_registry_identity(alias, loaded_ptr, detail::registry_entry(context.state, alias), server, tool);

  std::optional<std::string> denial;
  try {
    denial = co_await detail::_authorize_mcp_invocation(*context.state, metadata, arguments, rationale);
  } catch (const std::exception& e) {
    std::throw_with_nested(detail::_invocation_error(server, tool, std::string("approval failed: ") + e.what()));
  }
  if (denial) co_return *denial;

  // The return value is discarded; this call only throws if the identity changed while the user
  // was being asked.
  detail::validate_registry_identity(alias, loaded_ptr, detail::registry_entry(context.state, alias), server, tool);
  co_await detail::_verify_loaded_schema(*session, *loaded, server, tool);
  detail::raise_if_invocation_cancelled();
  // arguments is moved here because it is not used again after the call.
  Json result = co_await detail::call_mcp_server(session, tool, std::move(arguments), server);
  co_return detail::_tool_result_text(result, server, tool);
}

}  // namespace quarvo::ai::tool_server_catalog
