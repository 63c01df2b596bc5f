// The solution proposal step against the scripted model: the thinking-level
// rule, the prompt piece by piece, the request's tools, reply model and
// model list, and the thinking boost that lasts one request.

#include "quarvo/suggest_approach.hpp"

#include "quarvo/planning_fixture.hpp"
#include "quarvo/reply_shapes.hpp"

namespace sa = quarvo::suggest_approach;
using quarvo::ThinkingLevel;

namespace {

using Json = nlohmann::ordered_json;

// The marker block, with its surrounding newlines, that opens every prompt of this step; the
// prompt cases below start with it.
const std::string HEAD = "\n==QUA==SUGGEST_APPROACH_INSTRUCTIONS==RVO==\n\n";
// The closing section; it is the last text of every prompt here.
const std::string TASK_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n";

// The proposal text keeps its outer spaces, and the test at the reply compares the returned value
// with this whole object, so the reply is handed back untouched.
Json proposal(int dev_time) {
  return {{"text", "  Change parse().  "},
          {"dev_time", dev_time},
          {"modify_files", {"src/app.py"}},
          {"context_files", Json::array()},
          {"remove_documents", Json::array()}};
}

class SuggestApproachTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(SuggestApproachTest, ThinkingLevelRisesOnlyAboveTheThresholdAtTheDefaultLevel) {
  struct Case {
    std::optional<ThinkingLevel> goal_level;  // none: the record's default
    std::optional<double> dev_time;
    ThinkingLevel expected;
  };
  // Only a DEFAULT level changes, and only when the estimate is strictly above 16: 16 stays
  // DEFAULT while 16.5 becomes MORE. A missing estimate never raises the level. When no level is
  // set, the record's default behaves like DEFAULT, so 20 gives MORE. FAST, MORE and MAX stay as
  // they are even at 40.
  const Case cases[] = {
      {ThinkingLevel::DEFAULT, 16, ThinkingLevel::DEFAULT},
      {ThinkingLevel::DEFAULT, 16.5, ThinkingLevel::MORE},
      {ThinkingLevel::DEFAULT, 17, ThinkingLevel::MORE},
      {ThinkingLevel::DEFAULT, std::nullopt, ThinkingLevel::DEFAULT},
      {std::nullopt, 20, ThinkingLevel::MORE},
      {ThinkingLevel::FAST, 40, ThinkingLevel::FAST},
      {ThinkingLevel::MORE, 40, ThinkingLevel::MORE},
      {ThinkingLevel::MAX, 40, ThinkingLevel::MAX},
      {ThinkingLevel::MAX, std::nullopt, ThinkingLevel::MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.goal_level ? std::string(quarvo::enum_name(*c.goal_level)) : "unset") + " / " +
                 (c.dev_time ? std::to_string(*c.dev_time) : "none"));
    quarvo::Issue issue = goal_issue();
    // The issue is stored before the call because the function reads the current level from the
    // workflow state and not from an argument.
    if (c.goal_level) issue.thinking = *c.goal_level;
    set_issue(issue);
    EXPECT_EQ(sa::detail::_set_thinking_level(c.dev_time), c.expected);
  }
}

