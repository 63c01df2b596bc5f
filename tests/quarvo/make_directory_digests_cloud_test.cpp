// Whole folder summary runs on a real project folder and summaries database:
// every request goes through invoke_model and the local cloud to the scripted
// model. The file run's rows (file_summaries) are seeded through the DB.

#include "quarvo/make_directory_digests.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/db.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/cancel_after.hpp"
#include "support/recording_window.hpp"
#include "support/scripted_model.hpp"

namespace mdd = quarvo::make_directory_digests;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;
using Rows = std::map<std::string, std::string>;

namespace {

// Keeps every spinner text the run shows.
class SpinnerWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // Records every action, including the empty value that clears the spinner, before passing it on,
  // so the test can check the whole progress sequence.
  void set_spinner_action(std::optional<std::string> action) override {
    history.push_back(action);
    RecordingWindow::set_spinner_action(std::move(action));
  }
  std::vector<std::optional<std::string>> history;
};

// link/secret.py is listed as a project file but exists only through the symlink to a folder
// outside the project.
const Paths PROJECT_FILES = {"top.py",         "src/main.py",   "src/app/core.py", "src/app/util/helpers.py",
                             "docs/readme.md", "link/secret.py"};
// Only these folders get a scripted summary rule; "./", "link/" and "empty/" have none.
const char* const FOLDERS[] = {"src/app/util/", "src/app/", "src/", "docs/"};

class FolderRunTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    // The root level is raised to info so logged() can see info lines, and the old level is
    // restored in TearDown.
    saved_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::info);
    sign_in();
    // Nested folders, an empty folder, and a folder that links outside the project.
    fs::create_directories(project_ / "src/app/util");
    fs::create_directories(project_ / "docs");
    fs::create_directories(project_ / "empty");
    fs::create_directories(root_ / "outside");
    write(root_ / "outside/secret.py", "TOKEN = 'x'\n");
    // The link makes outside/secret.py reachable as link/secret.py inside the project.
    fs::create_directory_symlink(root_ / "outside", project_ / "link");
    for (const auto& f : PROJECT_FILES) {
      // Files under link/ are not written, since they already exist through the symlink target.
      if (!f.starts_with("link/")) write(project_ / f, "# " + f + "\n");
    }
    quarvo::get_project_state().project_files = PROJECT_FILES;
    seed_files({{"top.py", "Entry point"},
                {"src/main.py", "Main module"},
                {"src/app/core.py", "Core logic"},
                {"src/app/util/helpers.py", "Helper functions"},
                {"docs/readme.md", "Read me"}});
    for (const char* folder : FOLDERS) {
      // The folder name is followed by a literal dot, so the rule for "src/" matches "summary
      // request for src/." but not "summary request for src/app/.".
      model_->add_rules({{.when = std::string("summary request for ") + folder + "\\.",
                          .turn = {.text = std::string("Summary of ") + folder}}});
    }
  }
  void TearDown() override {
    quarvo::logger::root()->set_level(saved_level_);
    ScriptedCloudTest::TearDown();
  }

  fs::path db_file() const { return project_ / ".quarvo/codebase_index.sqlite"; }

  // Writes file_summaries rows as the file run stores them.
  void seed_files(const std::vector<std::pair<std::string, std::string>>& rows) {
    // Upserts rows with fixed data_json and checksum. On a conflict only short_summary changes,
    // which is how the changed-file test turns "Core logic" into "Core logic v2".
    with_db(
        [](quarvo::db::DB* db, std::vector<std::pair<std::string, std::string>> items) -> aio::Task<Json> {
          for (auto& [path, short_summary] : items) {
            co_await db->enqueue_and_wait(
                "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, '{}', ?, 'c') "
                "ON CONFLICT(rel_path) DO UPDATE SET short_summary=excluded.short_summary",
                quarvo::db::Positional{path, short_summary});
          }
          co_return Json();
        },
        rows);
  }

  // Reads every folder_summaries row into a map from rel_path to summary, sorted by path.
  Rows folder_rows() {
    Json rows = with_db(
        [](quarvo::db::DB* db, int) -> aio::Task<Json> {
          Json out = Json::object();
          for (const auto& row : co_await db->fetch_all("SELECT rel_path, summary FROM folder_summaries")) {
            out[std::get<std::string>(row.at("rel_path"))] = std::get<std::string>(row.at("summary"));
          }
          co_return out;
        },
        0);
    return rows.get<Rows>();
  }

  // Opens the database file, starts its writer, runs body, then flushes and closes, so each call
  // sees what earlier calls wrote.
  template <class F, class A>
  Json with_db(F body, A arg) {
    quarvo::db::DB db(db_file().string());
    // The coroutine lambda takes the DB, body and argument as parameters rather than captures,
    // because parameters are moved into the coroutine frame and outlive the temporary lambda
    // object.
    return aio::run([](quarvo::db::DB* d, F f, A a) -> aio::Task<Json> {
      co_await d->start_writer();
      Json out = co_await f(d, std::move(a));
      co_await d->flush_and_close();
      co_return out;
    }(&db, std::move(body), std::move(arg)));
  }

  // Passing nullopt for both lists asks for a full run, as the first test does.
  std::optional<Paths> run_folders(std::optional<Paths> new_files, std::optional<Paths> deleted_files) {
    return aio::run(mdd::make_directory_digests(std::move(new_files), std::move(deleted_files)));
  }

  // The texts of the relay requests from `from` on.
  std::vector<std::string> prompts(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto requests = model_->requests();
    for (std::size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].plain_text.value_or(""));
    return out;
  }
  // Returns texts.size() when no text contains part, so an ASSERT_LT against the size checks that
  // the text is present.
  static std::size_t index_of(const std::vector<std::string>& texts, const std::string& part) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].find(part) != std::string::npos) return i;
    }
    return texts.size();
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // The rows a full run stores: one per folder that holds files, with each rule's text.
  const Rows first_rows_ = {{"docs/", "Summary of docs/"},
                            {"src/", "Summary of src/"},
                            {"src/app/", "Summary of src/app/"},
                            {"src/app/util/", "Summary of src/app/util/"}};
  spdlog::level::level_enum saved_level_{};
};

