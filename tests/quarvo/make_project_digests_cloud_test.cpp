// Index refreshes against the local cloud's scripted model on a real project
// folder and summaries database: the file stage, then the folder stage, and
// refreshes of one project kept apart.

#include "quarvo/make_project_digests.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/index_refresh_fixture.hpp"
#include "quarvo/state.hpp"

namespace mpd = quarvo::make_project_digests;
namespace fs = std::filesystem;
using quarvo::test_support::GROUP_REQUEST;
using quarvo::test_support::Rows;

namespace {

// While it lives, every model request passes through a counter of the
// requests in flight, which keeps its highest value.
class InFlightCounter {
 public:
  // saved_ copies the adapter table before any slot is replaced, and the destructor writes it
  // back, so later tests get the real adapters again.
  InFlightCounter() : saved_(quarvo::ai::provider_adapters()) {
    auto& adapters = quarvo::ai::provider_adapters();
    // `real = *slot` copies the current adapter into the lambda before the assignment overwrites
    // the slot, so each wrapper calls the previous adapter and not itself.
    for (auto* slot : {&adapters.call_generic_llm, &adapters.call_gemini_llm, &adapters.call_openai_llm}) {
      *slot = [this, real = *slot](quarvo::LlmModel model, std::string prompt, quarvo::ai::ModelCallParams params,
                                   std::optional<double> timeout, quarvo::MCPAccessPolicy policy) {
        return counted(this, real, std::move(model), std::move(prompt), std::move(params), timeout, policy);
      };
    }
  }
  ~InFlightCounter() { quarvo::ai::provider_adapters() = saved_; }
  // The wrappers capture `this`, so copies would leave them pointing at the original; copying is
  // therefore deleted.
  InFlightCounter(const InFlightCounter&) = delete;
  InFlightCounter& operator=(const InFlightCounter&) = delete;

  int highest = 0;

