#pragma once

// The relay client of the Gemini family: sends one generate-content request as
// the sealed body of the backend's "gemini_relay" function, with the user's
// identity token and a time-out scaled to the request's size, adds the billed
// usage to the session's counters, and returns the typed response.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/gemini_types.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// A member value of a Gemini request: plain JSON, a content record, a list of
// content records, or a typed generation config.
using GeminiValue = std::variant<nlohmann::ordered_json, gemini_types::Content, std::vector<gemini_types::Content>,
                                 gemini_types::GenerateContentConfig>;

// A Gemini request ("model", "contents", "config" and any other member), in
// member order.
class GeminiRequest {
 public:
  GeminiRequest() = default;

  // Sets a member: replaced in place when present, appended otherwise.
  GeminiRequest& set(std::string key, GeminiValue value);
  const GeminiValue* find(std::string_view key) const;
  const std::vector<std::pair<std::string, GeminiValue>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, GeminiValue>> members_;
};

// The typed response and the billing block {"input_tokens", "output_tokens",
// "cost"}: null when the payload had none, an empty map kept as it came.
using GeminiRelayReply = std::pair<gemini_types::GenerateContentResponse, nlohmann::ordered_json>;

// One relay call. Not signed in: std::runtime_error "User not authenticated.
// Cannot call Gemini relay.". Time-out: QuarvoTimeoutError "Gemini relay timed
// out after <seconds>s" with the HTTP time-out nested. Any other failure of the
// cloud call: std::runtime_error "Failed to call Gemini relay" with the failure
// nested. A reply without a payload map, a billing block that lacks a member,
// and payload members that the response does not take end the call with their
// own errors. `proxy_timeout` replaces the time-out computed from the size.
aio::Task<GeminiRelayReply> gemini_relay(GeminiRequest params, std::optional<double> proxy_timeout = std::nullopt,
                                         std::optional<std::string> llm_model_name = std::nullopt);

// The request as the relay's envelope: a new map with the members in order,
// content records in their full dump and a typed config as its JSON map.
nlohmann::ordered_json params_to_dict(const GeminiRequest& params);

namespace detail {
nlohmann::ordered_json _recursive_convert(const GeminiValue& value);
}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
