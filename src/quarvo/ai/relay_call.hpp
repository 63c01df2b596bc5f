#pragma once

// The steps that the model relay clients share: the sign-in check, the
// time-out choice, the cloud call with its failure mapping, and the
// accounting of the billing block. Each relay module builds its own envelope
// and reads its own reply around them. Everything logs to the root logger.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::relay_call {

using Json = nlohmann::ordered_json;

struct RelayTexts {
  std::string_view name;   // in the sign-in and failure texts: "generic", "OpenAI", "Gemini"
  std::string_view title;  // at the start of the time-out text: "Generic", "OpenAI", "Gemini"
};

// Raises "User not authenticated. Cannot call <name> relay." when no identity
// token is held (none or empty).
void require_sign_in(const RelayTexts& texts);

struct RelayTimeout {
  double seconds = 0;
  std::string text;  // as the time-out text shows it: "600" when computed, "60.0" when given
};

// The caller's time-out when given (0 included), else the one for the input size.
RelayTimeout choose_timeout(std::optional<double> proxy_timeout, std::size_t input_tokens);

// choose_timeout for the tokens of the request's `input_member` (an empty list
// when missing), counted with the encoding of its "model" ("gpt-4o" when missing).
RelayTimeout request_timeout(const Json& request, const char* input_member, std::optional<double> proxy_timeout);

// Whole seconds, halves to the even number (2.5 gives 2, 3.5 gives 4).
long long round_duration(double seconds);

// Raises the relay's error for a failed cloud call: QuarvoTimeoutError for a
// time-out of the HTTP client, else "Failed to call <name> relay"; either
// carries the failure as its nested cause.
[[noreturn]] void raise_failure(std::exception_ptr failure, const RelayTimeout& timeout, const RelayTexts& texts);

struct RelayReply {
  Json reply;              // the cloud function's reply as it came
  long long duration = 0;  // seconds, rounded by round_duration
};

// One sealed call of the relay function with the user's bearer token, timed
// by the wall clock. Only the call itself is guarded; cancellation passes.
aio::Task<RelayReply> call_relay(SkyvaultFunction function, Json envelope, RelayTimeout timeout, RelayTexts texts);

// The reply's "payload" map, taken out of the reply. A reply that is not a map
// or lacks "payload" fails with the JSON library's lookup error; a payload that
// is not a map with std::runtime_error.
Json take_payload(Json& reply);

// Adds a billing block (null when the payload had none) to the session's
// counters and schedules the analytics event; a missing or empty block only
// logs the warning "LLM call succeeded but returned no usage info.".
void account_usage(const Json& billing, long long duration, const std::optional<std::string>& model_name,
                   std::string_view llm_family);

// The relay call of the generic and OpenAI relays: sends `envelope`, accounts
// the payload's billing block and returns the payload with the block inside.
aio::Task<Json> relay_payload(SkyvaultFunction function, Json envelope, RelayTimeout timeout, RelayTexts texts,
                              std::optional<std::string> model_name, std::string llm_family);

}  // namespace quarvo::ai::relay_call

QUARVO_EXPORT_END
