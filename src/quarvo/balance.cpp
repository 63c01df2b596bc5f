/*
 * Reads the signed-in user's prepaid balance from the billing document, decides whether paid work
 * may go on, and runs automatic top-ups through the backend payment function. ensure_balance first
 * refreshes the token, reads the top-up settings and the identity, and fetches the balance through
 * get_user_balance. Only when that balance is below the trigger or the minimum does it check the
 * saved card and call exec_auto_charge. exec_auto_charge calls take_payment, which sorts the
 * answer into PAID, NOT_PAID, REFUSED or FAILED, and turns a refusal's response code into a
 * printed line and an analytics reason. Balances are held in micro-dollars and charges in cents,
 * and dollar values are converted only through dollars_to_micros and checked_micros.
 */
#include "quarvo/balance.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/richtext/style.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/skyvault_browser_signin.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::balance {

namespace {

logger::Logger log() { return logger::root(); }

// Returns a shared empty object, never a null, when `map` is not an object or lacks `key`. Callers
// can therefore chain field(field(...)) and call contains() on the result without checking its
// type.
const Json& field(const Json& map, const char* key) {
  static const Json empty = Json::object();
  if (!map.is_object()) return empty;
  auto it = map.find(key);
  return it == map.end() ? empty : *it;
}

// int() of a typed value's content: decimal text, or a number (truncated).
long long whole_number(const Json& value) {
  if (value.is_string()) {
    if (auto n = pytext::parse_py_int(value.get<std::string>())) return *n;
    throw std::invalid_argument("not a whole number");
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float() || value.is_boolean()) {
    double d = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9e18) throw std::invalid_argument("not a finite number");
    return static_cast<long long>(std::trunc(d));
  }
  throw std::invalid_argument("not a number");
}

// float() of a typed value's content.
double real_number(const Json& value) {
  if (value.is_string()) {
    if (auto d = pytext::parse_py_float(value.get<std::string>())) return *d;
    throw std::invalid_argument("not a number");
  }
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::invalid_argument("not a number");
}

// Works like dollars_to_micros but throws instead of returning none, so it fits inside the try
// blocks that catch std::invalid_argument. For example, 2.0 gives 2000000.
long long checked_micros(double dollars) {
  if (auto micros = dollars_to_micros(dollars)) return *micros;
  throw std::invalid_argument("not a finite amount");
}

// The balance the billing document's fields give, in micro-dollars.
std::optional<long long> balance_from_fields(const Json& fields, const std::string& user_id) {
  const Json& micro = field(fields, "balance_musd");
  const Json& legacy = field(fields, "balance");
  const std::string malformed = "Micro-dollar balance for user " + user_id + " is malformed.";
  if (micro.contains("integerValue")) {
    try {
      return whole_number(micro["integerValue"]);
    } catch (const std::invalid_argument&) {
      log()->warn(malformed);
    }
  }
  if (micro.contains("doubleValue")) {
    try {
      double d = real_number(micro["doubleValue"]);
      // The value is rounded to the nearest micro-dollar, so 199999.6 gives 200000. The range
      // check keeps llround within long long.
      if (!std::isfinite(d) || std::fabs(d) >= 9e18) throw std::invalid_argument("not a finite number");
      return std::llround(d);
    } catch (const std::invalid_argument&) {
      log()->warn(malformed);
    }
  }
  // Legacy values are dollars and are read as floats, so an integerValue of "3" becomes 3.0 and
  // then 3000000 micro-dollars.
  for (const char* type : {"integerValue", "doubleValue"}) {
    if (!legacy.contains(type)) continue;
    try {
      return checked_micros(real_number(legacy[type]));
    } catch (const std::invalid_argument&) {
    }
  }
  log()->warn("Balance field for user " + user_id + " is missing 'integerValue' or 'doubleValue'.");
  return std::nullopt;
}

// Gives an empty string both when the value is absent and when it is not a string, so callers
// treat a missing id and a blank one alike.
std::string string_field(const Json& fields, const char* name) {
  const Json& value = field(field(fields, name), "stringValue");
  return value.is_string() ? pytext::strip(value.get<std::string>()) : std::string();
}

