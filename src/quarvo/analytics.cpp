/*
 * Sends usage events for the console to Google Analytics through a skyvault function call. Each
 * track_* function builds an event name prefixed "qc_" and a parameter object and hands them to
 * record. record either passes them to an installed event recorder or starts
 * send_to_google_analytics as a background task whose handle is dropped. Reasons pass through
 * reason_value, which redacts secrets and limits length; the dev rate is rounded by round2.
 * Failures while sending are logged as warnings inside the task.
 */
#include "quarvo/analytics.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/pytext/number.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::analytics {

namespace {

constexpr const char* CLIENT_ID = "quarvo_console";

// One process-wide recorder, empty until set_event_recorder installs one.
detail::EventRecorder& event_recorder() {
  static detail::EventRecorder recorder;
  return recorder;
}

void record(std::string event_name, std::optional<std::string> user_id, Json params) {
  // A non-empty recorder takes the event instead of the network, and nothing is sent.
  if (const auto& recorder = event_recorder()) {
    recorder(event_name, user_id, params);
    return;
  }
  (void)background_task(send_to_google_analytics(std::move(event_name), std::move(user_id), std::move(params)));
}

void record_plain(std::string event_name, std::optional<std::string> user_id) {
  record(std::move(event_name), std::move(user_id), Json::object());
}

Json reason_params(const std::optional<std::string>& reason) {
  Json params = Json::object();
  params["reason"] = detail::reason_value(reason);
  return params;
}

}  // namespace

namespace detail {

Json reason_value(const std::optional<std::string>& reason) {
  // An absent reason is sent as JSON null.
  if (!reason) return nullptr;
  // Secrets are redacted first, and the result is cut to REASON_MAX_LENGTH counted in code points
  // rather than bytes.
  return pytext::cp_slice(quarvo::redact_secrets(*reason), 0, static_cast<long long>(REASON_MAX_LENGTH));
}

double round2(double value) {
  // NaN and infinities are returned unchanged.
  if (!std::isfinite(value)) return value;
  // "%.2f" rounds the exact binary value half to even, as Python's round does.
  int size = std::snprintf(nullptr, 0, "%.2f", value);
  // The first snprintf only measures, and the buffer gets one extra byte for the null; 3.14159
  // gives "3.14" (4 characters, 5 bytes) and so 3.14.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.2f", value);
  return std::strtod(text.c_str(), nullptr);
}

EventRecorder set_event_recorder(EventRecorder recorder) {
  // Returns the previous recorder so a caller can put it back.
  return std::exchange(event_recorder(), std::move(recorder));
}

}  // namespace detail

