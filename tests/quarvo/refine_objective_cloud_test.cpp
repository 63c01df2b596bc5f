// The clarifying-questions step against the scripted model: both prompts
// piece by piece, the request's tools, reply model and model list, and the
// questions it hands back.

#include "quarvo/refine_objective.hpp"

#include "quarvo/env.hpp"
#include "quarvo/planning_fixture.hpp"
#include "quarvo/reply_shapes.hpp"

namespace ro = quarvo::refine_objective;

namespace {

using Json = nlohmann::ordered_json;

// Every prompt ends with this text.
const std::string TASK_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n"
    "If no questions are to be asked, invoke `closing_reply` with an empty array.\n";
// Only epic prompts add this, after the task completion text.
const std::string MCP_RESEARCH =
    "\n## MCP Research Access (read-only)\nThe preceding tool restrictions do not apply to the MCP research tools "
    "below.\nWhen external context can help clarify the request, use `seek_server_capabilities` and\n"
    "`seek_server_assets` to find relevant metadata, `enable_server_capability` to inspect a\nverified schema, and "
    "`open_server_asset` to read a resource. Loading a schema\ndoes not execute its tool. Invoke only MCP tools "
    "explicitly classified as\nread-only; do not perform actions that change external state.\n";

class RefineObjectiveTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(RefineObjectiveTest, PromptsArePutTogetherFromTheirPieces) {
  quarvo::Issue history = goal_issue();
  history.clarification = {{"Which part?", "The parser."}, {"Tests?", "3"}};
  history.prev_goal_context = "Added the parser.";
  // goal_issue({}) has no files, so only the manifest heading appears. An empty previous context
  // produces no Previous Goal Context section.
  quarvo::Issue no_files = goal_issue({});
  no_files.prev_goal_context = std::optional<std::string>("");
  // No summary of the previous goal could be made.
  quarvo::Issue no_summary = goal_issue();
  // A summary that is absent, and an empty clarification list, add nothing either, so this case
  // matches the goal alone.
  no_summary.prev_goal_context = std::optional<std::string>();
  no_summary.clarification.emplace();
  // Questions and answers are numbered from 1, and each pair ends with a blank line.
  const std::string history_text =
      "# Clarification History\n\nQ1: Which part?\nA1: The parser.\n\nQ2: Tests?\nA2: 3\n\n";
  const std::string goal_head =
      "\n==QUA==REFINE_OBJECTIVE_INSTRUCTIONS==RVO==\n\nHere's the context:\n\n# Goal\nFix the app";
  const std::string epic_head =
      "\n==QUA==CLARIFY_EPIC_INSTRUCTIONS==RVO==\n\nHere's the context:\n\n# Epic\nFix the app";
  const std::string manifest = "\n\n# Relevant Files Manifest\n";
  struct Case {
    const char* name;
    quarvo::Issue issue;
    bool epic;
    std::string expected;
  };
  // The goal alone gets goal_head, four newlines, then the manifest's own two, six in all; the
  // epic gets two plus two. With history, the epic drops the Previous Goal Context section.
  const Case cases[] = {
      {"goal alone: six newlines before the manifest", goal_issue(), false,
       goal_head + "\n\n\n\n" + manifest + roster({"src/app.py"}) + TASK_COMPLETION},
      {"goal with history and previous context", history, false,
       goal_head + "\n\n" + history_text + "\n\n\n# Previous Goal Context\n```markdown\nAdded the parser.\n```\n" +
           manifest + roster({"src/app.py"}) + TASK_COMPLETION},
      {"no files, empty previous context", no_files, false, goal_head + "\n\n\n\n" + manifest + TASK_COMPLETION},
      {"no summary, empty history", no_summary, false,
       goal_head + "\n\n\n\n" + manifest + roster({"src/app.py"}) + TASK_COMPLETION},
      {"epic alone: four newlines", goal_issue(), true,
       epic_head + "\n\n" + manifest + roster({"src/app.py"}) + TASK_COMPLETION + MCP_RESEARCH},
      {"epic leaves out the previous context", history, true,
       epic_head + "\n\n" + history_text + manifest + roster({"src/app.py"}) + TASK_COMPLETION + MCP_RESEARCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prompt =
        c.epic ? aio::run(ro::detail::_build_epic_prompt(c.issue)) : aio::run(ro::detail::_build_goal_prompt(c.issue));
    EXPECT_EQ(prompt, c.expected);
  }
  // The roster carries each file's description as well as its path.
  EXPECT_NE(roster({"src/app.py"}).find("App."), std::string::npos);
}

TEST_F(RefineObjectiveTest, AsksTheModelWithReadOnlyToolsAndAppendsTheCatchAllQuestion) {
  const std::string catch_all(quarvo::env::CATCH_ALL_QUESTION);
  struct Case {
    const char* name;
    Json questions;
    bool epic;
    Json expected;
  };
  // Questions are passed through unchanged, including spaces and empty strings. The catch-all is
  // appended to any list that is not empty, even when it is already there; an empty list stays
  // empty.
  const Case cases[] = {
      {"no questions", Json::array(), false, Json::array()},
      {"two questions, kept as given", Json::array({" Which db? ", ""}), false,
       Json::array({{{"question", " Which db? "}}, {{"question", ""}}, {{"question", catch_all}}})},
      {"the catch-all asked already", Json::array({catch_all}), true,
       Json::array({{{"question", catch_all}}, {{"question", catch_all}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // model_ is shared across the cases, so only the request this case adds is checked.
    auto before = model_->requests().size();
    quarvo::Issue issue = goal_issue();
    issue.thinking = quarvo::ThinkingLevel::MAX;
    model_->push(closing({{"questions", c.questions}}));
    EXPECT_EQ(aio::run(ro::refine_objective(issue, c.epic)), c.expected);
    auto requests = model_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(sent_model(request), first_model(quarvo::LlmPurpose::REFINE_OBJECTIVE));
    // The request offers only the read-only tools plus the loader tools.
    EXPECT_EQ(offered_tools(request), with_loader_tools(READ_ONLY_TOOLS));
    EXPECT_EQ(reply_schema(request), expected_schema(request, quarvo::Questions::record_type()));
    std::string prompt =
        c.epic ? aio::run(ro::detail::_build_epic_prompt(issue)) : aio::run(ro::detail::_build_goal_prompt(issue));
    // The builders give the same prompt for the same issue, so rebuilding it here matches what was
    // sent.
    EXPECT_TRUE(carries(request, prompt));
  }
  EXPECT_TRUE(logged("info", "==REFINE_OBJECTIVE=="));
}

TEST_F(RefineObjectiveTest, PrefersTheGoalsFamily) {
  quarvo::Issue issue = goal_issue();
  issue.llm_family = quarvo::LlmFamily::GEMINI;
  model_->push(closing({{"questions", Json::array()}}));
  EXPECT_EQ(aio::run(ro::refine_objective(issue)), Json::array());
  // The issue's family is passed to the model choice, together with the default thinking level.
  EXPECT_EQ(sent_model(only_request()),
            first_model(quarvo::LlmPurpose::REFINE_OBJECTIVE, quarvo::ThinkingLevel::DEFAULT, std::string("GEMINI")));
}

}  // namespace