// A full run lists every folder, including "./" and "link/", but asks the model about only the
// four ruled folders. It asks deepest first, so each parent's request carries its children's
// summaries, and content behind the link is never sent.
TEST_F(FolderRunTest, FirstRunStoresEveryFolderBottomUpAndASecondRunAsksNothing) {
  SpinnerWindow window(quarvo::get_state());
  auto result = run_folders(std::nullopt, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Paths{"./", "docs/", "link/", "src/", "src/app/", "src/app/util/"}));
  EXPECT_EQ(folder_rows(), first_rows_);  // no row for the root, the link, or the folder with no files

  auto texts = prompts();
  ASSERT_EQ(texts.size(), 4u);
  const auto util = index_of(texts, "summary request for src/app/util/.");
  const auto app = index_of(texts, "summary request for src/app/.");
  const auto src = index_of(texts, "summary request for src/.");
  ASSERT_LT(src, texts.size());
  EXPECT_LT(util, app);
  EXPECT_LT(app, src);
  EXPECT_TRUE(has(texts[util], "File src/app/util/helpers.py: Helper functions"));
  // In a raw string, \n is the two characters backslash and n, which is how the request text holds
  // the line break.
  EXPECT_TRUE(
      has(texts[app], R"(File src/app/core.py: Core logic\nSubfolder src/app/util/: Summary of src/app/util/)"));
  EXPECT_TRUE(has(texts[src], "Subfolder src/app/: Summary of src/app/"));
  for (const auto& t : texts) EXPECT_FALSE(has(t, "secret")) << t;
  EXPECT_TRUE(logged("info", "Stage 1 ignoring symlink target link/"));

  std::vector<quarvo::ConsoleCapture::Line> shown = lines();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], (quarvo::ConsoleCapture::Line{"\nFolders to (re)index:\n", "bold"}));
  // The first shown line is the bold header; the next four are one "Indexed: " line per summarised
  // folder.
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_TRUE(shown[i].text.starts_with("Indexed: ")) << shown[i].text;
  // Progress counted the folders of each stage, then was cleared.
  ASSERT_FALSE(window.history.empty());
  // The last spinner action is empty, so the spinner is cleared after progress has been shown.
  EXPECT_FALSE(window.history.back().has_value());
  EXPECT_NE(std::find(window.history.begin(), window.history.end(), "Summarising folders: 5/5"), window.history.end());

  // Nothing new: no request, and the rows stand.
  EXPECT_EQ(run_folders(Paths{}, Paths{}), Paths{});
  EXPECT_EQ(prompts().size(), 4u);
  EXPECT_EQ(folder_rows(), first_rows_);
}

