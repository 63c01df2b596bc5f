/*
 * Handles /add-funds. It parses the typed dollar amount, converts it to cents and enforces
 * env::MIN_CHARGE, then disables input while it works. If balance::payment_details_provided
 * reports saved details, take_manual_payment charges them. Otherwise request_checkout asks the
 * skyvault function get_payment_details for a checkout session and opens its page. Analytics
 * events record a too-low amount, refused charges and successful charges.
 */
#include "quarvo/command_handlers/slash_topup_action.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

using Json = nlohmann::ordered_json;

const char* const INVALID_AMOUNT = "\nInvalid amount. Please enter a positive numeric value for the funds to add.";
const char* const CHECKOUT_FAILED = "Failed to initiate checkout for payment details and fund addition.";
const char* const NOT_PROCESSED = "\nError: The payment could not be processed.";

// Hands input back to command input when the command ends, however it ends.
struct CommandInputOnExit {
  // RAII guard: its destructor calls receive_command when the coroutine leaves the guard's scope,
  // including through a throw. Copying is deleted, so only the one guard object can make that
  // call.
  CommandInputOnExit() = default;
  CommandInputOnExit(const CommandInputOnExit&) = delete;
  CommandInputOnExit& operator=(const CommandInputOnExit&) = delete;
  ~CommandInputOnExit() { receive_command(); }
};

// Each call reads the current auth state and returns an empty string when the field is unset.
std::string signed_in_user() { return get_state().auth.user_id.value_or(""); }
std::string identity_token() { return get_state().auth.skyvault_id_token.value_or(""); }

// The line and the analytics reason of a manual payment refused with `code`.
std::pair<std::string, std::string> manual_payment_refusal(const std::optional<std::string>& code) {
  if (code == "card_error") {
    return {
        "\nError: There was a problem using your provided card, please update your card details using the "
        "/payment-details command and try again.",
        "card_error"};
  }
  if (code == "stripe_error") {
    return {"\nError: Stripe was not able to process this transaction, please try again later.", "stripe_error"};
  }
  if (code == "pending_balance") {
    return {
        "\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this "
        "shortly; apologies for the inconvenience.",
        "balance_update_error"};
  }
  if (code == "missing_payment_details") {
    return {
        "\nError: Payment details have not been setup, please use the /payment-details command to setup your card "
        "for payment.",
        "missing_payment_details"};
  }
  return {NOT_PROCESSED, "unknown"};
}

// What a checkout-page request gave: the page's address, or the error text to show.
struct Checkout {
  // session_url is set only for a truthy "success" whose payload holds a string address that
  // balance::is_openable_page_address accepts. error_message keeps CHECKOUT_FAILED unless a failed
  // reply carries a string payload.
  std::optional<std::string> session_url;
  std::string error_message = CHECKOUT_FAILED;
};

// An exception from the call, or a reply that is not an object, leaves the default Checkout, so
// the caller prints CHECKOUT_FAILED. The amount is sent as dollars.
aio::Task<Checkout> request_checkout(long long amount_cents) {
  Checkout checkout;
  Json body = {{"user_id", signed_in_user()}, {"amount", balance::cents_to_dollars(amount_cents)}};
  try {
    Json reply = co_await skyvault::trigger_function("get_payment_details", std::move(body), {.use_auth_token = true});
    if (!reply.is_object()) co_return checkout;
    const Json payload = reply.contains("payload") ? reply["payload"] : Json();
    if (reply.contains("success") && pytext::truthy(reply["success"])) {
      if (payload.is_object() && payload.contains("session_url") && payload["session_url"].is_string() &&
          balance::is_openable_page_address(payload["session_url"].get<std::string>())) {
        checkout.session_url = payload["session_url"].get<std::string>();
      }
    } else if (payload.is_string()) {
      checkout.error_message = payload.get<std::string>();
    }
  } catch (const std::exception&) {
  }
  co_return checkout;
}

}  // namespace

