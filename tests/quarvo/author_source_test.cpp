// The code-writing step's prompts and its choice of thinking level.

#include "quarvo/author_source.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "support/log_capture.hpp"

namespace as = quarvo::author_source;
namespace asd = quarvo::author_source::detail;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;
using quarvo::ThinkingLevel;

namespace {

// Checks the exact text of the goal and subtask prompts that the code-writing step builds, the
// layout of its introduction and MCP text constants, how it picks a thinking level, and how it
// reads a subtask's dev_time. The golden strings rebuild each prompt from its sections, so any
// change to headings, blank lines or section order must be mirrored here. The builders take the
// issue from the workflow state and the file list from the project state, so each test sets both
// before calling a detail function. SetUp stores summaries for src/app.py and old.py only.
const std::string PLACEHOLDER_END = "\n\n==QUA==AUTHOR_SOURCE_INSTRUCTIONS==RVO==\n\n";
// Appended after the fenced epic, and only when the epic text is not blank.
const std::string SCOPE_NOTE =
    "Use the epic text for context, but treat this goal's requirements and acceptance criteria as the boundaries of "
    "the work. **Do not** implement broader epic work that is not needed to satisfy this goal; other parts of the "
    "epic will be covered by separate goals.";
// Ends every goal prompt. SUBTASK_COMPLETION adds the mandate reminder after it.
const std::string GOAL_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `closing_reply` tool and return its output to\ncomplete the task.\n";
const std::string SUBTASK_COMPLETION =
    GOAL_COMPLETION +
    "\nRemember, **do not** exceed the mandate of this subtask, **only** do as\nthe subtask's requirements and "
    "acceptance criteria dictate.\n";
// Written to AGENTS.md by the tests. The prompt wraps it in a markdown fence under the advisory
// heading.
const std::string AGENTS_TEXT = "Run the tests.\n\nKeep it short.";
const std::string AGENTS_SECTION =
    "# AGENTS.md\nThe repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md file "
    "as advisory:\n\n```markdown\n" +
    AGENTS_TEXT + "\n```\n";

// old.py and src/util.py serve as deletion entries. src/util.py and docs/readme.md have no stored
// summary, so they show the no-summary text.
const Paths PROJECT_FILES = {"src/app.py", "src/util.py", "docs/readme.md", "old.py"};

class AuthorSourceTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    // Each row gives a path, an empty JSON object and the summary text that appears after " : " in
    // the manifest.
    quarvo::test_support::store_summary_rows(project_, {{"src/app.py", "{}", "The app."}, {"old.py", "{}", "Old."}});
  }
  // Replaces the whole issue, so any field the argument leaves unset returns to its default
  // between cases.
  static quarvo::Issue& set_issue(quarvo::Issue issue) { return quarvo::get_workflow_state().issue = std::move(issue); }
  std::string tree() {
    // Builds the tree of the whole project_files with both flags set. The checks below show that
    // it lists folders such as docs but not file names such as app.py.
    Paths lines = aio::run(quarvo::codebase::build_tree(quarvo::get_project_state().project_files, true, true));
    std::string out;
    // Joins the lines with single newlines and no trailing newline.
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
  }
};

// The goal prompt as its pieces make it.
std::string goal_golden(const std::string& agents, const std::string& goal, const std::string& plan,
                        const std::string& deletions, const std::string& tree, const std::string& roster,
                        const std::string& epic) {
  // Section order is introduction, AGENTS section, goal, fenced plan, deletions, folder tree,
  // manifest, epic block and completion. The epic argument arrives already framed with its
  // surrounding blank lines and scope note, or as empty text, in which case the manifest runs
  // straight into the completion.
  return std::string(asd::GOAL_INTRODUCTION) + agents + "\n\n# Goal\n" + goal + "\n\n# Plan\n```markdown\n" + plan +
         "\n```\n\n# Files Authorized for Deletion\n" + deletions + "\n\n# Codebase Folder Structure\n" + tree +
         "\n\n# Relevant Files Manifest\n" + roster + "\n\n" + epic + GOAL_COMPLETION;
}

