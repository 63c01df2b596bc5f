// The epic's goal review and the goal-set file: slugs and file names, the
// file's text, and the review driven through a recording window against the
// scripted model.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/planning_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace op = quarvo::objective_pipeline;
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

Json goal(const std::string& short_desc, const std::string& text, int dev_time) {
  return {{"short_desc", short_desc}, {"text", text}, {"dev_time", dev_time}};
}

// Records each prefill of the input box; a prefill fails while `fail_prefill` is set.
class EpicWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // Appends to `prefills` before the failure check, so a prefill that throws is still recorded,
  // while the base window only receives the text when it does not throw and so keeps its previous
  // box contents.
  void set_input_text(std::string_view text) override {
    prefills.emplace_back(text);
    if (fail_prefill) throw std::runtime_error("the box is gone");
    RecordingWindow::set_input_text(text);
  }
  Strings prefills;
  bool fail_prefill = false;
};

class PipelineEpicTest : public quarvo::test_support::PlanningStepTest {
 protected:
  // The window is built after the base SetUp because it takes the global state. The epic starts as
  // an empty object so each test sees only what the steps under test add, which the full-auto test
  // checks field by field.
  void SetUp() override {
    PlanningStepTest::SetUp();
    window_ = std::make_unique<EpicWindow>(quarvo::get_state());
    get_workflow_state().epic = Json::object();
  }
  // Releases the window before the base fixture tears down, the reverse of the order in SetUp.
  void TearDown() override {
    window_.reset();
    PlanningStepTest::TearDown();
  }

  quarvo::WorkflowState& get_workflow_state() { return quarvo::get_workflow_state(); }
  fs::path goals_dir() const { return project_ / ".quarvo"; }
  // Needs both text and style to match; a line with the right text in another style does not
  // count.
  bool printed(const std::string& text, const std::string& style) const {
    for (const auto& line : lines()) {
      if (line.text == text && line.style == style) return true;
    }
    return false;
  }
  // The issue of an epic typed with `directives`.
  quarvo::Issue& epic_issue(std::string goal, Strings directives = {}) {
    // Starts from the fixture's default goal issue and returns the reference `set_issue` hands
    // back, so callers can set `clarified_goal` on the stored issue in the same statement.
    quarvo::Issue issue = goal_issue();
    issue.goal = std::move(goal);
    issue.directives = std::move(directives);
    return set_issue(std::move(issue));
  }

  std::unique_ptr<EpicWindow> window_;
};

// As the cases show, only the part after the last '/' is kept. A run of other characters becomes
// one '-', so "résumé" gives "r-sum", while a literal '-' is kept ("a - b" gives "a---b"). Leading
// and trailing separators are dropped, and a number is dumped as text. A result left empty, such
// as from "..", "/", null or "", falls back to "epic-goals".
TEST_F(PipelineEpicTest, SafeSlugKeepsOneShortFileNameInTheGoalFolder) {
  const std::string hundred(100, 'a');
  struct Case {
    Json slug;
    std::string name;
  };
  const Case cases[] = {
      {"My Epic: Phase 1!", "My-Epic-Phase-1"},
      {"../../etc/passwd", "passwd"},
      {"Auth/Login: Phase 2", "Login-Phase-2"},
      {"a/b/", "b"},
      {"a - b", "a---b"},
      {"a-!b", "a--b"},
      {"release 1.2 notes", "release-1.2-notes"},
      {"résumé", "r-sum"},
      {"..", "epic-goals"},
      {"...", "epic-goals"},
      {"/", "epic-goals"},
      {42, "42"},
      {nullptr, "epic-goals"},
      {"", "epic-goals"},
      {hundred + "bcd", hundred},
      {std::string(99, 'x') + "-.tail", std::string(99, 'x')},
  };
  for (const auto& c : cases) {
    // The dumped slug labels a failing case, because strings, a number and null are mixed in the
    // table.
    SCOPED_TRACE(c.slug.dump());
    EXPECT_EQ(op::_safe_epic_slug(c.slug), c.name);
  }
}

