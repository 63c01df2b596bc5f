// "/reindex" on a real project against the local cloud's scripted model: the
// outcome lines, the slot of the refresh task, the input box, the refusal
// while a refresh runs and the quiet end of a cancelled one.

#include "quarvo/command_handlers/slash_rescan_action.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/index_refresh_fixture.hpp"
#include "quarvo/job_supervisor.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/state.hpp"
#include "support/recording_window.hpp"

namespace fs = std::filesystem;
using quarvo::command_handlers::slash_rescan_action;
using quarvo::test_support::INDEX_FILES;
using quarvo::test_support::INDEX_FOLDERS;
using quarvo::test_support::Rows;
using Lines = std::vector<quarvo::ConsoleCapture::Line>;

namespace {

// Drives "/reindex" (slash_rescan_action) on a project built by the fixture. Each scenario checks
// which outcome lines it prints and in which style, how the project file list and the index rows
// change, and the input-box calls the RecordingWindow records. It also checks that the shared
// reindex task slot is empty at the end. SetUp lowers the root logger to debug so the cancellation
// message can be asserted. It also writes an ignore file and points the project config at it.
// Tests that need a refresh still running spawn the handler and poll the slot before acting.
const std::string BUSY = "\nCodebase index update already in progress.";
const std::string DONE = "\nCodebase index is up-to-date.";
const std::string FAILED = "\nAn error occurred while updating the codebase index.";
// Expected input-box calls for a run that ends normally, fails or is cancelled: disabled with the
// refresh message when it starts, then command input restored once.
const std::vector<std::string> DISABLED_THEN_BACK = {"disable: Updating codebase index", "command input"};

class RescanActionCloudTest : public quarvo::test_support::IndexRefreshTest {
 protected:
  void SetUp() override {
    IndexRefreshTest::SetUp();
    // The old level is saved so TearDown can put it back; the root logger is global and would
    // otherwise stay at debug for the tests that follow.
    saved_root_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::debug);
    window_ = std::make_unique<quarvo::test_support::RecordingWindow>(quarvo::get_state());
    // The ignore file names ".quarvo" and itself, so the walk leaves both out and the rebuilt file
    // list can equal INDEX_FILES exactly.
    write(project_ / ".quarvoignore", ".quarvo\n.quarvoignore\n");
    quarvo::get_project_state().project_config = nlohmann::ordered_json{{"ignore_files", {".quarvoignore"}}};
  }
  void TearDown() override {
    // The window is dropped before the base teardown, the reverse of the order SetUp made them in.
    window_.reset();
    quarvo::logger::root()->set_level(saved_root_level_);
    IndexRefreshTest::TearDown();
  }

  // The handler's own lines among everything printed.
  Lines outcome_lines() const {
    // Matches by exact text, so only the three handler messages count and any other console output
    // is skipped; the leading newline is part of each text.
    Lines out;
    for (const auto& line : lines()) {
      if (line.text == BUSY || line.text == DONE || line.text == FAILED) out.push_back(line);
    }
    return out;
  }
  // Returns the live slot by reference. An empty TaskRef tests false, which the tests read as no
  // refresh registered.
  static aio::TaskRef& slot() { return quarvo::get_state().tasks.current_reindex_task; }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Starts "/reindex" as the dispatcher does and waits until its refresh task is in the slot.
  static aio::Task<aio::Handle<void>> start_and_wait_for_refresh() {
    auto handler = aio::spawn(slash_rescan_action(), "reindex command");
    // Polls every 20 ms for at most 500 rounds, about 10 seconds, then returns the handle either
    // way. A refresh that never starts therefore shows up as a failed assertion later rather than
    // a hang.
    for (int i = 0; i < 500 && !quarvo::get_state().tasks.current_reindex_task; ++i) {
      co_await aio::sleep(std::chrono::milliseconds(20));
    }
    co_return handler;
  }

  std::unique_ptr<quarvo::test_support::RecordingWindow> window_;
  spdlog::level::level_enum saved_root_level_{};
};

