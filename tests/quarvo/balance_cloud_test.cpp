// The billing document, the balance gate and the automatic top-up against the
// local cloud: balances in the Firestore emulator, payments at the functions
// stand-in.

#include "quarvo/balance.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/billing_fixture.hpp"

namespace {

namespace qb = quarvo::balance;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Exercises the balance code against the local cloud through BillingTest. It covers reading the
// billing document as micro-dollars (one million to the dollar), detecting a saved card, the
// ensure_balance gate that opens, refuses or attempts an automatic top-up, how exec_auto_charge
// tells each payment reply, and the low-balance warning. Fixture helpers such as billing, balance,
// auto_charge and save_card set up documents and payment behaviour before each call. take_lines
// and take_events then drain the printed lines (style name, bar, text) and the recorded events, so
// each check sees only what that call produced.
class BalanceTest : public quarvo::test_support::BillingTest {};

TEST_F(BalanceTest, TheBillingDocumentGivesTheBalanceInMicroDollarsAndTheCard) {
  // integerValue arrives as a string and doubleValue as a number. balance_musd is taken as
  // micro-dollars, while a plain balance field is read as dollars and multiplied by a million: 7
  // becomes 7,000,000 and 1.25 becomes 1,250,000.
  struct Case {
    Json fields;
    std::optional<long long> micros;
    const char* warning;  // logged, or empty
  } cases[] = {
      {{{"balance_musd", {{"integerValue", "12345678"}}}}, 12'345'678, ""},
      {{{"balance_musd", {{"doubleValue", 2500000.0}}}}, 2'500'000, ""},
      {{{"balance_musd", {{"integerValue", "0"}}}}, 0, ""},
      {{{"balance", {{"integerValue", "7"}}}}, 7'000'000, ""},
      {{{"balance", {{"doubleValue", 1.25}}}}, 1'250'000, ""},
      {{{"other", {{"stringValue", "x"}}}},
       std::nullopt,
       "Balance field for user UID is missing 'integerValue' or 'doubleValue'."},
  };
  for (const auto& c : cases) {
    billing(c.fields);
    EXPECT_EQ(aio::run(qb::get_user_balance(uid_, *auth_->skyvault_id_token)), c.micros) << c.fields.dump();
    // A non-empty warning is expected. Its template holds UID, which is replaced by the test
    // user's id before the log lookup.
    if (*c.warning) {
      std::string warning = c.warning;
      warning.replace(warning.find("UID"), 3, uid_);
      EXPECT_TRUE(logged("warning", warning)) << warning;
    }
  }
  // A user without a billing document.
  EXPECT_EQ(aio::run(qb::get_user_balance("nobody-" + uid_, *auth_->skyvault_id_token)), std::nullopt);
  // A missing document gives no balance and logs a warning instead of failing.
  EXPECT_TRUE(logged("warning", "Billing document not found for user nobody-" + uid_ + ". Treating balance as None"));

  // The test expects whitespace around the customer id to be accepted. An upper-case customer id,
  // an empty method id, or a method id without the usual prefix all read as no saved card.
  struct Card {
    const char *customer, *method;
    bool saved;
  } cards[] = {
      {" cus_A1 ", "pm_B2", true}, {"CUS_A1", "pm_B2", false}, {"cus_A1", "", false}, {"cus_A1", "card", false}};
  for (const auto& c : cards) {
    billing(Json{{"stripe_customer_id", {{"stringValue", c.customer}}},
                 {"stripe_payment_method_id", {{"stringValue", c.method}}}});
    EXPECT_EQ(aio::run(qb::payment_details_provided(uid_, *auth_->skyvault_id_token)), c.saved) << c.customer;
  }
  // A user without a billing document has no card.
  EXPECT_FALSE(aio::run(qb::payment_details_provided("nobody-" + uid_, *auth_->skyvault_id_token)));
}

TEST_F(BalanceTest, TheGateOpensOrExplainsInOneLine) {
  // This prefix is shared by the top-up cases that start at 1,000,000 micro-dollars, shown as
  // $1.00 against the $2.00 trigger.
  const std::string attempting =
      "yellow|\nYour balance ($1.00) is below the trigger amount ($2.00). Attempting automatic top-up of $";
  // A null micros means no billing document, and a null card means none is saved. charged lists
  // the amounts the payment function received during this case.
  struct Case {
    const char* name;
    const char* micros;  // none: no billing document
    const char* card;
    bool on;
    double charge;
    bool open;
    Lines lines;
    std::vector<std::string> events;
    std::vector<double> charged;
  } cases[] = {
      {"at the trigger", "2000000", nullptr, true, 10, true, {}, {}, {}},
      {"above the minimum, top-up off", "1500000", nullptr, false, 10, true, {}, {}, {}},
      {"exactly the minimum, top-up off", "200000", nullptr, false, 10, true, {}, {}, {}},
      {"below the minimum, top-up off",
       "100000",
       nullptr,
       false,
       10,
       false,
       {"styled|\nYour balance ($0.10) is below the minimum threshold ($0.20). Auto-charge is disabled. Use /add-funds "
        "to add credit."},
       {"qc_auto_top_up_failure auto_charge_disabled"},
       {}},
      {"no saved card",
       "1000000",
       nullptr,
       true,
       3,
       false,
       {"yellow|\nAutomatic payment could not be initiated because no saved payment method was found. Use "
        "/payment-details to add a payment method."},
       {"qc_auto_top_up_failure 5.0 missing_payment_method"},
       {}},
      {"a top-up of 19.99",
       "1000000",
       "pm_ok",
       true,
       19.99,
       true,
       {attempting + "19.99...",
        "styled|\nAutomatic payment of $19.99 has been processed successfully! Your current balance is now: $20.99"},
       {"qc_auto_top_up_success 19.99"},
       {19.99}},
      {"a declined top-up leaves the balance above the minimum",
       "1000000",
       ::test_support::DECLINED_CARD,
       true,
       12.349,
       true,
       {attempting + "12.34...",
        "red|\nError: There was a problem using your provided card, please update your card details using the "
        "/payment-details."},
       {"qc_auto_top_up_failure 12.34 card_error"},
       {12.34}},
  };
  // Worked through: $2.00 is not below the trigger, and balances of $0.20 or more open the gate
  // while top-up is off. A $0.10 balance is refused. A 19.99 charge on $1.00 leaves $20.99. The
  // 12.349 charge is sent as 12.34, truncated rather than rounded. When declined, $1.00 still
  // clears the $0.20 minimum, so the gate opens.
  for (const auto& c : cases) {
    balance(c.micros, c.card);
    auto_charge(c.on, c.charge);
    // Counting earlier calls keeps the check to this case's charges.
    std::size_t before = functions_->calls("take_payment").size();
    EXPECT_EQ(aio::run(qb::ensure_balance()), c.open) << c.name;
    EXPECT_EQ(take_lines(), c.lines) << c.name;
    EXPECT_EQ(take_events(), c.events) << c.name;
    auto charged = charged_amounts();
    EXPECT_EQ(std::vector<double>(charged.begin() + static_cast<long>(before), charged.end()), c.charged) << c.name;
  }

  // Unreadable balance.
  ::test_support::write_document("billing/" + uid_, Json{{"other", {{"stringValue", "x"}}}});
  // An unreadable balance refuses with a single red line.
  EXPECT_FALSE(aio::run(qb::ensure_balance()));
  EXPECT_EQ(take_lines(),
            Lines{"red|\nUnable to retrieve your current balance. Please check your connection or try again later."});

  // A top-up that leaves the balance below the minimum warns and refuses.
  balance("0", "pm_ok");
  auto_charge(true, 0.1);
  // Replacing the handler fixes the reply regardless of what is charged.
  functions_->on("take_payment", [](const ::test_support::FunctionCall&) {
    return ::test_support::json_reply(200, Json{{"success", true}, {"payload", {{"balance", 0.15}}}});
  });
  EXPECT_FALSE(aio::run(qb::ensure_balance()));
  Lines lines = take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "styled|\nWarning: Your current balance ($0.15) is now below the minimum required ($0.20). Operations "
            "requiring funds may fail.");
}