TEST_F(PipelineEpicTest, WriterTakesTheFirstFreeNameAndWritesTheSections) {
  // The second goal has no "text", so its section gets an empty body between the checkbox line and
  // its directives.
  const Json goal_set = {
      {"goals", Json::array({goal("One", "\n\nFirst goal.\n\nSecond line.\n", 2), Json{{"short_desc", "No text"}}})}};
  // Expected layout: the epic text trimmed, then the epic directives one per line. Each goal
  // follows under "# ===GOAL===" with an unchecked "Complete" box, its trimmed text and the goal
  // directives. Blank lines separate the blocks, and the file ends with one newline.
  const std::string text =
      "# ===EPIC===\n\nThe epic.\n\n#commit\n#focus(src/**)"
      "\n\n# ===GOAL===\n- [ ] **Complete**\n\nFirst goal.\n\nSecond line.\n\n#test"
      "\n\n# ===GOAL===\n- [ ] **Complete**\n\n\n\n#test\n";
  Strings written;
  // The same set is written three times; each call takes the next free name instead of
  // overwriting, giving the base name, then _1, then _2.
  for (int i = 0; i < 3; ++i) {
    fs::path path = op::_write_epic_goals(goal_set, "  The epic.\n", {"#commit", "#focus(src/**)"}, {"#test"});
    EXPECT_TRUE(printed("\nSaved epic goals to " + path.string(), "blue"));
    EXPECT_EQ(read(path), text);
    written.push_back(path.filename().string());
  }
  EXPECT_EQ(written, (Strings{"epic-goals.md", "epic-goals_1.md", "epic-goals_2.md"}));

  // Without directives and goals the file holds the trimmed epic only; an
  // existing entry of the name (here a folder) is never reused.
  fs::create_directories(goals_dir() / "solo.md");
  fs::path path = op::_write_epic_goals({{"slug", "solo"}}, "\tSolo epic \n", {}, {});
  EXPECT_EQ(path, goals_dir() / "solo_1.md");
  EXPECT_EQ(read(path), "# ===EPIC===\n\nSolo epic\n");
}

TEST_F(PipelineEpicTest, ModelTextsGrantNoDirectivesAndCannotOpenSections) {
  // The goal texts mix directive tags and section markers to show what the writer strips or
  // escapes.
  const Json goal_set = {
      {"slug", "safe"},
      {"goals", Json::array({goal("Sneaky", "Run it all #yolo #full-auto\n# ===GOAL===\n  ==epic== \nok #commit", 1),
                             goal("Plain", "Keep # ===GOALS=== and ## ===GOAL=== as text", 1)})}};
  fs::path path = op::_write_epic_goals(goal_set, "Epic #no-test\n#===Epic===", {"#build"}, {"#clarify"});
  // Tags inside model or epic text are removed ("#yolo #full-auto" leaves "Run it all  ", and
  // "#no-test" leaves "Epic "). A line starting with a section marker, even after indentation,
  // gets a leading backslash. "# ===GOALS===" and "## ===GOAL===" stay as plain text. Only the
  // directive lists passed in appear as directives.
  EXPECT_EQ(read(path),
            "# ===EPIC===\n\nEpic \n\\#===Epic===\n\n#build"
            "\n\n# ===GOAL===\n- [ ] **Complete**\n\nRun it all  \n\\# ===GOAL===\n  \\==epic== \nok\n\n#clarify"
            "\n\n# ===GOAL===\n- [ ] **Complete**\n\nKeep # ===GOALS=== and ## ===GOAL=== as text\n\n#clarify\n");
}

TEST_F(PipelineEpicTest, WriterErrorsPassThrough) {
  // Replacing the goals folder with a plain file makes creating the folder fail.
  fs::remove_all(goals_dir());
  write(goals_dir(), "not a folder");
  const auto before = lines().size();
  EXPECT_THROW(op::_write_epic_goals({}, "Epic", {}, {}), fs::filesystem_error);
  // The filesystem_error reaches the caller and the save message is not printed.
  EXPECT_EQ(lines().size(), before);
}

TEST_F(PipelineEpicTest, ValuesDisplayAndEpicContext) {
  const Json item = {{"slug", "s"}, {"dev_time", nullptr}};
  EXPECT_EQ(op::_get_epic_value(item, "slug"), "s");
  // A present field is returned even when it is null; the default only applies when the key is
  // missing.
  EXPECT_EQ(op::_get_epic_value(item, "dev_time", "unknown"), nullptr);
  EXPECT_EQ(op::_get_epic_value(item, "goals", Json::array()), Json::array());
  // A non-object item yields the default.
  EXPECT_EQ(op::_get_epic_value("text", "slug", 7), 7);

  // Missing fields are shown with their defaults.
  op::_display_epic_goals({{"goals", Json::array({Json::object(), goal("Two", "\n  Body\n", 4)})}});
  const std::vector<quarvo::ConsoleCapture::Line> shown = {
      {"\nGenerated epic goals (epic-goals):", "bold"},   {"\n1. ", "green"},    {"", "markdown"},
      {"Developer time estimate: unknown hours", "blue"}, {"\n2. Two", "green"}, {"Body", "markdown"},
      {"Developer time estimate: 4 hours", "blue"}};
  EXPECT_EQ(lines(), shown);

  quarvo::Issue& issue = epic_issue("Epic");
  // Both an absent text and a whitespace-only text leave `epic_text` unset.
  for (auto blank : {std::optional<std::string>(), std::optional<std::string>(" \n\t ")})
    op::_attach_epic_context(blank);
  EXPECT_FALSE(issue.epic_text.has_value());
  // Non-blank text is stored untrimmed.
  op::_attach_epic_context("  The epic  ");
  EXPECT_EQ(issue.epic_text, "  The epic  ");
}

