// The previous goal context step against the scripted model.

#include "quarvo/prior_objective_background.hpp"

#include "quarvo/planning_fixture.hpp"

namespace pob = quarvo::prior_objective_background;

namespace {

// Adds the path of the previous goal's context file, inside the project's private folder; the
// tests put a directory there, or bytes the loader fails on, to reach the skip paths.
class PriorObjectiveBackgroundTest : public quarvo::test_support::PlanningStepTest {
 protected:
  std::filesystem::path context_file() const { return project_ / ".quarvo/prev_goal_context.md"; }
};

// Three ways of having nothing to read: no file, a directory at the path, and a file whose read
// fails with a warning. In each case the result is nullopt and no request is sent.
TEST_F(PriorObjectiveBackgroundTest, NoReadableFileMeansNoContextAndNoRequest) {
  const quarvo::Issue issue = goal_issue();
  EXPECT_EQ(aio::run(pob::prior_objective_background(issue)), std::nullopt);
  EXPECT_TRUE(logged("info", "No last goal context file found; skipping summarisation."));

  // The directory must be removed before the next case, because that case writes a file at the
  // same path.
  std::filesystem::create_directories(context_file());
  EXPECT_EQ(aio::run(pob::prior_objective_background(issue)), std::nullopt);
  std::filesystem::remove(context_file());

  write(context_file(), "# Goal\n\xff\xfe\n");
  EXPECT_EQ(aio::run(pob::prior_objective_background(issue)), std::nullopt);
  EXPECT_TRUE(logged("warning", "Unable to read previous goal context from " + context_file().string() + ": "));
  EXPECT_TRUE(logged("info", "Previous goal context file could not be read; skipping summarisation."));
  EXPECT_TRUE(model_->requests().empty());
}

TEST_F(PriorObjectiveBackgroundTest, SummarisesTheFileAndReturnsTheReplyAsGiven) {
  // Both "\r\n" and a lone "\r" come back as "\n", so the prompt is built from the normalised
  // text.
  write(context_file(), "# Goal\r\nFix it\rDone\n");
  EXPECT_EQ(pob::detail::_load_prev_goal_context(context_file()), "# Goal\nFix it\nDone\n");
  const std::string prompt = pob::detail::_build_prompt("# Goal\nFix it\nDone\n");
  EXPECT_TRUE(
      prompt.starts_with("\n# Task\nA task was previously completed and the details of the task provide "
                         "useful\ncontext for any new related tasks."));
  EXPECT_TRUE(
      prompt.ends_with("for a developer to read as context for new related tasks.\n\n# Previous Task "
                       "Details\n```markdown\n# Goal\nFix it\nDone\n\n```\n"));

  quarvo::Issue issue = goal_issue();
  issue.llm_family = quarvo::LlmFamily::GEMINI;
  // Two scripted turns. The first reply is returned untouched, spaces and trailing newline
  // included. The second, empty, reply makes the next call return nullopt.
  model_->push({.text = "  The parser was fixed.\n"});
  model_->push({.text = ""});
  EXPECT_EQ(aio::run(pob::prior_objective_background(issue)), "  The parser was fixed.\n");
  EXPECT_EQ(aio::run(pob::prior_objective_background(goal_issue())), std::nullopt);
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // A GEMINI family on the issue picks the first summaries model for that family. The second issue
  // has no family, so it gets the default first model.
  EXPECT_EQ(sent_model(requests[0]),
            first_model(quarvo::LlmPurpose::SUMMARIES, quarvo::ThinkingLevel::DEFAULT, std::string("GEMINI")));
  EXPECT_EQ(sent_model(requests[1]), first_model(quarvo::LlmPurpose::SUMMARIES));
  // The summarising request offers no tools and carries the whole prompt as one JSON string.
  EXPECT_TRUE(declarations(requests[0]).empty());
  EXPECT_TRUE(carries(requests[0], prompt));
}

}  // namespace
