// Index refreshes against the local cloud's scripted model on a real project
// folder and summaries database: the file stage, then the folder stage, and
// refreshes of one project kept apart.

#include "quarvo/make_project_digests.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/db.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summary_replies.hpp"
#include "support/scripted_model.hpp"

namespace mpd = quarvo::make_project_digests;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Rows = std::map<std::string, std::string>;
using test_support::ScriptedRule;

namespace {

using quarvo::test_support::closing;
using quarvo::test_support::FILE_REQUEST;
using quarvo::test_support::file_summary;
using quarvo::test_support::group_item;
using quarvo::test_support::GROUP_REQUEST;

// While it lives, every model request passes through a counter of the
// requests in flight, which keeps its highest value.
class InFlightCounter {
 public:
  InFlightCounter() : saved_(quarvo::ai::provider_adapters()) {
    auto& adapters = quarvo::ai::provider_adapters();
    for (auto* slot : {&adapters.call_generic_llm, &adapters.call_gemini_llm, &adapters.call_openai_llm}) {
      *slot = [this, real = *slot](quarvo::LlmModel model, std::string prompt, quarvo::ai::ModelCallParams params,
                                   std::optional<double> timeout, quarvo::MCPAccessPolicy policy) {
        return counted(this, real, std::move(model), std::move(prompt), std::move(params), timeout, policy);
      };
    }
  }
  ~InFlightCounter() { quarvo::ai::provider_adapters() = saved_; }
  InFlightCounter(const InFlightCounter&) = delete;
  InFlightCounter& operator=(const InFlightCounter&) = delete;

  int highest = 0;

 private:
  static aio::Task<quarvo::ai::ReplyPair> counted(InFlightCounter* self, quarvo::ai::ProviderAdapters::Adapter real,
                                                  quarvo::LlmModel model, std::string prompt,
                                                  quarvo::ai::ModelCallParams params, std::optional<double> timeout,
                                                  quarvo::MCPAccessPolicy policy) {
    self->highest = std::max(self->highest, ++self->in_flight_);
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{self->in_flight_};
    co_return co_await real(std::move(model), std::move(prompt), std::move(params), timeout, policy);
  }
  quarvo::ai::ProviderAdapters saved_;
  int in_flight_ = 0;
};

class ProjectDigestsCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    sign_in();
    quarvo::get_project_state().project_root = project_;
    log_ = quarvo::logger::get(mpd::LOGGER_NAME);
    sink_ = std::make_shared<quarvo::test_support::RecordSink>();
    log_->sinks().push_back(sink_);
    saved_level_ = log_->level();
    log_->set_level(spdlog::level::info);
  }
  void TearDown() override {
    if (log_) {
      std::erase(log_->sinks(), sink_);
      log_->set_level(saved_level_);
    }
    ScriptedCloudTest::TearDown();
  }

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((project_ / rel).parent_path());
    write(project_ / rel, bytes);
  }

  // The project's files, with a group reply for all of them and standing
  // answers for the folders: every stored summary is asked to change ("Yes")
  // and is then written again.
  void make_project(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                    std::chrono::milliseconds delay = {}) {
    Json items = Json::array();
    for (const auto& f : files) {
      put(f, "# " + f + "\n");
      items.push_back(group_item(f));
    }
    quarvo::get_project_state().project_files = files;
    std::vector<ScriptedRule> rules = {
        {.when = GROUP_REQUEST,
         .turn =
             [&] {
               auto turn = closing({{"summaries", items}});
               turn.delay = delay;
               return turn;
             }()},
        {.when = FILE_REQUEST, .turn = closing(file_summary("single"))},
        {.when = "Current summary for folder '", .turn = {.text = "Yes, it changed", .delay = delay}},
    };
    for (const auto& folder : folders) {
      rules.push_back(
          {.when = "summary request for " + folder + "\\.", .turn = {.text = "Summary of " + folder, .delay = delay}});
    }
    model_->add_rules(std::move(rules));
  }

  std::vector<std::string> prompts(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto requests = model_->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].function.ends_with("_relay")) out.push_back(requests[i].plain_text.value_or(""));
    }
    return out;
  }
  static std::size_t count(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return t.find(part) != std::string::npos; }));
  }

  // rel_path -> short summary of file_summaries, or summary of folder_summaries.
  Rows rows(const std::string& sql) {
    quarvo::db::DB db((project_ / ".quarvo/codebase_index.sqlite").string());
    return aio::run([](quarvo::db::DB* d, std::string query) -> aio::Task<Rows> {
      Rows out;
      for (const auto& row : co_await d->fetch_all(std::move(query))) {
        out[std::get<std::string>(row.at("rel_path"))] = std::get<std::string>(row.at("text"));
      }
      co_await d->close();
      co_return out;
    }(&db, sql));
  }
  Rows file_rows() { return rows("SELECT rel_path, short_summary AS text FROM file_summaries"); }
  Rows folder_rows() { return rows("SELECT rel_path, summary AS text FROM folder_summaries"); }

  std::vector<std::string> run_messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(r);
    return out;
  }

  quarvo::logger::Logger log_;
  std::shared_ptr<quarvo::test_support::RecordSink> sink_;
  spdlog::level::level_enum saved_level_{};
};