struct Identity {
  std::string user_id;
  std::string id_token;
};

// The signed-in identity as the session record holds it now.
Identity current_identity() {
  const AuthState& auth = get_state().auth;
  return {auth.user_id.value_or(""), auth.skyvault_id_token.value_or("")};
}

// This is the shared opening of the generic failure line that both auto_charge_refusal and
// exec_auto_charge build.
const std::string AUTO_CHARGE_UNSUCCESSFUL = "\nAutomatic payment of $";

// The line and the analytics reason of an automatic top-up refused with `code`.
std::pair<std::string, std::string> auto_charge_refusal(const std::optional<std::string>& code, long long cents) {
  if (!code) return {"\nError: The payment could not be processed.", "unknown"};
  if (*code == "card_error") {
    return {
        "\nError: There was a problem using your provided card, please update your card details using the "
        "/payment-details.",
        "card_error"};
  }
  if (*code == "stripe_error") return {"\nError: Stripe was not able to process this transaction.", "stripe_error"};
  if (*code == "pending_balance") {
    return {
        "\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this "
        "shortly; apologies for the inconvenience.",
        "balance_update_error"};
  }
  if (*code == "missing_payment_details") {
    return {
        "\nError: Payment details have not been setup, please use the /payment-details command to setup your card "
        "for payment.",
        "missing_payment_details"};
  }
  if (*code == "cooldown") return {"\nError: Automatic payment not allowed within the cooldown period.", "cooldown"};
  if (*code == "wait_timeout") {
    return {"\nError: Timed out waiting for another instance to take the payment.", "wait_timeout"};
  }
  return {AUTO_CHARGE_UNSUCCESSFUL + cents_text(cents) + " was unsuccessful.", "unknown"};
}

}  // namespace

// ---- Money ----

std::optional<long long> dollars_to_micros(double dollars) {
  // For example, 19.99 * 1e6 is 19989999.99…, which rounds to 19990000. The 9e18 bound keeps the
  // cast inside long long.
  double micros = std::round(dollars * static_cast<double>(MICROS_PER_DOLLAR));
  if (!std::isfinite(micros) || std::fabs(micros) >= 9e18) return std::nullopt;
  return static_cast<long long>(micros);
}

std::optional<long long> dollars_to_cents(double dollars) {
  auto micros = dollars_to_micros(dollars);
  if (!micros) return std::nullopt;
  // Integer division cuts toward zero: 5.009 gives 5009000 micro-dollars, and 5009000 / 10000
  // gives 500 cents.
  return *micros / MICROS_PER_CENT;
}

double cents_to_dollars(long long cents) { return static_cast<double>(cents) / 100.0; }

std::string cents_text(long long cents) {
  // The magnitude is taken in unsigned arithmetic so that negating the most negative value cannot
  // overflow. The sign is printed separately, so -5 gives "-0.05".
  unsigned long long magnitude = cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : cents;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s%llu.%02llu", cents < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  return buffer;
}

std::string micros_text(long long micros) {
  char buffer[64];
  // printf rounds to two places: 200000 gives "0.20" and 1234567 gives "1.23".
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(micros) / static_cast<double>(MICROS_PER_DOLLAR));
  return buffer;
}

std::string micros_money_text(long long micros) {
  return pytext::format_money(static_cast<double>(micros) / static_cast<double>(MICROS_PER_DOLLAR));
}

// ---- Billing document ----

aio::Task<std::optional<long long>> get_user_balance(std::string user_id, std::string id_token) {
  // Every failure is caught and logged, and the result is none. A 404 is logged as a warning about
  // a missing document. Other HTTP status errors, a document that is not a map, and any other
  // exception are logged as errors.
  try {
    Json doc = co_await skyvault::get_document("billing/" + user_id, id_token);
    if (!doc.is_object()) throw std::runtime_error("the billing document is not a map");
    co_return balance_from_fields(field(doc, "fields"), user_id);
  } catch (const http::StatusError& e) {
    if (e.status() == 404) {
      log()->warn("Billing document not found for user " + user_id + ". Treating balance as None");
    } else {
      log()->error("Failed to retrieve balance for user " + user_id + " due to HTTP error: " + e.what());
    }
  } catch (const std::exception& e) {
    log()->error("An unexpected error occurred while retrieving balance for user " + user_id + ": " + e.what());
  }
  co_return std::nullopt;
}

