/*
 * Tests record_saved_hours, which takes a developer-time estimate and answers numeric input with a
 * fixed acknowledgement. It sets the issue's thinking_boost to true only at the DEFAULT thinking
 * level and for values above 16 or not finite. Non-numeric input gets the usage text instead, and
 * an unknown argument key throws. Each test clears the shared issue from get_issue() first,
 * because the tool writes into that session state.
 */
#include "quarvo/ai/tools/record_saved_hours.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "quarvo/state.hpp"
#include "tool_fixture.hpp"

namespace quarvo::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

// The reply to every accepted estimate, whether or not the estimate changes the boost.
constexpr const char* ACK = "Received updated developer time estimate";

class RecordSavedHoursTest : public test_support::ToolTest {};

// The threshold lies between 16 and 16.5. Numeric strings are read with surrounding spaces and
// underscores allowed, so " 40 " and "1_000" count as large. A JSON true is acknowledged but never
// boosts, while NaN and infinity do. At MORE, FAST or MAX the same 40 leaves thinking_boost unset.
TEST_F(RecordSavedHoursTest, LargeEstimatesBoostOnlyAtTheDefaultLevel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json dev_time;
    ThinkingLevel thinking;
    bool boost;
  };
  using enum ThinkingLevel;
  const Case cases[] = {
      {16, DEFAULT, false},   {"16", DEFAULT, false},   {16.5, DEFAULT, true},  {" 40 ", DEFAULT, true},
      {40, MORE, false},      {40, FAST, false},        {40, MAX, false},       {40, DEFAULT, true},
      {true, DEFAULT, false}, {0, DEFAULT, false},      {-5, DEFAULT, false},   {nan, DEFAULT, true},
      {inf, DEFAULT, true},   {"1_000", DEFAULT, true}, {"inf", DEFAULT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_time.dump() + " at " + std::string(enum_name(c.thinking)));
    quarvo::Issue& issue = get_issue();
    // Resetting the issue makes thinking_boost start as nullopt, so only this case's call can set
    // it.
    issue = {};
    issue.thinking = c.thinking;
    EXPECT_EQ(record_saved_hours({{"dev_time", c.dev_time}}), ACK);
    // A non-boosting estimate leaves the optional empty rather than storing false.
    EXPECT_EQ(issue.thinking_boost, c.boost ? std::optional<bool>(true) : std::nullopt);
  }
}

// Missing keys, text with units, a decimal comma, arrays and null all get USAGE_ERROR and leave a
// stored false untouched. An argument object with an unknown key throws instead.
TEST_F(RecordSavedHoursTest, NonNumbersGetTheUsageTextAndChangeNothing) {
  quarvo::Issue& issue = get_issue();
  issue = {};
  issue.thinking_boost = false;
  for (const Json& args :
       {Json::object(), Json{{"dev_time", ""}}, Json{{"dev_time", "3 hours"}}, Json{{"dev_time", "3,5"}},
        Json{{"dev_time", Json::array({40})}}, Json{{"dev_time", nullptr}}}) {
    EXPECT_EQ(record_saved_hours(args), USAGE_ERROR) << args.dump();
  }
  EXPECT_EQ(issue.thinking_boost, false);
  EXPECT_THROW(record_saved_hours({{"hours", 3}}), std::invalid_argument);
}

// The boost only ever rises: a later small estimate does not clear it. Each call is logged at info
// with its argument as given.
TEST_F(RecordSavedHoursTest, ASmallEstimateLaterLeavesTheBoostRaisedAndCallsAreLogged) {
  quarvo::Issue& issue = get_issue();
  issue = {};
  EXPECT_EQ(record_saved_hours({{"dev_time", 40}}), ACK);
  EXPECT_EQ(record_saved_hours({{"dev_time", 2}}), ACK);
  EXPECT_EQ(issue.thinking_boost, true);
  EXPECT_TRUE(logged("info", "[TOOL] record_saved_hours(40)"));
  EXPECT_TRUE(logged("info", "[TOOL] record_saved_hours(2)"));
}

}  // namespace
}  // namespace quarvo::ai::tools
