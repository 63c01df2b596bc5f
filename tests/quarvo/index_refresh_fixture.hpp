/*
 * Test fixture for the project index refresh on the scripted cloud: it signs in, points the
 * project state at the temporary project, and writes files whose summaries the model answers. A
 * record sink is attached to the refresh's logger, which is raised to info level; TearDown
 * detaches the sink and restores the saved level. Tests call make_project before running the
 * refresh. They then inspect the relay prompts sent, the file and folder rows read back from the
 * SQLite summaries database, and the captured log messages.
 */
#pragma once

// A project with nested folders whose index refresh the scripted model
// answers, with the summaries database read back and the records of the
// refresh's logger kept.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/db.hpp"
#include "quarvo/make_project_digests.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summary_replies.hpp"
#include "support/scripted_model.hpp"

namespace quarvo::test_support {

using Rows = std::map<std::string, std::string>;

inline const std::vector<std::string> INDEX_FILES = {"top.py", "src/main.py", "src/app/core.py", "docs/readme.md"};
// Folder names carry a trailing slash, the form make_project puts into each per-folder rule.
inline const std::vector<std::string> INDEX_FOLDERS = {"src/app/", "src/", "docs/"};

class IndexRefreshTest : public ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    sign_in();
    quarvo::get_project_state().project_root = project_;
    log_ = logger::get(make_project_digests::LOGGER_NAME);
    sink_ = std::make_shared<RecordSink>();
    log_->sinks().push_back(sink_);
    saved_level_ = log_->level();
    // Info level lets info records reach the sink whatever level the logger had before.
    log_->set_level(spdlog::level::info);
  }
  void TearDown() override {
    // log_ is checked because SetUp may stop before it is assigned, and there is then nothing to
    // detach.
    if (log_) {
      std::erase(log_->sinks(), sink_);
      log_->set_level(saved_level_);
    }
    ScriptedCloudTest::TearDown();
  }

  void put(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((project_ / rel).parent_path());
    write(project_ / rel, bytes);
  }

  // The project's files, with a group reply for all of them and standing
  // answers for the folders: every stored summary is asked to change ("Yes")
  // and is then written again.
  void make_project(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                    std::chrono::milliseconds delay = {}) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& f : files) {
      put(f, "# " + f + "\n");
      items.push_back(group_item(f));
    }
    quarvo::get_project_state().project_files = files;
    // Rules answer by prompt text: one group reply covering every file, a single-file reply, a
    // "Yes" to every folder-change question, and a summary for each named folder. `delay` applies
    // to the group and folder replies, not to the single-file reply.
    std::vector<::test_support::ScriptedRule> rules = {
        {.when = GROUP_REQUEST,
         .turn =
             [&] {
               // The lambda is run at once so the closing turn can carry the delay before being
               // stored in the rule.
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
      // Only requests whose function ends in "_relay" are kept. A missing plain text becomes an
      // empty string so each relay request still has one entry.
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
    // Opens the project's `.quarvo/codebase_index.sqlite`. The query runs on the loop and the
    // connection is closed before the rows are returned.
    db::DB db((project_ / ".quarvo/codebase_index.sqlite").string());
    return aio::run([](db::DB* d, std::string query) -> aio::Task<Rows> {
      Rows out;
      for (const auto& row : co_await d->fetch_all(std::move(query))) {
        // Both columns are read as strings; a later row with the same rel_path overwrites an
        // earlier one.
        out[std::get<std::string>(row.at("rel_path"))] = std::get<std::string>(row.at("text"));
      }
      co_await d->close();
      co_return out;
    }(&db, sql));
  }
  // The SQL alias picks which column becomes the row text: short_summary for files, summary for
  // folders.
  Rows file_rows() { return rows("SELECT rel_path, short_summary AS text FROM file_summaries"); }
  Rows folder_rows() { return rows("SELECT rel_path, summary AS text FROM folder_summaries"); }

  // "level|message" of the index refresh's records.
  std::vector<std::string> run_messages() const { return sink_->records(); }

  logger::Logger log_;
  std::shared_ptr<RecordSink> sink_;
  spdlog::level::level_enum saved_level_{};
};

}  // namespace quarvo::test_support
