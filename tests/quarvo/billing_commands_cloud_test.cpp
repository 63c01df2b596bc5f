// /add-funds, /payment-details, /auto-charge and /usage against the local
// cloud, through the handlers that the command router finds by name.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/generic_relay.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/billing_fixture.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/command_handlers/slash_autopay_action.hpp"
#include "quarvo/command_handlers/slash_billing_card_action.hpp"
#include "quarvo/command_handlers/slash_consumption_action.hpp"
#include "quarvo/command_handlers/slash_topup_action.hpp"
#include "quarvo/skyvault_browser_signin.hpp"
#include "quarvo/state.hpp"

namespace {

namespace ch = quarvo::command_handlers;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using ::test_support::FunctionCall;
using ::test_support::json_reply;

// The text the add-funds handler prints before the checkout address; tests cut this many
// characters (plus the "styled|" prefix) off the printed line to get the address and compare it
// with what the browser was started with.
const std::string CHECKOUT_LEAD =
    "\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page didn't automatically open, "
    "please click (or Ctrl+click) the link below:\n\n";
// The same lead-in for the /payment-details card page, used the same way to split the printed line
// from the address that follows it.
const std::string CARD_PAGE_LEAD =
    "\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:\n\n";

// A file that does not exist yet opens as a failed stream, so the first getline fails and the
// count is 0; the tests rely on this before the browser has written anything.
std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Runs the handler, then keeps the loop running (so that a browser started in
// the background gets to record its address) until `file` holds `lines`
// lines or `patience` has passed.
aio::Task<void> run_handler(ch::BackgroundHandler handler, ch::HandlerArgument argument, fs::path file,
                            std::size_t lines, std::chrono::milliseconds patience) {
  // The handler is awaited to its end first, so the polling below only waits for work that
  // outlives it, such as the browser process it started.
  co_await handler(std::move(argument));
  // The condition is checked before each sleep, so a file that already has enough lines ends the
  // wait at once. `waited` counts 10 ms sleeps rather than wall time: a patience of 300 ms allows
  // at most 30 sleeps.
  for (auto waited = std::chrono::milliseconds(0); line_count(file) < lines && waited < patience;
       waited += std::chrono::milliseconds(10)) {
    co_await aio::sleep(std::chrono::milliseconds(10));
  }
}

// Adds to the billing session a browser command that writes to a file under the test root, so a
// test can tell whether and with which address a page was opened.
class BillingCommandsTest : public quarvo::test_support::BillingTest {
 protected:
  void SetUp() override {
    BillingTest::SetUp();
    // Registration comes before any run, because `run` and `auto_charge_command` look each action
    // up by name through ch::handler.
    ch::register_slash_topup_action();
    ch::register_slash_billing_card_action();
    ch::register_slash_autopay_action();
    ch::register_slash_consumption_action();
    // The browser command records each address it is started with.
    opened_ = root_ / "opened.txt";
    // page_setup() hands back shared, assignable setup, so the original command is kept here and
    // put back in TearDown; otherwise later tests would inherit the recording script.
    saved_browser_ = quarvo::skyvault_browser_signin::detail::page_setup().browser_command;
    // With `sh -c`, the first word after the script becomes $0, so the address passed to the
    // command is appended to the file as its own line.
    quarvo::skyvault_browser_signin::detail::page_setup().browser_command = {
        "/bin/sh", "-c", "printf '%s\\n' \"$0\" >> '" + opened_.string() + "'"};
  }
  void TearDown() override {
    // Restored before the base TearDown so the shared setup is back to normal whatever the base
    // class does next.
    quarvo::skyvault_browser_signin::detail::page_setup().browser_command = saved_browser_;
    BillingTest::TearDown();
  }

  // Runs the background handler `name` with `argument` to its end; when
  // `opens` the browser is expected to start (it is given 10 s), otherwise it
  // is given 300 ms to show that it does not.
  void run(const std::string& name, ch::HandlerArgument argument = std::monostate{}, bool opens = false) {
    // The target is one more line than the file holds now, so the wait ends on the first new
    // address. std::get throws if `name` is registered as a direct handler rather than a
    // background one.
    aio::run(run_handler(std::get<ch::BackgroundHandler>(ch::handler(name)), std::move(argument), opened_,
                         line_count(opened_) + 1, std::chrono::milliseconds(opens ? 10000 : 300)));
  }
  // std::nullopt stands for "/add-funds" typed with no amount, which is distinct from an amount
  // made only of blanks.
  void add_funds(std::optional<std::string> amount, bool opens = false) {
    run("slash_topup_action", std::move(amount), opens);
  }
  // The auto-charge action is a direct handler: it runs synchronously, without an event loop, and
  // everything it prints or stores is visible as soon as it returns.
  void auto_charge_command(std::vector<std::string> words) {
    std::get<ch::DirectHandler>(ch::handler("slash_autopay_action"))(ch::WordList(std::move(words)));
  }
  // The addresses the browser was started with.
  Lines opened() {
    // Reads every recorded address in order; before the browser has ever run the file is absent
    // and the result is empty.
    Lines out;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Swapping in an empty list means each check sees only the input-mode calls made since the
  // previous check.
  Lines take_input_calls() { return std::exchange(window_->input_calls, {}); }

  fs::path opened_;
  std::vector<std::string> saved_browser_;
};

// The expected lines show that blank and unparsable amounts are refused without any analytics
// event, while parsable amounts below $5 send a failure event whose amount is the parsed number
// (so "0" is reported as 0.0).
TEST_F(BillingCommandsTest, AddFundsRefusesAnAmountBeforeAnyRequest) {
  const std::string invalid = "red|\nInvalid amount. Please enter a positive numeric value for the funds to add.";
  const std::string minimum = "yellow|\nMinimum payment allowed is $5.00.";
  struct Case {
    std::optional<std::string> amount;
    Lines lines;
    std::vector<std::string> events;
  } cases[] = {
      {std::nullopt, {"yellow|\nPlease provide an amount.", "white|Usage: /add-funds <amount>"}, {}},
      {"  ", {"yellow|\nPlease provide an amount.", "white|Usage: /add-funds <amount>"}, {}},
      {"abc", {invalid}, {}},
      {"$10", {invalid}, {}},
      {"10,5", {invalid}, {}},
      {"inf", {invalid}, {}},
      {"nan", {invalid}, {}},
      {"4.999", {minimum}, {"qc_add_funds_fail 4.999 Amount too low"}},
      {"0", {minimum}, {"qc_add_funds_fail 0.0 Amount too low"}},
      {"-20", {minimum}, {"qc_add_funds_fail -20.0 Amount too low"}},
  };
  // take_lines, take_events and take_input_calls each clear what they return, so every case starts
  // from an empty transcript.
  for (const auto& c : cases) {
    add_funds(c.amount);
    EXPECT_EQ(take_lines(), c.lines) << c.amount.value_or("<none>");
    EXPECT_EQ(take_events(), c.events) << c.amount.value_or("<none>");
    // An empty list shows that a refused amount never disables input or switches it back to
    // command input.
    EXPECT_EQ(take_input_calls(), Lines{}) << "input stays in command mode";
  }
  // Checked once after all ten cases: none of them reached any cloud function.
  EXPECT_TRUE(functions_->calls().empty());
}

// With a saved card the amount is charged directly. The balance is reset to 1,000,000
// micro-dollars ($1.00) each time, so $19.99 leads to $20.99. " 1_000 " is read as 1000, and the
// new balance is printed with a thousands separator ($1,001.00).
TEST_F(BillingCommandsTest, AddFundsChargesTheSavedCardAndTellsEachRefusal) {
  struct Case {
    const char* card;
    const char* amount;
    double charged;
    std::string line, event;
  } cases[] = {
      {"pm_ok", "19.99", 19.99,
       "styled|\nPayment of $19.99 has been processed successfully! Your current balance is now: $20.99",
       "qc_add_funds_success 19.99"},
      {"pm_ok", " 1_000 ", 1000,
       "styled|\nPayment of $1000.00 has been processed successfully! Your current balance is now: $1,001.00",
       "qc_add_funds_success 1000.0"},
      {::test_support::DECLINED_CARD, "12.345", 12.34,
       "red|\nError: There was a problem using your provided card, please update your card details using the "
       "/payment-details command and try again.",
       "qc_add_funds_fail 12.34 card_error"},
      {::test_support::PROCESSOR_FAILURE_CARD, "5", 5,
       "red|\nError: Stripe was not able to process this transaction, please try again later.",
       "qc_add_funds_fail 5.0 stripe_error"},
      {::test_support::LEDGER_FAILURE_CARD, "5", 5,
       "red|\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this "
       "shortly; apologies for the inconvenience.",
       "qc_add_funds_fail 5.0 balance_update_error"},
  };
  for (const auto& c : cases) {
    // Passing a card id saves that card for the user; the special card ids make the payment
    // function decline, fail in the processor, or fail when updating the balance.
    balance("1000000", c.card);
    // The function server keeps calls from earlier cases, so the count taken beforehand is what
    // proves exactly one new payment per case.
    std::size_t before = functions_->calls("take_payment").size();
    add_funds(c.amount);
    EXPECT_EQ(take_lines(), Lines{c.line});
    EXPECT_EQ(take_events(), std::vector<std::string>{c.event});
    // Every charge attempt, successful or not, disables input with its label and then returns to
    // command input, in that order.
    EXPECT_EQ(take_input_calls(), (Lines{"disable: Adding funds", "command input"}));
    auto calls = functions_->calls("take_payment");
    ASSERT_EQ(calls.size(), before + 1);
    // "12.345" is sent as 12.34, and every charge made by this command carries is_auto_charge
    // false.
    EXPECT_EQ(calls.back().payload, (Json{{"user_id", uid_}, {"amount", c.charged}, {"is_auto_charge", false}}));
  }
  // A saved card never leads to a checkout request.
  EXPECT_TRUE(functions_->calls("get_payment_details").empty());
}

// Without a saved card the handler asks for a checkout page for the amount, prints its address and
// opens it, and the balance only changes once that page has taken the payment.
TEST_F(BillingCommandsTest, AddFundsWithoutACardOpensTheCheckoutPage) {
  // No card id is given, so no card is saved and the handler has to take the checkout path.
  balance("1000000");
  // `true` gives the background browser up to 10 s to record the address before the run ends.
  add_funds("25", true);
  auto checkout = functions_->calls("get_payment_details");
  ASSERT_EQ(checkout.size(), 1u);
  // The amount is sent as a number (25.0), not as the text typed.
  EXPECT_EQ(checkout[0].payload, (Json{{"user_id", uid_}, {"amount", 25.0}}));
  Lines lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].starts_with("styled|" + CHECKOUT_LEAD + "http://" + functions_->host() + "/checkout/"))
      << lines[0];
  // Whatever follows the lead-in is the checkout address, which must be exactly what the browser
  // received.
  const std::string page = lines[0].substr(("styled|" + CHECKOUT_LEAD).size());
  EXPECT_EQ(opened(), Lines{page});
  // The checkout path sends no analytics event; only a completed charge or a refusal does.
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_EQ(take_input_calls(), (Lines{"disable: Adding funds", "command input"}));
  EXPECT_TRUE(functions_->calls("take_payment").empty());
  // The page takes the payment and saves the card.
  ASSERT_TRUE(functions_->complete_checkout(page));
  // The page's payment is added to the starting $1.00: 1,000,000 + 25,000,000 = 26,000,000
  // micro-dollars.
  EXPECT_EQ(aio::run(quarvo::balance::get_user_balance(uid_, *auth_->skyvault_id_token)), 26'000'000);

  // Checkout replies that give no page to open: an error line, no charge, nothing opened.
  balance("1000000");
  // A missing session_url, a file: address and an http address on some other host all give the
  // generic error, as does a failed reply with no payload; a failed reply whose payload is text
  // shows that text.
  struct Case {
    Json reply;
    std::string line;
  } cases[] = {
      {{{"success", true}, {"payload", Json::object()}},
       "red|\nError: Failed to initiate checkout for payment details and fund addition."},
      {{{"success", true}, {"payload", {{"session_url", "file:///etc/passwd"}}}},
       "red|\nError: Failed to initiate checkout for payment details and fund addition."},
      {{{"success", true}, {"payload", {{"session_url", "http://checkout.example.com/pay"}}}},
       "red|\nError: Failed to initiate checkout for payment details and fund addition."},
      {{{"success", false}, {"payload", "Checkout is closed today."}}, "red|\nError: Checkout is closed today."},
      {{{"success", false}}, "red|\nError: Failed to initiate checkout for payment details and fund addition."},
  };
  for (const auto& c : cases) {
    // The reply is copied into the lambda so that it outlives the loop variable.
    functions_->on("get_payment_details", [reply = c.reply](const FunctionCall&) { return json_reply(200, reply); });
    add_funds("10");
    EXPECT_EQ(take_lines(), Lines{c.line}) << c.reply.dump();
    EXPECT_EQ(take_input_calls(), (Lines{"disable: Adding funds", "command input"}));
  }
  EXPECT_TRUE(functions_->calls("take_payment").empty());
  // Still one address: only the first, successful checkout opened the browser.
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(take_events(), std::vector<std::string>{});
}

TEST_F(BillingCommandsTest, PaymentDetailsOpensTheCardPageOrSaysItCannot) {
  // `true` because a successful reply is expected to open the card page in the background.
  run("slash_billing_card_action", std::monostate{}, true);
  auto requests = functions_->calls("get_payment_details");
  ASSERT_EQ(requests.size(), 1u);
  // Unlike add-funds, the request carries only the user id and no amount.
  EXPECT_EQ(requests[0].payload, (Json{{"user_id", uid_}}));
  Lines lines = take_lines();
  // Three lines: the page address, a note on the default auto-charge, and a pointer to /add-funds.
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_TRUE(lines[0].starts_with("styled|" + CARD_PAGE_LEAD + "http://" + functions_->host() + "/checkout/"));
  EXPECT_EQ(
      lines[1],
      "default|\nNote: By default, the app automatically takes a payment of $10 when your balance drops below $2. "
      "To adjust or disable this feature, please use the /auto-charge command.");
  EXPECT_EQ(lines[2], "default|\nYou can also use /add-funds to add funds to your account. ");
  EXPECT_EQ(opened(), Lines{lines[0].substr(("styled|" + CARD_PAGE_LEAD).size())});
  // The success event carries neither an amount nor a reason.
  EXPECT_EQ(take_events(), std::vector<std::string>{"qc_payment_details_success"});
  EXPECT_EQ(take_input_calls(), (Lines{"disable: Opening Stripe page", "command input"}));

  // The user always sees one generic line; only the event's reason tells the failures apart. A
  // `success` of "yes" counts as success here, and it fails on its address instead.
  struct Case {
    ::test_support::FunctionReply reply;
    std::string reason;
  } cases[] = {
      {json_reply(200, {{"success", true}, {"payload", {{"session_url", ""}}}}), "No session URL"},
      {json_reply(200, {{"success", true}}), "No session URL"},
      {json_reply(200, {{"success", "yes"}, {"payload", {{"session_url", "javascript:alert(1)"}}}}),
       "Session URL is not an https address"},
      {json_reply(200, {{"success", false}, {"payload", "No card page today."}}), "No card page today."},
      {json_reply(200, {{"success", false}}), "Failed to retrieve payment details."},
      {json_reply(200, {{"success", true}, {"payload", "a text"}}), "The reply's payload is not an object."},
  };
  for (const auto& c : cases) {
    // These cases return a whole prepared reply rather than a JSON body, so the same hook can also
    // return a non-200 status.
    functions_->on("get_payment_details", [reply = c.reply](const FunctionCall&) { return reply; });
    run("slash_billing_card_action");
    EXPECT_EQ(take_lines(), Lines{"red|\nProblem opening Stripe page, try again later."}) << c.reason;
    EXPECT_EQ(take_events(), std::vector<std::string>{"qc_payment_details_fail " + c.reason});
    EXPECT_EQ(take_input_calls(), (Lines{"disable: Opening Stripe page", "command input"}));
  }
  // A server failure: the same line, the failure's text as the reason.
  functions_->on("get_payment_details", [](const FunctionCall&) { return json_reply(500, {{"error", "down"}}); });
  run("slash_billing_card_action");
  EXPECT_EQ(take_lines(), Lines{"red|\nProblem opening Stripe page, try again later."});
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("qc_payment_details_fail ")) << events[0];
  EXPECT_EQ(take_input_calls(), (Lines{"disable: Opening Stripe page", "command input"}));
  // None of the failing replies started the browser; the one address is from the first run.
  EXPECT_EQ(opened().size(), 1u);
}

