#pragma once

// The relay client of the chat-completions families: sends one provider
// request through the backend's generic relay function and accounts what the
// backend billed for it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/relay_call.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// Sends {"llm_family", "call_params", ["llm_model_name"]} as the sealed body of
// the "generic_relay" function and returns the reply's payload, the billing
// block "quarvo_billing" still inside. The time-out is `proxy_timeout` when
// given, else chosen from the tokens of the request's "messages".
//
// Errors: std::runtime_error "User not authenticated. Cannot call generic
// relay." (nothing sent); QuarvoTimeoutError "Generic relay timed out after
// <t>s" nesting the HTTP client's time-out; std::runtime_error "Failed to call
// generic relay" nesting any other failure of the cloud call (a 402 included).
aio::Task<nlohmann::ordered_json> generic_relay(LlmFamily llm_family, nlohmann::ordered_json call_params,
                                                std::optional<double> proxy_timeout = std::nullopt,
                                                std::optional<std::string> llm_model_name = std::nullopt);

namespace detail {

// The time-out of a generic relay call for this request.
relay_call::RelayTimeout _generic_relay_timeout(const nlohmann::ordered_json& call_params,
                                                std::optional<double> proxy_timeout);

}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
