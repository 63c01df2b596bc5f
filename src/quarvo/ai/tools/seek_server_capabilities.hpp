#pragma once

// The model's MCP tool search: a nested model request chooses, by meaning,
// among the discovered tools of the session's MCP tool registry; the tools it
// names that really are registered come back as one line of JSON
// [{"server_name", "tool_name", "description"[, "read_only_hint"], "read_only"}],
// and each kept entry of the registry gets that "read_only" value. Only the
// server's own Boolean read-only hint makes a tool read-only; the model's guess
// never does.

#include <functional>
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
aio::Task<nlohmann::ordered_json> seek_server_capabilities(nlohmann::ordered_json args);

namespace seek_server_capabilities_detail {

inline constexpr int MAX_CANDIDATES = 10;
inline constexpr long long PROMPT_DESCRIPTION_LIMIT = 500;
inline constexpr std::string_view NO_MATCHES = "No relevant MCP tools matched that capability.";
inline constexpr std::string_view SEARCH_FAILURE =
    "MCP tool search is temporarily unavailable. Please try again later.";

std::string _build_search_prompt(std::string_view query, const nlohmann::ordered_json& registry);
// The match records of the first MAX_CANDIDATES candidates; writes their
// "read_only" into the registry.
nlohmann::ordered_json _verified_matches(const std::vector<McpToolSearchCandidate>& candidates,
                                         nlohmann::ordered_json& registry);

// The result of `search` on the trimmed query: `empty_query_text` for a blank
// one, `failure_text` for a query that is not text and for every failure but
// cancellation and an aborted chat.
aio::Task<std::string> _guarded_search(nlohmann::ordered_json query, std::string_view empty_query_text,
                                       std::string_view failure_text,
                                       std::function<aio::Task<std::string>(std::string)> search);

}  // namespace seek_server_capabilities_detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
