// Aliases, bridge access, discovery, tool definitions, input-schema checks and
// the loaded-tool scope of the MCP tool bridge.

#include "quarvo/ai/tool_server_catalog.hpp"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai::tool_server_catalog {

namespace {

// Turns MCP server tool listings into registry entries, tool definitions and a per-task map of
// loaded tools, all keyed by an alias that encodes the server and tool names. Discovery pages
// through each server's listing into alias-keyed registry entries; refresh functions swap those
// entries into a registry the caller owns. A scope opened with begin_mcp_tool_scope holds the
// tools that load_selected_mcp_tool adds after checking them against the registry and the server's
// current listing. end_mcp_tool_scope then restores the earlier map. Most entry points find the
// session record through _session_context and return or do nothing when it is absent.
constexpr std::string_view ALIAS_PREFIX = "mcp__";
// The URL-safe alphabet, so an alias contains no '+' or '/'; indexed by 6-bit values 0..63.
constexpr std::string_view BASE64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An alias that collides with a built-in tool name is skipped at discovery and refused at load.
bool is_builtin_tool(std::string_view name) { return tools::TOOL_MAPPING.contains(name); }

// Encodes without padding: 3 bytes give 4 characters, a trailing 1 byte gives 2 and a trailing 2
// bytes give 3.
std::string base64_url(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += BASE64_URL[(v >> shift) & 63];
  }
  // One or two bytes are left over; the missing low bytes count as zero and no '=' is written.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += BASE64_URL[(v >> 18) & 63];
    out += BASE64_URL[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out += BASE64_URL[(v >> 6) & 63];
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Both the URL-safe and the standard characters map to 62 and 63, so either alphabet decodes.
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// Lenient base64: characters outside both alphabets are skipped; padding that
// completes a group ends the data; an incomplete last group fails.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  int quad_pos = 0;
  int pads = 0;
  unsigned bits = 0;
  for (char c : text) {
    if (c == '=') {
      // Padding counts only after at least two data characters of a group. For "QQ==", quad_pos is
      // 2 after "QQ", so the second '=' makes 2+2 reach 4 and decoding stops with the one byte 65.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        quad_pos = 0;
        break;
      }
      continue;
    }
    int v = base64_value(c);
    if (v < 0) continue;
    // A data character after a lone '=' resets the count, so stray padding inside the data is
    // ignored.
    pads = 0;
    switch (quad_pos) {
      case 0:
        bits = static_cast<unsigned>(v);
        break;
      case 1:
        out += static_cast<char>(((bits << 2) | (static_cast<unsigned>(v) >> 4)) & 0xFF);
        bits = v & 0x0F;
        break;
      case 2:
        out += static_cast<char>(((bits << 4) | (static_cast<unsigned>(v) >> 2)) & 0xFF);
        bits = v & 0x03;
        break;
      default:
        out += static_cast<char>(((bits << 6) | static_cast<unsigned>(v)) & 0xFF);
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // For example, 13 characters padded to 16 leave quad_pos at 1, because '=' is ignored before the
  // second data character, so the result is empty.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

const Json* entry_of(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

bool member_equals(const Json& map, const char* key, std::string_view text) {
  const Json* value = entry_of(map, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The listed description when present and not empty, else "".
Json listed_description(const Json& tool) {
  Json description = detail::_field(tool, "description");
  // Any falsy description, such as null, "" or an absent field, becomes "".
  return pytext::truthy(description) ? description : Json("");
}

// The listed input schema: "inputSchema" when present and not empty, else "input_schema".
Json listed_input_schema(const Json& tool) {
  Json schema = detail::_field(tool, "inputSchema");
  return pytext::truthy(schema) ? schema : detail::_field(tool, "input_schema");
}

std::string error_text(const std::exception& e) { return e.what(); }

// Null outside a scope; each task sees its own value, replaced as a whole and never changed in
// place.
const aio::TaskLocal<std::shared_ptr<const Json>> LOADED_TOOL_SERVER_CATALOG{nullptr};

}  // namespace

// ---- aliases and bridge access ----

std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name) {
  // Compact separators keep the alias the same for the same pair. ["s","t"] is 9 bytes and gives a
  // 12-character suffix.
  pytext::DumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  std::string text = pytext::json_dumps(Json::array({server_name, tool_name}), compact);
  return std::string(ALIAS_PREFIX) + base64_url(text);
}

std::vector<std::string> registered_mcp_tool_aliases() {
  auto context = detail::_session_context();
  std::vector<std::string> aliases;
  if (context.state == nullptr) return aliases;
  // Keeps the registry's insertion order.
  for (const auto& [alias, entry] : context.state->mcp_tool_registry.items()) {
    if (!is_builtin_tool(alias)) aliases.push_back(alias);
  }
  return aliases;
}

aio::Task<void> ensure_tool_server_catalog_ready() {
  auto context = detail::_session_context();
  if (context.state == nullptr) co_return;
  // A wait offered by the window replaces the wait on the settings task.
  if (context.state->tui != nullptr) {
    if (auto wait = context.state->tui->tool_server_catalog_readiness()) {
      co_await wait();
      co_return;
    }
  }
  aio::TaskRef task = context.state->tasks.current_tool_server_settings_task;
  if (!task) co_return;
  // Waiting does not cancel the task, so a cancel of this waiter leaves it running.
  co_await task.wait_done();
  // The settings task's own cancellation or failure reaches the waiter, so a caller cannot go on
  // with a half-loaded registry.
  if (task.cancelled()) throw aio::Cancelled{};
  if (task.exception()) std::rethrow_exception(task.exception());
}

namespace detail {

std::optional<std::pair<std::string, std::string>> _decode_mcp_alias(std::string_view alias) {
  // The prefix is optional: a bare base64 text decodes the same way.
  if (alias.starts_with(ALIAS_PREFIX)) alias.remove_prefix(ALIAS_PREFIX.size());
  std::string padded(alias);
  while (padded.size() % 4 != 0) padded += '=';
  auto bytes = decode_base64_lenient(padded);
  if (!bytes || !pytext::is_valid_utf8(*bytes)) return std::nullopt;
  Json value;
  try {
    value = pytext::parse_json(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Only a two-item list of non-empty texts is an identity; anything else yields nothing.
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  for (const auto& item : value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) return std::nullopt;
  }
  return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

std::pair<std::string, std::string> _tool_identity(std::string_view alias, const Json* loaded, const Json* metadata) {
  const Json* source = nullptr;
  // A loaded record wins over registry metadata, and each counts only when truthy. A missing
  // server_name reads "unknown" and a missing tool_name reads as the alias.
  if (loaded != nullptr && pytext::truthy(*loaded)) {
    source = loaded;
  } else if (metadata != nullptr && pytext::truthy(*metadata)) {
    source = metadata;
  }
  if (source != nullptr) {
    const Json* server = entry_of(*source, "server_name");
    const Json* tool = entry_of(*source, "tool_name");
    return {server != nullptr ? pytext::py_str(*server) : std::string("unknown"),
            tool != nullptr ? pytext::py_str(*tool) : std::string(alias)};
  }
  // Without either record the alias itself is decoded, and a foreign name gives ("unknown",
  // alias).
  if (auto decoded = _decode_mcp_alias(alias)) return *decoded;
  return {"unknown", std::string(alias)};
}

SessionContext _session_context() {
  SessionContext context;
  try {
    context.state = &get_state();
  } catch (const std::runtime_error&) {
    return context;
  }
  // The loader stays empty without a window, and callers check it before connecting.
  if (context.state->tui != nullptr) context.loader = context.state->tui->mcp_session_loader();
  return context;
}

Json _field(const Json& value, std::string_view name) {
  const Json* found = entry_of(value, name);
  return found != nullptr ? *found : Json(nullptr);
}

// ---- discovery ----

aio::Task<Json> _all_server_tools(ToolServerSession& session) {
  Json tools = Json::array();
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    Json page = co_await session.list_tools(cursor);
    Json listed = _field(page, "tools");
    // A page without a tool list fails the whole listing, not just that page.
    if (!listed.is_array()) throw std::invalid_argument("MCP tool response has no tool list.");
    for (auto& tool : listed) tools.push_back(std::move(tool));
    Json next = _field(page, "nextCursor");
    // "nextCursor" is read first and "next_cursor" only when the first is falsy; a falsy cursor
    // ends the listing.
    if (!pytext::truthy(next)) next = _field(page, "next_cursor");
    if (!pytext::truthy(next)) co_return tools;
    // Remembering every cursor stops a server that hands back an earlier cursor from paging
    // forever.
    if (!next.is_string() || !seen.insert(next.get<std::string>()).second) {
      throw std::invalid_argument("MCP tool pagination cursor is invalid or repeated.");
    }
    cursor = next.get<std::string>();
  }
}

aio::Task<Json> _discover_server_tools(std::string server_name, ToolServerSessionPtr session) {
  if (!session) throw std::invalid_argument("MCP server '" + server_name + "' has no session to list.");
  Json tools = co_await _all_server_tools(*session);
  Json found = Json::object();
  for (const auto& tool : tools) {
    Json name = _field(tool, "name");
    // One invalid name fails the whole server, so a partial listing never reaches the registry.
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
      throw std::invalid_argument("MCP tool response contains an invalid name.");
    }
    std::string alias = mcp_tool_alias(server_name, name.get_ref<const std::string&>());
    if (is_builtin_tool(alias)) continue;
    Json entry = Json::object();
    entry["server_name"] = server_name;
    entry["tool_name"] = name;
    entry["description"] = listed_description(tool);
    Json hint = _field(_field(tool, "annotations"), "readOnlyHint");
    // The hint is copied only when the listing gives one; false is kept, but null or absent leaves
    // the key out.
    if (!hint.is_null()) entry["read_only_hint"] = hint;
    found[alias] = std::move(entry);
  }
  co_return found;
}

void _remove_server_tools(Json& registry, std::string_view server_name) {
  std::vector<std::string> aliases;
  for (const auto& [alias, entry] : registry.items()) {
    // Aliases are collected first because erasing while iterating items() would invalidate the
    // iteration.
    if (member_equals(entry, "server_name", server_name)) aliases.push_back(alias);
  }
  for (const auto& alias : aliases) registry.erase(alias);
}

}  // namespace detail

aio::Task<std::pair<Json, std::vector<std::string>>> discover_tool_server_catalog(Json servers,
                                                                                  SessionLoader load_session) {
  std::vector<std::string> names;
  if (servers.is_object()) {
    for (const auto& [name, definition] : servers.items()) names.push_back(name);
  } else {
    // Names are read before the per-server try, so a non-text list item ends the whole call with
    // the JSON library's error instead of counting as a failed server.
    for (const auto& name : servers) names.push_back(name.get<std::string>());
  }
  Json found = Json::object();
  std::vector<std::string> failed;
  for (const auto& name : names) {
    try {
      // Every failure, including a missing loader, is caught per server, so one bad server only
      // adds its name to the failed list.
      if (!load_session) throw std::runtime_error("No MCP session loader.");
      ToolServerSessionPtr session = co_await load_session(name);
      Json tools = co_await detail::_discover_server_tools(name, std::move(session));
      // A server named twice in a list is discovered twice, and its later entries overwrite the
      // earlier ones.
      for (auto& [alias, entry] : tools.items()) found[alias] = std::move(entry);
    } catch (const std::exception&) {
      failed.push_back(name);
    }
  }
  co_return std::pair{std::move(found), std::move(failed)};
}

aio::Task<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers,
                                                              SessionLoader load_session) {
  auto [found, failed] = co_await discover_tool_server_catalog(std::move(servers), std::move(load_session));
  // The registry is cleared only after discovery has finished, so a throw or cancel during
  // discovery leaves the old contents.
  registry = Json::object();
  for (auto& [alias, entry] : found.items()) registry[alias] = std::move(entry);
  co_return failed;
}

aio::Task<bool> refresh_mcp_server_tools(Json& registry, std::string server_name, ToolServerSessionPtr session) {
  // The old entries are removed before listing, so a server that cannot be listed keeps none.
  detail::_remove_server_tools(registry, server_name);
  Json found;
  try {
    found = co_await detail::_discover_server_tools(server_name, std::move(session));
  } catch (const std::exception&) {
    co_return false;
  }
  for (auto& [alias, entry] : found.items()) registry[alias] = std::move(entry);
  co_return true;
}

// ---- tool definitions ----

namespace detail {

Json _definition_record(const Json& tool) {
  Json schema = listed_input_schema(tool);
  Json record = Json::object();
  record["description"] = listed_description(tool);
  // A missing or empty schema becomes {} so providers always get an object for "parameters".
  record["parameters"] = pytext::truthy(schema) ? schema : Json::object();
  return record;
}

// A deep copy of everything the listing gives for the tool.
Json _raw_tool_definition(const Json& tool) { return tool.is_object() ? tool : Json::object(); }

Json _complete_tool_definition(const Json& tool, std::string_view server_name, std::string_view tool_name,
                               std::string_view alias) {
  Json definition = _raw_tool_definition(tool);
  Json schema = listed_input_schema(tool);
  // The schema is checked before the description, so a tool with both faults reports the schema.
  _validate_input_schema(&schema, server_name, tool_name);
  Json description = listed_description(tool);
  if (!description.is_string()) {
    throw std::invalid_argument("MCP tool '" + std::string(tool_name) + "' on '" + std::string(server_name) +
                                "' has an invalid description.");
  }
  // These keys overwrite any same-named fields from the listing, so the bridge's identity always
  // wins.
  definition["name"] = alias;
  definition["callable_name"] = alias;
  definition["server_name"] = server_name;
  definition["tool_name"] = tool_name;
  definition["description"] = std::move(description);
  definition["inputSchema"] = std::move(schema);
  return definition;
}

void _validate_input_schema(const Json* schema, std::string_view server_name, std::string_view tool_name) {
  // The top-level shape of an object schema: "type" "object"; "properties" null
  // or a map of maps; "required" a list of texts; "additionalProperties" a
  // Boolean or a map. Nothing inside the property schemas is examined.
  static const std::unique_ptr<valijson::Schema> shape = [] {
    auto parsed = std::make_unique<valijson::Schema>();
    const nlohmann::json document = nlohmann::json::parse(R"({
      "type": "object",
      "required": ["type"],
      "properties": {
        "type": {"enum": ["object"]},
        "properties": {"type": ["object", "null"], "additionalProperties": {"type": "object"}},
        "required": {"type": "array", "items": {"type": "string"}},
        "additionalProperties": {"type": ["boolean", "object"]}
      }
    })");
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(document), *parsed);
    return parsed;
  }();
  bool acceptable = schema != nullptr;
  if (acceptable) {
    try {
      // Strict JSON: a non-finite number or a value without JSON form is refused.
      pytext::DumpOptions strict;
      strict.allow_nan = false;
      // Dumping with allow_nan off and parsing again turns NaN or infinity into an exception,
      // which counts as malformed.
      const nlohmann::json plain = nlohmann::json::parse(pytext::json_dumps(*schema, strict));
      valijson::Validator validator;
      acceptable = validator.validate(*shape, valijson::adapters::NlohmannJsonAdapter(plain), nullptr);
    } catch (const std::exception&) {
      acceptable = false;
    }
  }
  if (!acceptable) {
    throw std::invalid_argument("MCP tool '" + std::string(tool_name) + "' on server '" + std::string(server_name) +
                                "' has a malformed input schema; refresh the server definition before loading it.");
  }
}

namespace {

aio::Task<Json> _load_server_definitions(std::vector<std::pair<std::string, std::string>> requested,
                                         ToolServerSessionPtr session) {
  Json tools = co_await _all_server_tools(*session);
  std::map<std::string, const Json*> by_name;
  // When a name is listed twice, the later tool wins; the pointers stay valid because `tools` is
  // not changed afterwards.
  for (const auto& tool : tools) {
    Json name = _field(tool, "name");
    if (name.is_string()) by_name[name.get<std::string>()] = &tool;
  }
  Json definitions = Json::object();
  for (const auto& [alias, tool_name] : requested) {
    auto it = by_name.find(tool_name);
    // Requested tools that the server no longer lists are left out without error.
    if (it != by_name.end()) definitions[alias] = _definition_record(*it->second);
  }
  co_return definitions;
}

}  // namespace

}  // namespace detail

aio::Task<Json> enable_server_capability_definitions(const Json& registry, std::vector<std::string> aliases,
                                                     SessionLoader load_session) {
  // Server name -> (alias, tool name) in request order; servers in order of their first alias.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> grouped;
  std::set<std::string> seen;
  for (const auto& alias : aliases) {
    const Json* entry = entry_of(registry, alias);
    // Unknown and repeated aliases are skipped. An entry without text server_name and tool_name
    // throws from at() or get(), before any per-server try.
    if (entry == nullptr || !seen.insert(alias).second) continue;
    std::string server = entry->at("server_name").get<std::string>();
    auto group = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == server; });
    // Each server gets one group, so it is connected to and listed only once however many of its
    // aliases are asked for.
    if (group == grouped.end()) group = grouped.insert(grouped.end(), {server, {}});
    group->second.emplace_back(alias, entry->at("tool_name").get<std::string>());
  }
  Json definitions = Json::object();
  for (auto& [server, requested] : grouped) {
    try {
      if (!load_session) throw std::runtime_error("No MCP session loader.");
      ToolServerSessionPtr session = co_await load_session(server);
      Json found = co_await detail::_load_server_definitions(std::move(requested), std::move(session));
      for (auto& [alias, record] : found.items()) definitions[alias] = std::move(record);
    } catch (const std::exception&) {
      // A server that cannot be listed contributes nothing.
    }
  }
  co_return definitions;
}