// A changed src/app/core.py reopens only src/app/ and src/. If the model answers "no", src/app/
// keeps its summary and src/ is not asked. If it answers " Yes, it changed", src/app/ is
// summarised again and src/ gets a decision request listing the updated subfolder. The leading
// space and extra words still count as yes.
TEST_F(FolderRunTest, AChangedFileReexaminesExactlyItsAncestorFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> turns;  // decision for src/app/, then what follows
    std::vector<std::string> request_parts;
    std::string app_row;
  };
  const Case cases[] = {
      {"the model says no",
       {"No."},
       {"Current summary for folder 'src/app/':\\nSummary of src/app/\\n\\nChanges in this folder:\\nModified "
        "files:\\n- src/app/core.py: Core logic v2\\n\\nDetermine"},
       "Summary of src/app/"},
      {"the model says yes",
       {" Yes, it changed", "Reworked app summary", "no"},
       {"Current summary for folder 'src/app/'", "summary request for src/app/.",
        "Current summary for folder 'src/':\\nSummary of src/\\n\\nChanges in this folder:\\nUpdated "
        "subfolders:\\n- src/app/: Reworked app summary\\n\\nDetermine"},
       "Reworked app summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the .quarvo folder drops the database, so each case starts from a fresh full run.
    fs::remove_all(project_ / ".quarvo");
    seed_files({{"src/app/core.py", "Core logic"},
                {"src/app/util/helpers.py", "Helper functions"},
                {"src/main.py", "Main module"},
                {"docs/readme.md", "Read me"}});
    ASSERT_TRUE(run_folders(std::nullopt, std::nullopt));
    const std::size_t before = model_->requests().size();
    seed_files({{"src/app/core.py", "Core logic v2"}});
    // Pushed turns answer before the folder rules: the expected row is the pushed "Reworked app
    // summary", not the rule's "Summary of src/app/".
    for (const auto& t : c.turns) model_->push({.text = t});

    auto result = run_folders(Paths{"src/app/core.py"}, Paths{});
    // Both ancestors are returned even when the model is not asked about src/.
    EXPECT_EQ(result, (Paths{"src/", "src/app/"}));
    auto texts = prompts(before);
    ASSERT_EQ(texts.size(), c.request_parts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(has(texts[i], c.request_parts[i])) << texts[i];
    Rows expected = first_rows_;
    expected["src/app/"] = c.app_row;
    EXPECT_EQ(folder_rows(), expected);
  }
}

// Deleting docs/readme.md empties docs/, so its row goes. Deleting src/main.py sends one decision
// request for src/, answered "no". The seeded "./" row is removed as well.
TEST_F(FolderRunTest, DeletedFilesReexamineTheirFolderAndVanishedFoldersLoseTheirRows) {
  ASSERT_TRUE(run_folders(std::nullopt, std::nullopt));
  const std::size_t before = model_->requests().size();
  with_db(
      [](quarvo::db::DB* db, int) -> aio::Task<Json> {
        co_await db->enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES ('./', 'root row')");
        co_return Json();
      },
      0);
  // The new file list no longer holds anything under docs/, so that folder vanishes from the
  // project.
  quarvo::get_project_state().project_files = {"top.py", "src/app/core.py", "src/app/util/helpers.py",
                                               "link/secret.py"};
  model_->push({.text = "no"});

  EXPECT_EQ(run_folders(Paths{}, Paths{"docs/readme.md", "src/main.py"}), Paths{"src/"});
  auto texts = prompts(before);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(has(texts[0], R"(Changes in this folder:\nDeleted files:\n- src/main.py\n\nDetermine)"));
  Rows expected = first_rows_;
  expected.erase("docs/");
  EXPECT_EQ(folder_rows(), expected);
  EXPECT_TRUE(logged("info", "Scheduled deletion of folder summary for ./."));
  EXPECT_TRUE(logged("info", "Scheduled deletion of folder summary for docs/."));
}

TEST_F(FolderRunTest, AFolderWhoseModelFailsTwiceIsRetriedAfterOneAndTwoSeconds) {
  quarvo::get_project_state().project_files = {"docs/readme.md"};
  const std::size_t models = quarvo::ai::get_engine_catalog(quarvo::LlmPurpose::SUMMARIES).size();
  // One attempt tries every engine in the catalog, so 2 × models replies of 500 fail exactly two
  // attempts; with three engines, six failures come before the seventh request succeeds.
  for (std::size_t i = 0; i < 2 * models; ++i) model_->push({.status = 500});
  model_->push({.text = "Docs after retries"});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_folders(std::nullopt, std::nullopt), (Paths{"./", "docs/"}));
  // The retries wait 1 s and then 2 s, so the run takes at least 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(folder_rows(), (Rows{{"docs/", "Docs after retries"}}));
  EXPECT_EQ(model_->requests().size(), 2 * models + 1);
  for (const char* line : {"Attempt 1 for docs/ failed: ", "Attempt 2 for docs/ failed: "}) {
    EXPECT_TRUE(logged("warning", line)) << line;
  }
  EXPECT_TRUE(logged("info", "Retrying docs/ after 1 seconds"));
  EXPECT_TRUE(logged("info", "Retrying docs/ after 2 seconds"));
  EXPECT_FALSE(logged("error", "Giving up on docs/"));
}

