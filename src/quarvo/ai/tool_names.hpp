#pragma once

// The tool names and texts that the provider adapters and the tool-call runner
// share.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// The tool a model calls to hand in a structured reply.
inline constexpr std::string_view CLOSING_REPLY_TOOL = "closing_reply";

// The prefix of a model's name for an MCP tool ("mcp__<server>__<tool>").
inline constexpr std::string_view MCP_ALIAS_PREFIX = "mcp__";

// The JSON decoder's message without the library's error-id prefix.
inline std::string decoder_message(const nlohmann::ordered_json::parse_error& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace quarvo::ai

QUARVO_EXPORT_END