aio::Task<void> take_manual_payment(std::string user_id, std::string id_token, long long amount_cents) {
  const double amount = balance::cents_to_dollars(amount_cents);
  balance::PaymentReply reply = co_await balance::take_payment(user_id, amount_cents, false);
  // Only PAID continues. REFUSED maps its response code to a specific message. NOT_PAID keeps the
  // reason "unknown" but asks the user to retry later. Any other outcome gets the generic message.
  if (reply.outcome != balance::PaymentReply::PAID) {
    std::pair<std::string, std::string> refusal{NOT_PROCESSED, "unknown"};
    if (reply.outcome == balance::PaymentReply::REFUSED) refusal = manual_payment_refusal(reply.response_code);
    if (reply.outcome == balance::PaymentReply::NOT_PAID) {
      refusal.first = "\nError: The payment could not be processed. Please try again later.";
    }
    cout(refusal.first, "red");
    analytics::track_add_funds_failure(user_id, amount, refusal.second);
    co_return;
  }
  std::string balance_text = "(unavailable)";
  // When the charge reply carries no balance it is fetched separately; if that also returns
  // nothing, "(unavailable)" is shown.
  if (!reply.balance) reply.balance = co_await balance::get_user_balance(user_id, id_token);
  if (reply.balance) balance_text = "$" + balance::micros_money_text(*reply.balance);
  richtext::Text entry("\nPayment of ");
  entry.append(richtext::Text("$" + balance::cents_text(amount_cents), "green"));
  entry.append(richtext::Text(" has been processed successfully! Your current balance is now: "));
  entry.append(richtext::Text(balance_text, "green"));
  cout(entry);
  analytics::track_add_funds_success(user_id, amount);
}

aio::Task<void> slash_topup_action(std::optional<std::string> amount_str) {
  LiveContext& state = get_state();
  std::string typed = amount_str ? pytext::strip(*amount_str) : std::string();
  if (typed.empty()) {
    cout("\nPlease provide an amount.", "yellow");
    cout("Usage: /add-funds <amount>", "white");
    co_return;
  }
  std::optional<double> amount = pytext::parse_py_float(typed);
  std::optional<long long> cents = amount ? balance::dollars_to_cents(*amount) : std::nullopt;
  // Non-numeric text, inf or nan, and amounts that dollars_to_cents rejects all print
  // INVALID_AMOUNT.
  if (!amount || !std::isfinite(*amount) || !cents) {
    cout(INVALID_AMOUNT, "red");
    co_return;
  }
  // The minimum is compared in dollars and is shown through cents_text of MIN_CHARGE * 100.
  if (*amount < env::MIN_CHARGE) {
    cout("\nMinimum payment allowed is $" + balance::cents_text(env::MIN_CHARGE * 100LL) + ".", "yellow");
    analytics::track_add_funds_failure(signed_in_user(), *amount, "Amount too low");
    co_return;
  }

  if (state.tui != nullptr) state.tui->disable_input("Adding funds");
  // The guard is created right after input is disabled. The early returns above leave input alone,
  // and every later return hands it back.
  CommandInputOnExit hand_back;
  if (co_await balance::payment_details_provided(signed_in_user(), identity_token())) {
    co_await take_manual_payment(signed_in_user(), identity_token(), *cents);
    co_return;
  }
  Checkout checkout = co_await request_checkout(*cents);
  if (!checkout.session_url) {
    cout("\nError: " + checkout.error_message, "red");
    co_return;
  }
  balance::open_and_link_page(*checkout.session_url,
                              "\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page "
                              "didn't automatically open, please click (or Ctrl+click) the link below:\n\n");
}

void register_slash_topup_action() {
  register_handler("slash_topup_action", BackgroundHandler([](HandlerArgument argument) -> aio::Task<void> {
                     // Only the optional<string> alternative of the argument is used; any other
                     // alternative counts as no amount.
                     auto* first = std::get_if<std::optional<std::string>>(&argument);
                     return slash_topup_action(first ? *first : std::nullopt);
                   }));
}

}  // namespace quarvo::command_handlers
