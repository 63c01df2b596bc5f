/*
 * Opens the payment processor's hosted card page for the signed-in user and records the outcome.
 * open_payment_page refreshes the auth token, asks the "get_payment_details" function for a
 * session and opens its address, returning no value on success or a reason text on failure.
 * slash_billing_card_action blocks input meanwhile, turns any std::exception into a reason, shows
 * one red line and sends a failure or success analytics event, then returns to command input.
 */
#include "quarvo/command_handlers/slash_billing_card_action.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/pytext/repr.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/console.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

using Json = nlohmann::ordered_json;

const char* const PROBLEM_OPENING = "\nProblem opening Stripe page, try again later.";

std::optional<std::string> signed_in_user() { return get_state().auth.user_id; }

// Opens the page and prints its notes; otherwise the reason of the failure for
// the analytics event.
aio::Task<std::optional<std::string>> open_payment_page() {
  co_await skyvault::ensure_valid_token();
  // With nobody signed in, the user id goes out as an empty string.
  Json body = {{"user_id", signed_in_user().value_or("")}};
  Json reply = co_await skyvault::trigger_function("get_payment_details", std::move(body), {.use_auth_token = true});
  if (!reply.is_object()) throw std::invalid_argument("The reply is not a JSON object.");
  // Success needs a "success" key whose value pytext::truthy accepts; a missing key counts as
  // failure.
  const bool success = reply.contains("success") && pytext::truthy(reply["success"]);
  if (!success) {
    // The reason is a string payload as it stands, any other payload as its JSON text, or a fixed
    // message when there is no payload.
    if (reply.contains("payload") && reply["payload"].is_string()) co_return reply["payload"].get<std::string>();
    if (reply.contains("payload")) co_return reply["payload"].dump();
    co_return "Failed to retrieve payment details.";
  }
  // A missing payload is taken as an empty object, which then ends at the "No session URL" reason.
  const Json payload = reply.contains("payload") ? reply["payload"] : Json::object();
  if (!payload.is_object()) throw std::invalid_argument("The reply's payload is not an object.");
  const Json url = payload.contains("session_url") ? payload["session_url"] : Json();
  if (!url.is_string() || url.get<std::string>().empty()) co_return "No session URL";
  // Only an address that balance::is_openable_page_address accepts is opened; any other address
  // becomes a failure reason, not an exception.
  if (!balance::is_openable_page_address(url.get<std::string>())) co_return "Session URL is not an https address";
  balance::open_and_link_page(
      url.get<std::string>(),
      "\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:\n\n");
  cout(
      "\nNote: By default, the app automatically takes a payment of $10 when your balance drops below $2. To adjust "
      "or disable this feature, please use the /auto-charge command.");
  cout("\nYou can also use /add-funds to add funds to your account. ");
  co_return std::nullopt;
}

}  // namespace

aio::Task<void> slash_billing_card_action() {
  LiveContext& state = get_state();
  if (state.tui != nullptr) state.tui->disable_input("Opening Stripe page");
  std::optional<std::string> failure;
  try {
    failure = co_await open_payment_page();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (const aio::Cancelled&) {
    // Input is handed back before the cancellation propagates, and no analytics event is sent for
    // it.
    receive_command();
    throw;
  }
  // The user sees only the generic line; the detailed reason goes to the analytics event alone.
  if (failure) {
    cout(PROBLEM_OPENING, "red");
    analytics::track_payment_details_failure(signed_in_user(), *failure);
  } else {
    analytics::track_payment_details_success(signed_in_user());
  }
  receive_command();
}

void register_slash_billing_card_action() {
  register_handler("slash_billing_card_action",
                   BackgroundHandler([](HandlerArgument) { return slash_billing_card_action(); }));
}

}  // namespace quarvo::command_handlers