// Any failure to fetch the document counts as no payment details. Both ids must carry their
// prefixes after surrounding space is stripped.
aio::Task<bool> payment_details_provided(std::string user_id, std::string id_token) {
  Json doc;
  try {
    doc = co_await skyvault::get_document("billing/" + user_id, id_token);
  } catch (const std::exception&) {
    co_return false;
  }
  const Json& fields = field(doc, "fields");
  std::string customer = string_field(fields, "stripe_customer_id");
  std::string method = string_field(fields, "stripe_payment_method_id");
  co_return !customer.empty() && customer.starts_with("cus_") && !method.empty() && method.starts_with("pm_");
}

// ---- Balance gate ----

namespace detail {

// auto_charge is true only when the key is present and truthy. A missing amount takes its env
// default. A present amount that is not a number, such as the text "10", throws and is not caught
// here.
AutoChargeConfig _apply_config_defaults() {
  const Json& settings = field(get_state().user_settings, "balance");
  AutoChargeConfig config;
  config.auto_charge = settings.contains("auto_charge") && pytext::truthy(settings["auto_charge"]);
  auto amount = [&](const char* key, int fallback) {
    if (!settings.contains(key)) return static_cast<double>(fallback);
    const Json& value = settings[key];
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
      throw std::invalid_argument(std::string("The automatic top-up setting '") + key + "' is not a number.");
    }
    return value.get<double>();
  };
  config.charge_amount = amount("charge_amount", env::DEFAULT_CHARGE_AMOUNT);
  config.trigger_balance = amount("trigger_balance", env::DEFAULT_TRIGGER_BALANCE);
  return config;
}

void _print_low_balance_warning(long long current_micros) {
  print_runs({{"\nWarning: Your current balance (", ""},
              {"$" + micros_text(current_micros), "red"},
              {") is now below the minimum required (", ""},
              {"$" + micros_text(MIN_BALANCE_MICROS), "green"},
              {"). Operations requiring funds may fail.", "red"}});
}

}  // namespace detail

// The token is refreshed before the identity is read, so the fetch below uses the current token.
// The settings are read before any network call, so a malformed setting throws before anything is
// fetched.
aio::Task<bool> ensure_balance() {
  co_await skyvault::ensure_valid_token();
  detail::AutoChargeConfig config = detail::_apply_config_defaults();
  Identity who = current_identity();
  std::optional<long long> current = co_await get_user_balance(who.user_id, who.id_token);
  if (!current) {
    cout("\nUnable to retrieve your current balance. Please check your connection or try again later.", "red");
    co_return false;
  }
  // A trigger that cannot be converted throws from checked_micros and is not caught here.
  long long trigger = checked_micros(config.trigger_balance);
  // Work passes without a top-up only when the balance is at least both the trigger and the
  // minimum. For example, with a 2-dollar trigger, 2000000 micro-dollars or more passes.
  if (*current >= trigger && *current >= MIN_BALANCE_MICROS) co_return true;

  if (!config.auto_charge) {
    // Without auto-charge, a balance below the trigger still passes while it reaches the minimum.
    // For example, 1500000 passes against a 2000000 trigger because it is at least 200000.
    if (*current >= MIN_BALANCE_MICROS) co_return true;
    print_runs({{"\nYour balance (", "yellow"},
                {"$" + micros_text(*current), "red"},
                {") is below the minimum threshold (", "yellow"},
                {"$" + micros_text(MIN_BALANCE_MICROS), "green"},
                {"). Auto-charge is disabled. Use /add-funds to add credit.", "yellow"}});
    analytics::track_auto_topup_failure(who.user_id, Json(), "auto_charge_disabled");
    co_return false;
  }

  // The configured amount is first raised to env::MIN_CHARGE, then cut to whole cents: 19.999
  // gives 19999000 micro-dollars and then 1999 cents.
  long long cents =
      checked_micros(std::max(config.charge_amount, static_cast<double>(env::MIN_CHARGE))) / MICROS_PER_CENT;
  if (!co_await payment_details_provided(who.user_id, who.id_token)) {
    cout(
        "\nAutomatic payment could not be initiated because no saved payment method was found. Use "
        "/payment-details to add a payment method.",
        "yellow");
    analytics::track_auto_topup_failure(who.user_id, cents_to_dollars(cents), "missing_payment_method");
    co_return false;
  }
  cout("\nYour balance ($" + micros_text(*current) + ") is below the trigger amount ($" + micros_text(trigger) +
           "). Attempting automatic top-up of $" + cents_text(cents) + "...",
       "yellow");
  // A reply without a balance leads to a fresh read with the identity as it is now. If that read
  // also fails, the gate refuses with no further line, since exec_auto_charge has already printed
  // its outcome.
  std::optional<long long> after = co_await exec_auto_charge(who.user_id, who.id_token, cents);
  if (!after) {
    Identity now = current_identity();
    after = co_await get_user_balance(now.user_id, now.id_token);
    if (!after) co_return false;
  }
  // Reaching the minimum is enough to pass after a top-up, even when the new balance is still
  // below the trigger.
  if (*after < MIN_BALANCE_MICROS) detail::_print_low_balance_warning(*after);
  co_return *after >= MIN_BALANCE_MICROS;
}

