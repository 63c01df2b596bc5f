#pragma once

// Declarations of the model tools that the rest of the system reads.

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Seconds that the two shell tools give a command to finish.
inline constexpr int SHELL_TIMEOUT = 300;

// The operating system's and the shell's names, as detect_environment gave them
// when this library was loaded.
extern const std::string ENV_OS;
extern const std::string ENV_SHELL;

// The declarations of the 17 built-in tools, in the order and the exact form
// the providers are shown: {"name", "description", "parameters"[, "strict"]}.
// "strict" is true on the declarations whose parameters are all required and
// absent on the others.
extern const nlohmann::ordered_json TOOL_SCHEMAS;

// Tool name -> template of the spinner text shown while the tool runs. The
// placeholders ({file}, {folder}, {cmd}, {query}, {url}, {server_name},
// {tool_name}, {server}) are filled from the call's arguments.
extern const std::map<std::string, std::string, std::less<>> TOOL_ACTION_MAP;

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
