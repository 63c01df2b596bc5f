/*
 * Checks quarvo's error classes. Each one keeps its message and can be caught both as QuarvoError
 * and as std::exception. A handler for a specific class runs before a handler for the whole
 * family. A cause attached with std::throw_with_nested can be rethrown from the caught error.
 */
#include "quarvo/exceptions.hpp"

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"

namespace quarvo {
namespace {

// One case holds a label for SCOPED_TRACE, a function that throws, and the message what() must
// return.
struct Case {
  std::string name;
  std::function<void()> raise;
  std::string message;
};

// Each class is a QuarvoError, an ordinary std::exception, and can be singled
// out by its own class before a handler for the family.
TEST(Exceptions, EachClassCarriesItsMessageAndIsCaughtAsQuarvoError) {
  const std::vector<Case> cases = {
      {"abort", [] { throw QuarvoAbortChat(); }, ""},
      {"abort with text", [] { throw QuarvoAbortChat("stop"); }, "stop"},
      {"timeout", [] { throw QuarvoTimeoutError("Gemini relay timed out after 60.0s"); },
       "Gemini relay timed out after 60.0s"},
      {"invalid", [] { throw QuarvoInvalidResponseError("LLM made 3 consecutive invalid responses"); },
       "LLM made 3 consecutive invalid responses"},
      {"repeat", [] { throw QuarvoToolCallRepeatError("Repeated tool call limit reached: t with parameters {}."); },
       "Repeated tool call limit reached: t with parameters {}."},
      {"closing", [] { throw QuarvoClosingReplyError("Bad closing_reply repeated 3 times."); },
       "Bad closing_reply repeated 3 times."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only when raise returns without throwing.
      FAIL() << "nothing raised";
    } catch (const QuarvoError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }

  // Handlers are tried in order, so the specific classes must come before QuarvoError. A timeout
  // matches neither specific class and ends up in "family".
  auto which = [](const std::function<void()>& raise) -> std::string {
    try {
      raise();
    } catch (const QuarvoAbortChat&) {
      return "abort";
    } catch (const QuarvoToolCallRepeatError&) {
      return "repeat";
    } catch (const QuarvoError&) {
      return "family";
    }
    return "none";
  };
  EXPECT_EQ(which(cases[0].raise), "abort");
  EXPECT_EQ(which(cases[4].raise), "repeat");
  EXPECT_EQ(which(cases[2].raise), "family");
}

TEST(Exceptions, CauseTravelsAsNestedException) {
  try {
    try {
      throw aio::TimeoutError();
    } catch (...) {
      // throw_with_nested throws an object that derives from both QuarvoTimeoutError and
      // std::nested_exception and holds the exception currently being handled.
      std::throw_with_nested(QuarvoTimeoutError("OpenAI relay timed out after 600s"));
    }
  } catch (const QuarvoTimeoutError& e) {
    EXPECT_STREQ(e.what(), "OpenAI relay timed out after 600s");
    // The dynamic_cast finds the nested_exception base, and its nested_ptr rethrows the original
    // aio timeout.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(std::rethrow_exception(nested->nested_ptr()), aio::TimeoutError);
  }
}

}  // namespace
}  // namespace quarvo
