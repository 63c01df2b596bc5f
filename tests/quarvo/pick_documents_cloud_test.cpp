// The file selection step against the local cloud's scripted model: the
// prompt it builds, the tools it offers, the model's second try after a bad
// reply, and the paths it keeps.

#include "quarvo/pick_documents.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/project_inventory.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "quarvo/utils.hpp"
#include "support/scripted_model.hpp"

namespace pd = quarvo::pick_documents;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;
using test_support::ScriptedTurn;

namespace {

// The three paths written to disk in SetUp and installed as the project's file list. Every path
// the step keeps must be one of these, spelled exactly this way.
const Paths PROJECT_FILES = {"src/app.py", "src/util.py", "docs/readme.md"};
// The exact text the built prompt must begin with. The prompt cases compare the whole string as
// head, sections, listing and tail, so any change to the wording or spacing around the sections
// fails them.
const std::string PROMPT_HEAD =
    "\n==QUA==SELECT_FILE_INSTRUCTIONS==RVO==\n\nHere is the information to get started:\n\n";
// The exact closing text of every prompt. It names closing_reply as the call that ends the task,
// which is the reply the scripted turns below imitate.
const std::string PROMPT_TAIL =
    "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to complete the task.\n";

// One scripted model turn that calls closing_reply with `files` as its only argument. Passing a
// plain string rather than an array gives the malformed reply that makes the step ask a second
// time.
ScriptedTurn closing(Json files) {
  return {.tool_calls = {{.name = "closing_reply", .arguments = {{"files", files}}}}};
}

// Fixture for a signed-in session against the scripted cloud. It has a small project on disk and
// one stored summary.
class PickDocumentsTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    // Base SetUp runs first. Info logs are recorded so `logged` can later find the step's closing
    // count line.
    ScriptedCloudTest::SetUp();
    record_info_logs();
    sign_in();
    // Registering the builtin tools puts their definitions into each request; the tool-offer
    // checks read them from the first request's text.
    quarvo::ai::tools::register_builtin_tools();
    for (const auto& f : PROJECT_FILES) {
      // The "src" and "docs" folders do not exist yet, so they are created before each one-line
      // file is written.
      std::filesystem::create_directories((project_ / f).parent_path());
      write(project_ / f, "# " + f + "\n");
    }
    // pick_documents filters the model's paths against this list, so it must match the files on
    // disk.
    quarvo::get_project_state().project_files = PROJECT_FILES;
    // Only src/app.py gets a summary row. The listing check at the end of the prompt test looks
    // for its "The app." text.
    quarvo::test_support::store_summary_rows(project_, {{"src/app.py", R"({"summary": "The app."})", "App."}});
  }
  // `issue` made the current goal; returns it.
  static quarvo::Issue set_issue(quarvo::Issue issue) {
    // The step is given the issue as an argument, and the workflow state holds the same goal, so
    // both sources agree.
    quarvo::get_workflow_state().issue = issue;
    return issue;
  }

  // A goal without "#focus" carries the focus list ["**"].
  static quarvo::Issue issue_with(Paths focus = {"**"}, Paths ignore = {}) {
    quarvo::Issue issue{.goal = "Fix the app"};
    issue.user_lists = {std::move(focus), std::move(ignore)};
    return issue;
  }
};