TEST_F(AuthorSourceTest, GoalPromptIsMadeOfItsPieces) {
  // The epic keeps its leading newline and spaces inside the fence, so the builder does not trim a
  // non-blank epic. Only an epic that is all whitespace is dropped, as blank_epic shows.
  const std::string epic = "\n  Ship the parser.\n\n";
  const quarvo::Issue base{.goal = "Fix the app"};
  quarvo::Issue full = base;
  full.clarified_goal = "Fix the app's parser";
  full.files = {"src/app.py", "docs/readme.md"};
  full.proposal = quarvo::Proposal{.text = "Rewrite parse().", .remove_documents = {"old.py", "src/util.py"}};
  full.epic_text = epic;
  quarvo::Issue blank_epic = base;
  // An empty clarified goal falls back to the goal text.
  blank_epic.clarified_goal = "";
  blank_epic.proposal = quarvo::Proposal{.text = "Plan."};
  blank_epic.epic_text = " \n\t";
  quarvo::Issue empty_plan = base;
  // A proposal with default fields gives an empty plan body, unlike a missing proposal, which
  // gives "No proposal available".
  empty_plan.proposal = quarvo::Proposal{};

  // Only the issue's own files appear, in the issue's order. docs/readme.md has no stored summary.
  const std::string roster = "- src/app.py : The app.\n- docs/readme.md : Unable to retrieve summary";
  const std::string epic_section = "\n\n# Epic\n```\n" + epic + "\n```\n\n" + SCOPE_NOTE + "\n\n";
  struct Case {
    const char* name;
    quarvo::Issue issue;
    bool with_files_and_agents;
    std::string want_goal, want_plan, want_deletions, want_roster, want_epic;
  };
  // Without project files the manifest is empty. Without a deletion list the deletions section
  // reads "(None)".
  const Case cases[] = {
      {"nothing but the goal, no project files", base, false, "Fix the app", "No proposal available", "(None)", "", ""},
      {"every section", full, true, "Fix the app's parser", "Rewrite parse().", "- old.py\n- src/util.py", roster,
       epic_section},
      {"an empty clarified goal and a blank epic", blank_epic, true, "Fix the app", "Plan.", "(None)", "", ""},
      {"an empty plan text", empty_plan, true, "Fix the app", "", "(None)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvo::get_project_state().project_files = c.with_files_and_agents ? PROJECT_FILES : Paths{};
    if (c.with_files_and_agents) {
      write(project_ / "AGENTS.md", AGENTS_TEXT);
    } else {
      // Removing a file that does not exist returns false without throwing, so the first case can
      // run on a fresh project.
      std::filesystem::remove(project_ / "AGENTS.md");
    }
    set_issue(c.issue);
    // The AGENTS section appears only when the file was written for this case.
    std::string agents = c.with_files_and_agents ? AGENTS_SECTION : "";
    EXPECT_EQ(aio::run(asd::_build_prompt_for_goal()),
              goal_golden(agents, c.want_goal, c.want_plan, c.want_deletions, tree(), c.want_roster, c.want_epic));
  }
  // The tree is the folders-only one of the whole project, not of the goal's files.
  quarvo::get_project_state().project_files = PROJECT_FILES;
  set_issue(full);
  std::string prompt = aio::run(asd::_build_prompt_for_goal());
  // The folder tree in the prompt matches tree() exactly and is followed by a blank line.
  EXPECT_NE(prompt.find("# Codebase Folder Structure\n" + tree() + "\n\n"), std::string::npos);
  EXPECT_NE(tree().find("docs"), std::string::npos);
  EXPECT_EQ(tree().find("app.py"), std::string::npos);
  // Without an AGENTS.md and an epic, the introduction runs straight into the goal and the roster into the end.
  set_issue(blank_epic);
  prompt = aio::run(asd::_build_prompt_for_goal());
  // AGENTS.md is left over from the loop's last case, so its section sits between the placeholder
  // line and the goal.
  EXPECT_NE(prompt.find(PLACEHOLDER_END + AGENTS_SECTION + "\n\n# Goal\n"), std::string::npos);
  std::filesystem::remove(project_ / "AGENTS.md");
  prompt = aio::run(asd::_build_prompt_for_goal());
  // With neither AGENTS.md nor an epic, the introduction's placeholder is followed directly by the
  // goal heading.
  EXPECT_NE(prompt.find(PLACEHOLDER_END + "\n\n# Goal\nFix the app\n"), std::string::npos);
  // blank_epic names no files, so the empty manifest, the two joining newlines and the
  // completion's own leading blank line meet here.
  EXPECT_TRUE(prompt.ends_with("# Relevant Files Manifest\n\n\n" + GOAL_COMPLETION));
}

TEST_F(AuthorSourceTest, SubtaskPromptCarriesItsOwnFilesAndDeletionsOnly) {
  quarvo::get_project_state().project_files = PROJECT_FILES;
  write(project_ / "AGENTS.md", AGENTS_TEXT);
  // The issue's files, deletion list and epic text must not reach the subtask prompt. Only its
  // goal and plan do.
  quarvo::Issue issue{.goal = "Fix the app", .files = {"docs/readme.md"}};
  issue.clarified_goal = "Fix the parser";
  issue.proposal = quarvo::Proposal{.text = "Step one, step two.", .remove_documents = {"src/util.py"}};
  issue.epic_text = "The whole epic";
  set_issue(issue);
  const Json subtask = {{"task_id", "ST-1"},
                        {"instructions", "Rewrite parse() only."},
                        {"modify_files", {"src/app.py", "src/util.py"}},
                        {"context_files", {"src/util.py", "docs/readme.md"}},
                        {"remove_documents", {"old.py"}}};
  std::string prompt = aio::run(asd::_build_prompt_for_subtask(subtask));

  // The MCP block follows the AGENTS section and ends with the instructions heading, so the
  // instructions text comes right after it. The tree heading here reads "File Structure", though
  // the test expects the same tree() output.
  const std::string head = std::string(asd::SUBTASK_INTRODUCTION) + AGENTS_SECTION + std::string(asd::MCP_TOOL_USE) +
                           "Rewrite parse() only.\n\n# Goal\nFix the parser\n\n# Plan\n```markdown\nStep one, step "
                           "two.\n```\n\n# Files Authorized for Deletion in This Subtask\n- old.py\n\n# Codebase File "
                           "Structure\n" +
                           tree() + "\n\n# Relevant Files Manifest\n";
  ASSERT_TRUE(prompt.starts_with(head)) << prompt;
  ASSERT_TRUE(prompt.ends_with(SUBTASK_COMPLETION)) << prompt;
  // The roster names each of the subtask's files once, in any order.
  std::string roster = prompt.substr(head.size(), prompt.size() - head.size() - SUBTASK_COMPLETION.size());
  Paths lines;
  // Using start <= size keeps a trailing empty piece, so a manifest ending in a newline would add
  // an empty line and fail the comparison.
  for (std::size_t start = 0; start <= roster.size();) {
    std::size_t end = std::min(roster.find('\n', start), roster.size());
    lines.push_back(roster.substr(start, end - start));
    start = end + 1;
  }
  // Sorting removes any dependence on the order in which the builder merges the lists.
  std::sort(lines.begin(), lines.end());
  // The expected lines are the union of modify_files, context_files and remove_documents, each
  // file once. src/util.py is in two lists but appears once, and old.py comes only from
  // remove_documents.
  EXPECT_EQ(lines, (Paths{"- docs/readme.md : Unable to retrieve summary", "- old.py : Old.", "- src/app.py : The app.",
                          "- src/util.py : Unable to retrieve summary"}));
  // Subtask prompts carry no epic section even though the issue has epic text.
  EXPECT_EQ(prompt.find("# Epic"), std::string::npos);

  // Without an AGENTS.md, lists or proposal: the MCP block follows the introduction, no deletions, an empty roster.
  std::filesystem::remove(project_ / "AGENTS.md");
  // A bare issue has no proposal and no files, which gives "No proposal available", "(None)" and
  // an empty manifest.
  set_issue({.goal = "Fix the app"});
  EXPECT_EQ(aio::run(asd::_build_prompt_for_subtask({{"instructions", "Do it."}})),
            std::string(asd::SUBTASK_INTRODUCTION) + std::string(asd::MCP_TOOL_USE) +
                "Do it.\n\n# Goal\nFix the app\n\n# Plan\n```markdown\nNo proposal available\n```\n\n# Files "
                "Authorized for Deletion in This Subtask\n(None)\n\n# Codebase File Structure\n" +
                tree() + "\n\n# Relevant Files Manifest\n" + SUBTASK_COMPLETION);
}

// A subtask without an instructions key makes the prompt build throw.
TEST_F(AuthorSourceTest, SubtaskWithoutInstructionsFailsTheBuild) {
  set_issue({.goal = "Fix the app"});
  EXPECT_ANY_THROW(aio::run(asd::_build_prompt_for_subtask({{"modify_files", {"src/app.py"}}})));
}

// The introductions: "# Task", a paragraph, five labelled items laid out as a
// Markdown list, and the placeholder line.
TEST_F(AuthorSourceTest, IntroductionsListTheirLabelsInOrderAndEndWithThePlaceholder) {
  // Each case pairs an introduction text with the labels its list must contain, in order.
  struct Case {
    const char* name;
    std::string_view text;
    Paths labels;
  };
  const Case cases[] = {
      {"goal",
       asd::GOAL_INTRODUCTION,
       {"Goal", "Plan", "Codebase Folder Structure", "Relevant Files Manifest", "Epic (Optional)"}},
      {"subtask",
       asd::SUBTASK_INTRODUCTION,
       {"Subtask Instructions", "Goal", "Plan", "Codebase Folder Structure", "Relevant Files Manifest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.text);
    EXPECT_TRUE(text.starts_with("# Task\n"));
    EXPECT_TRUE(text.ends_with(PLACEHOLDER_END));
    std::size_t at = 0;
    for (const auto& label : c.labels) {
      // Each label is searched for after the previous match, so this checks order as well as
      // presence. Moving at one past the match stops the next search from finding the same item.
      std::size_t found = text.find("\n\n    - " + label + ": ", at);
      ASSERT_NE(found, std::string::npos) << label;
      at = found + 1;
    }
    // Inside the list every line is an item, a six-space continuation or empty.
    std::size_t list_start = text.find("\n    - ") + 1;
    std::size_t list_end = text.find("\n\n", text.rfind("\n    - ") + 1);
    std::string list = text.substr(list_start, list_end - list_start);
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = std::min(list.find('\n', start), list.size());
      std::string line = list.substr(start, end - start);
      // A continuation line has exactly six leading spaces, so the seventh character must not be a
      // space.
      EXPECT_TRUE(line.empty() || line.starts_with("    - ") || (line.starts_with("      ") && line[6] != ' ')) << line;
      start = end + 1;
    }
  }
  std::string mcp(asd::MCP_TOOL_USE);
  EXPECT_TRUE(mcp.starts_with("\n\n# MCP Tool Use\n"));
  // This ending is why, in the subtask prompt, the subtask's instructions follow the MCP block
  // directly.
  EXPECT_TRUE(mcp.ends_with(" Never guess or alter identifiers.\n\n# Subtask Instructions\n"));
  for (const char* tool : {"`seek_server_capabilities`", "`enable_server_capability`", "`seek_server_assets`",
                           "`open_server_asset`", "`server_name`", "`tool_name`", "`uri`"}) {
    EXPECT_NE(mcp.find(tool), std::string::npos) << tool;
  }
}

TEST_F(AuthorSourceTest, ThinkingLevelFollowsTheIssueThenTheOverrideThenTheSubtaskEstimate) {
  // Captures the step's logger so each case can check which lines it added.
  test_support::LogCapture log(quarvo::logger::get("quarvo.author_source"));
  using Override = std::optional<as::ThinkingChoice>;
  struct Case {
    const char* name;
    ThinkingLevel issue_thinking;
    std::optional<Json> subtask;
    Override thinking_override;
    ThinkingLevel want;
    std::string want_log;  // empty: no elevation line
  };
  // A subtask with a task id and no estimate. with() copies it and sets one key.
  const Json ST = {{"task_id", "ST-1"}};
  auto with = [](Json subtask, const char* key, Json value) {
    subtask[key] = std::move(value);
    return subtask;
  };
  // A non-DEFAULT issue level wins outright. Next comes the override, given as a level or as text
  // matched regardless of case; "turbo" names no level and gives DEFAULT here. Last, a subtask
  // dev_time above 16 (16 itself stays DEFAULT) raises the level to MORE and logs one info line.
  // The estimate is logged as a parsed float, so 20 and " 24 " print as 20.0 and 24.0, and a
  // missing task id prints as <unknown>.
  const std::vector<Case> cases = {
      {"the issue's level wins over the override", ThinkingLevel::FAST, std::nullopt, ThinkingLevel::MORE,
       ThinkingLevel::FAST, ""},
      {"and over the estimate", ThinkingLevel::MAX, with(ST, "dev_time", 40), std::nullopt, ThinkingLevel::MAX, ""},
      {"an override named in lower case", ThinkingLevel::DEFAULT, std::nullopt, std::string("max"), ThinkingLevel::MAX,
       ""},
      {"an override that names no level", ThinkingLevel::DEFAULT, std::nullopt, std::string("turbo"),
       ThinkingLevel::DEFAULT, ""},
      {"the whole goal at MORE", ThinkingLevel::DEFAULT, std::nullopt, ThinkingLevel::MORE, ThinkingLevel::MORE, ""},
      {"an override in mixed case", ThinkingLevel::DEFAULT, std::nullopt, std::string("More"), ThinkingLevel::MORE, ""},
      {"the override wins over the estimate", ThinkingLevel::DEFAULT, with(ST, "dev_time", 40), std::string("fast"),
       ThinkingLevel::FAST, ""},
      {"an estimate of exactly 16 hours", ThinkingLevel::DEFAULT, with(ST, "dev_time", 16), std::nullopt,
       ThinkingLevel::DEFAULT, ""},
      {"16.5 hours", ThinkingLevel::DEFAULT, with(ST, "dev_time", 16.5), std::nullopt, ThinkingLevel::MORE,
       "Elevating thinking to MORE for subtask ST-1 due to dev_time=16.5"},
      {"24 hours as text", ThinkingLevel::DEFAULT, with({{"task_id", "ST-2"}}, "dev_time", " 24 "), std::nullopt,
       ThinkingLevel::MORE, "Elevating thinking to MORE for subtask ST-2 due to dev_time=24.0"},
      {"no task id", ThinkingLevel::DEFAULT, Json{{"dev_time", 20}}, std::nullopt, ThinkingLevel::MORE,
       "Elevating thinking to MORE for subtask <unknown> due to dev_time=20.0"},
      {"an estimate that is no number", ThinkingLevel::DEFAULT, with(ST, "dev_time", "a week"), std::nullopt,
       ThinkingLevel::DEFAULT, ""},
      {"no estimate", ThinkingLevel::DEFAULT, ST, std::nullopt, ThinkingLevel::DEFAULT, ""},
      {"an empty subtask", ThinkingLevel::DEFAULT, Json::object(), std::nullopt, ThinkingLevel::DEFAULT, ""},
      {"a whole goal is never raised", ThinkingLevel::DEFAULT, std::nullopt, std::nullopt, ThinkingLevel::DEFAULT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_issue({.goal = "g", .thinking = c.issue_thinking});
    // The count taken before the call lets the test isolate the lines this case added.
    std::size_t before = log.lines().size();
    EXPECT_EQ(asd::_select_thinking_for_call(c.subtask, c.thinking_override), c.want);
    auto lines = log.lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    if (c.want_log.empty()) {
      // The streamed message is built only when the check fails, and then added is not empty, so
      // front() has an element.
      EXPECT_TRUE(added.empty()) << added.front();
    } else {
      // Captured lines are prefixed with the level name and a space.
      EXPECT_EQ(added, std::vector<std::string>{"info " + c.want_log});
    }
  }
}

TEST_F(AuthorSourceTest, DevTimeParsesAsPythonFloatDoes) {
  struct Case {
    Json value;
    std::optional<double> want;
  };
  // Booleans count as 1 and 0, surrounding whitespace is stripped, and an underscore between
  // digits is accepted. Units, empty text, a hex prefix, null and arrays give no value.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {3, 3.0},
      {2.5, 2.5},
      {true, 1.0},
      {false, 0.0},
      {" 7.25\n", 7.25},
      {"1_0", 10.0},
      {"3 hours", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(asd::_parse_dev_time(c.value), c.want);
  }
}

}  // namespace
