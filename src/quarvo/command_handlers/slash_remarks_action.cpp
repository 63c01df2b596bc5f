/*
 * Runs "/feedback": it checks sign-in, puts the window in text mode, waits for the trimmed text,
 * builds a document of typed fields from the session's auth record and writes it to the "feedback"
 * collection. Each layer owns one kind of ending. send_feedback reports write errors, and
 * take_feedback handles empty text. slash_remarks_action logs cancellations and reports anything
 * else, then hands the input back.
 */
#include "quarvo/command_handlers/slash_remarks_action.hpp"

#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/pytext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/login.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

using nlohmann::ordered_json;

// Wraps a value as {"stringValue": ...}; an absent value becomes JSON null, so a missing email
// gives {"stringValue": null}.
ordered_json string_value(const std::optional<std::string>& value) {
  return {{"stringValue", value ? ordered_json(*value) : ordered_json(nullptr)}};
}

// Both flags start false, and created_at holds the current time in feedback_timestamp's format.
ordered_json feedback_document(const AuthState& auth, const std::string& text) {
  return {
      {"email", string_value(auth.user_email)},
      {"user_id", string_value(auth.user_id)},
      {"created_at", {{"timestampValue", detail::feedback_timestamp(std::chrono::system_clock::now())}}},
      {"feedback", {{"stringValue", text}}},
      {"read", {{"booleanValue", false}}},
      {"follow_up", {{"booleanValue", false}}},
  };
}

// Writes the document; every ordinary failure is told here.
aio::Task<void> send_feedback(AuthState* auth, ordered_json document) {
  std::optional<std::string> failure;
  try {
    co_await skyvault::ensure_valid_token();
    co_await skyvault::create_document("feedback", std::nullopt, std::move(document),
                                       auth->skyvault_id_token.value_or(""));
    cout("\nThank you! Your feedback has been recorded.", "green");
    analytics::track_feedback_success(auth->user_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    cout("\nThere was an error recording your feedback.", "red");
    analytics::track_feedback_failure(*failure);
  }
}

// From the wait for text to the end of the write.
aio::Task<void> take_feedback(AuthState* auth, Window* window) {
  std::string text = pytext::strip(co_await window->wait_for_input());
  // Length is counted in code points, so the cut never splits a multi-byte character; 5001 code
  // points become the first 5000.
  if (pytext::cp_len(text) > FEEDBACK_LIMIT) text = pytext::cp_slice(text, 0, FEEDBACK_LIMIT);
  if (text.empty()) {
    cout("\nFeedback submission cancelled or empty.", "yellow");
    co_return;
  }
  ordered_json document = feedback_document(*auth, text);
  // The input is disabled only once there is text to send, after the empty check.
  window->disable_input("Submitting feedback");
  co_await send_feedback(auth, std::move(document));
}

}  // namespace

aio::Task<void> slash_remarks_action(HandlerArgument /*argument*/) {
  LiveContext& ctx = get_state();
  AuthState* auth = &ctx.auth;
  Window* window = ctx.tui;
  if (!login::is_logged_in()) {
    cout("\nYou need to be logged in to provide feedback.", "red");
    co_return;
  }
  // This is thrown before the try, so it reaches the caller and receive_command is not called.
  if (window == nullptr) throw std::logic_error("There is no window to take feedback in.");
  cout("\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  auto log = logger::root();
  std::optional<std::string> failure;
  try {
    co_await take_feedback(auth, window);
  } catch (const aio::Cancelled&) {
    log->debug("slash_remarks_action was cancelled by user (Ctrl+R or programmatic abort).");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    cout("\nAn error occurred during feedback processing: " + *failure, "red");
    log->error("Error in slash_remarks_action execution: {}", *failure);
  }
  receive_command();
}

void register_slash_remarks_action() {
  register_handler("slash_remarks_action", BackgroundHandler([](HandlerArgument argument) {
                     return slash_remarks_action(std::move(argument));
                   }));
}

namespace detail {

std::string feedback_timestamp(std::chrono::system_clock::time_point when) {
  // Flooring to milliseconds first makes the seconds and the fraction come from the same truncated
  // value; for example, 07.0899 s gives "07" and ".089".
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char date[32];
  // The fields come from gmtime_r, so the text is UTC whatever the local time zone is.
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d",
                static_cast<int>((ms - std::chrono::floor<std::chrono::seconds>(ms)).count()));
  return std::string(date) + millis + "Z";
}

}  // namespace detail

}  // namespace quarvo::command_handlers
