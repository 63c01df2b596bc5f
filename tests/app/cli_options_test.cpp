// The command line and the options map it gives the session record.

#include "app/cli_options.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::ordered_json;

// Builds a fresh CLI11 app with every quarvo option declared, parses `args`, and returns the
// options map built from the parsed app and the original, unreversed arguments.
json parse(std::vector<std::string> args) {
  CLI::App cli{"test", "quarvo"};
  quarvo::app::Options options;
  quarvo::app::declare_options(cli, options);
  // CLI11's vector form of `parse` expects the arguments in reverse order, because it takes them
  // from the back; without this, options and their values would pair up wrongly.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  cli.parse(reversed);
  return quarvo::app::cli_options(cli, options, args);
}

// The result is an `ordered_json`, which keeps insertion order, so comparing `keys` with `want`
// also checks the order in which `cli_options` adds the keys.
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
  // From index 4 (`full_auto`) on, every key is null when not given; the two plain switches
  // `no_index` and `exit` are false rather than null.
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
  EXPECT_EQ(o["thinking"], "MORE");
  // Repeating `--focus` collects the values into an array in the order they were given.
  EXPECT_EQ(o["focus"], json::array({"src/*.cpp", "include/*"}));
  EXPECT_EQ(o["no_test"], true);
  EXPECT_EQ(o["full_auto"], nullptr);
  EXPECT_EQ(o["ignore"], nullptr);
}

// Both failures come from `cli.parse` itself: an undeclared option, and `--thinking` with no value
// after it.
TEST(CliOptions, UnknownOptionsAndMissingValuesAreRefused) {
  EXPECT_THROW(parse({"--bogus"}), CLI::ParseError);
  EXPECT_THROW(parse({"--thinking"}), CLI::ParseError);
}

TEST(CliOptions, DirectiveValuesAreConvertedAndChecked) {
  // `Gemini` and `max` are accepted and come back upper-cased; a single `--ignore` still gives a
  // one-element array.
  json o = parse({"--llm-family=Gemini", "--thinking", "max", "--ignore", "build/", "--commit"});
  EXPECT_EQ(o["llm_family"], "GEMINI");
  EXPECT_EQ(o["thinking"], "MAX");
  EXPECT_EQ(o["ignore"], json::array({"build/"}));
  EXPECT_EQ(o["commit"], true);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--thinking", "huge"}, "Invalid --thinking value: huge (expected: more|fast|default)"},
      {{"--llm-family", "acme"},
       "Invalid --llm-family value: acme (pass only a family name: openai|anthropic|xai|gemini|qwen|openrouter)"},
      {{"--focus", "src,tests"},
       "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus tests). Do not "
       "pass comma-separated lists."},
  };
  // Each case must throw `std::invalid_argument` with exactly its message. If `parse` returns
  // normally, the expected message is reported as a failure; any other exception type escapes the
  // catch and fails the test.
  for (const Case& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
