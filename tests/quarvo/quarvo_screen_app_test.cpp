// The application window on a headless terminal: print, key handling, input
// heights, the input state, the spinner, start-up and shutdown.

#include "quarvo/quarvo_screen_app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/tui/app_harness.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/utils.hpp"
#include "support/scoped_env.hpp"

namespace quarvo {

// Gives these tests access to the window's private background-task launcher, its list of
// background tasks and the lock that guards MCP reloads.
struct detail::WindowTestAccess {
  static aio::TaskRef start_background_task(QuarvoScreenApp& app, aio::Task<void> coroutine,
                                            std::optional<std::string> name = std::nullopt) {
    return app.start_background_task(std::move(coroutine), std::move(name));
  }
  static std::vector<aio::TaskRef>& background_tasks(QuarvoScreenApp& app) { return app.background_tasks; }
  static aio::Lock& mcp_reload_lock(QuarvoScreenApp& app) { return app.mcp_reload_lock; }
};

namespace {

using AppAccess = detail::WindowTestAccess;

using test_support::SessionTest;
using tui_test::drive;
using tui_test::type;
using App = QuarvoScreenApp;

// The output log is taken to be the screen's first child; the dynamic_cast to a reference throws
// std::bad_cast if it is not a RichLog.
tui::RichLog& output(App* app) { return dynamic_cast<tui::RichLog&>(app->screen().children().at(0).operator*()); }

std::vector<std::string> plain_lines(App* app) {
  std::vector<std::string> out;
  for (const auto& l : output(app).lines()) {
    out.push_back(l.plain());
  }
  return out;
}

bool has_line(App* app, const std::string& text) {
  for (const auto& l : plain_lines(app)) {
    if (l == text) return true;
  }
  return false;
}

// Usage events are kept in events_ instead of being sent.
class WindowTest : public SessionTest {
 protected:
  // Swaps in an analytics recorder that only appends event names to events_, keeping the previous
  // recorder so TearDown can put it back.
  void SetUp() override {
    SessionTest::SetUp();
    saved_recorder_ =
        analytics::detail::set_event_recorder([this](const std::string& name, const std::optional<std::string>&,
                                                     const nlohmann::ordered_json&) { events_.push_back(name); });
  }
  // The recorder is restored before the session is torn down.
  void TearDown() override {
    analytics::detail::set_event_recorder(std::move(saved_recorder_));
    SessionTest::TearDown();
  }
  std::vector<std::string> events_;

 private:
  analytics::detail::EventRecorder saved_recorder_;
};

// The window is only constructed, never run, so there is no widget tree yet and input is still
// null.
TEST_F(WindowTest, ConstructorLinksTheSessionAndSetsTheFields) {
  LiveContext& ctx = start_session();
  App app(ctx);
  // The constructor registers the window as the session's tui.
  EXPECT_EQ(ctx.tui, &app);
  EXPECT_EQ(&app.live_context, &ctx);
  EXPECT_EQ(app.spinner_message, "Working");
  EXPECT_FALSE(app.input_future);
  EXPECT_FALSE(app.spinner_task);
  EXPECT_FALSE(app.spinner_action);
  EXPECT_FALSE(app.current_tip);
  EXPECT_FALSE(app.picker_keys);
  EXPECT_EQ(app.input, nullptr);
  EXPECT_TRUE(AppAccess::background_tasks(app).empty());
  EXPECT_FALSE(AppAccess::mcp_reload_lock(app).locked());
}

TEST_F(WindowTest, PrintHandsTheLogStyledTextAndMarkdownInAnyLetterCase) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 40}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    auto& log = output(a);
    log.clear();
    // With no style the markdown is left as literal text.
    a->print("plain **text**");
    a->print("red words", "bold red");
    // "markdown" in any letter case renders the text, so md1 to md3 appear without their
    // asterisks.
    a->print("**md1**", "markdown");
    a->print("**md2**", "Markdown");
    a->print("**md3**", "MARKDOWN");
    richtext::Text styled("**kept**", "green");
    // A richtext::Text keeps its own literal text and style even when "markdown" is passed.
    a->print(styled, "markdown");
    // Lets the log process the pending writes before its lines are read.
    co_await a->wait_idle();

