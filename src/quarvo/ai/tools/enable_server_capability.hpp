#pragma once

// The model's MCP tool loading: loads one discovered MCP tool into the current
// model request's scope through the tool bridge and returns its complete
// definition, input schema included, as one line of JSON. Runs nothing.

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments "server_name" and "tool_name", passed on unchecked. Every failure
// of the bridge passes to the caller unchanged.
aio::Task<nlohmann::ordered_json> enable_server_capability(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