TEST_F(SuggestApproachTest, PromptIsPutTogetherFromItsPieces) {
  quarvo::Issue clarified = goal_issue({});
  clarified.clarified_goal = "Fix the parser";
  clarified.prev_goal_context = "Added the parser.";
  quarvo::Issue empty_clarified = goal_issue();
  empty_clarified.clarified_goal = "";
  empty_clarified.prev_goal_context = std::optional<std::string>("");
  struct Case {
    const char* name;
    quarvo::Issue issue;
    std::optional<std::string> agents;
    Json config;
    std::optional<std::string> previous, feedback;
    std::string expected;
  };
  // Text that comes between the optional opening sections and the goal, in every case.
  const std::string start = "\n\nHere's the information to get started:\n\n# Goal\n";
  const std::string tail_app = "\n\n# Codebase Folder Structure\n" + tree() + "\n\n# Relevant Files Manifest\n" +
                               roster({"src/app.py"}) + TASK_COMPLETION;
  // With nothing optional, the empty AGENTS.md and testing parts leave "\n\n" after the head, and
  // the empty proposal, feedback and context parts leave "\n\n\n\n" after the goal. A blank
  // command and an empty context count as absent, an empty clarified goal falls back to the
  // original goal, and feedback without a previous proposal is dropped. In the full case the
  // command is trimmed and shown even though testing is disabled, and the manifest section of that
  // issue is empty.
  const Case cases[] = {
      {"nothing optional: six newlines twice", goal_issue(), std::nullopt, nullptr, std::nullopt, std::nullopt,
       HEAD + "\n\n" + start + "Fix the app\n\n\n\n" + tail_app},
      {"blank command, empty clarified goal and context, feedback without a proposal",
       empty_clarified,
       std::nullopt,
       {{"testing", {{"command", "  \t "}}}},
       std::nullopt,
       "More tests",
       HEAD + "\n\n" + start + "Fix the app\n\n\n\n" + tail_app},
      {"every section",
       clarified,
       "Use tabs.",
       {{"testing", {{"enabled", false}, {"command", "  make test "}}}},
       "Old plan",
       "Too slow",
       HEAD +
           "The repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md file as "
           "advisory:\n\n```markdown\nUse tabs.\n```\n\n\nTesting command: `make test`" +
           start +
           "Fix the parser\n\n\n# Previous Proposal\n```markdown\nOld plan\n```\n\n# User Feedback\nToo slow\n" +
           "\n\n\n# Previous Goal Context\n```markdown\nAdded the parser.\n```\n" +
           "\n\n# Codebase Folder Structure\n" + tree() + "\n\n# Relevant Files Manifest\n" + TASK_COMPLETION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AGENTS.md and the project config are reset for every case so that nothing carries over from
    // the case before.
    std::filesystem::remove(project_ / "AGENTS.md");
    if (c.agents) write(project_ / "AGENTS.md", *c.agents);
    quarvo::get_project_state().project_config = c.config.is_null() ? std::nullopt : std::optional<Json>(c.config);
    set_issue(c.issue);
    EXPECT_EQ(aio::run(sa::detail::_build_prompt(c.previous, c.feedback)), c.expected);
  }
}

TEST_F(SuggestApproachTest, RequestCarriesProposalToolsAndTheBoostEndsWithTheReply) {
  set_issue(goal_issue());
  // The model reports a large estimate, which boosts the running request, then answers.
  model_->push({.tool_calls = {{.name = "record_saved_hours", .arguments = {{"dev_time", 40}}}}});
  model_->push(closing(proposal(40)));
  // The estimate of 20 passed here is above the threshold, so the request goes to the first model
  // listed for the MORE level.
  Json got = aio::run(sa::suggest_approach(std::nullopt, std::nullopt, 20.0));
  EXPECT_EQ(got, proposal(40));
  // When the reply arrives the boost ends as false, not unset.
  EXPECT_EQ(quarvo::get_workflow_state().issue.thinking_boost, std::optional<bool>(false));

  auto requests = model_->requests();
  // One request is made per scripted turn: the estimate report, then the answer.
  ASSERT_EQ(requests.size(), 2u);
  const auto& request = requests.front();
  EXPECT_EQ(sent_model(request), first_model(quarvo::LlmPurpose::SUGGEST_APPROACH, ThinkingLevel::MORE));
  Paths expected = READ_ONLY_TOOLS;
  expected.push_back("record_saved_hours");
  // The offered tools are the read-only set plus the estimate tool, with the loader tools added.
  EXPECT_EQ(offered_tools(request), with_loader_tools(expected));
  EXPECT_EQ(reply_schema(request), expected_schema(request, quarvo::Proposal::record_type()));
  // The prompt built with no previous proposal and no feedback must appear in the first request.
  EXPECT_TRUE(carries(request, aio::run(sa::detail::_build_prompt())));
  EXPECT_TRUE(logged("info", "==SUGGEST_APPROACH=="));
}

TEST_F(SuggestApproachTest, AFailedRequestLeavesTheBoostAsItWas) {
  quarvo::Issue issue = goal_issue();
  issue.thinking_boost = true;
  set_issue(issue);
  // A rule matching every request answers with status 500, so the step throws.
  model_->add_rules({{.when = ".", .turn = {.status = 500}}});
  EXPECT_ANY_THROW(aio::run(sa::suggest_approach()));
  // The failed request leaves the boost that was set before the call unchanged.
  EXPECT_EQ(quarvo::get_workflow_state().issue.thinking_boost, std::optional<bool>(true));
}

}  // namespace
