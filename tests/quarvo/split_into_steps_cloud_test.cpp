// The subtask split step against the scripted model.

#include "quarvo/split_into_steps.hpp"

#include "quarvo/planning_fixture.hpp"
#include "quarvo/reply_shapes.hpp"

namespace sis = quarvo::split_into_steps;

namespace {

using Json = nlohmann::ordered_json;

// Tests split_into_steps on the PlanningStepTest fixture against the scripted model. The first
// test covers the prompt detail::_build_prompt assembles from the issue, AGENTS.md, the testing
// command, the folder tree and the file roster. The second covers the request split_into_steps
// sends, with its model, offered tools and reply schema, and the task list it returns.
class SplitIntoStepsTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(SplitIntoStepsTest, PromptIsPutTogetherFromItsPieces) {
  const std::string tail = "\n```\n\n# Codebase Folder Structure\n" + tree() + "\n\n# Relevant Files Manifest\n" +
                           roster({"src/app.py"}) +
                           "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output "
                           "to\ncomplete the task.\n";
  const std::string head = "\n==QUA==SPLIT_INTO_STEPS==RVO==\n\n";
  // A proposal that holds only dev_time still has no plan text, so it produces the same fallback
  // as no proposal at all.
  quarvo::Proposal estimate_only;
  estimate_only.dev_time = 3;
  quarvo::Proposal plan;
  plan.text = "Step one.";
  struct Case {
    const char* name;
    std::optional<quarvo::Proposal> proposal;
    std::string plan;
  };
  const Case cases[] = {
      {"no proposal", std::nullopt, "No proposal available"},
      {"an estimate without text", estimate_only, "No proposal available"},
      {"a plan", plan, "Step one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvo::Issue issue = goal_issue();
    issue.proposal = c.proposal;
    set_issue(issue);
    // With no AGENTS.md and no testing command, those sections are empty and leave four newlines
    // between the head and the Goal section.
    EXPECT_EQ(aio::run(sis::detail::_build_prompt()),
              head + "\n\n\n\n# Goal\nFix the app\n\n# Plan\n```markdown\n" + c.plan + tail);
  }

  write(project_ / "AGENTS.md", "Small steps.");
  // The command is trimmed, so " pytest -q " shows up as `pytest -q`.
  quarvo::get_project_state().project_config = Json{{"testing", {{"command", " pytest -q "}}}};
  quarvo::Issue issue = goal_issue();
  // When set, clarified_goal is what the Goal section shows instead of the issue's own goal text.
  issue.clarified_goal = "Fix the login";
  set_issue(issue);
  EXPECT_EQ(aio::run(sis::detail::_build_prompt()),
            head +
                "# AGENTS.mdThe repository contains an AGENTS.md file. Treat the following instructions from the "
                "AGENTS.md file as advisory:\n\n```markdown\nSmall steps.\n```\n\n\nTesting command: `pytest "
                "-q`\n\n# Goal\nFix the login\n\n# Plan\n```markdown\nNo proposal available" +
                tail);
}

TEST_F(SplitIntoStepsTest, AsksTheMoreListWithReadOnlyToolsAndReturnsTheTasks) {
  quarvo::Issue issue = goal_issue();
  // The issue asks for FAST, yet the expected model is chosen with MORE, so this step does not
  // follow the issue's thinking level; the GEMINI family is passed through.
  issue.thinking = quarvo::ThinkingLevel::FAST;
  issue.llm_family = quarvo::LlmFamily::GEMINI;
  set_issue(issue);
  const Json tasks = Json::array({{{"task_id", "ST-2"},
                                   {"short_desc", "Parser"},
                                   {"instructions", "Fix parse()."},
                                   {"dev_time", 4},
                                   {"modify_files", {"src/app.py"}},
                                   {"context_files", Json::array()},
                                   {"remove_documents", Json::array()}}});
  // One closing reply is queued; split_into_steps returns its "tasks" value unchanged.
  model_->push(closing({{"tasks", tasks}}));
  EXPECT_EQ(aio::run(sis::split_into_steps()), tasks);
  auto request = only_request();
  EXPECT_EQ(sent_model(request),
            first_model(quarvo::LlmPurpose::SPLIT_INTO_STEPS, quarvo::ThinkingLevel::MORE, std::string("GEMINI")));
  EXPECT_EQ(offered_tools(request), with_loader_tools(READ_ONLY_TOOLS));
  EXPECT_EQ(reply_schema(request), expected_schema(request, quarvo::TaskSequence::record_type()));
  // The request must carry the very prompt _build_prompt gives for this issue.
  EXPECT_TRUE(carries(request, aio::run(sis::detail::_build_prompt())));
}

}  // namespace