// Sub-commands are matched without regard to case, "status" ignores any words after it, and
// "on"/"off" take either both amounts or neither. The amounts are printed with two decimals but
// stored exactly as given (12345.678 is shown as 12345.68).
TEST_F(BillingCommandsTest, AutoChargeGrammar) {
  const std::string usage = "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";
  auto settings_lines = [](const char* enabled, const char* charge, const char* trigger) {
    return Lines{std::string("default|  Enabled        : ") + enabled,
                 std::string("default|  Charge Amount  : $") + charge,
                 std::string("default|  Trigger Balance: $") + trigger};
  };
  // Only the status view ends with the usage line; the confirmation after an update does not.
  auto status = [&](const char* enabled, const char* charge, const char* trigger) {
    Lines out{"bold|\nAuto-charge status:"};
    for (auto& l : settings_lines(enabled, charge, trigger)) out.push_back(l);
    out.push_back("default|\n" + usage);
    return out;
  };
  auto updated = [&](const char* enabled, const char* charge, const char* trigger) {
    Lines out{"green|\nAuto-charge settings updated successfully:"};
    for (auto& l : settings_lines(enabled, charge, trigger)) out.push_back(l);
    return out;
  };
  // charge_cooldown is not something the command sets, and the stored results show it kept through
  // every update.
  const Json start = {
      {"auto_charge", true}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}, {"charge_cooldown", 3600}};
  struct Case {
    std::vector<std::string> words;
    Lines lines;
    Json stored;  // the balance section afterwards; null: unchanged
  } cases[] = {
      {{}, status("True", "10.00", "2.00"), nullptr},
      {{"STATUS", "50", "3"}, status("True", "10.00", "2.00"), nullptr},
      {{"enable"}, {"red|\nError: unknown sub-command 'enable'.", "white|" + usage}, nullptr},
      {{"on", "10"},
       {"red|\nError: Charge amount and trigger balance must be provided together or not at all. " + usage},
       nullptr},
      {{"on", "10", "2", "3"},
       {"red|\nError: Charge amount and trigger balance must be provided together or not at all. " + usage},
       nullptr},
      {{"on", "abc", "xyz"}, {"red|\nError: Invalid charge amount 'abc'. Must be a number. " + usage}, nullptr},
      {{"on", "nan", "2"}, {"red|\nError: Invalid charge amount 'nan'. Must be a number. " + usage}, nullptr},
      {{"on", "inf", "2"}, {"red|\nError: Invalid charge amount 'inf'. Must be a number. " + usage}, nullptr},
      {{"on", "4.99", "2"}, {"red|\nError: Charge amount must be at least $5.00."}, nullptr},
      {{"on", "10", "abc"}, {"red|\nError: Invalid trigger balance 'abc'. Must be a number. " + usage}, nullptr},
      {{"on", "10", "nan"}, {"red|\nError: Invalid trigger balance 'nan'. Must be a number. " + usage}, nullptr},
      {{"on", "5", "0.99"}, {"red|\nError: Trigger balance must be at least $1.00."}, nullptr},
      {{"On", "5", "1"},
       updated("True", "5.00", "1.00"),
       {{"auto_charge", true}, {"charge_amount", 5.0}, {"trigger_balance", 1.0}, {"charge_cooldown", 3600}}},
      {{"off", "20", "5"},
       updated("False", "20.00", "5.00"),
       {{"auto_charge", false}, {"charge_amount", 20.0}, {"trigger_balance", 5.0}, {"charge_cooldown", 3600}}},
      {{"on", "1e2", "2"},
       updated("True", "100.00", "2.00"),
       {{"auto_charge", true}, {"charge_amount", 100.0}, {"trigger_balance", 2.0}, {"charge_cooldown", 3600}}},
      {{"on", "12345.678", "7.555"},
       updated("True", "12345.68", "7.55"),
       {{"auto_charge", true}, {"charge_amount", 12345.678}, {"trigger_balance", 7.555}, {"charge_cooldown", 3600}}},
      {{"off"},
       updated("False", "10.00", "2.00"),
       {{"auto_charge", false}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}, {"charge_cooldown", 3600}}},
  };
  // A reference into shared state, so the command's changes are visible here without any reload.
  auto& settings = quarvo::get_state().user_settings;
  for (const auto& c : cases) {
    // Both the settings and the saved file are reset for each case, so the file's existence below
    // shows whether this case saved anything.
    settings = Json{{"tool_call_logging", false}, {"balance", start}};
    fs::remove(home_ / ".quarvo.json");
    auto_charge_command(c.words);
    std::string trace = c.words.empty() ? "<none>" : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    EXPECT_EQ(take_lines(), c.lines) << trace;
    // A null expectation means the balance section must still equal `start`.
    EXPECT_EQ(settings["balance"], c.stored.is_null() ? start : c.stored) << trace;
    // The settings file is written only when an update succeeds; refusals and status leave it
    // absent.
    EXPECT_EQ(fs::exists(home_ / ".quarvo.json"), !c.stored.is_null()) << trace;
  }
  // The file keeps the amounts as floating-point numbers.
  std::ifstream file(home_ / ".quarvo.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"charge_amount\": 10.0,"), std::string::npos) << text;

  // A section without the amounts or the switch.
  settings = Json{{"balance", Json::object()}};
  auto_charge_command({});
  EXPECT_EQ(take_lines(), status("False", "10.00", "2.00"));
  auto_charge_command({"on"});
  EXPECT_EQ(settings["balance"], (Json{{"auto_charge", true}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}}));
  // Discards the confirmation lines so the error checks below see only their own output.
  take_lines();
  // No balance section, a section that is not an object, or an amount that is not a number each
  // give the configuration error, and the settings stay exactly as they were.
  for (Json broken : {Json::object(), Json{{"theme", "dark"}}, Json{{"balance", "on"}},
                      Json{{"balance", {{"charge_amount", "ten"}}}}}) {
    settings = broken;
    auto_charge_command({"on"});
    EXPECT_EQ(take_lines(), Lines{"red|\nError: Application configuration not loaded correctly."}) << broken.dump();
    EXPECT_EQ(settings, broken);
  }
}

