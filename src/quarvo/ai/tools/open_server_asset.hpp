#pragma once

// The model's MCP resource read: one resource of a configured server, read
// once through its session, comes back as one line of JSON
// {"contents": [{"uri", "mimeType", and "text" | "blob_base64" | "content"}]}.
// Failures come back as fixed texts that show nothing of the server's answer.

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments "server" and "uri". Raises std::invalid_argument for a missing or
// unknown argument; otherwise only cancellation passes through.
aio::Task<nlohmann::ordered_json> open_server_asset(nlohmann::ordered_json args);

namespace detail {

// The record of one content item of a read reply.
nlohmann::ordered_json _serialize_content(const nlohmann::ordered_json& content);

}  // namespace detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
