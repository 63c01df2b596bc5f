#pragma once

// Declarations of the model tools that the rest of the system reads.

#include <functional>
#include <map>
#include <string>

namespace quarvo::ai::tools {

// Tool name -> template of the spinner text shown while the tool runs. The
// placeholders ({file}, {folder}, {cmd}, {query}, {url}, {server_name},
// {tool_name}, {server}) are filled from the call's arguments.
extern const std::map<std::string, std::string, std::less<>> TOOL_ACTION_MAP;

}  // namespace quarvo::ai::tools