aio::Task<void> send_to_google_analytics(std::string event_name, std::optional<std::string> user_id,
                                         std::optional<Json> params) {
  auto log = logger::root();
  try {
    Json event = Json::object();
    event["name"] = event_name;
    // Missing params are sent as an empty object.
    event["params"] = params ? std::move(*params) : Json::object();
    Json payload = Json::object();
    payload["measurement_id"] = std::string(env::GA_MEASUREMENT_ID);
    payload["client_id"] = CLIENT_ID;
    payload["events"] = Json::array({std::move(event)});
    if (user_id) payload["user_id"] = *user_id;
    log->info("Sending analytics event '{}' with payload: {}", event_name,
              payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Sent without the user's auth token.
    co_await skyvault::trigger_function(std::string(to_string(SkyvaultFunction::ANALYTICS)), std::move(payload),
                                        {.use_auth_token = false});
  } catch (const std::exception& e) {
    // Any std::exception while building or sending ends here as a warning and is not rethrown.
    log->warn("Failed to send analytics event '{}': {}", event_name, e.what());
  }
}

// Maps a command to an event-name suffix: '-' becomes '_', leading '/' are dropped, and only
// lowercase ASCII letters, digits and '_' are kept; "/add-funds" gives "add_funds", while "/Add"
// gives "dd".
std::string sanitise_command(std::string_view command) {
  std::string word(command);
  for (char& c : word) {
    if (c == '-') c = '_';
  }
  std::size_t start = word.find_first_not_of('/');
  // A command of only slashes, or an empty one, leaves an empty word, giving the event "qc_cmd_".
  word.erase(0, start == std::string::npos ? word.size() : start);
  std::string out;
  for (char c : word) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out;
}

void track_startup() { record_plain("qc_startup", std::nullopt); }

void track_command(std::string command, std::optional<std::string> user_id) {
  record_plain("qc_cmd_" + sanitise_command(command), std::move(user_id));
}

void track_login_success(std::optional<std::string> user_id) { record_plain("qc_login_success", std::move(user_id)); }

void track_login_failure(std::optional<std::string> reason) {
  record("qc_login_fail", std::nullopt, reason_params(reason));
}

void track_add_funds_success(std::optional<std::string> user_id, Json amount) {
  Json params = Json::object();
  params["amount"] = std::move(amount);
  record("qc_add_funds_success", std::move(user_id), std::move(params));
}

void track_add_funds_failure(std::optional<std::string> user_id, Json amount, std::optional<std::string> reason) {
  Json params = Json::object();
  params["amount"] = std::move(amount);
  // Unlike the auto top-up failure, the reason key is always present here, null when no reason is
  // given.
  params["reason"] = detail::reason_value(reason);
  record("qc_add_funds_fail", std::move(user_id), std::move(params));
}

void track_auto_topup_success(std::optional<std::string> user_id, Json amount) {
  Json params = Json::object();
  // A null amount is left out of the params rather than sent as null.
  if (!amount.is_null()) params["amount"] = std::move(amount);
  record("qc_auto_top_up_success", std::move(user_id), std::move(params));
}

void track_auto_topup_failure(std::optional<std::string> user_id, Json amount, std::optional<std::string> reason) {
  Json params = Json::object();
  if (!amount.is_null()) params["amount"] = std::move(amount);
  if (reason) params["reason"] = detail::reason_value(reason);
  record("qc_auto_top_up_failure", std::move(user_id), std::move(params));
}

void track_payment_details_success(std::optional<std::string> user_id) {
  record_plain("qc_payment_details_success", std::move(user_id));
}

void track_payment_details_failure(std::optional<std::string> user_id, std::optional<std::string> reason) {
  record("qc_payment_details_fail", std::move(user_id), reason_params(reason));
}

void track_feedback_success(std::optional<std::string> user_id) {
  record_plain("qc_feedback_success", std::move(user_id));
}

void track_feedback_failure(std::optional<std::string> reason) {
  record("qc_feedback_fail", std::nullopt, reason_params(reason));
}

void track_init_success(std::optional<std::string> user_id) { record_plain("qc_init_success", std::move(user_id)); }

void track_init_failure(std::optional<std::string> user_id, std::optional<std::string> reason) {
  record("qc_init_fail", std::move(user_id), reason_params(reason));
}

void track_goal_success(std::optional<std::string> user_id) { record_plain("qc_goal_success", std::move(user_id)); }

void track_goal_failure(std::optional<std::string> user_id, std::optional<std::string> reason) {
  record("qc_goal_fail", std::move(user_id), reason_params(reason));
}

void track_low_balance(std::optional<std::string> user_id) { record_plain("qc_low_balance", std::move(user_id)); }

void track_dev_rate_update(std::optional<std::string> user_id, Json dev_rate) {
  std::optional<double> rate;
  // The rate may arrive as a number or as text parsed like a Python float; any other type,
  // unparsable text or a non-finite value sends no event.
  if (dev_rate.is_number()) {
    rate = dev_rate.get<double>();
  } else if (dev_rate.is_string()) {
    rate = pytext::parse_py_float(dev_rate.get_ref<const std::string&>());
  }
  if (!rate || !std::isfinite(*rate)) return;
  Json params = Json::object();
  // A rate given as "3.14159" is sent as 3.14.
  params["dev_rate"] = detail::round2(*rate);
  record("qc_dev_rate_update", std::move(user_id), std::move(params));
}

void track_model_failover(std::optional<std::string> user_id, std::string model_name, std::string model_family,
                          int fail_count) {
  Json params = Json::object();
  params["model_name"] = std::move(model_name);
  params["model_family"] = std::move(model_family);
  params["fail_count"] = fail_count;
  record("qc_model_failover", std::move(user_id), std::move(params));
}

void track_all_models_fail(std::optional<std::string> user_id) {
  record_plain("qc_all_models_fail", std::move(user_id));
}

void track_llm_stats(std::optional<std::string> user_id, Json input_tokens, Json output_tokens, Json duration,
                     std::optional<std::string> model_name, std::string llm_family) {
  Json params = Json::object();
  params["input_tokens"] = std::move(input_tokens);
  params["output_tokens"] = std::move(output_tokens);
  params["duration"] = std::move(duration);
  // An absent model name is sent as null.
  params["model_name"] = model_name ? Json(std::move(*model_name)) : Json(nullptr);
  params["llm_family"] = std::move(llm_family);
  record("qc_llm_stats", std::move(user_id), std::move(params));
}

}  // namespace quarvo::analytics
