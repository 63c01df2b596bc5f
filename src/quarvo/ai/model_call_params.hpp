#pragma once

// The model call parameters that a step hands to a model request, and the
// pair that every provider adapter returns.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

struct ModelCallParams {
  // The reply model of a structured answer; none for a plain text reply.
  const RecordType* response_format = nullptr;
  // Names of the tools the model may call; none offers no tools.
  std::optional<std::vector<std::string>> tools = std::nullopt;
  // The chat history: a list of {"role", "content"} messages (checked by the
  // adapters when they build their history); none for no history.
  std::optional<nlohmann::ordered_json> messages = std::nullopt;
  // System text for the adapters that take one separately.
  std::optional<std::string> system_prompt = std::nullopt;
  // The provider's built-in search tools (Gemini).
  bool google_search = false;
  bool google_url_context = false;
};

// What an adapter returns: the reply list (its first item is the closing
// reply's argument map when a reply model was asked for) and the usage record
// {"input_tokens", "output_tokens", "cost"} summed over the adapter's tool loop.
using ReplyPair = std::pair<nlohmann::ordered_json, nlohmann::ordered_json>;

}  // namespace quarvo::ai

QUARVO_EXPORT_END
