#pragma once

// The project's MCP server file, .quarvo/mcp.json: each declared server is
// checked on its own and turned into a normalised definition; every problem
// becomes a one-line diagnostic. A bad server never stops the others; a file
// that cannot be read or parsed gives no servers and one diagnostic. Nothing
// is written and no state is kept; every call reads the file and the process
// environment afresh. Safe to call from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

using ServerMap = nlohmann::ordered_json;

// The server file's place below the project root.
inline constexpr std::string_view MCP_CONFIG_LOCATION = ".quarvo/mcp.json";

// The server file's bytes as read: `present` false when there is no file,
// `readable` false when it exists but cannot be read.
struct ToolServerFile {
  bool present = false;
  bool readable = false;
  std::string bytes;
};
ToolServerFile read_tool_server_file(const std::filesystem::path& project_root);

// (server name -> definition, diagnostics) of a file read before.
std::pair<ServerMap, std::vector<std::string>> parse_tool_server_settings(const ToolServerFile& file,
                                                                          bool expand_variables = true);

// (server name -> definition, diagnostics) of the project's file. A definition is {"type": "stdio",
// "command", "args", "env"} or {"type": "http", "url", "headers"}, with the
// ${NAME} references in "env" and "headers" values replaced from the
// environment; a reference to an unset variable makes its server invalid.
// With `expand_variables` false the values stay as written and no variable is
// looked at (for showing a file that the user has not approved yet).
std::pair<ServerMap, std::vector<std::string>> load_tool_server_settings(const std::filesystem::path& project_root,
                                                                         bool expand_variables = true);

// True when the URL's scheme is http or https (any case), it has a host and
// any port is a number from 0 to 65535.
bool is_http_url(std::string_view url);

}  // namespace quarvo::config

QUARVO_EXPORT_END