aio::Task<void> check_and_warn_low_balance() {
  co_await skyvault::ensure_valid_token();
  Identity who = current_identity();
  std::optional<long long> current = co_await get_user_balance(who.user_id, who.id_token);
  // This compares against the fixed env default trigger, converted to micro-dollars, not the
  // user's own setting. An unreadable balance prints nothing.
  if (current && *current < env::DEFAULT_TRIGGER_BALANCE * MICROS_PER_DOLLAR) {
    cout("\nYour balance ($" + micros_text(*current) +
             ") is low. We recommend increasing your balance before running the next goal. Use the /add-funds "
             "command.",
         "yellow");
  }
}

// A refused payment prints the line for its response code. NOT_PAID and FAILED both print the
// generic line with reason "unknown". On PAID, the balance text comes from the reply, else from a
// fresh read, else "(unavailable)". The result is only the reply's balance, so the fresh read
// serves the printed line alone.
aio::Task<std::optional<long long>> exec_auto_charge(std::string user_id, std::string id_token,
                                                     long long amount_cents) {
  const double amount = cents_to_dollars(amount_cents);
  PaymentReply reply = co_await take_payment(user_id, amount_cents, true);
  const std::string unsuccessful = AUTO_CHARGE_UNSUCCESSFUL + cents_text(amount_cents) + " was unsuccessful.";
  if (reply.outcome != PaymentReply::PAID) {
    auto [line, reason] = reply.outcome == PaymentReply::REFUSED
                              ? auto_charge_refusal(reply.response_code, amount_cents)
                              : std::pair<std::string, std::string>{unsuccessful, "unknown"};
    cout(line, "red");
    analytics::track_auto_topup_failure(user_id, amount, reason);
    co_return reply.balance;
  }

  std::string balance_text = "(unavailable)";
  if (reply.balance) {
    balance_text = "$" + micros_money_text(*reply.balance);
  } else if (auto read = co_await get_user_balance(user_id, id_token)) {
    balance_text = "$" + micros_money_text(*read);
  }
  // "waited" means another instance took the payment. This path prints the current balance and
  // sends no success event, so one top-up is not counted twice.
  if (reply.response_code == "waited") {
    print_runs({{"\nWaited for another instance to take the payment. ", ""},
                {"Your current balance is now: ", ""},
                {balance_text, "green"}});
  } else {
    print_runs({{"\nAutomatic payment of ", ""},
                {"$" + cents_text(amount_cents), "green"},
                {" has been processed successfully! Your current balance is now: ", ""},
                {balance_text, "green"}});
    analytics::track_auto_topup_success(user_id, amount);
  }
  co_return reply.balance;
}

// ---- Shared with the billing commands ----