TEST_F(RescanActionCloudTest, RebuildsTheFileListRefreshesTheIndexAndHandsInputBack) {
  make_project(INDEX_FILES, INDEX_FOLDERS);
  // A stale entry that is not on disk; seeing it replaced shows the list was rebuilt from the
  // walk, not merged.
  quarvo::get_project_state().project_files = {"gone.py"};
  // Starting in text-waiting mode lets the final COMMAND check show that the handler reset the
  // mode.
  quarvo::get_workflow_state().input_mode = quarvo::InputMode::WAITING_FOR_TEXT;

  aio::run(slash_rescan_action());

  EXPECT_EQ(sorted(quarvo::get_project_state().project_files), sorted(INDEX_FILES));
  EXPECT_EQ(file_rows().size(), INDEX_FILES.size());
  EXPECT_EQ(folder_rows().size(), INDEX_FOLDERS.size());
  EXPECT_EQ(outcome_lines(), (Lines{{DONE, "green"}}));
  EXPECT_EQ(window_->input_calls, DISABLED_THEN_BACK);
  EXPECT_FALSE(slot());
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
}

TEST_F(RescanActionCloudTest, AFailedWalkOrRefreshGivesOneRedLineAndHandsInputBack) {
  struct Case {
    const char* name;
    void (*break_project)(const fs::path& project);
    std::vector<std::string> files_after;  // the project file list afterwards
  };
  // When the walk fails, project_files keeps "stale.py". When only the refresh fails, the walk has
  // already rebuilt the list, so it ends as INDEX_FILES.
  const Case cases[] = {
      {"the walk fails",
       [](const fs::path& project) {
         // A directory where an ignore file is expected makes reading it fail during the walk.
         fs::create_directory(project / ".badignore");
         quarvo::get_project_state().project_config = nlohmann::ordered_json{{"ignore_files", {".badignore"}}};
       },
       {"stale.py"}},
      {"the refresh fails",
       [](const fs::path& project) {
         quarvo::get_project_state().project_config = nlohmann::ordered_json{{"ignore_files", {".quarvoignore"}}};
         // A regular file now occupies the ".quarvo" path, which the refresh cannot then use as a
         // folder.
         write(project / ".quarvo", "a file where the private folder belongs");
       },
       INDEX_FILES},
  };
  make_project(INDEX_FILES, INDEX_FOLDERS);
  // Grows across the cases because the console capture is kept between them; each case adds one
  // red line.
  Lines expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared every round so the recorded calls belong to this case alone.
    window_->input_calls.clear();
    quarvo::get_project_state().project_files = {"stale.py"};
    c.break_project(project_);

    aio::run(slash_rescan_action());

    EXPECT_EQ(sorted(quarvo::get_project_state().project_files), sorted(c.files_after));
    expected.push_back({FAILED, "red"});
    EXPECT_EQ(outcome_lines(), expected);
    EXPECT_TRUE(logged("error", "Error during /reindex command"));
    EXPECT_EQ(window_->input_calls, DISABLED_THEN_BACK);
    EXPECT_FALSE(slot());
    EXPECT_TRUE(prompts().empty());
  }
}

