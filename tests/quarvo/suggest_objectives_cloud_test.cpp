// The goal-set step against the scripted model: the revision sections, the
// prompt piece by piece, and the request's tools, reply model and model list.

#include "quarvo/suggest_objectives.hpp"

#include "quarvo/planning_fixture.hpp"
#include "quarvo/reply_shapes.hpp"

namespace so = quarvo::suggest_objectives;

namespace {

using Json = nlohmann::ordered_json;

// The revision instruction; it is added whenever goals or feedback are given.
const std::string INSTRUCTION =
    "If previous goals and feedback are provided, revise the complete goal set in response to the feedback. Return "
    "every goal in the new set, not only changed goals. If the feedback contradicts the epic, prioritize the epic.";

class SuggestObjectivesTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(SuggestObjectivesTest, RevisionSectionsDependOnlyOnWhichInputIsGiven) {
  const Json two_goals = Json::array({{{"short_desc", "Café menu"}, {"text", "Add it"}, {"dev_time", 3}},
                                      {{"text", "Docs"}, {"short_desc", "😀"}, {"dev_time", 1.5}}});
  const std::string two_goals_json =
      "[\n  {\n    \"short_desc\": \"Caf\\u00e9 menu\",\n    \"text\": \"Add it\",\n    \"dev_time\": 3\n  },\n"
      "  {\n    \"text\": \"Docs\",\n    \"short_desc\": \"\\ud83d\\ude00\",\n    \"dev_time\": 1.5\n  }\n]";
  // A list whose string is not valid UTF-8, so the JSON dump cannot encode it.
  const Json not_json = Json::array({"a\xff"});
  struct Case {
    const char* name;
    std::optional<Json> goals;
    std::optional<std::string> feedback;
    std::string goals_section, feedback_section, instruction;
  };
  // The goals section depends only on the goals, and the feedback section only on the feedback.
  // Either one being present, even as an empty list or empty text, adds the instruction.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "", "", ""},
      {"feedback only", std::nullopt, "Split it", "", "\n# User Feedback\nSplit it\n", INSTRUCTION},
      {"an empty goal list", Json::array(), std::nullopt, "\n# Previous Goal Set\n```json\n[]\n```\n", "", INSTRUCTION},
      {"empty feedback still counts", std::nullopt, "", "", "\n# User Feedback\n\n", INSTRUCTION},
      {"two goals, keys in order, escaped", two_goals, "More",
       "\n# Previous Goal Set\n```json\n" + two_goals_json + "\n```\n", "\n# User Feedback\nMore\n", INSTRUCTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [goals, feedback, instruction] = so::detail::_build_refinement_sections(c.goals, c.feedback);
    EXPECT_EQ(goals, c.goals_section);
    EXPECT_EQ(feedback, c.feedback_section);
    EXPECT_EQ(instruction, c.instruction);
  }
  // A value that JSON cannot hold is shown in its text form between the same fences.
  auto [goals, feedback, instruction] = so::detail::_build_refinement_sections(not_json, std::nullopt);
  EXPECT_TRUE(goals.starts_with("\n# Previous Goal Set\n```json\n['a"));
  EXPECT_TRUE(goals.ends_with("']\n```\n"));
  // Goals alone are enough to add the instruction.
  EXPECT_EQ(instruction, INSTRUCTION);
}

TEST_F(SuggestObjectivesTest, PromptIsPutTogetherFromItsPieces) {
  const std::string tail = "\n\n# Codebase Folder Structure\n" + tree() + "\n\n# Relevant Files Manifest\n" +
                           roster({"src/app.py"}) +
                           "\n\n# Task Completion\nYou **must** call `closing_reply` and return its output to "
                           "complete the task.\n";
  quarvo::Issue issue = goal_issue();
  issue.clarified_goal = "";
  set_issue(issue);
  // With an empty clarified goal the epic falls back to "Fix the app", and the absent AGENTS.md
  // and revision parts leave only runs of newlines.
  EXPECT_EQ(aio::run(so::detail::_build_prompt()),
            "\n==QUA==DECOMPOSE_EPIC_TO_GOALS==RVO==\n\n\n\n# Epic\nFix the app\n\n\n\n\n\n" + tail);

  // This step puts AGENTS.md under its own heading, a different wording from the proposal step.
  write(project_ / "AGENTS.md", "Keep goals small.");
  issue.clarified_goal = "Fix the app well";
  set_issue(issue);
  // An empty goal list still yields a "[]" section, placed before the feedback and the
  // instruction.
  EXPECT_EQ(aio::run(so::detail::_build_prompt(Json::array(), "Fewer")),
            "\n==QUA==DECOMPOSE_EPIC_TO_GOALS==RVO==\n\n# AGENTS.md\nTreat these repository instructions as "
            "advisory:\n\n```markdown\nKeep goals small.\n```\n\n\n# Epic\nFix the app well\n\n\n# Previous Goal "
            "Set\n```json\n[]\n```\n\n\n\n# User Feedback\nFewer\n\n\n" +
                INSTRUCTION + tail);
}

TEST_F(SuggestObjectivesTest, RequestCarriesTheGoalSetToolsAndReturnsTheGoalSet) {
  quarvo::Issue issue = goal_issue();
  // The issue asks for MAX, yet the expected model below is looked up without a thinking level.
  issue.thinking = quarvo::ThinkingLevel::MAX;
  set_issue(issue);
  const Json goal_set = {{"slug", "app-fix"},
                         {"goals", Json::array({{{"short_desc", "Parser"}, {"text", "Fix it"}, {"dev_time", 2}}})}};
  model_->push(closing(goal_set));
  // The goal set from the closing tool is returned exactly as the model sent it.
  EXPECT_EQ(aio::run(so::suggest_objectives(std::nullopt, "Go")), goal_set);
  auto request = only_request();
  EXPECT_EQ(sent_model(request), first_model(quarvo::LlmPurpose::EPIC_GOALS));
  // Only the read-only tools with the loader tools are offered; this step has no extra tool of its
  // own.
  EXPECT_EQ(offered_tools(request), with_loader_tools(READ_ONLY_TOOLS));
  EXPECT_EQ(reply_schema(request), expected_schema(request, quarvo::EpicGoals::record_type()));
  EXPECT_TRUE(carries(request, aio::run(so::detail::_build_prompt(std::nullopt, "Go"))));
}

}  // namespace