    auto lines = plain_lines(a);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "plain **text**"), lines.end());
    for (std::string md : {"md1", "md2", "md3"}) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), md), lines.end()) << md;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "**kept**"), lines.end());
    for (const auto& l : log.lines()) {
      if (l.plain() == "red words") {
        EXPECT_TRUE(l.spans.at(0).style.bold);
        // The whole style must equal what parse_style builds from "bold red", not just the bold
        // flag.
        EXPECT_EQ(l.spans.at(0).style, richtext::parse_style("bold red"));
      }
      if (l.plain() == "md2") {
        EXPECT_TRUE(l.spans.at(0).style.bold);
      }
      if (l.plain() == "**kept**") {
        EXPECT_EQ(l.spans.at(0).style, richtext::parse_style("green"));
      }
    }
    // The log follows the newest entry.
    EXPECT_TRUE(log.at_end());
    co_return;
  });
}

TEST_F(WindowTest, ConsoleLinesReachTheLogWhileTheWindowRuns) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 24}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    // cout called on the loop's thread during the run writes to the log.
    cout("\nfrom cout", "yellow");
    // A call from a worker thread must reach the log as well.
    co_await aio::to_thread([] { cout("from a worker", "default"); });
    co_await a->wait_idle();
    EXPECT_TRUE(has_line(a, "from cout"));
    EXPECT_TRUE(has_line(a, "from a worker"));
  });
  // Afterwards the test's capture has the sink again.
  cout("after");
  // lines() is the fixture's own capture, which gets cout's output again once the run ends.
  EXPECT_EQ(lines().back().text, "after");
}

TEST_F(WindowTest, InputMaxHeightsFollowTheTerminalRows) {
  LiveContext& ctx = start_session();
  App app(ctx);
  // Called before the run, when there is no tree: nothing is set and nothing is thrown.
  app.update_input_max_heights(40);  // before the tree exists: nothing set, nothing raised
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    auto& container = a->query_one("#input-container");
    // Sets the heights for one row count and checks both maxima; a failure message names the row
    // count, or -999 when none is given.
    auto check = [&](std::optional<long long> rows, int want_container, int want_input) {
      a->update_input_max_heights(rows);
      EXPECT_EQ(container.styles().max_height, want_container) << (rows ? *rows : -999);
      EXPECT_EQ(a->input->styles().max_height, want_input) << (rows ? *rows : -999);
    };
    struct Row {
      long long rows;
      int container;
      int input;
    };
    // Expected: the container gets half the rows, at least 12, and the input two fewer. 40 rows
    // give 20 and 18, 25 gives 12 because 25/2 is 12, and anything under 24, including 0 and
    // negatives, gives 12 and 10.
    for (Row r : std::vector<Row>{{24, 12, 10},
                                  {25, 12, 10},
                                  {26, 13, 11},
                                  {40, 20, 18},
                                  {100, 50, 48},
                                  {10, 12, 10},
                                  {0, 12, 10},
                                  {-7, 12, 10}}) {
      check(r.rows, r.container, r.input);
    }
    check(std::nullopt, 15, 13);  // the window's own 30 rows
    // A resize to 60 rows applies the same rule without a call: 30 and 28.
    t->resize({80, 60});
    co_await a->wait_idle();
    EXPECT_EQ(container.styles().max_height, 30);
    EXPECT_EQ(a->input->styles().max_height, 28);
  });
}

