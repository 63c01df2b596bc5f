// The goal rewording step against the scripted model.

#include "quarvo/reword_objective.hpp"

#include "quarvo/planning_fixture.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/utils.hpp"

namespace rw = quarvo::reword_objective;

namespace {

// Adds nothing to the planning fixture; the scripted model, the request readers and goal_issue
// come from it.
class RewordObjectiveTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(RewordObjectiveTest, RewordsTheGoalWithItsClarificationsAndOnlyTheReplyTool) {
  quarvo::Issue issue = goal_issue();
  issue.goal = "Fix `the` app";
  const std::vector<quarvo::Clarification> clarification = {{"Which?", "All ```"}};
  issue.clarification = clarification;
  // Backticks in the goal and a triple backtick in a clarification answer go inside the code
  // fences exactly as given, without escaping.
  const std::string prompt = rw::detail::_build_prompt(issue);
  EXPECT_EQ(prompt,
            "\n==QUA==REWORD_OBJECTIVE==RVO==\n\n## Inputs\n\n### Original Goal/Epic\n```\nFix `the` app\n```\n\n### "
            "Clarifications\n```\n" +
                quarvo::print_clarification(clarification) +
                "\n```\n\n## Notes\nEnsure the goal/epic is self-contained and that delegated decisions are "
                "documented\n**only when they exist**.\n\n## Task Completion\nTo complete your task, you *must* call "
                "the `closing_reply` tool and return\nits output as your final response.\n");
  // Without a clarification list the block holds the text of an empty one.
  EXPECT_NE(rw::detail::_build_prompt(goal_issue())
                .find("### Clarifications\n```\n" + quarvo::print_clarification({}) + "\n```"),
            std::string::npos);

  // The thinking level is raised to MAX, yet the request must still use the first model configured
  // for REWORD_OBJECTIVE.
  issue.thinking = quarvo::ThinkingLevel::MAX;
  model_->push(closing({{"clarified_goal", ""}}));
  // An empty clarified_goal is returned as it is, not replaced by the original goal.
  EXPECT_EQ(aio::run(rw::reword_objective(issue)), "");
  auto request = only_request();
  EXPECT_EQ(sent_model(request), first_model(quarvo::LlmPurpose::REWORD_OBJECTIVE));
  // No tools are offered; the reply's shape is fixed through ClarifiedGoal's schema instead.
  EXPECT_TRUE(offered_tools(request).empty());
  EXPECT_FALSE(reply_schema(request).is_null());
  EXPECT_EQ(reply_schema(request), expected_schema(request, quarvo::ClarifiedGoal::record_type()));
  EXPECT_TRUE(carries(request, prompt));
}

}  // namespace