TEST_F(BillingCommandsTest, UsageReportsTheSessionsModelCallsAndTheBalance) {
  // Two scripted model calls through the relay count the session's usage.
  model_->push({.text = "one", .usage = {{"input_tokens", 1000}, {"output_tokens", 1234000}, {"cost", 1234.25}}});
  model_->push({.text = "two", .usage = {{"input_tokens", 5}, {"output_tokens", 567}, {"cost", 0.25}}});
  for (int i = 0; i < 2; ++i) {
    Json request = {{"model", "claude"}, {"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})}};
    aio::run(quarvo::ai::generic_relay(quarvo::LlmFamily::ANTHROPIC, request, std::nullopt, std::nullopt));
  }
  auto& usage = quarvo::get_state().usage;
  // 1000 + 5 input tokens from the two calls.
  ASSERT_EQ(usage.input_tokens, 1005);
  usage.total_dev_time = 12.5;
  quarvo::get_project_state().project_config = Json{{"dev_rate", 80}};
  // 12,345,678 micro-dollars is shown as $12.35.
  balance("12345678");
  // Discards anything printed by the relay calls so that only the /usage report is compared.
  take_lines();
  run("slash_consumption_action");
  // The counts are shown in thousands with two decimals: 1005 becomes 1.01k and 1,234,567 becomes
  // 1,234.57k. Cost is 1234.25 + 0.25, time 12.5 h is 12h 30m, and 12.5 h at $80/h is $1,000.00.
  EXPECT_EQ(take_lines(),
            (Lines{"bold|\nSession Stats:", "default|  Input tokens: 1.01k", "default|  Output tokens: 1,234.57k",
                   "default|  Cost: $1,234.50", "bold|\nEst. Savings:", "default|  Developer time: 12h 30m",
                   "styled|  Developer cost: $1,000.00 @ $80/h", "styled|\nCurrent Balance: $12.35"}));
  EXPECT_EQ(take_input_calls(), (Lines{"disable: Getting usage data", "command input"}));

  // The rate text, and an unreadable balance.
  quarvo::get_project_state().project_config = Json{{"dev_rate", 62.5}};
  ::test_support::write_document("billing/" + uid_, Json{{"other", {{"stringValue", "x"}}}});
  run("slash_consumption_action");
  Lines lines = take_lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "styled|  Developer cost: $781.25 @ $62.50/h");
  EXPECT_EQ(lines[7], "styled|\nCurrent Balance: (unavailable)");
  EXPECT_TRUE(
      logged("warning", "Could not display balance for user " + uid_ + " in /usage command as retrieval failed."));
  EXPECT_EQ(take_input_calls(), (Lines{"disable: Getting usage data", "command input"}));
}

}  // namespace