TEST_F(WindowTest, QuitKeysEndTheRunAndCtrlRRunsTheReset) {
  // Ctrl+Q ("\x11") and Escape followed by q are each tried in a run of their own.
  for (std::string keys : {"\x11", "\x1bq"}) {
    // Called before each session so nothing from the previous run carries over.
    detail::reset_state_for_tests();
    LiveContext& ctx = start_session();
    App app(ctx);
    bool ended_by_key = false;
    aio::Loop loop(2);
    aio::run(loop, [](App* a, std::string k, bool* ended) -> aio::Task<void> {
      auto term = std::make_unique<tui::HeadlessTerminal>(tui::Size{80, 24});
      auto* t = term.get();
      auto run =
          aio::spawn([a, term = std::move(term)]() mutable -> aio::Task<void> { co_await a->run(std::move(term)); });
      while (!a->is_mounted()) co_await aio::yield_now();
      co_await a->wait_idle();
      t->feed(k);
      // Gives the key up to 5 s; ended records whether the run stopped by itself.
      co_await aio::wait({run}, std::chrono::seconds(5));
      *ended = run.done();
      // If the key did not end the run, exit() does, so the join below cannot hang.
      if (!run.done()) a->exit();
      co_await run.join();
    }(&app, keys, &ended_by_key));
    // A failure names the key by its length: 1 for Ctrl+Q, 2 for the Escape sequence.
    EXPECT_TRUE(ended_by_key) << "key " << keys.size();
  }

  detail::reset_state_for_tests();
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 24}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    auto resets = [a] {
      auto lines = plain_lines(a);
      return std::count(lines.begin(), lines.end(), "Quarvo has been reset, enter a command to continue.");
    };
    // The reset cancels the running goal.
    auto goal = aio::spawn([]() -> aio::Task<void> { co_await aio::sleep(std::chrono::hours(1)); }(), "goal");
    get_workflow_state().current_goal_task = goal;
    // Ctrl+R.
    co_await type(a, t, "\x12");
    EXPECT_EQ(resets(), 1);
    EXPECT_TRUE(goal.cancelled());
    EXPECT_EQ(a->input->text(), "");
    co_await type(a, t, "\x1brx");  // the input box cancels on meta+r too; "x" reaches the box
    EXPECT_EQ(resets(), 2);
    EXPECT_EQ(a->input->text(), "x");
    EXPECT_TRUE(a->is_mounted());
  });
}

