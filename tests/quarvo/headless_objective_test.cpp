// The unattended goal through its function, against the local cloud's
// scripted model and a recording window that notes when the program is told
// to end: the exit statuses, the report lines and when the program ends.

#include "quarvo/headless_objective.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/billing_fixture.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "quarvo/summary_replies.hpp"
#include "support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace ho = quarvo::headless_objective;
using Json = nlohmann::ordered_json;
using quarvo::test_support::closing;

// Builds a one-file project with a stored summary, a funded balance and auto-charge off, with
// built-in tools registered, so a goal run can plan and write a file against the scripted model.
class HeadlessObjectiveTest : public quarvo::test_support::BillingTest {
 protected:
  void SetUp() override {
    BillingTest::SetUp();
    // The module's state is reset in both SetUp and TearDown so an exit status or report lines
    // from one test cannot reach the next.
    ho::detail::reset_for_tests();
    quarvo::ai::tools::register_builtin_tools();
    fs::create_directories(project_ / "src");
    write(project_ / "src/app.py", "# app\n");
    write(project_ / std::string(quarvo::env::PROJECT_RC_FILE), "{}\n");
    quarvo::get_project_state().project_files = {"src/app.py"};
    quarvo::test_support::store_summary_rows(project_, {{"src/app.py", R"({"summary": "The app."})", "App."}});
    balance("50000000");
    auto_charge(false);
  }
  void TearDown() override {
    ho::detail::reset_for_tests();
    BillingTest::TearDown();
  }
  // Queues, in order, the turns a successful goal consumes: a reply naming src/app.py, a plan to
  // modify src/out.py, a store_document call writing it, and the closing deltas.
  void push_successful_goal() {
    model_->push(closing({{"files", std::vector<std::string>{"src/app.py"}}}));
    model_->push(closing({{"text", "Write src/out.py."},
                          {"dev_time", 1},
                          {"modify_files", Json::array({"src/out.py"})},
                          {"context_files", Json::array({"src/app.py"})},
                          {"remove_documents", Json::array()}}));
    model_->push({.tool_calls = {{.name = "store_document",
                                  .arguments = {{"filepath", "src/out.py"}, {"contents", "DONE = True\n"}}}}});
    model_->push(closing(
        {{"deltas", Json::array({{{"filepath", "src/out.py"}, {"deleted", false}, {"explanation", "Written."}}})}}));
  }
};

// Report lines are compared by prefix, since error lines go on with a path or message. Cases that
// fail push no turns, so they must not consume any.
TEST_F(HeadlessObjectiveTest, TheExitStatusAndTheReportTellTheOutcome) {
  struct Case {
    const char* name;
    std::string file;  // empty: no goal file written
    bool exit, signed_in, succeeds;
    std::optional<int> status;
    std::vector<std::string> report;
    bool exits;
  } cases[] = {
      {"success", "Write out\r\n#full-auto\r\n", true, true, true, 0, {"CLI goal completed successfully."}, true},
      {"the model fails the goal", "Write out #full-auto", true, true, false, 1, {"CLI goal failed."}, true},
      {"without --exit the program stays", "Write out #full-auto", false, true, true, 0, {}, false},
      {"missing goal file", "", true, true, false, 1, {"Error: failed to read goal file "}, true},
      {"no identity after sign-in",
       "Write out",
       true,
       false,
       false,
       1,
       {"\nAutomatic login failed; aborting CLI goal: "},
       true},
  };
  // The signed-in user is saved once so each case can either restore it or clear it to simulate a
  // failed sign-in.
  const std::optional<std::string> user = auth_->user_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ho::detail::reset_for_tests();
    fs::path goal = project_ / "goal.md";
    fs::remove(goal);
    fs::remove(project_ / "src/out.py");
    if (!c.file.empty()) write(goal, c.file);
    if (c.succeeds) push_successful_goal();
    auth_->user_id = c.signed_in ? user : std::nullopt;
    quarvo::get_state().cli_options = Json{{"goal", goal.string()}, {"exit", c.exit}, {"no_index", true}};
    // Zeroing the counter lets each case see only its own request to end the program.
    window_->exits = 0;

    aio::run(ho::headless_objective());

    EXPECT_EQ(ho::exit_status(), c.status);
    std::vector<std::string> report = ho::take_report_lines();
    ASSERT_EQ(report.size(), c.report.size());
    for (std::size_t i = 0; i < report.size(); ++i) EXPECT_TRUE(report[i].starts_with(c.report[i])) << report[i];
    EXPECT_EQ(window_->exits, c.exits ? 1 : 0);
    EXPECT_EQ(fs::exists(project_ / "src/out.py"), c.succeeds);
    // Every queued turn must be consumed; a successful goal uses all four, and the other cases
    // queue none.
    EXPECT_EQ(model_->remaining(), 0u);
  }
  // No goal option: nothing happens.
  ho::detail::reset_for_tests();
  // With an empty goal option the run does nothing: no exit status is set and no report is
  // produced.
  quarvo::get_state().cli_options = Json{{"goal", ""}, {"exit", true}};
  aio::run(ho::headless_objective());
  EXPECT_EQ(ho::exit_status(), std::nullopt);
  EXPECT_TRUE(ho::take_report_lines().empty());
}

TEST(HeadlessObjectiveText, UndecodableBytesAreDroppedAndLineEndsBecomeLf) {
  // Invalid bytes are dropped, including an incomplete sequence at the very end, and CRLF and lone
  // CR become LF. A complete multi-byte sequence passes through unchanged.
  EXPECT_EQ(ho::detail::_decode_goal_text("a\xff\r\nb\rc\n\xe2\x82"), "a\nb\nc\n");
  EXPECT_EQ(ho::detail::_decode_goal_text("\xe2\x82\xac ok"), "\xe2\x82\xac ok");
}

}  // namespace
