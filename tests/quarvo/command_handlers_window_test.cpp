// The goal, help, clear and quit commands typed into the application window
// on a headless terminal, with the real handlers behind the command router.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tui/app_harness.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/command_handlers/slash_exit_action.hpp"
#include "quarvo/command_handlers/slash_guide_action.hpp"
#include "quarvo/command_handlers/slash_objective_action.hpp"
#include "quarvo/command_handlers/slash_wipe_action.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"

namespace quarvo {
namespace {

namespace ch = command_handlers;
using App = QuarvoScreenApp;
using tui_test::drive;
using tui_test::type;

// The RichLog with id "output-area" is where command output lands.
tui::RichLog& output(App* app) { return app->query_one<tui::RichLog>("#output-area"); }

// Gives each output line as text without styling.
std::vector<std::string> plain_lines(App* app) {
  std::vector<std::string> out;
  for (const auto& l : output(app).lines()) out.push_back(l.plain());
  return out;
}

// Counts whole lines equal to text; a line that merely contains it does not count.
int count(App* app, const std::string& text) {
  auto lines = plain_lines(app);
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Waits (up to 10 s) until `done` holds, letting the window work meanwhile.
template <class Condition>
aio::Task<bool> until(App* app, Condition done) {
  // 500 polls of 20 ms make the 10 s. After them the app is awaited to idle once more and the
  // condition checked a final time, so a change made during that wait still counts.
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    co_await aio::sleep(std::chrono::milliseconds(20));
  }
  co_await app->wait_idle();
  co_return done();
}

class CommandWindowTest : public test_support::SessionTest {
 protected:
  // Registers the four handlers the slash commands route to, and replaces the analytics recorder
  // with one that drops events. The old recorder is kept so TearDown can put it back.
  void SetUp() override {
    SessionTest::SetUp();
    ch::register_slash_objective_action();
    ch::register_slash_guide_action();
    ch::register_slash_wipe_action();
    ch::register_slash_exit_action();
    previous_recorder_ = analytics::detail::set_event_recorder(
        [](const std::string&, const std::optional<std::string>&, const nlohmann::ordered_json&) {});
  }
  // Unregisters the same four names and restores the saved recorder, so neither carries over into
  // other tests.
  void TearDown() override {
    for (const char* name :
         {"slash_objective_action", "slash_guide_action", "slash_wipe_action", "slash_exit_action"}) {
      ch::unregister_handler(name);
    }
    analytics::detail::set_event_recorder(std::move(previous_recorder_));
    SessionTest::TearDown();
  }