TEST_F(WindowTest, StartUpWritesSettingsPrintsTheWelcomeAndHandsOverToCommandInput) {
  LiveContext& ctx = start_session();
  // Starts in CHAT to show that start-up hands over to COMMAND.
  ctx.workflow.input_mode = InputMode::CHAT;
  App app(ctx);
  drive(app, {100, 60}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    auto lines = plain_lines(a);
    // Guards the at(0) and at(1) reads below.
    if (lines.size() < 2) {
      ADD_FAILURE() << "no welcome";
      co_return;
    }
    EXPECT_EQ(lines.at(0), "Welcome to Quarvo! \U0001F918");
    EXPECT_TRUE(lines.at(1).starts_with("(Preview release: v")) << lines.at(1);
    EXPECT_TRUE(has_line(a, "Working directory: " + a->live_context.project.project_root.string()));
    EXPECT_TRUE(has_line(a, "\U0001F446 Make sure the working directory above is the project root."));
    EXPECT_TRUE(has_line(a, "New Features:"));
    EXPECT_TRUE(has_line(a, "Steps to start Quarvin'! \U0001F918"));
    EXPECT_TRUE(has_line(a, "  1. Log in using /login"));
    EXPECT_TRUE(has_line(a, "Enter /help for instructions."));
    EXPECT_TRUE(has_line(a, "Suggested workflows:"));
    EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(a->input->disabled());
    EXPECT_TRUE(a->input->has_focus());
    EXPECT_FALSE(a->query_one("#output-area").can_focus());
    // Start-up writes a login entry into the user settings.
    EXPECT_TRUE(a->live_context.user_settings.contains("login"));
    EXPECT_TRUE(a->live_context.project.project_config.has_value());
    // Typing grows the box.
    co_await type(a, t, "one");
    EXPECT_EQ(a->input->text(), "one");
    // Height before the box holds four lines of text.
    int before = a->input->region().height;
    a->input->set_text("1\n2\n3\n4");
    co_await a->wait_idle();
    EXPECT_GT(a->input->region().height, before);
  });
  struct stat st{};
  // The settings file must be readable and writable by its owner only.
  ASSERT_EQ(::stat((home_ / ".quarvo.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(logged("info", "Quarvo application mounted."));
  // Exactly one usage event is sent during the whole run.
  EXPECT_EQ(events_, std::vector<std::string>{"qc_startup"});
}

TEST_F(WindowTest, StartUpBuildsTheProjectFileListUnderTheConfiguredIgnoreFiles) {
  // .quarvorc names .gitignore as an ignore file, so b.tmp, which matches *.tmp, must be left out
  // of the list.
  write(project_ / ".quarvorc", R"({"ignore_files": [".gitignore"]})");
  write(project_ / ".gitignore", "*.tmp\n");
  write(project_ / "a.py", "x");
  write(project_ / "b.tmp", "x");
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {100, 60}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    auto& files = a->live_context.project.project_files;
    // The list is built in the background; this polls up to 200 × 10 ms until it has entries.
    for (int i = 0; i < 200 && files.empty(); ++i) co_await aio::sleep(std::chrono::milliseconds(10));
    EXPECT_NE(std::find(files.begin(), files.end(), "a.py"), files.end());
    EXPECT_EQ(std::find(files.begin(), files.end(), "b.tmp"), files.end());
  });
}

TEST_F(WindowTest, StartUpDeletesOldCheckpointsAndAGoalsFirstCheckpointSurvivesIt) {
  const auto store = project_ / ".quarvo" / "checkpoints";
  // A checkpoint directory with an old name, plus an unrelated file under .quarvo.
  std::filesystem::create_directories(store / "2025-01-01_00.00.00.00" / "files");
  write(project_ / ".quarvo" / "keep.txt", "k");
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {100, 60}, [](App*, tui::HeadlessTerminal*) -> aio::Task<void> {
    // Taken at once on a worker, as a goal started from the command line does.
    std::string id = co_await aio::to_thread([] { return checkpoints::create_new_checkpoint(); });
    // The coroutine has no captures, so the store path is rebuilt from the current directory,
    // which the check takes to be the project.
    const auto store = std::filesystem::current_path() / ".quarvo" / "checkpoints";
    EXPECT_TRUE(std::filesystem::is_directory(store / id));
    // The old checkpoint is gone while the one taken during start-up's cleanup is kept.
    EXPECT_FALSE(std::filesystem::exists(store / "2025-01-01_00.00.00.00"));
  });
  EXPECT_TRUE(logged("info", "Completed checkpoints cleanup"));
  // The cleanup touches nothing outside the checkpoint store.
  EXPECT_TRUE(std::filesystem::exists(project_ / ".quarvo" / "keep.txt"));
}

TEST_F(WindowTest, AnInitialisedProjectWithSavedSettingsSkipsTheFirstStepsAndRestoresTheLastGoal) {
  write(project_ / ".quarvorc", "{}");
  std::filesystem::create_directories(project_ / ".quarvo");
  // Saved settings with logging on and automatic login off, in an initialised project.
  write(home_ / ".quarvo.json", R"({"logging": true, "login": {"auto": false, "token": "t"}})");
  LiveContext& ctx = start_session();
  // Saved before the window is built, so start-up can restore it.
  save_last_goal("fix the parser");
  App app(ctx);
  drive(app, {100, 60}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    EXPECT_TRUE(logger::tool_call_logging_enabled());
    EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(a->input->disabled());
    EXPECT_EQ(a->live_context.user_settings["login"]["token"], "t");
    EXPECT_FALSE(has_line(a, "Steps to start Quarvin'! \U0001F918"));
    EXPECT_TRUE(has_line(a, "Enter /help for instructions."));
    EXPECT_EQ(a->live_context.workflow.last_goal, std::optional<std::string>("fix the parser"));
    co_return;
  });
  // Stops the logging that the saved settings turned on, so it does not carry into later tests.
  logger::stop_tool_call_logging();
}