// Runs the folder run on `db`, then waits `settle` and reports the relay
// requests seen at the run's end and after the wait.
struct AfterRun {
  // The outer optional is empty when the run was cancelled; the inner one is empty when the run
  // finished but failed.
  std::optional<std::optional<Paths>> result;  // none when the run was cancelled
  std::size_t at_end = 0;
  std::size_t later = 0;
};

aio::Task<AfterRun> run_then_wait(::test_support::ScriptedModel* model, quarvo::db::DB* db,
                                  std::optional<Paths> new_files,
                                  std::optional<std::chrono::milliseconds> cancel_after) {
  AfterRun out;
  if (cancel_after) {
    co_await ::test_support::cancelled_after(mdd::make_directory_digests(std::move(new_files), Paths{}, db),
                                             *cancel_after);
    // After the cancel, requests already in flight get time to answer before the count is taken.
    co_await aio::sleep(std::chrono::milliseconds(1500));  // requests in flight at the cancel get their answers
  } else {
    out.result = co_await mdd::make_directory_digests(std::move(new_files), Paths{}, db);
  }
  out.at_end = model->requests().size();
  // The wait after the end shows whether any folder task is still sending requests; at_end equal
  // to later means none is.
  co_await aio::sleep(std::chrono::milliseconds(1500));
  out.later = model->requests().size();
  co_return out;
}

// A decision for src/app/ that fails on every model ends the run with an empty result and an error
// line. docs/, delayed 500 ms, still finishes before the run returns, and the caller's DB is
// closed.
TEST_F(FolderRunTest, AFailingOrCancelledRunLeavesNoFolderTaskBehind) {
  // Failing: the decision for src/app/ fails on every model, which ends the
  // run; the slow sibling docs/ finishes before the run reports.
  ASSERT_TRUE(run_folders(std::nullopt, std::nullopt));
  model_->add_rules({{.when = "Current summary for folder 'src/app/'", .turn = {.status = 500}},
                     {.when = "Current summary for folder 'docs/'",
                      .turn = {.text = "yes", .delay = std::chrono::milliseconds(500)}}});
  {
    quarvo::db::DB db(db_file().string());
    auto after = aio::run(run_then_wait(model_.get(), &db, Paths{"src/app/core.py", "docs/readme.md"}, std::nullopt));
    ASSERT_TRUE(after.result);
    EXPECT_FALSE(*after.result);
    EXPECT_TRUE(logged("error", "Problem generating folder summaries."));
    EXPECT_EQ(after.later, after.at_end);
    EXPECT_TRUE(db.closed());  // the caller's DB comes back closed
  }

  // Cancelled in the middle of a full run whose every request is slow.
  fs::remove_all(project_ / ".quarvo");
  seed_files({{"src/app/core.py", "Core logic"}});
  // Six slow turns keep every request pending past the 200 ms cancel.
  for (int i = 0; i < 6; ++i) model_->push({.text = "slow", .delay = std::chrono::milliseconds(400)});
  quarvo::db::DB db(db_file().string());
  const std::size_t before = model_->requests().size();
  auto after = aio::run(run_then_wait(model_.get(), &db, std::nullopt, std::chrono::milliseconds(200)));
  EXPECT_FALSE(after.result);
  EXPECT_EQ(after.later, after.at_end);
  // At most the two leaves had started, and src/ was never stored.
  EXPECT_LE(after.at_end - before, 2u);  // only the leaves src/app/util/ and docs/ had started
  EXPECT_TRUE(db.closed());
  for (const auto& [key, summary] : folder_rows()) EXPECT_NE(key, "src/") << summary;
}

