/*
 * Tests split_objective_switches, which scans an argument vector against a table of CLI directives
 * and returns the known switches with parsed values. Case tables check which tokens are taken or
 * skipped, and how booleans, thinking levels, LLM families and repeated pattern options are
 * parsed. Other cases check the one-line std::invalid_argument messages for bad values and the
 * fallback of issue keys to the flag name. The last test converts a result to JSON.
 */
#include "quarvo/split_objective_switches.hpp"

#include <gtest/gtest.h>

using namespace quarvo::split_objective_switches;
using quarvo::LlmFamily;
using quarvo::ThinkingLevel;
namespace env = quarvo::env;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

namespace {

// Every table case is parsed against the built-in CLI_DIRECTIVES rows.
Switches split(const Strings& argv) { return split_objective_switches(argv, env::CLI_DIRECTIVES.rows); }

TEST(SplitObjectiveSwitches, TokenTable) {
  using enum ThinkingLevel;
  struct Case {
    Strings argv;
    Switches expected;
  };
  // Single-dash, bare "--", "--=x" and unknown options are skipped, and "--Commit" is not matched.
  // A word after a boolean flag is not its value, so "--full-auto false" stays true. Values after
  // "=" are trimmed, but a separate value word for --focus keeps its spaces. A repeated --thinking
  // keeps the last value, while --focus values accumulate in order.
  const Case cases[] = {
      {{}, {}},
      {{"quarvo", "-x", "goal", "--", "--", "--=x", "--unknown", "--yolo"}, {{"yolo", true}}},
      {{"quarvo", "--unknown", "--commit", "--Commit"}, {{"commit", true}}},
      {{"--no-commit"}, {{"no_commit", true}}},
      {{"--full-auto=YES", "--yolo=1", "--commit= no "}, {{"full_auto", true}, {"yolo", true}, {"commit", false}}},
      {{"--full-auto", "false"}, {{"full_auto", true}}},
      {{"--thinking", "more"}, {{"thinking", MORE}}},
      {{"--thinking=MORE"}, {{"thinking", MORE}}},
      {{"--thinking= fast "}, {{"thinking", FAST}}},
      {{"--thinking", "max"}, {{"thinking", MAX}}},
      {{"--thinking", "fast", "--yolo", "--thinking", "more"}, {{"thinking", MORE}, {"yolo", true}}},
      {{"--llm-family", "gemini"}, {{"llm_family", LlmFamily::GEMINI}}},
      {{"--focus", "src", "--ignore", "build", "--focus=tests"},
       {{"focus", Strings{"src", "tests"}}, {"ignore", Strings{"build"}}}},
      {{"--focus=a=b"}, {{"focus", Strings{"a=b"}}}},
      {{"--focus= src "}, {{"focus", Strings{"src"}}}},
      {{"--focus", " src "}, {{"focus", Strings{" src "}}}},
      // A value after an unknown option is a token of its own.
      {{"--model", "--yolo", "x"}, {{"yolo", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    EXPECT_EQ(split(c.argv), c.expected);
  }
}

TEST(SplitObjectiveSwitches, BadTokensFailWithOneLineMessages) {
  const std::string comma =
      "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus tests). Do not "
      "pass comma-separated lists.";
  const std::string blank = "Invalid pattern: pattern must be a non-empty string";
  const std::string families = " (pass only a family name: openai|anthropic|xai|gemini|qwen|openrouter)";
  struct Case {
    Strings argv;
    std::string message;
  };
  // A following word that starts with "-" counts as a missing value. A space-padded separate
  // --thinking value is rejected even though the same text after "=" is trimmed and accepted.
  // Boolean messages quote the raw text, spaces included.
  const Case cases[] = {
      {{"--full-auto=maybe"}, "Invalid boolean value for --full-auto: maybe"},
      {{"--full-auto="}, "Invalid boolean value for --full-auto: "},
      {{"--yolo= Perhaps "}, "Invalid boolean value for --yolo:  Perhaps "},
      {{"--thinking"}, "Missing value for --thinking"},
      {{"--thinking", "--yolo"}, "Missing value for --thinking"},
      {{"--thinking", "-more"}, "Missing value for --thinking"},
      {{"--thinking", " fast"}, "Invalid --thinking value:  fast (expected: more|fast|default)"},
      {{"--thinking=huge"}, "Invalid --thinking value: huge (expected: more|fast|default)"},
      {{"--llm-family", "mistral"}, "Invalid --llm-family value: mistral" + families},
      {{"--llm-family= open ai "}, "Invalid --llm-family value: open ai" + families},
      {{"--focus", "a,b"}, comma},
      {{"--focus="}, blank},
      {{"--focus", "  "}, blank},
      {{"--yolo", "--focus"}, "Missing value for --focus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    try {
      split(c.argv);
      // Reached only when no exception is thrown; an exception of another type escapes and fails
      // the test as well.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(SplitObjectiveSwitches, KeysFallBackToTheNameAndConvertToJson) {
  // The second row sets "lvl" in its last field and the first leaves it empty; the results show
  // "level" stored under "lvl" with its string value and "dry-run" under "dry_run".
  const std::pair<std::string_view, env::CliDirective> spec[] = {
      {"dry-run", {"Try only", false, "", false, ""}},
      {"level", {"A level", true, "n", false, "lvl"}},
  };
  EXPECT_EQ(_flag_to_issue_key("dry-run", spec), "dry_run");
  // A flag absent from the table also falls back to its name with hyphens turned into underscores.
  EXPECT_EQ(_flag_to_issue_key("not-there", spec), "not_there");
  EXPECT_EQ(_flag_to_issue_key("no-test", env::CLI_DIRECTIVES.rows), "no_test");
  Switches got = split_objective_switches({"--level", "3", "--dry-run"}, spec);
  EXPECT_EQ(got, (Switches{{"lvl", std::string("3")}, {"dry_run", true}}));

  Json json = to_json(split({"--llm-family=OpenRouter", "--thinking", "fast", "--focus", "a", "--no-build"}));
  // Enum values serialise as upper-case names ("OpenRouter" is accepted and becomes "OPENROUTER"),
  // and keys keep the order their flags appeared in.
  EXPECT_EQ(json.dump(), R"({"llm_family":"OPENROUTER","thinking":"FAST","focus":["a"],"no_build":true})");
}

}  // namespace