TEST_F(WindowTest, ASavedTokenKeepsTheInputBehindLoggingYouInUntilTheSignInTaskEnds) {
  // The service host is read from an environment variable only in local cloud builds, so other
  // builds skip the test.
  if (!skyvault::detail::local_cloud_build())
    GTEST_SKIP() << "the identity service is a setting only for the local cloud";
  // A token service that refuses the token once the test lets it answer.
  std::promise<void> answer;
  // A shared_future can be copied into the handler, which blocks every request until the test sets
  // the promise.
  std::shared_future<void> answered = answer.get_future().share();
  httplib::Server service;
  service.Post(R"(/.*)", [answered](const httplib::Request&, httplib::Response& res) {
    answered.wait();
    res.status = 400;
    res.set_content(R"({"error": {"code": 400, "message": "INVALID_REFRESH_TOKEN"}})", "application/json");
  });
  // Binds to a free loopback port; listening runs on its own thread so the loop stays free.
  int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&service] { service.listen_after_bind(); });
  ::test_support::ScopedEnv host("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:" + std::to_string(port));

  write(home_ / ".quarvo.json", R"({"login": {"token": "saved"}})");
  LiveContext& ctx = start_session();
  App app(ctx);
  // The coroutine lambda cannot capture, so it reaches the promise through this static pointer.
  static std::promise<void>* release;
  release = &answer;
  drive(app, {100, 60}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    // While sign-in waits on the blocked service, the input stays disabled with the login message.
    EXPECT_TRUE(a->input->disabled());
    EXPECT_EQ(a->spinner_message, "Logging you in");
    aio::TaskRef task = a->live_context.tasks.auto_login_task;
    EXPECT_TRUE(task && !task.done());
    // Lets the service answer, with a refusal.
    release->set_value();
    // Polls up to 10 s for the sign-in task to end.
    for (int i = 0; i < 1000 && task && !task.done(); ++i) co_await aio::sleep(std::chrono::milliseconds(10));
    co_await a->wait_idle();
    EXPECT_FALSE(a->input->disabled());
    EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::COMMAND);
    EXPECT_TRUE(has_line(a, "Token refresh failed. Please log in again."));
    // The refused token is removed from the settings in memory, and the check after the run shows
    // it is gone from the file too.
    EXPECT_FALSE(a->live_context.user_settings["login"].contains("token"));
  });
  EXPECT_EQ(read(home_ / ".quarvo.json").find("saved"), std::string::npos);

  // Stops the server first so the listening thread returns and join can finish.
  service.stop();
  serving.join();
}

