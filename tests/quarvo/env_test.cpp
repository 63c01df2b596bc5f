/*
 * Checks the quarvo::env constants: the file paths under QUARVO_DIR, the rule for the AI worker
 * count, and two directive tables keyed by the same names. CLI_DIRECTIVES describes each
 * directive, and GOAL_DIRECTIVE_REGEX holds a pattern for finding that directive in goal text.
 * find_all runs a pattern with PCRE2 over a text and returns every match in order.
 * joined_directive_pattern merges all the patterns into one alternation, as a single search over
 * goal text would use them.
 */
#include "quarvo/env.hpp"

#include <string>
#include <thread>
#include <vector>

// The width must be defined before pcre2.h is included, so that the 8-bit API is chosen and
// std::string bytes can be passed as UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

namespace {

using namespace quarvo::env;

// All matches of a Python-syntax pattern in `text`, PCRE2 with UTF.
std::vector<std::string> find_all(std::string_view pattern, std::string_view text, bool ignore_case = false) {
  // err and offset receive the compile error code and its position; only the null result is
  // checked.
  int err = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | (ignore_case ? PCRE2_CASELESS : 0);
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  std::vector<std::string> out;
  // A failed compile is already recorded by the EXPECT above, so the helper returns no matches
  // instead of using a null pattern.
  if (!re) return out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  PCRE2_SIZE start = 0;
  while (start <= text.size() &&
         pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, nullptr) > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace_back(text.substr(ov[0], ov[1] - ov[0]));
    // After an empty match the search restarts one byte further on, so it never matches the same
    // empty spot forever; the start <= text.size() guard then ends the loop.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

// Joins the patterns with "|" in table order, with no separator before the first pattern.
std::string joined_directive_pattern() {
  std::string joined;
  for (const auto& [name, pattern] : GOAL_DIRECTIVE_REGEX) {
    if (!joined.empty()) joined += "|";
    joined += pattern;
  }
  return joined;
}

TEST(EnvTest, DerivedPathsAreRelativeToTheProjectDirectory) {
  EXPECT_EQ(QUARVO_DIR, ".quarvo");
  EXPECT_EQ(SUMMARIES_DB, std::string(QUARVO_DIR) + "/codebase_index.sqlite");
  EXPECT_EQ(LAST_GOAL_FILE, std::string(QUARVO_DIR) + "/last_goal.md");
  EXPECT_EQ(LAST_PROPOSAL_FILE, std::string(QUARVO_DIR) + "/last_proposal.md");
  EXPECT_EQ(PREV_GOAL_CONTEXT_FILE, std::string(QUARVO_DIR) + "/prev_goal_context.md");
  EXPECT_EQ(LOG_FILE, "quarvo.log");
  EXPECT_EQ(TOOL_CALL_LOG_FILE, "tool_call.log");
}

TEST(EnvTest, MaxAiWorkersIsTheProcessorCountButAtLeastTen) {
  struct Case {
    std::optional<unsigned> processors;
    int expected;
  };
  // The worker count is the larger of the processor count and 10, and 10 when the count is
  // unknown: 4 gives 10, 11 gives 11, 16 gives 16.
  for (auto [processors, expected] : std::vector<Case>{{4, 10}, {10, 10}, {11, 11}, {16, 16}, {std::nullopt, 10}}) {
    EXPECT_EQ(detail::max_ai_workers(processors), expected);
  }
  unsigned here = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell, and that also yields 10 here.
  EXPECT_EQ(MAX_AI_WORKERS, here > 10 ? static_cast<int>(here) : 10);
}

TEST(EnvTest, DirectiveTablesShareTheirKeysAndArgumentForms) {
  ASSERT_EQ(CLI_DIRECTIVES.size(), 14u);
  ASSERT_EQ(GOAL_DIRECTIVE_REGEX.size(), 14u);
  int with_argument = 0;
  for (const auto& [name, directive] : CLI_DIRECTIVES) {
    const auto* pattern = GOAL_DIRECTIVE_REGEX.find(name);
    ASSERT_NE(pattern, nullptr) << name;
    // A pattern containing an escaped "(" expects an argument. So accept_value must agree with the
    // pattern, and value_desc is set exactly for the directives that take a value.
    bool expects_parentheses = pattern->find("\\(") != std::string_view::npos;
    EXPECT_EQ(directive.accept_value, expects_parentheses) << name;
    EXPECT_EQ(directive.value_desc.empty(), !directive.accept_value) << name;
    with_argument += directive.accept_value;
  }
  // Four of the fourteen directives take an argument.
  EXPECT_EQ(with_argument, 4);

  EXPECT_EQ(CLI_DIRECTIVES.rows.front().first, "full-auto");
  EXPECT_EQ(CLI_DIRECTIVES.rows.back().first, "ignore");
  EXPECT_EQ(GOAL_DIRECTIVE_REGEX.rows[1].first, "clarify");
  const auto* focus = CLI_DIRECTIVES.find("focus");
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(focus->repeatable);
  EXPECT_EQ(focus->issue_key, "focus");
  // The issue key uses an underscore where the table key has a hyphen.
  EXPECT_EQ(CLI_DIRECTIVES.find("llm-family")->issue_key, "llm_family");
  EXPECT_EQ(CLI_DIRECTIVES.find("no-commit")->desc, "Don't commit changes to the local repo");
  // Keys are stored without the leading "#".
  EXPECT_FALSE(CLI_DIRECTIVES.contains("#focus"));
}

TEST(EnvTest, DirectivePatternsFindDirectivesInGoalText) {
  const std::string_view focus = *GOAL_DIRECTIVE_REGEX.find("focus");
  EXPECT_EQ(find_all(focus, "fix it #focus(src/*.py) now"), std::vector<std::string>{"#focus(src/*.py)"});
  EXPECT_EQ(find_all(focus, "#focus(a.py) and #focus(b/*.md)"),
            (std::vector<std::string>{"#focus(a.py)", "#focus(b/*.md)"}));
  // Up to the first closing parenthesis only.
  EXPECT_EQ(find_all(*GOAL_DIRECTIVE_REGEX.find("thinking"), "#thinking(more))"),
            std::vector<std::string>{"#thinking(more)"});
  // Capitals: missed by the pattern alone, found by the joined case-blind alternation.
  EXPECT_TRUE(find_all(focus, "#FOCUS(src/*.py)").empty());
  // ignore_case adds PCRE2_CASELESS, which lets the joined alternation find capitalised
  // directives.
  EXPECT_EQ(find_all(joined_directive_pattern(), "#FOCUS(src/*.py) #Yolo #no-test", true),
            (std::vector<std::string>{"#FOCUS(src/*.py)", "#Yolo", "#no-test"}));
}

}  // namespace