TEST_F(BalanceTest, EachReplyOfThePaymentFunctionIsToldInOneLineWithAtMostOneEvent) {
  const std::string token = *auth_->skyvault_id_token;
  // returned is the micro-dollar result of exec_auto_charge for each reply.
  struct Case {
    const char* card;  // none: no saved card
    bool in_cooldown;
    std::optional<long long> returned;
    std::string line;
    std::string event;
  } cases[] = {
      {"pm_ok", false, 15'000'000,
       "styled|\nAutomatic payment of $10.00 has been processed successfully! Your current balance is now: $15.00",
       "qc_auto_top_up_success 10.0"},
      {::test_support::DECLINED_CARD, false, 5'000'000,
       "red|\nError: There was a problem using your provided card, please update your card details using the "
       "/payment-details.",
       "qc_auto_top_up_failure 10.0 card_error"},
      {::test_support::PROCESSOR_FAILURE_CARD, false, 5'000'000,
       "red|\nError: Stripe was not able to process this transaction.", "qc_auto_top_up_failure 10.0 stripe_error"},
      {::test_support::LEDGER_FAILURE_CARD, false, 5'000'000,
       "red|\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this "
       "shortly; apologies for the inconvenience.",
       "qc_auto_top_up_failure 10.0 balance_update_error"},
      {nullptr, false, 5'000'000,
       "red|\nError: Payment details have not been setup, please use the /payment-details command to setup your card "
       "for payment.",
       "qc_auto_top_up_failure 10.0 missing_payment_details"},
      {"pm_ok", true, 5'000'000, "red|\nError: Automatic payment not allowed within the cooldown period.",
       "qc_auto_top_up_failure 10.0 cooldown"},
  };
  for (const auto& c : cases) {
    Json fields = {{"balance_musd", {{"integerValue", "5000000"}}}};
    // A charge sixty seconds ago, stored as seconds since the epoch in an integerValue string,
    // puts the user inside the cooldown.
    if (c.in_cooldown) fields["last_auto_charge_at"] = Json{{"integerValue", std::to_string(std::time(nullptr) - 60)}};
    billing(fields);
    // Without save_card the payment function finds no details, which gives the
    // missing_payment_details reason.
    if (c.card) functions_->save_card(uid_, c.card);
    // The amount of 1000 is in cents, so each line says $10.00. A success returns 5,000,000 +
    // 10,000,000 = 15,000,000, and each failure returns the unchanged 5,000,000.
    EXPECT_EQ(aio::run(qb::exec_auto_charge(uid_, token, 1000)), c.returned) << c.line;
    EXPECT_EQ(take_lines(), Lines{c.line});
    EXPECT_EQ(take_events(), std::vector<std::string>{c.event});
  }

  // Two top-ups at once: one is charged, the other waits for it; and a wait
  // that outlasts the payment function's limit.
  balance("1000000", "pm_ok");
  // A 600 ms delay makes the two concurrent calls overlap.
  functions_->set_payment_delay(std::chrono::milliseconds(600));
  // uid and token are taken by value, so they live in the coroutine frame for as long as the
  // spawned tasks run.
  auto both = [](std::string uid, std::string token) -> aio::Task<void> {
    std::vector<aio::Handle<std::optional<long long>>> tasks;
    for (int i = 0; i < 2; ++i) tasks.push_back(aio::spawn(qb::exec_auto_charge(uid, token, 1000), "top-up"));
    co_await aio::gather(std::move(tasks));
  };
  aio::run(both(uid_, token));
  Lines lines = take_lines();
  // Sorting removes any dependence on which of the two calls wins.
  std::sort(lines.begin(), lines.end());
  // Only one charge is made. The waiting call reports the new balance of $1.00 + $10.00 = $11.00
  // and records no event of its own.
  EXPECT_EQ(
      lines,
      (Lines{
          "styled|\nAutomatic payment of $10.00 has been processed successfully! Your current balance is now: $11.00",
          "styled|\nWaited for another instance to take the payment. Your current balance is now: $11.00"}));
  EXPECT_EQ(take_events(), std::vector<std::string>{"qc_auto_top_up_success 10.0"});

  balance("1000000", "pm_ok");
  // A 100 ms wait limit is shorter than the 600 ms payment, so exactly one call gives up with a
  // timeout line and event.
  functions_->set_payment_wait_timeout(std::chrono::milliseconds(100));
  aio::run(both(uid_, token));
  lines = take_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "red|\nError: Timed out waiting for another instance to take the payment."),
            1);
  auto events = take_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "qc_auto_top_up_failure 10.0 wait_timeout"), 1);
  // The delay is cleared so the odd replies below return at once.
  functions_->set_payment_delay(std::chrono::milliseconds(0));

  // Replies the payment function should not give: success that is not the
  // literal true, a success without a balance, an error body that is not JSON.
  struct Odd {
    ::test_support::FunctionReply reply;
    // The line and event each odd reply is expected to produce.
    std::string line, event;
  } odd[] = {
      {::test_support::json_reply(200, Json{{"success", 1}, {"payload", {{"balance", 3.0}}}}),
       "red|\nAutomatic payment of $10.00 was unsuccessful.", "qc_auto_top_up_failure 10.0 unknown"},
      {::test_support::json_reply(200, Json{{"success", true}}),
       "styled|\nAutomatic payment of $10.00 has been processed successfully! Your current balance is now: $1.00",
       "qc_auto_top_up_success 10.0"},
      {[] {
         // A 502 status with an HTML body that is not JSON.
         auto r = ::test_support::json_reply(502, Json());
         r.raw_body = "<html>Bad gateway</html>";
         return r;
       }(),
       "red|\nAutomatic payment of $10.00 was unsuccessful.", "qc_auto_top_up_failure 10.0 unknown"},
  };
  // success 1 instead of true counts as an unknown failure. A success with no balance still
  // reports success, showing $1.00, the document's balance, since the replaced handler changes
  // nothing. The 502 page is an unknown failure.
  balance("1000000", "pm_ok");
  for (const auto& o : odd) {
    // The reply is captured by value so the handler outlives the loop variable.
    functions_->on("take_payment", [reply = o.reply](const ::test_support::FunctionCall&) { return reply; });
    aio::run(qb::exec_auto_charge(uid_, token, 1000));
    EXPECT_EQ(take_lines(), Lines{o.line});
    EXPECT_EQ(take_events(), std::vector<std::string>{o.event});
  }
}

TEST_F(BalanceTest, TheLowBalanceWarningUsesTheFixedTrigger) {
  // Auto-charge is turned off with settings of its own, yet the warning still uses the fixed $2.00
  // trigger.
  auto_charge(false, 10, 5);
  // Only 1,990,000 is below $2.00, so it warns. Exactly 2,000,000 does not.
  for (auto [micros, warned] : {std::pair{"1990000", true}, std::pair{"2000000", false}, std::pair{"3000000", false}}) {
    balance(micros);
    aio::run(qb::check_and_warn_low_balance());
    EXPECT_EQ(take_lines().size(), warned ? 1u : 0u) << micros;
  }
  balance("1990000");
  aio::run(qb::check_and_warn_low_balance());
  // A warning is one yellow line that shows the balance and points to /add-funds.
  EXPECT_EQ(take_lines(),
            Lines{"yellow|\nYour balance ($1.99) is low. We recommend increasing your balance before running "
                  "the next goal. Use the /add-funds command."});
}

}  // namespace