TEST_F(WindowTest, DisableInputShowsTheSpinnerAndEnableInputClearsIt) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    a->disable_input("Indexing");
    EXPECT_TRUE(a->input->disabled());
    EXPECT_EQ(a->input->styles().opacity, 0.5);
    // A disabled box is dimmed and gets the darker background.
    EXPECT_EQ(tui::format_color(*a->input->styles().background), "#404040");
    EXPECT_TRUE(a->current_tip);
    if (!a->current_tip) co_return;
    EXPECT_FALSE(a->current_tip->empty());
    auto first = a->spinner_task;
    a->disable_input("Again");  // one spinner, the new message
    EXPECT_EQ(a->spinner_task, first);
    // Gives the spinner time to draw a frame.
    co_await aio::sleep(std::chrono::milliseconds(20));
    std::string text = a->input->text();
    // A frame, three spaces, the message with dots, a blank line, then the tip.
    EXPECT_TRUE(text.starts_with("\u288e   Again...\n\nTIP: ")) << text;

    // The next frames carry the action, then drop it again; how many frames
    // pass meanwhile depends on the machine, so only their shape is checked.
    auto shows = [](const std::string& text, const std::string& rest) {
      for (auto frame : App::SPINNER_FRAMES) {
        if (text == std::string(frame) + rest) return true;
      }
      return false;
    };
    // With the tip cleared, each frame is only the spinner character plus the message line.
    a->current_tip.reset();
    a->spinner_action = "read_file";
    // Longer than the 100 ms step between frames that SpinnerFramesCycleThroughAllEight samples
    // at.
    co_await aio::sleep(std::chrono::milliseconds(110));
    EXPECT_TRUE(shows(a->input->text(), "  Again (read_file)...")) << a->input->text();
    a->spinner_action = "";
    co_await aio::sleep(std::chrono::milliseconds(110));
    EXPECT_TRUE(shows(a->input->text(), "  Again...")) << a->input->text();

    a->enable_input("Type here");
    EXPECT_FALSE(a->spinner_task);
    EXPECT_TRUE(first.cancel() == false || !first.done());
    // The spinner task stopped by enable_input must end as cancelled.
    co_await first.wait_done();
    EXPECT_TRUE(first.cancelled());
    EXPECT_EQ(a->input->text(), "");
    EXPECT_EQ(a->input->placeholder(), "Type here");
    EXPECT_FALSE(a->input->disabled());
    EXPECT_EQ(a->input->styles().opacity, 1.0);
    EXPECT_EQ(tui::format_color(*a->input->styles().background), "#2f2f2f");
    EXPECT_FALSE(a->spinner_action);
    EXPECT_FALSE(a->current_tip);
    EXPECT_TRUE(a->input->has_focus());
    // enable_input leaves the last spinner message in place.
    EXPECT_EQ(a->spinner_message, "Again");
  });
}

TEST_F(WindowTest, SpinnerFramesCycleThroughAllEight) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    // Started directly; the first sample comes after 5 ms, then one every 100 ms, so nine samples
    // cover all eight frames and the wrap back to the first.
    a->start_spinner();
    std::vector<std::string> seen;
    for (int i = 0; i < 9; ++i) {
      co_await aio::sleep(std::chrono::milliseconds(i == 0 ? 5 : 100));
      // The frame is the text before "  Working", the default message.
      seen.push_back(a->input->text().substr(0, a->input->text().find("  Working")));
    }
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(seen[i], App::SPINNER_FRAMES[i]) << i;
    }
    EXPECT_EQ(seen[8], App::SPINNER_FRAMES[0]);
    a->stop_spinner();
    // A second stop must not throw and leaves no spinner.
    a->stop_spinner();
    EXPECT_FALSE(a->spinner_task);
  });
}