// ---- the loaded-tool scope ----

McpToolScopeToken begin_mcp_tool_scope() {
  McpToolScopeToken token;
  // set returns the value it replaces, which the token keeps for restoring. A nested scope starts
  // empty and does not inherit the outer tools.
  token.previous_ = LOADED_TOOL_SERVER_CATALOG.set(std::make_shared<const Json>(Json::object()));
  // Copies of a token share this flag, so only one copy can end the scope.
  token.used_ = std::make_shared<bool>(false);
  token.task_ = aio::current_task();
  return token;
}

void end_mcp_tool_scope(McpToolScopeToken token) {
  // A default-constructed token has no flag and is refused like a used one.
  if (!token.used_ || *token.used_) throw std::logic_error("This MCP tool scope token has already been used.");
  if (!(aio::current_task() == token.task_)) {
    throw std::logic_error("This MCP tool scope token belongs to another task.");
  }
  *token.used_ = true;
  // The flag is set before the map is restored, so a second end call with the same token throws.
  LOADED_TOOL_SERVER_CATALOG.set(std::move(token.previous_));
}

namespace detail {

std::shared_ptr<const Json> _loaded_tools() { return LOADED_TOOL_SERVER_CATALOG.get(); }

aio::Task<Json> _find_server_tool(ToolServerSession& session, std::string server_name, std::string tool_name) {
  Json tools = co_await _all_server_tools(session);
  std::vector<const Json*> kept;
  for (const auto& tool : tools) {
    Json name = _field(tool, "name");
    if (name.is_string() && name.get_ref<const std::string&>() == tool_name) kept.push_back(&tool);
  }
  // Exactly one listing entry must match; zero or several both refuse the tool.
  if (kept.empty()) {
    throw std::invalid_argument("Tool '" + tool_name + "' is no longer listed by MCP server '" + server_name +
                                "'. Refresh discovery and choose an available tool.");
  }
  if (kept.size() > 1) {
    throw std::invalid_argument("MCP server '" + server_name + "' lists '" + tool_name +
                                "' more than once; its identity is ambiguous.");
  }
  co_return *kept.front();
}

bool _json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Any float side compares both as double, so 1 equals 1.0.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // A negative signed value can never equal an unsigned one; this check also keeps -1 from
      // converting to a huge unsigned number.
      if (a.is_number_integer() && !a.is_number_unsigned() && a.get<long long>() < 0) return false;
      if (b.is_number_integer() && !b.is_number_unsigned() && b.get<long long>() < 0) return false;
      return a.get<unsigned long long>() == b.get<unsigned long long>();
    }
    return a.get<long long>() == b.get<long long>();
  }
  // After the numbers, differing types are unequal; objects then compare key by key regardless of
  // order, and arrays compare by position.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !_json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

