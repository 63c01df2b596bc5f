// The epic condensing step against the scripted model.

#include "quarvo/condense_saga.hpp"

#include <stdexcept>

#include "quarvo/planning_fixture.hpp"

namespace cs = quarvo::condense_saga;

namespace {

// The fixture supplies the scripted model_, whose pushed replies answer requests in order.
class CondenseSagaTest : public quarvo::test_support::PlanningStepTest {};

TEST_F(CondenseSagaTest, AsksForAPlainSummaryAndTrimsIt) {
  // The epic goes into the prompt verbatim, inside a fence, even though it holds a fence of its
  // own.
  const std::string epic = "\nBuild a shop.\n```\nkeep this fence\n```\n";
  EXPECT_EQ(cs::detail::_build_prompt(epic),
            "Summarize the epic below in about 2000 characters\nor less if feasible. Preserve its overall intent and "
            "the constraints.\n\n# Epic\n```\n" +
                epic + "\n```\n");

  const std::string long_reply(2500, 'x');
  // The first reply is returned trimmed. The second, at 2500 characters, comes back whole despite
  // the 2000-character target, so no length cut is applied.
  model_->push({.text = "\n  A shop.  \n"});
  model_->push({.text = long_reply});
  // MAX thinking and the GEMINI family are chosen here so the test can show they do not change the
  // model used.
  set_issue({.goal = "g", .thinking = quarvo::ThinkingLevel::MAX, .llm_family = quarvo::LlmFamily::GEMINI});
  EXPECT_EQ(aio::run(cs::condense_saga(epic)), "A shop.");
  EXPECT_EQ(aio::run(cs::condense_saga("short")), long_reply);

  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The summaries list at the default level, whatever the goal chose; no tools, no reply model.
  EXPECT_EQ(sent_model(requests[0]), first_model(quarvo::LlmPurpose::SUMMARIES));
  EXPECT_TRUE(declarations(requests[0]).empty());
  EXPECT_TRUE(carries(requests[0], cs::detail::_build_prompt(epic)));
}

TEST_F(CondenseSagaTest, ABlankReplyIsAnError) {
  // A reply of whitespace alone counts as empty.
  model_->push({.text = " \n\t "});
  try {
    aio::run(cs::condense_saga("An epic"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The epic summarizer returned an empty or invalid summary.");
  }
}

}  // namespace
