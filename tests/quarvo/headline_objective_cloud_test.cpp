// The goal headline step against the scripted model: directive removal, the
// prompt, and the fallbacks that always leave a line to commit with.

#include "quarvo/headline_objective.hpp"

#include "quarvo/planning_fixture.hpp"

namespace ho = quarvo::headline_objective;

namespace {

// The prompt is pinned exactly: head and tail wrap the cleaned goal text, and the size checks in
// the first test catch any edit to either constant.
const std::string PROMPT_HEAD =
    "\nYou are an AI assistant tasked with generating very concise, single-line summaries\nof user goals for commit "
    "messages. The summary should capture the essence of the goal\nin a human-readable format, suitable for the first "
    "line of a commit message.\n\nConstraints:\n\n  - The summary should be 80 characters or less.\n\n  - The summary "
    "should be a continuous single line.\n\nHere is the goal to summarize:\n\n```\n";
const std::string PROMPT_TAIL = "\n```\n\nPlease provide only the single-line summary, nothing else.\n";

class HeadlineObjectiveTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(HeadlineObjectiveTest, DirectivesAreRemovedInAnyLetterCase) {
  EXPECT_EQ(PROMPT_HEAD.size(), 401u);
  EXPECT_EQ(PROMPT_TAIL.size(), 65u);
  EXPECT_EQ(ho::build_one_line_goal_prompt("Fix it"), PROMPT_HEAD + "Fix it" + PROMPT_TAIL);
  const std::pair<const char*, const char*> cases[] = {
      {"  Fix #COMMIT the  #Focus(src/**) login #yolo ", "Fix  the   login"},
      {"#thinking(max)#llm-family( gemini )", ""},
      {"Plain goal", "Plain goal"},
      {"Use #testing data", "Use ing data"},
  };
  // Traced: each `#` directive, with any parenthesised argument, goes regardless of case, while
  // the spaces around it stay. So "Fix #COMMIT the" becomes "Fix  the" and only the ends are
  // trimmed. A directive also matches as a word prefix, so "#testing" leaves "ing".
  for (const auto& [text, expected] : cases) EXPECT_EQ(ho::detail::_strip_all_directives(text), expected) << text;
}

// A reply is trimmed only at its ends, so its newline stays. A goal with nothing left after
// stripping skips the request and returns the original text. A blank reply returns the stripped
// goal, which here is the plain goal because the clarified one is empty. When every model fails,
// the original, unstripped goal is returned.
TEST_F(HeadlineObjectiveTest, FallsBackToGoalTextWheneverTheModelGivesNothingUsable) {
  struct Case {
    const char* name;
    quarvo::Issue issue;
    std::optional<::test_support::ScriptedTurn> turn;  // none: every model fails
    std::string expected;
    std::string log_level, log_text;
    std::size_t requests;
  };
  const quarvo::Issue clarified = {.goal = "Fix it #commit", .clarified_goal = "Fix the login #yolo"};
  const quarvo::Issue only_directives = {.goal = " #commit #yolo "};
  const quarvo::Issue empty_clarified = {
      .goal = "Fix it #commit", .llm_family = quarvo::LlmFamily::GEMINI, .clarified_goal = ""};
  const Case cases[] = {
      {"a reply, trimmed", clarified, ::test_support::ScriptedTurn{.text = "  Fix login\nflow  "}, "Fix login\nflow",
       "info", "Generated one-line goal:   Fix login", 1},
      {"no words left: no request", only_directives, std::nullopt, " #commit #yolo ", "warning",
       "Processed goal is empty. Using original goal.", 0},
      {"a blank reply", empty_clarified, ::test_support::ScriptedTurn{.text = " \n "}, "Fix it", "warning",
       "LLM returned an empty or invalid summary after optimization. Using processed goal.", 1},
      {"every model fails", clarified, std::nullopt, "Fix it #commit", "error",
       "Error calling LLM for one-line goal summary: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = model_->requests().size();
    set_issue(c.issue);
    if (c.turn) model_->push(*c.turn);
    EXPECT_EQ(aio::run(ho::headline_objective()), c.expected);
    EXPECT_TRUE(logged(c.log_level, c.log_text));
    auto requests = model_->requests();
    if (c.turn) {
      ASSERT_EQ(requests.size(), before + 1);
      std::optional<quarvo::ai::FamilyName> family;
      // The family is passed as "GEMINI" only when the issue sets one, so the expected model
      // follows the issue's family choice.
      if (c.issue.llm_family) family = std::string("GEMINI");
      EXPECT_EQ(sent_model(requests.back()),
                first_model(quarvo::LlmPurpose::ONE_LINE_GOAL, quarvo::ThinkingLevel::DEFAULT, family));
      // The headline request carries no tool declarations.
      EXPECT_TRUE(declarations(requests.back()).empty());
    } else if (c.requests == 0 && c.log_level == "warning") {
      EXPECT_EQ(requests.size(), before);
    }
  }
  // The test's first request came from the first case. It carries the clarified goal stripped of
  // #yolo, so the clarified goal is preferred over the plain one.
  EXPECT_TRUE(carries(model_->requests().front(), PROMPT_HEAD + "Fix the login" + PROMPT_TAIL));
}

}  // namespace
