#pragma once

// The signed-in user's prepaid balance: reading the billing document
// ("billing/<user id>", written by the backend), the balance gate that guards
// paid work and tops the balance up from the saved card, and the automatic
// top-up payment. Amounts are held as integers: balances in micro-dollars,
// charges in cents, so that a balance of exactly the minimum passes and a
// typed 19.99 is charged as 19.99.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::balance {

using Json = nlohmann::ordered_json;

inline constexpr long long MICROS_PER_DOLLAR = 1'000'000;
inline constexpr long long MICROS_PER_CENT = 10'000;
// env::MIN_BALANCE in micro-dollars.
inline constexpr long long MIN_BALANCE_MICROS = 200'000;

// ---- Money ----

// `dollars` in micro-dollars, to the nearest micro-dollar; none when not finite
// or too large.
std::optional<long long> dollars_to_micros(double dollars);
// `dollars` cut to whole cents (toward zero) after rounding to the micro-dollar:
// 12.349 gives 1234, 19.99 gives 1999, 5.009 gives 500.
std::optional<long long> dollars_to_cents(double dollars);
double cents_to_dollars(long long cents);
// "12.34" for 1234 (no thousands separator), "-0.05" for -5.
std::string cents_text(long long cents);
// The ".2f" text of micro-dollars: "0.20" for 200000.
std::string micros_text(long long micros);
// The ",.2f" text of micro-dollars: "1,234.50".
std::string micros_money_text(long long micros);

// ---- Billing document ----

// The balance in micro-dollars, or none when it cannot be read (logged).
// Never raises an ordinary failure.
aio::Task<std::optional<long long>> get_user_balance(std::string user_id, std::string id_token);
// True when both payment-processor ids ("cus_...", "pm_...") are saved; false
// also when the document cannot be fetched.
aio::Task<bool> payment_details_provided(std::string user_id, std::string id_token);

// ---- Balance gate ----

// True: go on with paid work (after an automatic top-up when one was needed
// and allowed). False: the balance is too low or unreadable, and the user has
// been told why in one line.
aio::Task<bool> ensure_balance();
// Prints a yellow line when the balance is below the fixed trigger balance.
aio::Task<void> check_and_warn_low_balance();

// Charges `amount_cents` to the saved card as an automatic top-up, prints the
// outcome in one line and sends at most one analytics event. Returns the
// balance the reply carries, in micro-dollars, or none.
aio::Task<std::optional<long long>> exec_auto_charge(std::string user_id, std::string id_token, long long amount_cents);

// ---- Shared with the billing commands ----

// What the payment function answered.
struct PaymentReply {
  enum Outcome {
    PAID,      // success status, "success" exactly true
    NOT_PAID,  // success status, "success" anything else
    REFUSED,   // error status with a JSON body in the payment function's shape
    FAILED,    // no reply that could be read: transport error, time-out, malformed reply
  } outcome = FAILED;
  std::optional<long long> balance;  // micro-dollars
  std::optional<std::string> response_code;
};

// Asks the payment function to charge `amount_cents` to the saved card, with
// the signed-in user's bearer token.
aio::Task<PaymentReply> take_payment(std::string user_id, long long amount_cents, bool is_auto_charge);

// The balance that a payment reply's payload carries ("balance", dollars), in
// micro-dollars; none when absent or null. Throws std::invalid_argument for a
// payload that is not an object or a balance that is not a number.
std::optional<long long> reply_balance(const Json& payload);
// The "response_code" of a payment function's error-status body; none when
// absent, null or empty. Throws std::invalid_argument when the body is not a
// JSON object or its payload is not an object.
std::optional<std::string> error_response_code(const std::string& body);
// A hosted payment page's address the backend sent, when it may be opened: an
// https:// address (in local-cloud builds also http:// on a loopback host).
bool is_openable_page_address(const std::string& url);
// Opens `url` in the system web browser without waiting, then prints `lead`
// (style "default") followed by the address as a blue hyperlink.
void open_and_link_page(const std::string& url, const std::string& lead);

namespace detail {

struct AutoChargeConfig {
  bool auto_charge = false;
  double charge_amount = 0;    // dollars
  double trigger_balance = 0;  // dollars
};

// The automatic top-up settings from the "balance" map of the user settings,
// each missing key at its default (off, 10, 2). Throws std::invalid_argument
// when a stored amount is not a finite number.
AutoChargeConfig _apply_config_defaults();
void _print_low_balance_warning(long long current_micros);

}  // namespace detail

}  // namespace quarvo::balance

QUARVO_EXPORT_END