TEST_F(RescanActionCloudTest, ASecondReindexWhileTheFirstRunsIsRefusedAndChangesNothing) {
  // The 500 ms handed to make_project is what keeps the first refresh running while the second
  // call is made.
  make_project(INDEX_FILES, INDEX_FOLDERS, std::chrono::milliseconds(500));

  aio::TaskRef held_during_refusal;
  std::vector<std::string> calls_during_refusal;
  // The coroutine gets raw pointers to locals of the test body; they stay valid because aio::run
  // returns only after it finishes.
  aio::run([](quarvo::test_support::RecordingWindow* window, aio::TaskRef* held,
              std::vector<std::string>* calls) -> aio::Task<void> {
    auto first = co_await start_and_wait_for_refresh();
    aio::TaskRef running = slot();
    // Runs inline while the first refresh is still in the slot; it should print BUSY and return
    // without touching the slot.
    co_await slash_rescan_action();
    *held = slot();
    *calls = window->input_calls;
    // The same TaskRef, still not done, shows the refusal neither replaced nor cancelled the
    // running refresh.
    EXPECT_TRUE(*held == running);
    EXPECT_FALSE(running.done());
    // Joining the first handler lets it print DONE and hand the input back before aio::run
    // returns.
    co_await first.join();
  }(window_.get(), &held_during_refusal, &calls_during_refusal));

  // During the refusal only the first handler's disable call exists, so the refused call made no
  // input calls of its own.
  EXPECT_EQ(calls_during_refusal, std::vector<std::string>{"disable: Updating codebase index"});
  EXPECT_EQ(outcome_lines(), (Lines{{BUSY, "yellow"}, {DONE, "green"}}));
  EXPECT_EQ(window_->input_calls, DISABLED_THEN_BACK);
  EXPECT_EQ(folder_rows().size(), INDEX_FOLDERS.size());
  EXPECT_FALSE(slot());
}

TEST_F(RescanActionCloudTest, ACancelledRefreshOrHandlerEndsQuietlyAndHandsInputBack) {
  enum class Cancel { REFRESH, HANDLER, CTRL_R };
  struct Case {
    const char* name;
    Cancel what;
  };
  // Registered once before the cases; the CTRL_R case reaches the running action only through
  // job_supervisor::abort_process, not through a handle.
  quarvo::command_handlers::register_slash_rescan_action();
  const Case cases[] = {
      {"the refresh is cancelled", Cancel::REFRESH},
      {"the handler is cancelled", Cancel::HANDLER},
      {"Ctrl+R", Cancel::CTRL_R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A model rule whose reply is delayed 3 seconds is added per case, keeping the refresh busy
    // past the 200 ms point where it is cancelled.
    model_->add_rules({{.when = ".", .turn = {.text = "late", .delay = std::chrono::seconds(3)}}});
    // Changing top.py differently each round gives the refresh real work again, so the index left
    // up to date by the previous round does not let it finish at once.
    write(project_ / "top.py", std::string("# changed for ") + c.name + "\n");
    window_->input_calls.clear();

    struct Ended {
      // Starts true so the test fails if the coroutine never reaches its assignments.
      bool handler_failed_or_cancelled = true;
      bool refresh_cancelled = false;
    } ended;
    aio::run([](Cancel what, Ended* out) -> aio::Task<void> {
      auto handler = co_await start_and_wait_for_refresh();
      aio::TaskRef refresh = slot();
      co_await aio::sleep(std::chrono::milliseconds(200));
      if (what == Cancel::HANDLER) {
        handler.cancel();
      } else if (what == Cancel::REFRESH) {
        refresh.cancel();
      } else {
        co_await quarvo::job_supervisor::abort_process();
      }
      // Both tasks are awaited to the end before their state is read, so cancelled() and
      // exception() report the final outcome.
      co_await handler.wait_done();
      co_await refresh.wait_done();
      out->handler_failed_or_cancelled = handler.cancelled() || handler.exception() != nullptr;
      out->refresh_cancelled = refresh.cancelled();
    }(c.what, &ended));

    // Whichever side is cancelled, the handler itself ends normally, with no exception, no
    // cancellation and no outcome line, while the refresh ends cancelled.
    EXPECT_FALSE(ended.handler_failed_or_cancelled);
    EXPECT_TRUE(ended.refresh_cancelled);
    EXPECT_TRUE(outcome_lines().empty());
    EXPECT_TRUE(logged("debug", "slash_rescan_action was cancelled."));
    // Ctrl+R hands the input back once more, after the reindex has stopped.
    std::vector<std::string> input_calls = DISABLED_THEN_BACK;
    if (c.what == Cancel::CTRL_R) input_calls.push_back("command input");
    EXPECT_EQ(window_->input_calls, input_calls);
    EXPECT_FALSE(slot());
  }
}

}  // namespace