TEST_F(WindowTest, GetChoiceAcceptsTheLowerCaseKeysAndShowsThePrompt) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    struct Case {
      std::optional<std::vector<std::string>> keys;
      std::vector<std::string> stored;
      std::string placeholder;
    };
    // No keys or an empty list fall back to y and n. Keys are stored in lower case, and the
    // placeholder lists them in upper case joined by " or ".
    std::vector<Case> cases = {
        {std::nullopt, {"y", "n"}, "Press 'Y' or 'N' to make your choice"},
        {std::vector<std::string>{}, {"y", "n"}, "Press 'Y' or 'N' to make your choice"},
        {std::vector<std::string>{"Y", "n"}, {"y", "n"}, "Press 'Y' or 'N' to make your choice"},
        {std::vector<std::string>{"y"}, {"y"}, "Press 'Y' to make your choice"},
        {std::vector<std::string>{"y", "g", "d", "r"},
         {"y", "g", "d", "r"},
         "Press 'Y' or 'G' or 'D' or 'R' to make your choice"},
    };
    for (auto& c : cases) {
      auto choice = aio::spawn(a->get_choice(c.keys));
      // Lets get_choice set up the picker state before it is inspected.
      co_await aio::yield_now();
      EXPECT_EQ(a->picker_keys, c.stored);
      EXPECT_EQ(a->input->placeholder(), c.placeholder);
      EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::PICKER);
      EXPECT_TRUE(a->input_future);
      if (!a->input_future) co_return;
      // Completing the future directly stands in for a key press.
      a->input_future->set_result(c.stored.front());
      EXPECT_EQ(co_await choice.join(), c.stored.front());
    }

    // A second wait takes the field over; a cancelled future ends the wait with Cancelled.
    auto first = aio::spawn(a->wait_for_input());
    co_await aio::yield_now();
    // The first wait's future, kept before the second wait replaces it in input_future.
    auto first_future = *a->input_future;
    auto second = aio::spawn(a->wait_for_input());
    co_await aio::yield_now();
    a->input_future->set_result("later");
    EXPECT_EQ(co_await second.join(), "later");
    // Setting the second future does not finish the first wait.
    EXPECT_FALSE(first.done());
    first_future.cancel();
    co_await first.wait_done();
    EXPECT_TRUE(first.cancelled());
  });
}

TEST_F(WindowTest, ReceiveCommandEnablesTheBoxInCommandMode) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    a->disable_input();
    a->live_context.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
    // A free function reaching the window through the session.
    receive_command();
    EXPECT_EQ(a->live_context.workflow.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(a->input->disabled());
    EXPECT_FALSE(a->spinner_task);
    co_return;
  });
}

TEST_F(WindowTest, TheSessionWindowReachesTheInputBoxAndTheSpinnerAction) {
  LiveContext& ctx = start_session();
  App app(ctx);
  Window& window = *ctx.tui;
  // Before the run there is no box to read or fill.
  EXPECT_THROW(window.input_text(), std::logic_error);
  EXPECT_THROW(window.set_input_text("x"), std::logic_error);
  EXPECT_THROW(window.return_to_command_input(), std::logic_error);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    Window& w = *a->live_context.tui;
    w.set_input_text("the last goal");
    EXPECT_EQ(a->input->text(), "the last goal");
    a->input->set_text("edited\ngoal");
    EXPECT_EQ(w.input_text(), "edited\ngoal");
    w.set_spinner_action("reading main.py");
    EXPECT_EQ(a->spinner_action, "reading main.py");
    w.disable_input();
    // Returning to command input enables the box and clears its text, its placeholder and the
    // spinner action.
    w.return_to_command_input();
    EXPECT_FALSE(a->input->disabled());
    EXPECT_EQ(a->input->text(), "");
    EXPECT_EQ(a->input->placeholder(), "");
    EXPECT_FALSE(a->spinner_action);
    co_return;
  });
}

TEST_F(WindowTest, BackgroundTasksLeaveTheSetWhenTheyEnd) {
  LiveContext& ctx = start_session();
  App app(ctx);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    auto fails = AppAccess::start_background_task(
        *a,
        []() -> aio::Task<void> {
          co_await aio::yield_now();
          // Fails after one suspension, so the task is in the list before it ends.
          throw std::runtime_error("boom");
        }(),
        "failing");
    EXPECT_EQ(fails.name(), "failing");
    EXPECT_EQ(std::ranges::count(AppAccess::background_tasks(*a), fails), 1);
    co_await fails.wait_done();
    // One more yield before checking, so the removal that follows the task's end has run.
    co_await aio::yield_now();
    EXPECT_EQ(std::ranges::count(AppAccess::background_tasks(*a), fails), 0);
  });
}