const std::vector<std::string> FILES = {"top.py", "src/main.py", "src/app/core.py", "docs/readme.md"};
const std::vector<std::string> FOLDERS = {"src/app/", "src/", "docs/"};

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
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(count(second, "Filepath: src/app/core.py"), 1u);
  EXPECT_EQ(count(second, "Current summary for folder 'src/app/'"), 1u);
  EXPECT_EQ(count(second, "Current summary for folder 'src/'"), 1u);
  EXPECT_EQ(count(second, "summary request for src/app/."), 1u);
  EXPECT_EQ(count(second, "summary request for src/."), 1u);
  EXPECT_EQ(count(second, "docs/"), 0u);
  EXPECT_EQ(count(second, "top.py"), 0u);
  EXPECT_EQ(file_rows().at("src/app/core.py"), "short single");
  EXPECT_TRUE(run_messages().back() == "info|Completed folder-level summaries.");
  EXPECT_EQ(run_messages()[4], "info|Completed file-level summaries: 1 files processed, 0 files deleted.");
}

TEST_F(ProjectDigestsCloudTest, RefreshesStartedTogetherRunOneAfterTheOther) {
  // One folder, so that one refresh alone never has two requests in flight.
  make_project({"top.py", "src/main.py"}, {"src/"}, std::chrono::milliseconds(400));
  InFlightCounter counter;

  aio::run([]() -> aio::Task<void> {
    auto first = aio::spawn(mpd::make_project_digests(), "first");
    auto second = aio::spawn(mpd::make_project_digests(), "second");
    co_await first.join();
    co_await second.join();
  }());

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
  make_project({"top.py", "src/main.py"}, {"src/"}, std::chrono::milliseconds(300));

  bool second_cancelled = false;
  aio::run([](bool* cancelled) -> aio::Task<void> {
    auto first = aio::spawn(mpd::make_project_digests(), "first");
    auto second = aio::spawn(mpd::make_project_digests(), "second");
    co_await aio::sleep(std::chrono::milliseconds(100));
    second.cancel();
    co_await second.wait_done();
    *cancelled = second.cancelled();
    co_await first.join();
  }(&second_cancelled));

  EXPECT_TRUE(second_cancelled);
  EXPECT_EQ(folder_rows(), (Rows{{"src/", "Summary of src/"}}));
  EXPECT_EQ(count(run_messages(), "Starting file-level summaries."), 1u);
  // The lock is free again: a later refresh runs at once.
  aio::run(mpd::make_project_digests());
  EXPECT_EQ(count(run_messages(), "Starting file-level summaries."), 2u);
}

TEST_F(ProjectDigestsCloudTest, AFailedFileStageEndsTheRunBeforeTheFolderStage) {
  make_project(FILES, FOLDERS);
  write(project_ / ".quarvo", "a file where the private folder belongs");

  std::string error;
  try {
    aio::run(mpd::make_project_digests());
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_TRUE(error.starts_with("Problem generating summaries: ")) << error;
  EXPECT_EQ(run_messages(), std::vector<std::string>{"info|Starting file-level summaries."});
  EXPECT_TRUE(prompts().empty());
}

}  // namespace
