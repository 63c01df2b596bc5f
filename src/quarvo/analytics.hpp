#pragma once

// Usage events. Each track function builds the event's parameters and starts
// one background task that sends the event to the backend's analytics cloud
// function; it returns at once and nothing comes back. The send task logs the
// payload and turns every ordinary failure into one warning in the log.
//
// Failure texts ("reason") have credentials of known shapes redacted and are
// cut at REASON_MAX_LENGTH characters before they are sent or logged.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::analytics {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t REASON_MAX_LENGTH = 500;

// The send task: builds the payload, logs it and posts it, sealed and without
// a bearer token, to the "analytics" cloud function. Raises only cancellation.
aio::Task<void> send_to_google_analytics(std::string event_name, std::optional<std::string> user_id = std::nullopt,
                                         std::optional<Json> params = std::nullopt);

// The event word of a command as typed ("/add-funds" gives "add_funds").
std::string sanitise_command(std::string_view command);

void track_startup();
void track_command(std::string command, std::optional<std::string> user_id);
void track_login_success(std::optional<std::string> user_id);
void track_login_failure(std::optional<std::string> reason);
void track_add_funds_success(std::optional<std::string> user_id, Json amount);
void track_add_funds_failure(std::optional<std::string> user_id, Json amount, std::optional<std::string> reason);
// "amount" is left out when null.
void track_auto_topup_success(std::optional<std::string> user_id, Json amount);
// "amount" and "reason" are each left out when null.
void track_auto_topup_failure(std::optional<std::string> user_id, Json amount, std::optional<std::string> reason);
void track_payment_details_success(std::optional<std::string> user_id);
void track_payment_details_failure(std::optional<std::string> user_id, std::optional<std::string> reason);
void track_feedback_success(std::optional<std::string> user_id);
void track_feedback_failure(std::optional<std::string> reason);
void track_init_success(std::optional<std::string> user_id);
void track_init_failure(std::optional<std::string> user_id, std::optional<std::string> reason);
void track_goal_success(std::optional<std::string> user_id);
void track_goal_failure(std::optional<std::string> user_id, std::optional<std::string> reason);
void track_low_balance(std::optional<std::string> user_id);
// `dev_rate` is a number or a text holding one; it is sent rounded to two
// decimals (half to even on the binary value). Anything else (null, a text
// that is no number, a value that is not finite) records nothing.
void track_dev_rate_update(std::optional<std::string> user_id, Json dev_rate);
void track_model_failover(std::optional<std::string> user_id, std::string model_name, std::string model_family,
                          int fail_count);
void track_all_models_fail(std::optional<std::string> user_id);
void track_llm_stats(std::optional<std::string> user_id, Json input_tokens, Json output_tokens, Json duration,
                     std::optional<std::string> model_name, std::string llm_family);


namespace detail {

// A reason as it is sent: redacted, then cut at REASON_MAX_LENGTH characters.
Json reason_value(const std::optional<std::string>& reason);

// Python's round(value, 2).
double round2(double value);

// While set, every event goes to the recorder instead of a send task. Returns
// the recorder it replaces.
using EventRecorder =
    std::function<void(const std::string& event_name, const std::optional<std::string>& user_id, const Json& params)>;
EventRecorder set_event_recorder(EventRecorder recorder);

}  // namespace detail

}  // namespace quarvo::analytics

QUARVO_EXPORT_END