 private:
  static aio::Task<quarvo::ai::ReplyPair> counted(InFlightCounter* self, quarvo::ai::ProviderAdapters::Adapter real,
                                                  quarvo::LlmModel model, std::string prompt,
                                                  quarvo::ai::ModelCallParams params, std::optional<double> timeout,
                                                  quarvo::MCPAccessPolicy policy) {
    // highest is compared against the count that includes this request, so two overlapping
    // requests raise it to 2.
    self->highest = std::max(self->highest, ++self->in_flight_);
    struct Leave {
      int& n;
      // The guard's destructor decrements when the coroutine frame is destroyed, whether the real
      // call returns or throws, so a failed request does not leave the count raised.
      ~Leave() { --n; }
    } leave{self->in_flight_};
    co_return co_await real(std::move(model), std::move(prompt), std::move(params), timeout, policy);
  }
  quarvo::ai::ProviderAdapters saved_;
  int in_flight_ = 0;
};

class ProjectDigestsCloudTest : public quarvo::test_support::IndexRefreshTest {};

const auto& FILES = quarvo::test_support::INDEX_FILES;
const auto& FOLDERS = quarvo::test_support::INDEX_FOLDERS;

TEST_F(ProjectDigestsCloudTest, RefreshStoresFileAndFolderRowsThenRedoesOnlyWhatChanged) {
  make_project(FILES, FOLDERS);

  aio::run(mpd::make_project_digests());
  EXPECT_EQ(file_rows(), (Rows{{"docs/readme.md", "short docs/readme.md"},
                               {"src/app/core.py", "short src/app/core.py"},
                               {"src/main.py", "short src/main.py"},
                               {"top.py", "short top.py"}}));
  EXPECT_EQ(folder_rows(),
            (Rows{{"docs/", "Summary of docs/"}, {"src/", "Summary of src/"}, {"src/app/", "Summary of src/app/"}}));
  auto first = prompts();
  EXPECT_EQ(first.size(), 4u);  // one group of files, one request per folder
  EXPECT_EQ(run_messages(), (std::vector<std::string>{
                                "info|Starting file-level summaries.",
                                "info|Completed file-level summaries: 4 files processed, 0 files deleted.",
                                "info|Completed folder-level summaries.",
                            }));

  // One file changed: that file alone, then its two ancestor folders.
  put("src/app/core.py", "# core, changed\n");
  aio::run(mpd::make_project_digests());
  auto second = prompts(first.size());
  // The second run's five prompts are the changed file's own and those naming its ancestors
  // src/app/ and src/; none mention docs/ or top.py.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(count(second, "Filepath: src/app/core.py"), 1u);
  EXPECT_EQ(count(second, "Current summary for folder 'src/app/'"), 1u);
  EXPECT_EQ(count(second, "Current summary for folder 'src/'"), 1u);
  EXPECT_EQ(count(second, "summary request for src/app/."), 1u);
  EXPECT_EQ(count(second, "summary request for src/."), 1u);
  EXPECT_EQ(count(second, "docs/"), 0u);
  EXPECT_EQ(count(second, "top.py"), 0u);
  // This is the scripted model's short summary for a single-file request.
  EXPECT_EQ(file_rows().at("src/app/core.py"), "short single");
  EXPECT_TRUE(run_messages().back() == "info|Completed folder-level summaries.");
  // Index 4 is the second run's completion line, after the first run's three messages and the
  // second run's start.
  EXPECT_EQ(run_messages()[4], "info|Completed file-level summaries: 1 files processed, 0 files deleted.");
}

TEST_F(ProjectDigestsCloudTest, RefreshesStartedTogetherRunOneAfterTheOther) {
  // One folder, so that one refresh alone never has two requests in flight.
  make_project({"top.py", "src/main.py"}, {"src/"}, std::chrono::milliseconds(400));
  InFlightCounter counter;

  // Both refreshes are spawned before either is awaited, so they start together and only the
  // refresh lock keeps them apart.
  aio::run([]() -> aio::Task<void> {
    auto first = aio::spawn(mpd::make_project_digests(), "first");
    auto second = aio::spawn(mpd::make_project_digests(), "second");
    co_await first.join();
    co_await second.join();
  }());

  // A highest of 1 means no two requests overlapped across both refreshes.
  EXPECT_EQ(counter.highest, 1);
  // The second refresh found the index up to date: no request of its own.
  auto texts = prompts();
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(count(texts, GROUP_REQUEST), 1u);
  EXPECT_EQ(run_messages(), (std::vector<std::string>{
                                "info|Starting file-level summaries.",
                                "info|Completed file-level summaries: 2 files processed, 0 files deleted.",
                                "info|Completed folder-level summaries.",
                                "info|Starting file-level summaries.",
                                "info|Completed file-level summaries: 0 files processed, 0 files deleted.",
                                "info|Completed folder-level summaries.",
                            }));
}

TEST_F(ProjectDigestsCloudTest, ARefreshCancelledWhileWaitingLeavesTheRunningOneAlone) {
  // With a 300 ms model delay, the first refresh is still inside a request at 100 ms while the
  // second waits.
  make_project({"top.py", "src/main.py"}, {"src/"}, std::chrono::milliseconds(300));

  bool second_cancelled = false;
  aio::run([](bool* cancelled) -> aio::Task<void> {
    auto first = aio::spawn(mpd::make_project_digests(), "first");
    auto second = aio::spawn(mpd::make_project_digests(), "second");
    co_await aio::sleep(std::chrono::milliseconds(100));
    second.cancel();
    // wait_done waits until the cancelled task has finished, and cancelled() then reports how it
    // ended.
    co_await second.wait_done();
    *cancelled = second.cancelled();
    co_await first.join();
  }(&second_cancelled));

  EXPECT_TRUE(second_cancelled);
  // The first refresh still completed its folder stage.
  EXPECT_EQ(folder_rows(), (Rows{{"src/", "Summary of src/"}}));
  // A single start message means the cancelled refresh never began its file stage.
  EXPECT_EQ(count(run_messages(), "Starting file-level summaries."), 1u);
  // The lock is free again: a later refresh runs at once.
  aio::run(mpd::make_project_digests());
  EXPECT_EQ(count(run_messages(), "Starting file-level summaries."), 2u);
}

TEST_F(ProjectDigestsCloudTest, AFailedFileStageEndsTheRunBeforeTheFolderStage) {
  make_project(FILES, FOLDERS);
  // A plain file at the private folder's path keeps the summaries database from being created, so
  // the file stage fails.
  write(project_ / ".quarvo", "a file where the private folder belongs");

  std::string error;
  try {
    aio::run(mpd::make_project_digests());
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_TRUE(error.starts_with("Problem generating summaries: ")) << error;
  // The run stops after the start message, with no completion line and no folder stage.
  EXPECT_EQ(run_messages(), std::vector<std::string>{"info|Starting file-level summaries."});
  EXPECT_TRUE(prompts().empty());
}

}  // namespace
