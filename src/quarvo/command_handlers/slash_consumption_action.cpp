/*
 * Prints the /usage report. It shows the session's token counts and cost from the usage state, and
 * the estimated developer time and cost at the current developer rate. It also shows the prepaid
 * balance, fetched after a token refresh, coloured by two thresholds, or marked unavailable when
 * the fetch yields nothing. The window returns to command input whether the fetch succeeds, fails
 * or is cancelled.
 */
#include "quarvo/command_handlers/slash_consumption_action.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/pytext/number.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

// Above this balance, in micro-dollars, the balance shows green.
constexpr long long COMFORTABLE_BALANCE_MICROS = 5 * balance::MICROS_PER_DOLLAR;

// Shows tokens in thousands with two decimals, so 1500 tokens print as 1.50k.
std::string thousands(long long tokens) {
  return pytext::format_thousands(static_cast<double>(tokens) * 0.001, 2) + "k";
}

const char* balance_colour(long long micros) {
  if (micros > COMFORTABLE_BALANCE_MICROS) return "green";
  // The trigger balance is in dollars and is scaled to micro-dollars here; both comparisons are
  // strict, so exactly $5 shows yellow.
  if (micros > env::DEFAULT_TRIGGER_BALANCE * balance::MICROS_PER_DOLLAR) return "yellow";
  return "red";
}

void print_report(const std::optional<long long>& balance_micros) {
  const UsageState& usage = get_state().usage;
  cout("\nSession Stats:", "bold");
  cout("  Input tokens: " + thousands(usage.input_tokens));
  cout("  Output tokens: " + thousands(usage.output_tokens));
  cout("  Cost: $" + pytext::format_money(usage.session_cost));
  cout("\nEst. Savings:", "bold");
  cout("  Developer time: " + format_hours_to_h_m(usage.total_dev_time));
  const double rate = get_dev_rate();
  richtext::Text savings("  Developer cost: ", "white");
  // Savings are hours times the hourly rate; for example, 1.5 h at a rate of 100 gives 150.
  savings.append(richtext::Text("$" + pytext::format_money(usage.total_dev_time * rate), "bold green"));
  savings.append(richtext::Text(" @ $" + format_dev_rate(rate) + "/h", "white"));
  cout(savings);
  richtext::Text line("\nCurrent Balance: ");
  if (balance_micros) {
    line.append(richtext::Text("$" + balance::micros_money_text(*balance_micros), balance_colour(*balance_micros)));
  } else {
    line.append(richtext::Text("(unavailable)", "red"));
  }
  cout(line);
}

}  // namespace

aio::Task<void> slash_consumption_action() {
  LiveContext& state = get_state();
  if (state.tui != nullptr) state.tui->disable_input("Getting usage data");
  std::optional<long long> balance_micros;
  try {
    co_await skyvault::ensure_valid_token();
    // A missing user id or token is passed as an empty string.
    balance_micros =
        co_await balance::get_user_balance(state.auth.user_id.value_or(""), state.auth.skyvault_id_token.value_or(""));
    print_report(balance_micros);
    // The report has already printed with "(unavailable)"; the missing balance is only logged
    // here.
    if (!balance_micros) {
      logger::root()->warn("Could not display balance for user " + state.auth.user_id.value_or("") +
                           " in /usage command as retrieval failed.");
    }
  } catch (...) {
    receive_command();
    throw;
  }
  receive_command();
}

void register_slash_consumption_action() {
  register_handler("slash_consumption_action",
                   BackgroundHandler([](HandlerArgument) { return slash_consumption_action(); }));
}

}  // namespace quarvo::command_handlers