aio::Task<void> _verify_loaded_schema(ToolServerSession& session, Json loaded, std::string server_name,
                                      std::string tool_name) {
  Json parameters;
  try {
    parameters = _definition_record(co_await _find_server_tool(session, server_name, tool_name))["parameters"];
  } catch (const std::exception& e) {
    // Listing and lookup failures are nested inside the invocation error, so the caller sees tool
    // and server names with the cause.
    std::throw_with_nested(_invocation_error(server_name, tool_name, "could not revalidate: " + error_text(e)));
  }
  // The loaded record's parameters must match the server's current ones by value, so a schema
  // changed after loading blocks the call.
  if (!_json_equal(parameters, _field(loaded, "parameters"))) {
    throw _invocation_error(server_name, tool_name, "loaded input schema has changed");
  }
}

}  // namespace detail

aio::Task<Json> load_selected_mcp_tool(Json server_name, Json tool_name) {
  std::shared_ptr<const Json> loaded = LOADED_TOOL_SERVER_CATALOG.get();
  // The scope is checked before any wait, so a call outside a scope fails at once.
  if (!loaded) throw std::runtime_error("MCP tools can only be loaded during an active invoke_model request.");
  co_await ensure_tool_server_catalog_ready();
  if (!server_name.is_string() || !tool_name.is_string() || server_name.get_ref<const std::string&>().empty() ||
      tool_name.get_ref<const std::string&>().empty()) {
    throw std::invalid_argument("Provide the exact non-empty MCP server_name and tool_name from discovery.");
  }
  const std::string server = server_name.get<std::string>();
  const std::string tool = tool_name.get<std::string>();
  auto context = detail::_session_context();
  const std::string alias = mcp_tool_alias(server, tool);
  // Without a session record there is no entry, and the tool reports as unknown.
  const Json* entry = context.state != nullptr ? entry_of(context.state->mcp_tool_registry, alias) : nullptr;
  if (entry == nullptr || !detail::_registry_matches_identity(entry, server, tool)) {
    throw std::invalid_argument("Unknown MCP tool '" + tool + "' on server '" + server +
                                "'. Refresh MCP discovery and select a listed tool.");
  }
  // A collision should not survive discovery, but the registry entry alone does not rule it out,
  // so the check is repeated here.
  if (is_builtin_tool(alias)) {
    throw std::invalid_argument("MCP tool identity '" + alias +
                                "' conflicts with a built-in tool and cannot be loaded.");
  }
  if (!context.loader) {
    throw std::runtime_error("MCP server '" + server + "' is unavailable. Reconnect or reload its configuration.");
  }
  ToolServerSessionPtr session;
  try {
    session = co_await context.loader(server);
  } catch (const std::exception&) {
    std::throw_with_nested(
        std::runtime_error("Unable to connect to MCP server '" + server + "'. Reconnect or reload its configuration."));
  }
  // The definition comes from the live listing, not the registry, so the loaded schema is the
  // server's current one.
  Json listed = co_await detail::_find_server_tool(*session, server, tool);
  Json definition = detail::_complete_tool_definition(listed, server, tool, alias);
  Json record = detail::_definition_record(listed);
  record["server_name"] = server;
  record["tool_name"] = tool;
  // The registry is read again after the awaits, because a refresh during connection or listing
  // may have replaced or dropped the entry.
  const Json* current = context.state != nullptr ? entry_of(context.state->mcp_tool_registry, alias) : nullptr;
  if (!detail::_registry_matches_identity(current, server, tool)) {
    throw std::runtime_error("MCP tool '" + tool + "' on server '" + server + "' changed while loading.");
  }
  // The scope's map is copied, and the copy is changed and installed, so anyone still holding the
  // earlier map sees it unchanged.
  auto next = std::make_shared<Json>(*loaded);
  (*next)[alias] = std::move(record);
  LOADED_TOOL_SERVER_CATALOG.set(std::move(next));
  co_return definition;
}

}  // namespace quarvo::ai::tool_server_catalog
