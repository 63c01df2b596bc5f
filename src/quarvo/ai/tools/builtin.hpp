#pragma once

// The built-in model tools, bound to their names in the tool registry.

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Registers every built-in tool under its name, in the order of TOOL_SCHEMAS,
// each with its declaration (none for closing_reply, which the provider
// adapters declare per request). Calling it again does nothing. Safe from any
// thread.
void register_builtin_tools();

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
