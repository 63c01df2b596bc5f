#pragma once

// The model's MCP resource search: every configured server's resources are
// listed once and kept in the session record's mcp_resource_cache; a nested
// model request picks, by meaning, among their metadata, and the picks that
// name a listed resource come back as one line of JSON
// [{"server_name", "uri"[, "name", "title", "description", "mimeType", "size"]}].
// Nothing is read: open_server_asset reads a chosen resource.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Argument "query". Returns the JSON array or one of the fixed texts; failures
// of the search come back as SEARCH_FAILURE. Raises std::invalid_argument for a
// missing or unknown argument; cancellation and an aborted chat pass through.
aio::Task<nlohmann::ordered_json> seek_server_assets(nlohmann::ordered_json args);

namespace seek_server_assets_detail {

inline constexpr int MAX_CANDIDATES = 10;
inline constexpr long long PROMPT_FIELD_LIMIT = 500;
inline constexpr std::size_t MAX_URI_LENGTH = 2000;
inline constexpr std::string_view NO_MATCHES = "No relevant MCP resources matched that request.";
inline constexpr std::string_view SEARCH_FAILURE =
    "MCP resource search is temporarily unavailable. Please try again later.";

// The catalog of one server from its listed resources.
nlohmann::ordered_json _resource_records(std::string_view server_name, const nlohmann::ordered_json& resources);
std::string _build_search_prompt(std::string_view query, const nlohmann::ordered_json& metadata);
// Copies of the records that the first distinct candidates name, at most MAX_CANDIDATES.
nlohmann::ordered_json _verified_matches(const std::vector<McpResourceSearchCandidate>& candidates,
                                         const nlohmann::ordered_json& catalogs);

}  // namespace seek_server_assets_detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
