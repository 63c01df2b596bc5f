/*
 * Turns a GeminiRequest into the relay's JSON envelope, sizes the time-out from an estimate of the
 * request's input tokens, and sends it through the shared relay helpers. It then strips the
 * HTTP-response and billing members from the payload and records the billed usage. It parses what
 * remains into a typed response and returns that with the billing block. The request keeps its
 * members in the order they were first set, so the envelope keeps that order too.
 */
#include "quarvo/ai/gemini_relay.hpp"

#include <utility>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/relay_call.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai {

using Json = nlohmann::ordered_json;

namespace {

// The same text pair goes to both the sign-in check and the relay call.
constexpr relay_call::RelayTexts TEXTS{"Gemini", "Gemini"};

// Tokens of the converted request's contents, plus its system instruction when one is set.
std::size_t request_tokens(const Json& converted) {
  const auto model_it = converted.find("model");
  // A missing or non-text model still gives the counter a model name, using a fixed fallback.
  const std::string model =
      model_it != converted.end() && model_it->is_string() ? model_it->get<std::string>() : std::string("gpt-4o");
  const auto contents_it = converted.find("contents");
  // A request without contents is counted as an empty list.
  std::size_t tokens = count_input_tokens(contents_it != converted.end() ? *contents_it : Json::array(), model);
  const auto config_it = converted.find("config");
  if (config_it != converted.end() && config_it->is_object()) {
    const auto instruction = config_it->find("system_instruction");
    // Truthiness means a null or empty instruction adds no tokens.
    if (instruction != config_it->end() && pytext::truthy(*instruction)) {
      tokens += count_input_tokens(*instruction, model);
    }
  }
  return tokens;
}

}  // namespace

// The search is linear and replaces in place, so position follows first insertion: setting
// "model", then "contents", then "model" again keeps the order model, contents.
GeminiRequest& GeminiRequest::set(std::string key, GeminiValue value) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// The pointer points into members_ and goes stale once a later set appends a member.
const GeminiValue* GeminiRequest::find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace detail {

// Plain JSON passes through unchanged; typed members use their own dumps.
Json _recursive_convert(const GeminiValue& value) {
  struct Convert {
    Json operator()(const Json& json) const { return json; }
    Json operator()(const gemini_types::Content& content) const { return content.model_dump(); }
    Json operator()(const std::vector<gemini_types::Content>& contents) const {
      Json list = Json::array();
      for (const auto& content : contents) list.push_back(content.model_dump());
      return list;
    }
    Json operator()(const gemini_types::GenerateContentConfig& config) const { return config.to_json(); }
  };
  return std::visit(Convert{}, value);
}

}  // namespace detail

Json params_to_dict(const GeminiRequest& params) {
  Json converted = Json::object();
  // Keys are unique because set replaces, so each member gives one envelope entry in member order.
  for (const auto& [key, value] : params.members()) converted[key] = detail::_recursive_convert(value);
  return converted;
}

aio::Task<GeminiRelayReply> gemini_relay(GeminiRequest params, std::optional<double> proxy_timeout,
                                         std::optional<std::string> llm_model_name) {
  // Sign-in is checked before any conversion or token counting.
  relay_call::require_sign_in(TEXTS);
  Json envelope = params_to_dict(params);
  // Set after conversion, so it overwrites any request member of the same name.
  if (llm_model_name) envelope["llm_model_name"] = *llm_model_name;
  auto timeout = relay_call::choose_timeout(proxy_timeout, request_tokens(envelope));

  auto result =
      co_await relay_call::call_relay(SkyvaultFunction::GEMINI_RELAY, std::move(envelope), std::move(timeout), TEXTS);
  Json payload = relay_call::take_payload(result.reply);
  // Removed before parsing because GenerateContentResponse::from_json rejects members outside its
  // field list.
  payload.erase("sdk_http_response");
  Json billing;
  // Billing stays null when the payload has no such member.
  if (auto it = payload.find("quarvo_billing"); it != payload.end()) {
    billing = std::move(*it);
    payload.erase("quarvo_billing");
  }

  // A null or empty billing block counts as unbilled, and then the usage update gets null.
  const bool billed = pytext::truthy(billing);
  update_usage_if_available(billed ? billing : Json());
  // Parsing comes after the usage update, so billed usage is recorded even when the payload fails
  // to parse.
  auto response = gemini_types::GenerateContentResponse::from_json(payload);
  if (billed) {
    // Only runs when billed; at() throws if either token member is missing.
    analytics::track_llm_stats(get_state().auth.user_id, billing.at("input_tokens"), billing.at("output_tokens"),
                               result.duration, llm_model_name, "GEMINI");
  }
  co_return GeminiRelayReply{std::move(response), std::move(billing)};
}

}  // namespace quarvo::ai
