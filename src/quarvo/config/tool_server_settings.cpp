/*
 * Reads the project's server file and turns each entry under "mcpServers" into a normalised
 * record, collecting diagnostics instead of failing. read_tool_server_file only gathers bytes and
 * two flags. parse_tool_server_settings checks encoding, JSON shape and the root, then hands each
 * server to normalize_server. Per-server helpers report a problem by throwing InvalidServer, which
 * the loop catches so that only that server is dropped. Variable expansion through
 * substitute_variables comes last and touches only env and headers values.
 */
#include "quarvo/config/tool_server_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"

namespace quarvo::config {

namespace {

using Json = nlohmann::ordered_json;

// Kept as a std::string so that diagnostic messages can be built by plain concatenation.
const std::string LOCATION(MCP_CONFIG_LOCATION);

// A server check failed with `reason`.
struct InvalidServer {
  // Thrown and caught only in this file; the loop in parse_tool_server_settings catches it per
  // server and puts this text after "is invalid: ".
  std::string reason;
};

// Empty or whitespace-only by pytext::isspace; used for server names, commands and header keys.
bool is_blank(std::string_view text) { return text.empty() || pytext::isspace(text); }

// ASCII-only, so no letter outside a-z and A-Z counts toward a variable name or a URL scheme.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Comma-separated; an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The ${NAME} references of `value` replaced by the environment's values;
// inserted values are not searched again.
std::string substitute_variables(const std::string& value) {
  std::string out;
  std::size_t i = 0;
  // A reference is "${", a letter or underscore, then letters, digits or underscores, then "}";
  // anything else after "${" is kept as literal text.
  while (i < value.size()) {
    std::size_t start = value.find("${", i);
    if (start == std::string::npos) break;
    // p is the first name character; q stops at the first character that cannot be part of a name,
    // and that character must be '}'.
    std::size_t p = start + 2;
    if (p < value.size() && (is_ascii_alpha(value[p]) || value[p] == '_')) {
      std::size_t q = p + 1;
      while (q < value.size() && (is_ascii_alpha(value[q]) || is_ascii_digit(value[q]) || value[q] == '_')) ++q;
      if (q < value.size() && value[q] == '}') {
        std::string name = value.substr(p, q - p);
        // An unset variable rejects the whole server; a variable set to the empty string is
        // substituted as empty.
        const char* set = std::getenv(name.c_str());
        if (set == nullptr) {
          throw InvalidServer{"environment variable '" + name + "' is not set."};
        }
        // Copies the literal text before the reference, then the value; i jumps past the brace, so
        // the inserted value is never scanned again.
        out.append(value, i, start - i);
        out += set;
        i = q + 1;
        continue;
      }
    }
    // Not a reference: keep only the "$" and resume one byte later. Example: "${${HOME}" copies
    // "$", then "{" with the tail, then finds "${HOME}" at offset 2 and expands it.
    out.append(value, i, start + 1 - i);
    i = start + 1;
  }
  // The tail after the last reference, or the whole value when there was none.
  out.append(value, i);
  return out;
}

// A missing field gives an empty object. A present one must be an object whose values are all
// strings (JSON keys are always strings), or the server is rejected.
Json string_mapping(const Json& declaration, const std::string& field) {
  if (!declaration.contains(field)) return Json::object();
  const Json& value = declaration.at(field);
  if (!value.is_object()) {
    throw InvalidServer{"'" + field + "' must be an object of strings."};
  }
  for (const auto& item : value.items()) {
    if (!item.value().is_string()) {
      throw InvalidServer{"'" + field + "' must contain only string keys and values."};
    }
  }
  return value;
}

// With expand false the mapping comes back as written and no environment variable is read.
// Otherwise each value is expanded, and the first unset variable rejects the server.
Json substitute_mapping(const Json& mapping, bool expand) {
  if (!expand) return mapping;
  Json out = Json::object();
  for (const auto& item : mapping.items()) {
    out[item.key()] = substitute_variables(item.value().get<std::string>());
  }
  return out;
}

std::string server_transport(const Json& declaration) {
  // An explicit type wins over inference; any value other than the strings "stdio" or "http",
  // including a non-string, is rejected.
  if (declaration.contains("type")) {
    const Json& type = declaration.at("type");
    if (type == "stdio" || type == "http") return type.get<std::string>();
    throw InvalidServer{"type must be either 'stdio' or 'http'."};
  }
  // Inference needs stdio-only fields or http-only fields, not both. Example:
  // {"command":"x","url":"y"} sets both flags and {} sets neither; each is rejected as ambiguous.
  bool stdio = declaration.contains("command") || declaration.contains("args") || declaration.contains("env");
  bool http = declaration.contains("url") || declaration.contains("headers");
  if (stdio == http) {
    throw InvalidServer{"transport is ambiguous or cannot be inferred; set type explicitly."};
  }
  return stdio ? "stdio" : "http";
}

void validate_server_fields(const Json& declaration, const std::string& transport,
                            const std::set<std::string>& allowed_fields) {
  std::vector<std::string> unsupported;
  for (const auto& item : declaration.items()) {
    // "type" is accepted for either transport; every other key must be in allowed_fields.
    if (item.key() != "type" && !allowed_fields.contains(item.key())) unsupported.push_back(item.key());
  }
  // Sorted so that the message does not depend on declaration order.
  std::sort(unsupported.begin(), unsupported.end());
  if (!unsupported.empty()) {
    throw InvalidServer{"unsupported field(s) for " + transport + ": " + joined(unsupported) + "."};
  }
}

// Requires a non-blank command string. args defaults to an empty list and env to an empty object,
// so each stdio record has all four keys. Only env values are expanded; command and args stay as
// written.
Json normalize_stdio(const Json& declaration, bool expand) {
  if (!declaration.contains("command") || !declaration.at("command").is_string() ||
      is_blank(declaration.at("command").get_ref<const std::string&>())) {
    throw InvalidServer{"'command' must be a non-empty string."};
  }
  Json args = declaration.contains("args") ? declaration.at("args") : Json::array();
  if (!args.is_array() || !std::all_of(args.begin(), args.end(), [](const Json& a) { return a.is_string(); })) {
    throw InvalidServer{"'args' must be a list of strings."};
  }
  Json env = string_mapping(declaration, "env");
  Json record = Json::object();
  record["type"] = "stdio";
  record["command"] = declaration.at("command");
  record["args"] = args;
  record["env"] = substitute_mapping(env, expand);
  return record;
}

// The URL is checked as written and never expanded. Header values may contain ${NAME} references;
// header keys may not be blank.
Json normalize_http(const Json& declaration, bool expand) {
  if (!declaration.contains("url") || !declaration.at("url").is_string() ||
      !is_http_url(declaration.at("url").get_ref<const std::string&>())) {
    throw InvalidServer{"'url' must be a valid HTTP or HTTPS URL."};
  }
  Json headers = string_mapping(declaration, "headers");
  for (const auto& item : headers.items()) {
    if (is_blank(item.key())) throw InvalidServer{"'headers' keys must be non-empty strings."};
  }
  Json record = Json::object();
  record["type"] = "http";
  record["url"] = declaration.at("url");
  record["headers"] = substitute_mapping(headers, expand);
  return record;
}

// Checks run in a fixed order: name, object shape, transport, unknown fields, then transport
// fields. The first failing check supplies the one reason reported for the server.
Json normalize_server(const std::string& name, const Json& declaration, bool expand) {
  if (is_blank(name)) throw InvalidServer{"server names must be non-empty strings."};
  if (!declaration.is_object()) throw InvalidServer{"the definition must be an object."};
  std::string transport = server_transport(declaration);
  if (transport == "stdio") {
    validate_server_fields(declaration, transport, {"command", "args", "env"});
    return normalize_stdio(declaration, expand);
  }
  validate_server_fields(declaration, transport, {"url", "headers"});
  return normalize_http(declaration, expand);
}

// Every root key other than mcpServers goes into one sorted warning; the servers are still
// processed.
std::optional<std::string> unknown_root_fields(const Json& root) {
  std::vector<std::string> names;
  for (const auto& item : root.items()) {
    if (item.key() != "mcpServers") names.push_back(item.key());
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  return "Ignoring unsupported MCP configuration field(s): " + joined(names) + ".";
}

}  // namespace

bool is_http_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#'. Brackets must both appear or both be absent,
  // and userinfo up to the last '@' is dropped.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  bool open = authority.find('[') != std::string_view::npos;
  bool close = authority.find(']') != std::string_view::npos;
  if (open != close) return false;
  std::size_t at = authority.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  std::string_view port;
  if (hostinfo.starts_with('[')) {
    std::size_t end = hostinfo.find(']');
    if (end == std::string_view::npos) return false;
    host = hostinfo.substr(1, end - 1);
    std::string_view after = hostinfo.substr(end + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else {
    std::size_t port_colon = hostinfo.find(':');
    host = hostinfo.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = hostinfo.substr(port_colon + 1);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
    // Leading zeros are skipped before counting digits, so "00080" passes as 80. Six significant
    // digits fail before stol is called, and an all-zero port skips the range check.
    std::size_t digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stol(std::string(port)) > 65535)) {
      return false;
    }
  }
  return true;
}

// present becomes true as soon as the path exists, even if it cannot be opened; an error while
// checking existence leaves the file absent. A directory or an unopenable path stays unreadable.
// Bytes are read raw, and readable is false only after a stream error.
ToolServerFile read_tool_server_file(const std::filesystem::path& project_root) {
  std::filesystem::path path = project_root / MCP_CONFIG_LOCATION;
  ToolServerFile file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return file;
  file.present = true;
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path, ec)) return file;
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  file.readable = !in.bad();
  return file;
}

