/*
 * Checks that a ConsoleCapture collects each quarvo::cout line with its style, including lines
 * printed from another thread, and that once it leaves scope, output goes back to the sink
 * installed before it.
 */
#include "quarvo/console.hpp"

#include <thread>

#include <gtest/gtest.h>

TEST(Console, CaptureCollectsStyledLinesFromAnyThreadAndRestoresTheSink) {
  std::vector<std::string> outer;
  auto previous = quarvo::set_console_sink([&outer](const std::string& t, const std::string&) { outer.push_back(t); });
  {
    quarvo::ConsoleCapture capture;
    quarvo::cout("\nError: bad", "red");
    std::thread([] { quarvo::cout("\nfrom a worker"); }).join();
    EXPECT_EQ(capture.lines(),
              (std::vector<quarvo::ConsoleCapture::Line>{{"\nError: bad", "red"}, {"\nfrom a worker", "default"}}));
  }
  quarvo::cout("after");
  EXPECT_EQ(outer, std::vector<std::string>{"after"});
  // Puts back whatever sink set_console_sink returned, so later tests print through the original
  // path.
  quarvo::set_console_sink(std::move(previous));
}
