/*
 * Sends one chat-completions request to the backend's generic relay function. Sign-in is checked
 * first, the time-out is worked out from the request, and the family, the request and an optional
 * model name are wrapped in an envelope. The shared relay helper then makes the call and returns
 * the reply payload, billing block included.
 */
#include "quarvo/ai/generic_relay.hpp"

#include <utility>

namespace quarvo::ai {

namespace detail {

relay_call::RelayTimeout _generic_relay_timeout(const nlohmann::ordered_json& call_params,
                                                std::optional<double> proxy_timeout) {
  // A given `proxy_timeout` is used as is; otherwise the time-out is chosen from the tokens of the
  // "messages" member.
  return relay_call::request_timeout(call_params, "messages", proxy_timeout);
}

}  // namespace detail

aio::Task<nlohmann::ordered_json> generic_relay(LlmFamily llm_family, nlohmann::ordered_json call_params,
                                                std::optional<double> proxy_timeout,
                                                std::optional<std::string> llm_model_name) {
  constexpr relay_call::RelayTexts texts{"generic", "Generic"};
  // Checked before anything is built, so a signed-out user sends nothing.
  relay_call::require_sign_in(texts);
  // Must come before `call_params` is moved into the envelope, since the time-out is read from its
  // messages.
  auto timeout = detail::_generic_relay_timeout(call_params, proxy_timeout);

  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["llm_family"] = std::string(enum_name(llm_family));
  envelope["call_params"] = std::move(call_params);
  // The model name key is written only when a name was given; the name is also passed separately
  // to the relay helper below, together with the family name.
  if (llm_model_name) envelope["llm_model_name"] = *llm_model_name;

  co_return co_await relay_call::relay_payload(SkyvaultFunction::GENERIC_RELAY, std::move(envelope), std::move(timeout),
                                               texts, std::move(llm_model_name), std::string(enum_name(llm_family)));
}

}  // namespace quarvo::ai
