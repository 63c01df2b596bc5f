/*
 * Holds the relay steps that the model relay clients share. A caller first checks sign-in and
 * picks a time-out. Then relay_payload runs the rest in order: call_relay invokes the cloud
 * function with the bearer token and maps failures, take_payload extracts the reply's payload, and
 * account_usage adds the billing to the session counters and to analytics.
 */
#include "quarvo/ai/relay_call.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai::relay_call {

void require_sign_in(const RelayTexts& texts) {
  const auto& token = get_state().auth.skyvault_id_token;
  if (!token || token->empty()) {
    throw std::runtime_error("User not authenticated. Cannot call " + std::string(texts.name) + " relay.");
  }
}

RelayTimeout choose_timeout(std::optional<double> proxy_timeout, std::size_t input_tokens) {
  // A given time-out wins even when it is 0, and its text comes from float_repr, so 60 shows as
  // "60.0".
  if (proxy_timeout) return {*proxy_timeout, pytext::float_repr(*proxy_timeout)};
  // Example: 120000 input tokens fall below 200000, which gives 1200 seconds, shown as "1200".
  const int seconds = get_timeout_for_tokens(static_cast<double>(input_tokens));
  return {static_cast<double>(seconds), std::to_string(seconds)};
}

RelayTimeout request_timeout(const Json& request, const char* input_member, std::optional<double> proxy_timeout) {
  // A request without the input member counts as 0 tokens, which gives 600 seconds.
  const Json input = request.value(input_member, Json::array());
  const std::string model = request.value("model", std::string("gpt-4o"));
  return choose_timeout(proxy_timeout, count_input_tokens(input, model));
}

// std::nearbyint rounds with the current rounding mode, which by default sends halves to the even
// number.
long long round_duration(double seconds) { return static_cast<long long>(std::nearbyint(seconds)); }

void raise_failure(std::exception_ptr failure, const RelayTimeout& timeout, const RelayTexts& texts) {
  try {
    // The failure is rethrown so the catch clauses can dispatch on its type. Inside a catch,
    // std::throw_with_nested attaches the caught exception as the cause.
    std::rethrow_exception(failure);
  } catch (const http::TimeoutError&) {
    // Example: "OpenAI relay timed out after 1200s".
    const std::string message = std::string(texts.title) + " relay timed out after " + timeout.text + "s";
    logger::root()->warn("{}", message);
    std::throw_with_nested(QuarvoTimeoutError(message));
  } catch (const std::exception& e) {
    logger::root()->error("Error calling {} relay function: {}", texts.name, e.what());
    std::throw_with_nested(std::runtime_error("Failed to call " + std::string(texts.name) + " relay"));
  }
}

aio::Task<RelayReply> call_relay(SkyvaultFunction function, Json envelope, RelayTimeout timeout, RelayTexts texts) {
  using Seconds = std::chrono::duration<double>;
  // The wall clock is started just before the call, so the duration covers only the cloud call.
  const auto start = std::chrono::system_clock::now();
  skyvault::TriggerOptions options;
  options.use_auth_token = true;
  options.timeout_seconds = timeout.seconds;
  // settle captures the outcome instead of throwing, so cancellation is re-raised first and only
  // real failures are mapped.
  auto called = co_await aio::settle(
      skyvault::trigger_function(std::string(to_string(function)), std::move(envelope), std::move(options)));
  called.raise_if_cancelled();
  if (called.failed()) raise_failure(called.error(), timeout, texts);
  RelayReply out;
  out.reply = called.get();
  // Example: a call of 2.5 seconds is recorded as 2.
  out.duration = round_duration(Seconds(std::chrono::system_clock::now() - start).count());
  co_return out;
}

Json take_payload(Json& reply) {
  Json& payload = reply.at("payload");
  if (!payload.is_object()) throw std::runtime_error("The relay reply's payload is not a map.");
  // Moving the payload out avoids copying a large reply.
  return std::move(payload);
}

void account_usage(const Json& billing, long long duration, const std::optional<std::string>& model_name,
                   std::string_view llm_family) {
  // A null or empty block counts as absent; it is passed on as null, so the session gets the
  // warning and no analytics event.
  const bool present = pytext::truthy(billing);
  update_usage_if_available(present ? billing : Json());
  if (!present) return;
  analytics::track_llm_stats(get_state().auth.user_id, billing.at("input_tokens"), billing.at("output_tokens"),
                             duration, model_name, std::string(llm_family));
}

aio::Task<Json> relay_payload(SkyvaultFunction function, Json envelope, RelayTimeout timeout, RelayTexts texts,
                              std::optional<std::string> model_name, std::string llm_family) {
  RelayReply result = co_await call_relay(function, std::move(envelope), std::move(timeout), texts);
  Json payload = take_payload(result.reply);
  // The block is copied rather than taken, so the returned payload still holds it, as the OpenAI
  // adapter expects.
  const Json billing = payload.contains("quarvo_billing") ? payload.at("quarvo_billing") : Json();
  account_usage(billing, result.duration, model_name, llm_family);
  co_return payload;
}

}  // namespace quarvo::ai::relay_call