// The listing is computed separately and spliced in, so this test checks only how the goal's
// sections are assembled around it.
TEST_F(PickDocumentsTest, PromptHoldsTheGoalSectionsAndTheListing) {
  const std::vector<quarvo::Clarification> clarification = {{"Which part?", "The parser."}};
  quarvo::Issue full = issue_with({"src/**"});
  full.clarified_goal = "Fix the parser of the app";
  full.clarification = clarification;
  full.proposal = quarvo::Proposal{.text = "Rewrite parse()."};
  full.prev_goal_context = "Added the parser.";
  full.files = {"src/app.py"};
  // Each of these issues sets one optional field to an empty or disengaged value. All four must
  // give the same sections as a bare goal, so empty text counts as absent.
  quarvo::Issue empty = issue_with();
  empty.clarified_goal = "";
  empty.clarification.emplace();
  empty.prev_goal_context = std::optional<std::string>("");
  quarvo::Issue empty_text = issue_with();
  empty_text.proposal = quarvo::Proposal{.text = ""};
  quarvo::Issue no_context = issue_with();
  no_context.prev_goal_context = std::optional<std::string>();

  struct Case {
    const char* name;
    quarvo::Issue issue;
    std::string sections;  // between the head and the listing
  };
  // When present, the clarified goal replaces the plain goal in the Goal section. Absent sections
  // still leave their separating newlines, which is why the bare goal is followed by exactly
  // eight.
  const Case cases[] = {
      {"goal alone: eight newlines before the listing", issue_with(), "# Goal\nFix the app\n\n\n\n\n\n\n\n"},
      {"empty clarified goal, clarifications and context", empty, "# Goal\nFix the app\n\n\n\n\n\n\n\n"},
      {"a proposal without text", empty_text, "# Goal\nFix the app\n\n\n\n\n\n\n\n"},
      {"no summary of the previous goal", no_context, "# Goal\nFix the app\n\n\n\n\n\n\n\n"},
      {"every section", full,
       "# Goal\nFix the parser of the app\n\n# Clarification\n" + quarvo::print_clarification(clarification) +
           "\n\n# Proposal\nRewrite parse().\n\n\n# Previous Goal Context\n```markdown\nAdded the parser.\n```\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same inventory call the prompt uses, fed the issue's own files and its focus and ignore
    // lists. Any mismatch therefore shows up in the section text and not in the listing.
    std::string listing = aio::run(quarvo::project_inventory::project_inventory(
        PROJECT_FILES, c.issue.files, c.issue.user_lists.focus, c.issue.user_lists.ignore));
    EXPECT_EQ(aio::run(pd::detail::_build_prompt(c.issue)), PROMPT_HEAD + c.sections + listing + PROMPT_TAIL);
  }
  // The detailed summary of the goal's file is part of the listing.
  EXPECT_NE(aio::run(pd::detail::_build_prompt(full)).find("## src/app.py\n\n**File Summary**:\nThe app."),
            std::string::npos);
}

TEST_F(PickDocumentsTest, RetriesAfterABadReplyAndKeepsOnlyProjectFilesInFocus) {
  const quarvo::Issue issue = set_issue(issue_with({"src/**"}));
  // The first reply passes a string where an array is expected. The step rejects it and asks
  // again, and the second request carries the "Bad call" notice.
  model_->push(closing("src/app.py"));
  // Seven entries: a duplicate, a file outside the focus, a parent escape, an absolute path, an
  // unknown file and two valid paths. Only src/app.py and src/util.py survive, once each, so the
  // log reports 2.
  model_->push(closing(Json::array({"src/app.py", "src/app.py", "docs/readme.md", "../outside.py", "/etc/passwd",
                                    "src/missing.py", "src/util.py"})));

  Paths got = aio::run(pd::pick_documents(issue));
  // The order of the kept paths is not part of the contract, so it is sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Paths{"src/app.py", "src/util.py"}));
  EXPECT_TRUE(logged("info", "pick_documents returning 2 files."));

  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // With no family on the goal, the first request goes through the openai relay function.
  EXPECT_EQ(requests[0].function, "openai_relay");
  EXPECT_NE(requests[1].plain_text->find("Bad call to closing_reply"), std::string::npos);
  // Only the four read-only tools are offered.
  const std::string& first = *requests[0].plain_text;
  for (const char* tool : {"folder_contents", "fetch_document_digests", "open_document", "terminal_restricted"}) {
    EXPECT_NE(first.find(std::string("\"") + tool + "\""), std::string::npos) << tool;
  }
  for (const char* tool : {"store_document", "patch_document", "remove_document", "terminal_unrestricted"}) {
    EXPECT_EQ(first.find(std::string("\"") + tool + "\""), std::string::npos) << tool;
  }
}

TEST_F(PickDocumentsTest, RefusesEveryPathOutsideTheProjectList) {
  struct Case {
    const char* name;
    quarvo::Issue issue;
    Json reply;
  };
  // "./src/app.py" and "src/app.py " are not normalised, so they are refused. An ignore list of
  // "src/" refuses files that the "**" focus would allow. An empty array is a well-formed reply
  // that keeps nothing.
  const Case cases[] = {
      {"not project files", issue_with(), Json::array({"../secret.py", "/etc/passwd", "./src/app.py", "src/app.py "})},
      {"ignored by the goal", issue_with({"**"}, {"src/"}), Json::array({"src/app.py", "src/util.py"})},
      {"no paths at all", issue_with(), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quarvo::Issue issue = set_issue(c.issue);
    model_->push(closing(c.reply));
    EXPECT_TRUE(aio::run(pd::pick_documents(issue)).empty());
    EXPECT_TRUE(logged("info", "pick_documents returning 0 files."));
    // Each case pushes one turn, and it must be used up before the next case pushes its own.
    EXPECT_EQ(model_->remaining(), 0u);
  }
}

TEST_F(PickDocumentsTest, PrefersTheGoalsModelFamilyAndFailsOverAfterAModelFails) {
  quarvo::Issue issue = issue_with();
  // The goal names the Gemini family and the MAX thinking level, and the first request must use
  // that family's relay.
  issue.llm_family = quarvo::LlmFamily::GEMINI;
  issue.thinking = quarvo::ThinkingLevel::MAX;
  set_issue(issue);
  // The first request gets a server error. The step must try another model rather than fail, and
  // the second request takes the pushed closing reply.
  model_->push({.status = 500});
  model_->push(closing(Json::array({"docs/readme.md"})));
  EXPECT_EQ(aio::run(pd::pick_documents(issue)), Paths{"docs/readme.md"});
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].function, "gemini_relay");
}

}  // namespace