std::pair<ServerMap, std::vector<std::string>> load_tool_server_settings(const std::filesystem::path& project_root,
                                                                         bool expand_variables) {
  return parse_tool_server_settings(read_tool_server_file(project_root), expand_variables);
}

std::pair<ServerMap, std::vector<std::string>> parse_tool_server_settings(const ToolServerFile& file,
                                                                          bool expand_variables) {
  // A missing file is not a problem: empty map, no diagnostics. Every later early return gives an
  // empty map and exactly one diagnostic.
  if (!file.present) return {Json::object(), {}};
  const std::string unreadable = "Unable to read " + LOCATION + ". Check file permissions and encoding.";
  if (!file.readable) return {Json::object(), {unreadable}};
  const std::string& text = file.bytes;
  // Invalid UTF-8 is reported with the same message as a read failure.
  if (!pytext::is_valid_utf8(text)) return {Json::object(), {unreadable}};
  // The reader would skip a byte-order mark; the file's text does not allow one.
  Json root = text.starts_with("\xEF\xBB\xBF") ? Json(Json::value_t::discarded) : Json::parse(text, nullptr, false);
  // With exceptions off, a syntax error comes back as a discarded value; it is checked here
  // together with a rejected byte-order mark.
  if (root.is_discarded()) return {Json::object(), {LOCATION + " contains malformed JSON."}};
  if (!root.is_object()) return {Json::object(), {LOCATION + " must contain a JSON object."}};
  if (root.contains("mcpServers") && !root.at("mcpServers").is_object()) {
    return {Json::object(), {"The 'mcpServers' value in " + LOCATION + " must be an object."}};
  }
  std::vector<std::string> diagnostics;
  if (auto unknown = unknown_root_fields(root)) diagnostics.push_back(*unknown);
  Json servers = Json::object();
  if (root.contains("mcpServers")) {
    // Servers are normalised independently. A failing one adds a diagnostic with its quoted name
    // and stays out of the map, while the rest continue.
    for (const auto& item : root.at("mcpServers").items()) {
      try {
        servers[item.key()] = normalize_server(item.key(), item.value(), expand_variables);
      } catch (const InvalidServer& invalid) {
        diagnostics.push_back("MCP server " + pytext::str_repr(item.key()) + " is invalid: " + invalid.reason);
      }
    }
  }
  return {std::move(servers), std::move(diagnostics)};
}

}  // namespace quarvo::config