TEST_F(WindowTest, ShutdownCancelsEveryTaskWithinItsDeadline) {
  LiveContext& ctx = start_session();
  App app(ctx);
  aio::TaskRef slot_task;
  auto started = aio::Clock::now();
  aio::Clock::time_point ended;
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    // A task that keeps running after its cancellation.
    AppAccess::start_background_task(*a, []() -> aio::Task<void> {
      try {
        co_await aio::sleep(std::chrono::seconds(60));
      } catch (const aio::Cancelled&) {
      }
      co_await aio::sleep(std::chrono::seconds(60));
    }());
    auto shared = aio::spawn([]() -> aio::Task<void> { co_await aio::sleep(std::chrono::seconds(60)); });
    a->live_context.workflow.current_goal_task = shared;
    a->live_context.tasks.auto_login_task = shared;  // one handle in two slots
    // Ends on its own before shutdown, so it must not be marked cancelled.
    a->live_context.tasks.current_reindex_task = aio::spawn([]() -> aio::Task<void> { co_return; });
    a->disable_input();
    co_await aio::sleep(std::chrono::milliseconds(5));
  });
  ended = aio::Clock::now();
  slot_task = ctx.workflow.current_goal_task;
  // The goal slot's task is cancelled by shutdown.
  EXPECT_TRUE(slot_task.cancelled());
  EXPECT_TRUE(ctx.tasks.current_reindex_task.done());
  EXPECT_FALSE(ctx.tasks.current_reindex_task.cancelled());
  EXPECT_FALSE(app.spinner_task);
  // Shutdown leaves yolo off.
  EXPECT_FALSE(ctx.workflow.issue.yolo);
  auto took = std::chrono::duration<double>(ended - started).count();
  // At least 0.9 s shows shutdown waited for the task that ignores cancellation; under 4 s shows
  // it gave up long before that task's 60 s sleep.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 4.0);
}

// The MCP servers are closed after the background work, with what is left of
// the shutdown deadline: a server that ignores SIGTERM is killed in time.
TEST_F(WindowTest, ShutdownClosesTheMcpSessionsInTheTimeLeft) {
  // Static because the coroutine has no captures; the process id in the name keeps runs in
  // parallel processes apart.
  static std::filesystem::path pidfile;
  pidfile = std::filesystem::temp_directory_path() / ("window-mcp-" + std::to_string(::getpid()));
  LiveContext& ctx = start_session();
  App app(ctx);
  auto started = aio::Clock::now();
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal*) -> aio::Task<void> {
    AppAccess::start_background_task(*a, []() -> aio::Task<void> {
      try {
        co_await aio::sleep(std::chrono::seconds(60));
      } catch (const aio::Cancelled&) {
      }
      co_await aio::sleep(std::chrono::seconds(60));
    }());
    // The stub server is given the pid file as its argument; the check after the run reads a
    // process id from it.
    nlohmann::ordered_json server{
        {"type", "stdio"},
        {"command", "python3"},
        {"args", {std::string(QUARVO_TEST_SOURCE_DIR) + "/stubborn_mcp_server.py", pidfile.string()}}};
    // Opened straight through the link manager; the ping shows the session is live before shutdown
    // starts.
    auto session = co_await a->live_context.tool_server_link_manager.get_session("stubborn", server);
    co_await session->ping();
  });
  auto took = std::chrono::duration<double>(aio::Clock::now() - started).count();
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  EXPECT_GT(pid, 0);
  // No /proc entry means the stub process no longer exists after shutdown.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(ctx.tool_server_link_manager.get_server_status("stubborn"), "not connected");
  EXPECT_LT(took, 20.0);  // the budget is 5 s; without it the background task would hold shutdown for 60 s
  // After shutdown a request for the same server, with no configuration, must fail.
  aio::run([](LiveContext* c) -> aio::Task<void> {
    auto refused = co_await aio::settle(c->tool_server_link_manager.get_session("stubborn", std::nullopt));
    EXPECT_TRUE(refused.failed());
  }(&ctx));
  std::filesystem::remove(pidfile);
}

}  // namespace
}  // namespace quarvo