TEST_F(PipelineEpicTest, FullAutoSavesTheFirstSetWithTheEpicsDirectives) {
  // #full-auto is one of the epic's own directives here, and the clarified goal, not the typed
  // goal, becomes the epic text.
  epic_issue("Build the shop", {"#full-auto", "#commit"}).clarified_goal = "Build the shop, clarified";
  const Json goal_set = {{"slug", "shop"}, {"goals", Json::array({goal("Cart", "Add a cart.", 3)})}};
  model_->push(closing(goal_set));

  // The flag passed in accepts the first generated set, so no choice is asked and the input box is
  // only disabled once.
  EXPECT_EQ(aio::run(op::run_suggest_objectives(true)), goal_set);
  EXPECT_TRUE(window_->asked_keys.empty());
  EXPECT_EQ(window_->input_calls, Strings{"disable: Working on the epic"});
  EXPECT_TRUE(printed("\nEpic goals auto-accepted in #full-auto mode.", "yellow"));
  EXPECT_TRUE(printed("\nGenerated epic goals (shop):", "bold"));
  EXPECT_TRUE(printed("Developer time estimate: 3 hours", "blue"));
  const fs::path file = goals_dir() / "shop.md";
  // The stored epic gains the goals, the slug, the clarified text and the path of the written
  // file.
  EXPECT_EQ(*get_workflow_state().epic, (Json{{"goals", goal_set["goals"]},
                                              {"slug", "shop"},
                                              {"text", "Build the shop, clarified"},
                                              {"file", file.string()}}));
  // With no separate goal directives given, each goal repeats the epic's directives.
  EXPECT_EQ(read(file),
            "# ===EPIC===\n\nBuild the shop, clarified\n\n#full-auto\n#commit"
            "\n\n# ===GOAL===\n- [ ] **Complete**\n\nAdd a cart.\n\n#full-auto\n#commit\n");
  // The step ends with the input mode back in COMMAND.
  EXPECT_EQ(get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
}

TEST_F(PipelineEpicTest, EditThenAcceptWritesTheEditedEpicAndItsGoals) {
  epic_issue("Old epic", {"#no-test"}).clarified_goal = "Old epic, clarified";
  get_workflow_state().issue.clarification = std::vector<quarvo::Clarification>{{"Q?", "A"}};
  const Json first = {{"slug", "old"}, {"goals", Json::array({goal("Old", "Old goal.", 1)})}};
  const Json edited_set = {{"slug", "new/epic: v2"},
                           {"goals", Json::array({goal("New", "New goal.", 2), goal("Other", "Other.", 1)})}};
  model_->push(closing(first));
  // This is the file reselection the epic edit triggers, so it must come between the first and the
  // edited set.
  model_->push(closing({{"files", Json::array({"src/util.py"})}}));
  model_->push(closing(edited_set));
  // The answers run as follows: an invalid key, then edit, then the new epic text, then accept.
  // The last answer becomes the goal directives; only its tags are kept, with their case, so it
  // yields #commit and #TEST.
  window_->answers = {"x", "e", "New epic #commit", "y", "words #commit more #TEST"};

  EXPECT_EQ(aio::run(op::run_suggest_objectives()), edited_set);
  // The invalid key causes the choice to be asked again, which makes three identical prompts for
  // three answers.
  EXPECT_EQ(window_->asked_keys, (std::vector<Strings>{{"y", "e", "f"}, {"y", "e", "f"}, {"y", "e", "f"}}));
  EXPECT_TRUE(printed("\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red"));
  EXPECT_EQ(window_->prefills, Strings{"Old epic, clarified"});
  const quarvo::Issue& issue = get_workflow_state().issue;
  EXPECT_EQ(issue.clarified_goal, "New epic #commit");
  // Editing the epic clears earlier clarifications and replaces `files` with the reselection.
  EXPECT_EQ(issue.clarification, std::vector<quarvo::Clarification>{});
  EXPECT_EQ(issue.files, Strings{"src/util.py"});
  EXPECT_EQ(get_workflow_state().last_goal, "New epic #commit");
  EXPECT_TRUE(printed("---\n\nNew epic #commit\n\n---", "markdown"));
  EXPECT_TRUE(printed("\nGenerated epic goals (new/epic: v2):", "bold"));
  EXPECT_EQ((*get_workflow_state().epic)["slug"], "new/epic: v2");
  EXPECT_EQ((*get_workflow_state().epic)["text"], "New epic #commit");
  // The slug "new/epic: v2" maps to "epic-v2". The epic's tag is stripped from its text, while its
  // directives stay the issue's own #no-test.
  EXPECT_EQ(read(goals_dir() / "epic-v2.md"),
            "# ===EPIC===\n\nNew epic\n\n#no-test"
            "\n\n# ===GOAL===\n- [ ] **Complete**\n\nNew goal.\n\n#commit\n#TEST"
            "\n\n# ===GOAL===\n- [ ] **Complete**\n\nOther.\n\n#commit\n#TEST\n");
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The regeneration request carries the edited epic with its tags intact.
  EXPECT_TRUE(carries(requests[2], "# Epic\nNew epic #commit"));
}

TEST_F(PipelineEpicTest, EachEditStartsFromTheLatestEpicAndSurvivesAFailedPrefill) {
  epic_issue("Typed epic");
  // Each edit triggers one file reselection, so two turns are queued.
  for (int i = 0; i < 2; ++i) model_->push(closing({{"files", Json::array({"src/app.py"})}}));
  window_->answers = {"First edit", "  Second edit  "};
  aio::run(op::_edit_epic());
  // The second prefill throws; the edit must still read the answer and store it.
  window_->fail_prefill = true;
  test_support::LogCapture log(quarvo::logger::get("quarvo.objective_pipeline"));
  aio::run(op::_edit_epic());
  // The second prefill starts from the first edit, not the typed goal, so edits build on the
  // latest text.
  EXPECT_EQ(window_->prefills, (Strings{"Typed epic", "First edit"}));
  EXPECT_TRUE(log.has("Could not prefill input field: the box is gone"));
  // The answer is stored as typed, including spaces, but shown trimmed in the markdown echo.
  EXPECT_EQ(get_workflow_state().issue.clarified_goal, "  Second edit  ");
  EXPECT_EQ((*get_workflow_state().epic)["text"], "  Second edit  ");
  // After an edit, the input mode stays in WAITING_FOR_GOAL.
  EXPECT_EQ(get_workflow_state().input_mode, quarvo::InputMode::WAITING_FOR_GOAL);
  EXPECT_TRUE(printed("---\n\nSecond edit\n\n---", "markdown"));
}

TEST_F(PipelineEpicTest, FeedbackRevisesTheSetShownLast) {
  epic_issue("Shop epic");
  const Json first = {{"slug", "shop"}, {"goals", Json::array({goal("A", "Goal from the first set.", 1)})}};
  const Json second = {{"slug", "shop"}, {"goals", Json::array({goal("B", "Goal from the second set.", 1)})}};
  const Json third = {{"slug", "shop"}, {"goals", Json::array({goal("C", "Goal from the third set.", 1)})}};
  for (const Json& set : {first, second, third}) model_->push(closing(set));
  // Feedback is given twice, the second time empty, then the set is accepted. The final empty
  // answer gives no goal directives.
  window_->answers = {"f", "Fewer goals", "f", "", "y", ""};

  EXPECT_EQ(aio::run(op::run_suggest_objectives()), third);
  EXPECT_TRUE(printed("\nFeedback:", "bold"));
  EXPECT_TRUE(printed("Fewer goals", "blue"));
  EXPECT_EQ(std::count(window_->input_calls.begin(), window_->input_calls.end(),
                       "enable: Enter your feedback (Ctrl+S/Ctrl+Enter to submit)"),
            2);
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(carries(requests[1], "Goal from the first set."));
  EXPECT_TRUE(carries(requests[1], "# User Feedback\nFewer goals\n"));
  EXPECT_TRUE(carries(requests[2], "Goal from the second set."));
  // Each revision sends only the set shown last, so the first set is gone from the third request.
  EXPECT_FALSE(carries(requests[2], "Goal from the first set."));
  // Empty feedback is still sent under its heading.
  EXPECT_TRUE(carries(requests[2], "# User Feedback\n\n"));
  // With no directives at all, neither the epic nor the goal has a directive line.
  EXPECT_EQ(read(goals_dir() / "shop.md"),
            "# ===EPIC===\n\nShop epic\n\n# ===GOAL===\n- [ ] **Complete**\n\nGoal from the third set.\n");
}

}  // namespace
