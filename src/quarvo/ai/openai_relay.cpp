/*
 * Sends one Responses API request through the OpenAI relay function. The caller must be signed in.
 * The time-out is sized from the request's "input" tokens, and the request is wrapped with the
 * model name in an envelope. The shared relay_payload then accounts the billing and returns the
 * payload.
 */
#include "quarvo/ai/openai_relay.hpp"

#include <utility>

namespace quarvo::ai {

namespace detail {

relay_call::RelayTimeout _openai_relay_timeout(const nlohmann::ordered_json& call_params,
                                               std::optional<double> proxy_timeout) {
  return relay_call::request_timeout(call_params, "input", proxy_timeout);
}

}  // namespace detail

aio::Task<nlohmann::ordered_json> openai_relay(nlohmann::ordered_json call_params, std::optional<double> proxy_timeout,
                                               std::optional<std::string> llm_model_name) {
  constexpr relay_call::RelayTexts texts{"OpenAI", "OpenAI"};
  relay_call::require_sign_in(texts);
  // The time-out is computed before `call_params` is moved into the envelope, while the request
  // can still be read.
  auto timeout = detail::_openai_relay_timeout(call_params, proxy_timeout);

  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["call_params"] = std::move(call_params);
  // Without a model name, the envelope carries no "llm_model_name" key.
  if (llm_model_name) envelope["llm_model_name"] = *llm_model_name;

  co_return co_await relay_call::relay_payload(SkyvaultFunction::OPENAI_RELAY, std::move(envelope), std::move(timeout),
                                               texts, std::move(llm_model_name), "OPENAI");
}

}  // namespace quarvo::ai