aio::Task<PaymentReply> take_payment(std::string user_id, long long amount_cents, bool is_auto_charge) {
  // The amount is sent in dollars: 1234 cents becomes 12.34.
  Json body = {{"user_id", user_id}, {"amount", cents_to_dollars(amount_cents)}, {"is_auto_charge", is_auto_charge}};
  PaymentReply result;
  std::optional<std::string> error_body;
  try {
    // A reply that is not an object throws into the generic handler, which leaves the result
    // FAILED. PAID needs "success" to be the boolean true; any other value gives NOT_PAID.
    Json reply = co_await skyvault::trigger_function("take_payment", std::move(body), {.use_auth_token = true});
    if (!reply.is_object()) throw std::invalid_argument("the payment reply is not an object");
    const bool success = reply.contains("success") && reply["success"].is_boolean() && reply["success"].get<bool>();
    // A missing payload is read as an empty object, so the balance is none. A payload that is
    // present but not an object makes reply_balance throw, which ends in FAILED.
    const Json& payload = reply.contains("payload") ? reply["payload"] : Json::object();
    result.balance = reply_balance(payload);
    const Json& code = field(payload, "response_code");
    if (code.is_string()) result.response_code = code.get<std::string>();
    result.outcome = success ? PaymentReply::PAID : PaymentReply::NOT_PAID;
  } catch (const http::StatusError& e) {
    error_body = e.body();
  } catch (const std::exception&) {
    // Resetting the result discards any balance or code already set, leaving FAILED with nothing
    // else.
    result = {};
  }
  // The error body is read outside the catch. The outcome is REFUSED only when the body is JSON
  // with an object payload; otherwise it is reset to FAILED.
  if (error_body) {
    try {
      result.response_code = error_response_code(*error_body);
      result.balance = reply_balance(field(Json::parse(*error_body), "payload"));
      result.outcome = PaymentReply::REFUSED;
    } catch (const std::exception&) {
      result = {};
    }
  }
  co_return result;
}

// The balance is given in dollars, so 7.5 gives 7500000 micro-dollars. A value outside the long
// long range throws through checked_micros.
std::optional<long long> reply_balance(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("the reply's payload is not an object");
  if (!payload.contains("balance") || payload["balance"].is_null()) return std::nullopt;
  const Json& value = payload["balance"];
  if (!value.is_number()) throw std::invalid_argument("the reply's balance is not a number");
  return checked_micros(value.get<double>());
}

std::optional<std::string> error_response_code(const std::string& body) {
  // Text that is not JSON makes the parser throw a std::exception; take_payment catches it as a
  // failed reply.
  Json reply = Json::parse(body);
  if (!reply.is_object()) throw std::invalid_argument("the error reply is not a JSON object");
  const Json& payload = field(reply, "payload");
  if (!payload.is_object()) throw std::invalid_argument("the error reply's payload is not an object");
  const Json& code = field(payload, "response_code");
  if (code.is_string() && !code.get<std::string>().empty()) return code.get<std::string>();
  return std::nullopt;
}

bool is_openable_page_address(const std::string& url) {
  // An https address must have something after the scheme. A plain http address is accepted only
  // in local-cloud builds, and only when the part before the first '/' is accepted by
  // loopback_authority.
  if (url.starts_with("https://") && url.size() > 8) return true;
  if (!skyvault::detail::local_cloud_build() || !url.starts_with("http://")) return false;
  std::string rest = url.substr(7);
  return skyvault::detail::loopback_authority(rest.substr(0, rest.find('/'))).has_value();
}

void open_and_link_page(const std::string& url, const std::string& lead) {
  // A browser that cannot be started is only logged. The link is printed regardless, so the user
  // can still open the page by hand.
  try {
    if (!skyvault_browser_signin::open_in_browser(url)) log()->warn("No web browser could be started for " + url);
  } catch (const std::exception& e) {
    log()->warn("Starting the web browser failed: " + std::string(e.what()));
  }
  richtext::Text entry(lead, "default");
  entry.append(richtext::Text(url, "blue").stylize(richtext::parse_style("link " + url)));
  cout(entry);
}

}  // namespace quarvo::balance
