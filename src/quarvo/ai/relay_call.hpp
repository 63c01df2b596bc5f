#pragma once

// The steps that the model relay clients share: the sign-in check, the
// time-out choice, the cloud call with its failure mapping, and the
// accounting of the billing block. Each relay module builds its own envelope
// and reads its own reply around them. Everything logs to the root logger.

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/neighbours.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai::relay_call {

using Json = nlohmann::ordered_json;

struct RelayTexts {
  std::string_view name;   // in the sign-in and failure texts: "generic", "OpenAI", "Gemini"
  std::string_view title;  // at the start of the time-out text: "Generic", "OpenAI", "Gemini"
};

// Raises "User not authenticated. Cannot call <name> relay." when no identity
// token is held (none or empty).
inline void require_sign_in(const RelayTexts& texts) {
  const auto& token = get_state().auth.skyvault_id_token;
  if (!token || token->empty()) {
    throw std::runtime_error("User not authenticated. Cannot call " + std::string(texts.name) + " relay.");
  }
}

struct RelayTimeout {
  double seconds = 0;
  std::string text;  // as the time-out text shows it: "600" when computed, "60.0" when given
};

// The caller's time-out when given (0 included), else the one for the input size.
inline RelayTimeout choose_timeout(std::optional<double> proxy_timeout, std::size_t input_tokens) {
  if (proxy_timeout) return {*proxy_timeout, pytext::float_repr(*proxy_timeout)};
  const int seconds = get_timeout_for_tokens(static_cast<double>(input_tokens));
  return {static_cast<double>(seconds), std::to_string(seconds)};
}

// choose_timeout for the tokens of the request's `input_member` (an empty list
// when missing), counted with the encoding of its "model" ("gpt-4o" when missing).
inline RelayTimeout request_timeout(const Json& request, const char* input_member,
                                    std::optional<double> proxy_timeout) {
  const Json input = request.value(input_member, Json::array());
  const std::string model = request.value("model", std::string("gpt-4o"));
  return choose_timeout(proxy_timeout, count_input_tokens(input, model));
}

// Whole seconds, halves to the even number (2.5 gives 2, 3.5 gives 4).
inline long long round_duration(double seconds) { return static_cast<long long>(std::nearbyint(seconds)); }

// Raises the relay's error for a failed cloud call: QuarvoTimeoutError for a
// time-out of the HTTP client, else "Failed to call <name> relay"; either
// carries the failure as its nested cause.
[[noreturn]] inline void raise_failure(std::exception_ptr failure, const RelayTimeout& timeout,
                                       const RelayTexts& texts) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::TimeoutError&) {
    const std::string message = std::string(texts.title) + " relay timed out after " + timeout.text + "s";
    logger::root()->warn("{}", message);
    std::throw_with_nested(QuarvoTimeoutError(message));
  } catch (const std::exception& e) {
    logger::root()->error("Error calling {} relay function: {}", texts.name, e.what());
    std::throw_with_nested(std::runtime_error("Failed to call " + std::string(texts.name) + " relay"));
  }
}

struct RelayReply {
  Json reply;             // the cloud function's reply as it came
  long long duration = 0;  // seconds, rounded by round_duration
};

// One sealed call of the relay function with the user's bearer token, timed
// by the wall clock. Only the call itself is guarded; cancellation passes.
inline aio::Task<RelayReply> call_relay(SkyvaultFunction function, Json envelope, RelayTimeout timeout,
                                        RelayTexts texts) {
  using Seconds = std::chrono::duration<double>;
  const auto start = std::chrono::system_clock::now();
  std::exception_ptr failure;
  RelayReply out;
  try {
    skyvault::TriggerOptions options;
    options.use_auth_token = true;
    options.timeout_seconds = timeout.seconds;
    out.reply = co_await skyvault::trigger_function(std::string(to_string(function)), std::move(envelope),
                                                    std::move(options));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) raise_failure(failure, timeout, texts);
  out.duration = round_duration(Seconds(std::chrono::system_clock::now() - start).count());
  co_return out;
}

// The reply's "payload" map, taken out of the reply. A reply that is not a map
// or lacks "payload" fails with the JSON library's lookup error; a payload that
// is not a map with std::runtime_error.
inline Json take_payload(Json& reply) {
  Json& payload = reply.at("payload");
  if (!payload.is_object()) throw std::runtime_error("The relay reply's payload is not a map.");
  return std::move(payload);
}

// Adds a billing block (null when the payload had none) to the session's
// counters and schedules the analytics event; a missing or empty block only
// logs the warning "LLM call succeeded but returned no usage info.".
inline void account_usage(const Json& billing, long long duration, const std::optional<std::string>& model_name,
                          std::string_view llm_family) {
  const bool present = pytext::truthy(billing);
  update_usage_if_available(present ? billing : Json());
  if (!present) return;
  neighbours::track_llm_stats(get_state().auth.user_id, billing.at("input_tokens"), billing.at("output_tokens"),
                              duration, model_name, std::string(llm_family));
}

// The relay call of the generic and OpenAI relays: sends `envelope`, accounts
// the payload's billing block and returns the payload with the block inside.
inline aio::Task<Json> relay_payload(SkyvaultFunction function, Json envelope, RelayTimeout timeout,
                                     RelayTexts texts, std::optional<std::string> model_name,
                                     std::string llm_family) {
  RelayReply result = co_await call_relay(function, std::move(envelope), std::move(timeout), texts);
  Json payload = take_payload(result.reply);
  const Json billing = payload.contains("quarvo_billing") ? payload.at("quarvo_billing") : Json();
  account_usage(billing, result.duration, model_name, llm_family);
  co_return payload;
}

}  // namespace quarvo::ai::relay_call
