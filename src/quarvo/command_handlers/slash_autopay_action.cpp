/*
 * Implements /auto-charge on the balance section of the in-memory user settings. It first checks
 * that the section exists and that its stored amounts are finite numbers; missing amounts fall
 * back to the env defaults. It then either shows the status or, for on or off, optionally
 * validates a new pair of amounts. Last, it writes the flag and both amounts back and saves the
 * whole user settings.
 */
#include "quarvo/command_handlers/slash_autopay_action.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"

namespace quarvo::command_handlers {

namespace {

using Json = nlohmann::ordered_json;

const std::string USAGE = "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";
const char* const NOT_LOADED = "\nError: Application configuration not loaded correctly.";

std::string two_decimals(double value) {
  // %.2f rounds to two places, so 7.5 gives "7.50".
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// A finite number in floating-point notation, or none.
std::optional<double> amount(const std::string& text) {
  std::optional<double> value = pytext::parse_py_float(text);
  // A parsed infinity or NaN is refused like text that does not parse.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A stored amount, or `fallback` when the key is missing; none when it is not a finite number.
std::optional<double> stored_amount(const Json& section, const char* key, int fallback) {
  // The integer default is widened to double. A present key that is not a number, such as a
  // string, gives none, and the caller then reports the settings as not loaded.
  if (!section.contains(key)) return static_cast<double>(fallback);
  const Json& value = section[key];
  if (!value.is_number() || !std::isfinite(value.get<double>())) return std::nullopt;
  return value.get<double>();
}

void print_settings(bool enabled, double charge_amount, double trigger_balance) {
  cout(std::string("  Enabled        : ") + (enabled ? "True" : "False"));
  cout("  Charge Amount  : $" + two_decimals(charge_amount));
  cout("  Trigger Balance: $" + two_decimals(trigger_balance));
}

void _print_auto_charge_status(bool enabled, double charge_amount, double trigger_balance,
                               const std::string& usage_message) {
  cout("\nAuto-charge status:", "bold");
  print_settings(enabled, charge_amount, trigger_balance);
  cout("\n" + usage_message);
}

}  // namespace

void slash_autopay_action(const std::vector<std::string>& params) {
  Json& settings = get_state().user_settings;
  if (!settings.is_object() || settings.empty() || !settings.contains("balance") || !settings["balance"].is_object()) {
    cout(NOT_LOADED, "red");
    return;
  }
  Json& section = settings["balance"];
  std::optional<double> charge_amount = stored_amount(section, "charge_amount", env::DEFAULT_CHARGE_AMOUNT);
  std::optional<double> trigger_balance = stored_amount(section, "trigger_balance", env::DEFAULT_TRIGGER_BALANCE);
  if (!charge_amount || !trigger_balance) {
    cout(NOT_LOADED, "red");
    return;
  }
  // Any truthy value counts as enabled; a missing key counts as off.
  const bool enabled = section.contains("auto_charge") && pytext::truthy(section["auto_charge"]);

  // No parameters means status, and any words after status are ignored.
  const std::string sub = params.empty() ? "status" : pytext::lower(params[0]);
  if (sub == "status") {
    _print_auto_charge_status(enabled, *charge_amount, *trigger_balance, USAGE);
    return;
  }
  if (sub != "on" && sub != "off") {
    cout("\nError: unknown sub-command '" + sub + "'.", "red");
    cout(USAGE, "white");
    return;
  }
  // params is not empty here, because an empty list became status. Zero amounts keep the stored
  // pair, two amounts replace it, and any other count is refused.
  const std::size_t amounts = params.size() - 1;
  // The checks run in order: charge parse, charge minimum, trigger parse, then a trigger of at
  // least 1.00. The first failure returns with nothing saved, so a trigger of 0.5 is refused even
  // after a valid charge.
  if (amounts == 2) {
    std::optional<double> charge = amount(params[1]);
    if (!charge) {
      cout("\nError: Invalid charge amount '" + params[1] + "'. Must be a number. " + USAGE, "red");
      return;
    }
    if (*charge < env::MIN_CHARGE) {
      cout("\nError: Charge amount must be at least $" + two_decimals(env::MIN_CHARGE) + ".", "red");
      return;
    }
    std::optional<double> trigger = amount(params[2]);
    if (!trigger) {
      cout("\nError: Invalid trigger balance '" + params[2] + "'. Must be a number. " + USAGE, "red");
      return;
    }
    if (*trigger < 1.0) {
      cout("\nError: Trigger balance must be at least $1.00.", "red");
      return;
    }
    charge_amount = charge;
    trigger_balance = trigger;
  } else if (amounts != 0) {
    cout("\nError: Charge amount and trigger balance must be provided together or not at all. " + USAGE, "red");
    return;
  }

  // All three keys are written even for a plain on or off, so fallback defaults become stored
  // values.
  section["auto_charge"] = sub == "on";
  section["charge_amount"] = *charge_amount;
  section["trigger_balance"] = *trigger_balance;
  config::save_user_settings(settings);
  cout("\nAuto-charge settings updated successfully:", "green");
  print_settings(sub == "on", *charge_amount, *trigger_balance);
}

void register_slash_autopay_action() {
  // Any argument other than a present word list runs the command with no parameters, which shows
  // the status.
  register_handler("slash_autopay_action", DirectHandler([](const HandlerArgument& argument) {
                     const auto* words = std::get_if<WordList>(&argument);
                     slash_autopay_action(words && *words ? **words : std::vector<std::string>{});
                   }));
}

}  // namespace quarvo::command_handlers