  analytics::detail::EventRecorder previous_recorder_;
};

TEST_F(CommandWindowTest, HelpShowsTheFixedHelpOrOneCommandsReference) {
  LiveContext& ctx = start_session();
  // "/empty" has an empty reference, and the help command then treats it as unknown.
  ctx.command_ref["/goal"] = "Set a **goal** for Quarvo.";
  ctx.command_ref["/empty"] = "";
  App app(ctx);
  drive(app, {240, 60}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    output(a).clear();
    co_await type(a, t, "/help\r");
    auto lines = plain_lines(a);
    // The help output opens with an empty line.
    EXPECT_EQ(lines.front(), "");
    for (
        std::string want :
        {"HELP", "Commands:",
         "/goal [continue] to set a goal for Quarvo; use these directives in the goal to "
         "control behaviour:",
         "s", "  #llm-family(<openai|gemini|anthropic|xai>) Specify preferred LLM family.",
         R"(/linting <on|off|set|clear|status> ["check command"] ["fix command"] to manage linting status and commands for the project.)",
         "Ctrl+S or Ctrl+Enter to submit multi-line inputs.", "macOS users may use the Cmd key instead of Ctrl."}) {
      // Each expected help line must appear exactly once as a whole line.
      EXPECT_EQ(count(a, want), 1) << want;
    }
    // The two last lines end in links to the addresses they show.
    int links = 0;
    for (const auto& line : output(a).lines()) {
      if (line.spans.empty()) continue;
      const auto& last = line.spans.back();
      if (!last.style.link.empty()) {
        ++links;
        // The link of a line's last span must equal the text that span shows at the end of the
        // line.
        EXPECT_EQ(last.style.link, line.plain().substr(line.plain().size() - last.style.link.size()));
      }
    }
    EXPECT_EQ(links, 2);
    EXPECT_TRUE(plain_lines(a).back().starts_with("T&Cs are available at http"));

    // The lookup ignores case, extra leading slashes and surrounding spaces. The markdown bold in
    // the reference is rendered, so the plain text has no asterisks.
    for (std::string typed : {"/help GOAL\r", "/help //Goal\r", "/help   /goal \r"}) {
      output(a).clear();
      co_await type(a, t, typed);
      EXPECT_EQ(count(a, "/goal"), 1) << typed;
      EXPECT_EQ(count(a, "Set a goal for Quarvo."), 1) << typed;
    }
    struct Unknown {
      const char* typed;
      const char* line;
    };
    // The name in the error is lowercased with a single leading slash; "///" reduces to just "/".
    for (auto [typed, line] : {Unknown{"/help Foo\r", "Command '/foo' not recognized."},
                               Unknown{"/help empty\r", "Command '/empty' not recognized."},
                               Unknown{"/help ///\r", "Command '/' not recognized."}}) {
      output(a).clear();
      co_await type(a, t, typed);
      EXPECT_EQ(plain_lines(a), (std::vector<std::string>{"", line})) << typed;
    }
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  });
}

TEST_F(CommandWindowTest, ClearEmptiesTheOutputAreaAndQuitOrExitEndsTheRun) {
  LiveContext& ctx = start_session();
  for (std::string quit : {"/quit\r", "/exit\r"}) {
    SCOPED_TRACE(quit);
    // A new App is built for each quit word, sharing the one session context.
    App app(ctx);
    bool ended = false;
    drive(app, {100, 30}, [quit, &ended](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
      EXPECT_FALSE(plain_lines(a).empty());  // the welcome
      co_await type(a, t, "/clear\r");
      // A second /clear on an already empty area leaves it empty.
      EXPECT_TRUE(plain_lines(a).empty());
      co_await type(a, t, "/clear\r");  // an empty area stays empty
      EXPECT_TRUE(plain_lines(a).empty());
      // Output written after a clear still reaches the area. The leading "\n" produces the empty
      // first line.
      cout("\nlater output");
      co_await a->wait_idle();
      EXPECT_EQ(plain_lines(a), (std::vector<std::string>{"", "later output"}));
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
      t->feed(quit);
      // The run's end is seen as the app no longer being mounted.
      ended = co_await until(a, [a] { return !a->is_mounted(); });
    });
    EXPECT_TRUE(ended);
  }
}

TEST_F(CommandWindowTest, GoalUsageErrorsShowOneRedLineAndChangeNothing) {
  LiveContext& ctx = start_session();
  ctx.auth.user_id = "u-1";
  ctx.auth.skyvault_id_token = "id-1";
  App app(ctx);
  drive(app, {120, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    struct Case {
      const char* typed;
      const char* line;
    };
    for (auto [typed, line] :
         {Case{"/goal again\r", "Error: Unsupported subcommand. Usage: /goal [continue]"},
          Case{"/goal continue now\r", "Error: Invalid command format. Usage: /goal [continue]"}}) {
      output(a).clear();
      co_await type(a, t, typed);
      // The error may be printed after type returns, so the test waits until some line appears.
      co_await until(a, [a] { return !plain_lines(a).empty(); });
      EXPECT_EQ(plain_lines(a), (std::vector<std::string>{"", line})) << typed;
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
      // After a usage error the input stays enabled with no placeholder, ready for the next
      // command.
      EXPECT_FALSE(a->input->disabled());
      EXPECT_EQ(a->input->placeholder(), "");
    }
  });
}

TEST_F(CommandWindowTest, TheGoalPromptRunsTheSubmittedGoalAndHandsTheInputBack) {
  LiveContext& ctx = start_session();
  ctx.auth.user_id = "u-1";
  ctx.auth.skyvault_id_token = "id-1";
  App app(ctx);
  drive(app, {120, 40}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    WorkflowState& wf = get_workflow_state();
    // at_prompt holds while a goal prompt is open. back holds once command mode has returned and
    // the input is enabled again.
    auto at_prompt = [&wf] { return wf.input_mode == InputMode::WAITING_FOR_GOAL; };
    auto back = [&wf, a] { return wf.input_mode == InputMode::COMMAND && !a->input->disabled(); };

    output(a).clear();
    // The subcommand is matched without regard to case, unlike "again" in the usage-error test.
    co_await type(a, t, "/goal CONTINUE\r");
    EXPECT_TRUE(co_await until(a, at_prompt));
    co_await a->wait_idle();
    EXPECT_EQ(plain_lines(a), (std::vector<std::string>{
                                  "", "Please enter your goal.", "", "Up-Arrow for the last goal/epic", "",
                                  "Ctrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "",
                                  "Note: Ideally, goals shouldn't take a developer more than 5 days to complete."}));
    EXPECT_EQ(a->input->placeholder(), "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    EXPECT_TRUE(a->input->has_focus());
    // Signed out while the prompt is open: the workflow stops at its own sign-in check.
    get_state().auth.skyvault_id_token.reset();
    // "\x13" is Ctrl+S, which submits. The stored goal is the trimmed text.
    co_await type(a, t, "  fix the parser  \x13");
    EXPECT_TRUE(co_await until(a, [&] { return !wf.current_goal_task && back(); }));
    EXPECT_EQ(wf.last_goal, "fix the parser");
    EXPECT_EQ(count(a, "You must be logged in to use Quarvo."), 1);
    get_state().auth.skyvault_id_token = "id-1";

    // Blank text: a yellow notice, last_goal kept, the workflow not started.
    output(a).clear();
    co_await type(a, t, "/goal\r");
    EXPECT_TRUE(co_await until(a, at_prompt));
    // Spaces, an Enter, another space, then Ctrl+S: the submitted text is only whitespace.
    co_await type(a, t, "  \r \x13");
    EXPECT_TRUE(co_await until(a, back));
    EXPECT_EQ(count(a, "Goal input cancelled or empty."), 1);
    EXPECT_EQ(count(a, "You must be logged in to use Quarvo."), 0);
    EXPECT_EQ(wf.last_goal, "fix the parser");

    // The pending prompt withdrawn: nothing printed, the input handed back.
    output(a).clear();
    co_await type(a, t, "/goal\r");
    EXPECT_TRUE(co_await until(a, at_prompt));
    co_await a->wait_idle();
    std::size_t shown = plain_lines(a).size();
    // Cancelling the pending input future withdraws the prompt.
    a->input_future->cancel();
    EXPECT_TRUE(co_await until(a, back));
    EXPECT_EQ(plain_lines(a).size(), shown);
    EXPECT_FALSE(wf.current_goal_task);

    // A goal task still running is asked to stop; the new prompt does not wait for it.
    aio::Handle<void> earlier = aio::spawn(aio::sleep(std::chrono::seconds(60)), "earlier goal");
    wf.current_goal_task = earlier;
    co_await type(a, t, "/goal\r");
    EXPECT_TRUE(co_await until(a, at_prompt));
    // Opening the new prompt cancels the earlier task and clears current_goal_task.
    EXPECT_TRUE(co_await until(a, [&] { return earlier.done() && earlier.cancelled(); }));
    EXPECT_FALSE(wf.current_goal_task);
    a->input_future->cancel();
    EXPECT_TRUE(co_await until(a, back));
  });
}

}  // namespace
}  // namespace quarvo