// With 402 on every request and automatic top-up off, the run ends with QuarvoAbortChat, sends
// nothing afterwards, and logs no retry attempt.
TEST_F(FolderRunTest, ARefusedTopUpEndsTheRunWithoutRetryingAnyFolder) {
  // The relay asks for payment on every request and the gate refuses the
  // top-up (automatic top-up off, no balance): the run ends with the abort
  // once a folder's models have all met the refusal, and no folder is retried
  // or asked for after it.
  quarvo::get_state().user_settings["balance"] = Json{{"auto_charge", false}};
  // Fifty queued replies are enough for every request the run could send to get 402.
  for (int i = 0; i < 50; ++i) model_->push({.status = 402});
  quarvo::db::DB db(db_file().string());
  struct Seen {
    bool aborted = false;
    std::size_t at_end = 0, later = 0;
  };
  Seen seen = aio::run([](quarvo::db::DB* d, ::test_support::ScriptedModel* model) -> aio::Task<Seen> {
    Seen s;
    try {
      co_await mdd::make_directory_digests(std::nullopt, std::nullopt, d);
    } catch (const quarvo::QuarvoAbortChat&) {
      s.aborted = true;
    }
    s.at_end = model->requests().size();
    co_await aio::sleep(std::chrono::milliseconds(1500));
    s.later = model->requests().size();
    co_return s;
  }(&db, model_.get()));
  EXPECT_TRUE(seen.aborted);
  EXPECT_EQ(seen.later, seen.at_end);
  EXPECT_FALSE(logged("warning", "Attempt 1 for"));
  EXPECT_TRUE(db.closed());
}

TEST_F(FolderRunTest, AChatAbortEndsTheRunAtOnceWithoutRetries) {
  // The request driver's own adapters stand in for the relays here, so that a
  // request can end with the abort as a tool of the running chat would.
  auto saved = quarvo::ai::provider_adapters();
  int calls = 0;
  // The adapter counts calls and hands the prompt to an inner coroutine by value, so the prompt
  // lives in that coroutine's frame. The src/app/util/ request throws the abort; others answer
  // after 300 ms.
  auto adapter = [&calls](quarvo::LlmModel, std::string prompt, quarvo::ai::ModelCallParams, std::optional<double>,
                          quarvo::MCPAccessPolicy) -> aio::Task<quarvo::ai::ReplyPair> {
    ++calls;
    return [](std::string p) -> aio::Task<quarvo::ai::ReplyPair> {
      if (p.find("summary request for src/app/util/.") != std::string::npos) throw quarvo::QuarvoAbortChat("stop");
      co_await aio::sleep(std::chrono::milliseconds(300));
      co_return quarvo::ai::ReplyPair{Json::array({"a summary"}), Json{{"input_tokens", 1}, {"output_tokens", 1}}};
    }(std::move(prompt));
  };
  auto& slots = quarvo::ai::provider_adapters();
  // All three provider slots use the same adapter, so whichever provider an engine maps to goes
  // through it.
  slots.call_generic_llm = slots.call_gemini_llm = slots.call_openai_llm = adapter;

  quarvo::db::DB db(db_file().string());
  const auto start = std::chrono::steady_clock::now();
  struct Seen {
    bool aborted = false;
    int at_end = 0;
    int later = 0;
  };
  Seen seen = aio::run([](quarvo::db::DB* d, int* count) -> aio::Task<Seen> {
    Seen s;
    try {
      co_await mdd::make_directory_digests(std::nullopt, std::nullopt, d);
    } catch (const quarvo::QuarvoAbortChat&) {
      s.aborted = true;
    }
    s.at_end = *count;
    co_await aio::sleep(std::chrono::milliseconds(1000));
    s.later = *count;
    co_return s;
  }(&db, &calls));
  // The original adapters are put back before any check runs.
  quarvo::ai::provider_adapters() = saved;

  EXPECT_TRUE(seen.aborted);
  // Finishing well under 10 s shows the abort skipped the retry waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(seen.later, seen.at_end);
  EXPECT_LE(seen.at_end, 2);  // the two leaves; nothing retried, nothing after
  EXPECT_FALSE(logged("warning", "Attempt 1 for src/app/util/ failed"));
  EXPECT_FALSE(logged("error", "Problem generating folder summaries."));
  EXPECT_TRUE(db.closed());
  // No folder row is stored, because the abort came before any summary was written.
  EXPECT_TRUE(folder_rows().empty());
}

}  // namespace
