// The command line and the options map it gives the session record.

#include "app/cli_options.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::ordered_json;

json parse(std::vector<std::string> args) {
  CLI::App cli{"test", "quarvo"};
  quarvo::app::Options options;
  quarvo::app::declare_options(cli, options);
  std::reverse(args.begin(), args.end());
  cli.parse(args);
  return quarvo::app::cli_options(cli, options);
}

TEST(CliOptions, NothingGivenLeavesEveryDirectiveNull) {
  json o = parse({});
  EXPECT_EQ(o["goal"], nullptr);
  EXPECT_EQ(o["no_index"], false);
  EXPECT_EQ(o["exit"], false);
  EXPECT_EQ(o["usage"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) {
    keys.push_back(k);
  }
  std::vector<std::string> want = {"goal",     "no_index",   "exit",   "usage",     "full_auto", "yolo",
                                   "thinking", "llm_family", "commit", "no_commit", "clarify",   "no_clarify",
                                   "test",     "no_test",    "build",  "no_build",  "focus",     "ignore"};
  EXPECT_EQ(keys, want);
  for (std::size_t i = 4; i < want.size(); ++i) {
    EXPECT_EQ(o[want[i]], nullptr) << want[i];
  }
}

TEST(CliOptions, GivenOptionsCarryTheirValues) {
  json o = parse({"--goal", "goal.md", "--no-index", "--exit", "--usage", "~/usage.jsonl", "--yolo", "--thinking",
                  "more", "--focus", "src/*.cpp", "--focus", "include/*", "--no-test"});
  EXPECT_EQ(o["goal"], "goal.md");
  EXPECT_EQ(o["no_index"], true);
  EXPECT_EQ(o["exit"], true);
  EXPECT_EQ(o["usage"], "~/usage.jsonl");
  EXPECT_EQ(o["yolo"], true);
  EXPECT_EQ(o["thinking"], "more");
  EXPECT_EQ(o["focus"], json::array({"src/*.cpp", "include/*"}));
  EXPECT_EQ(o["no_test"], true);
  EXPECT_EQ(o["full_auto"], nullptr);
  EXPECT_EQ(o["ignore"], nullptr);
}

TEST(CliOptions, UnknownOptionsAndMissingValuesAreRefused) {
  EXPECT_THROW(parse({"--bogus"}), CLI::ParseError);
  EXPECT_THROW(parse({"--thinking"}), CLI::ParseError);
}

}  // namespace
