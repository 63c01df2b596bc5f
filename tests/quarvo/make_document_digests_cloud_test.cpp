// Whole file summary runs against the local cloud's scripted model, on a
// project with nested folders, a binary file, an empty file, an ignored file, a
// file large enough to be chunked and a link to a file outside the project.

#include <algorithm>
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
#include "quarvo/make_document_digests.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "quarvo/summary_replies.hpp"
#include "support/recording_window.hpp"
#include "support/scripted_model.hpp"

namespace md = quarvo::make_document_digests;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::ScriptedRule;
using test_support::ScriptedTurn;

namespace {

using quarvo::test_support::closing;
using quarvo::test_support::FILE_REQUEST;
using quarvo::test_support::file_summary;
using quarvo::test_support::group_item;
using quarvo::test_support::GROUP_REQUEST;
// These fragments pick out chunk and combine requests for the scripted rules below.
const char* const CHUNK_REQUEST = "The following is chunk";
const char* const COMBINE_REQUEST = "The following are summaries of sequential overlapping chunks";

struct StoredRow {
  std::string short_summary;
  std::string data_json;
  std::string checksum;
};

// Opens the index file, reads every file_summaries row into a map keyed by rel_path, and closes
// the database before returning.
aio::Task<std::map<std::string, StoredRow>> read_rows(fs::path db_file) {
  quarvo::db::DB store(db_file.string());
  auto rows = co_await store.fetch_all("SELECT rel_path, short_summary, data_json, checksum FROM file_summaries");
  co_await store.flush_and_close();
  std::map<std::string, StoredRow> out;
  for (const auto& r : rows) {
    out[std::get<std::string>(r.at("rel_path"))] = {std::get<std::string>(r.at("short_summary")),
                                                    std::get<std::string>(r.at("data_json")),
                                                    std::get<std::string>(r.at("checksum"))};
  }
  co_return out;
}

// Only calls whose function name ends in "_relay" count as model requests.
std::size_t count_relay_requests(const test_support::ScriptedModel* model) {
  auto all = model->requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const auto& r) { return r.function.ends_with("_relay"); }));
}

struct EndedRun {
  aio::Outcome<md::DigestResult> outcome;
  std::size_t requests_at_end = 0;
  std::size_t requests_later = 0;
};

// Runs the file summaries, cancelling the run once the model has answered
// `cancel_after` requests (none: never), and counts the relay requests when
// the run has ended and 2 s later.
aio::Task<EndedRun> run_and_count_requests(const test_support::ScriptedModel* model,
                                           std::optional<std::size_t> cancel_after) {
  // The run is spawned as a task so that it can be cancelled. Polling every 25 ms for at most 400
  // rounds gives up after about 10 s.
  auto run = aio::spawn(md::make_document_digests(), "digests");
  if (cancel_after) {
    for (int i = 0; i < 400 && count_relay_requests(model) < *cancel_after; ++i) {
      co_await aio::sleep(std::chrono::milliseconds(25));
    }
    run.cancel();
  }
  // settle records the outcome (value, error or cancelled) instead of rethrowing it.
  EndedRun ended{co_await aio::settle(run.join())};
  ended.requests_at_end = count_relay_requests(model);
  // Any request counted in the 2 s after the run ended came from a task that outlived it.
  co_await aio::sleep(std::chrono::seconds(2));
  ended.requests_later = count_relay_requests(model);
  co_return ended;
}

// Records every spinner action, not only the last.
class SpinnerWindow : public quarvo::test_support::RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // Records each action before forwarding it, so both the first progress text and the final clear
  // can be checked.
  void set_spinner_action(std::optional<std::string> action) override {
    actions.push_back(action);
    RecordingWindow::set_spinner_action(std::move(action));
  }
  std::vector<std::optional<std::string>> actions;
};

class DocumentDigestsCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    // Signing in and setting the project root come before any run; the info level lets logged()
    // see the run's messages.
    sign_in();
    quarvo::get_project_state().project_root = project_;
    previous_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::info);
  }
  void TearDown() override {
    quarvo::logger::root()->set_level(previous_level_);
    ScriptedCloudTest::TearDown();
  }
  spdlog::level::level_enum previous_level_{};

  // Missing parent folders are created first.
  void put(const std::string& rel, const std::string& bytes) {
    fs::path p = project_ / rel;
    fs::create_directories(p.parent_path());
    write(p, bytes);
  }

  void set_files(std::vector<std::string> files) { quarvo::get_project_state().project_files = std::move(files); }

  md::DigestResult digest() {
    aio::Loop loop(4);
    return aio::run(loop, md::make_document_digests());
  }

  std::map<std::string, StoredRow> rows() {
    aio::Loop loop(2);
    return aio::run(loop, read_rows(project_ / ".quarvo/codebase_index.sqlite"));
  }

  std::vector<test_support::FunctionCall> relay_requests() const {
    std::vector<test_support::FunctionCall> out;
    for (auto& r : model_->requests()) {
      if (r.function.ends_with("_relay")) out.push_back(r);
    }
    return out;
  }

  // Requests without plain text never match.
  static std::size_t count_containing(const std::vector<test_support::FunctionCall>& requests,
                                      const std::string& text) {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.plain_text && r.plain_text->find(text) != std::string::npos;
    }));
  }
};

TEST_F(DocumentDigestsCloudTest, FirstRunStoresEveryTextFileThenOnlyWhatChanged) {
  put("src/main.py", "import util.helpers\nprint('hi')\n");
  put("src/util/helpers.py", "def help():\n    return 1\n");
  put("docs/readme.md", "# Readme\n");
  put("empty.txt", "");
  // A file with NUL bytes, listed in the project but expected to be skipped as non-text.
  put("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  put("ignored.log", "IGNORED-CONTENT\n");
  std::string large;
  // 81000 repetitions of " hello" gives 486000 characters, enough to be split into two chunks.
  for (int i = 0; i < 81000; ++i) large += " hello";
  put("big/large.txt", large);
  fs::create_directories(root_ / "outside");
  write(root_ / "outside/secret.txt", "TOP-SECRET-VALUE\n");
  // A link inside the project to a file outside it; it is listed, but its content must reach no
  // request.
  fs::create_symlink(root_ / "outside/secret.txt", project_ / "link.txt");
  // "ignored.log" exists on disk but is left out of the project file list.
  set_files(
      {"big/large.txt", "docs/readme.md", "empty.txt", "image.png", "link.txt", "src/main.py", "src/util/helpers.py"});
  // A stored row for a file that is not in the list, which the run should delete.
  quarvo::test_support::store_summaries(project_, {{"gone.py", "{}"}});

  // The group reply repeats "src/main.py" and names a path outside the group, and the row count
  // below checks that neither adds a row.
  Json group_reply = {{"summaries",
                       {group_item("src/util/helpers.py"), group_item("docs/readme.md"), group_item("src/main.py"),
                        group_item("src/main.py"), group_item("not/a/target.py")}}};
  model_->add_rules({
      ScriptedRule{.when = GROUP_REQUEST, .turn = closing(group_reply)},
      ScriptedRule{.when = CHUNK_REQUEST, .turn = {.text = "chunk summary"}},
      ScriptedRule{.when = COMBINE_REQUEST, .turn = closing(file_summary("combined"))},
      ScriptedRule{.when = FILE_REQUEST, .turn = closing(file_summary("single"))},
  });
  SpinnerWindow window(quarvo::get_state());

  // Only the five text files are processed, in sorted order; the binary file and the link are not.
  auto [processed, deleted] = digest();
  const std::vector<std::string> text_files = {"big/large.txt", "docs/readme.md", "empty.txt", "src/main.py",
                                               "src/util/helpers.py"};
  EXPECT_EQ(processed, text_files);
  EXPECT_EQ(deleted, std::vector<std::string>{"gone.py"});
  auto stored = rows();
  ASSERT_EQ(stored.size(), text_files.size());
  for (const auto& path : text_files) {
    ASSERT_TRUE(stored.contains(path)) << path;
    // Every stored checksum is 32 characters long.
    EXPECT_EQ(stored[path].checksum.size(), 32u);
  }
  // Short summaries come from the group reply for grouped files, from the combine step for the
  // chunked file, and from a single request for the empty file.
  EXPECT_EQ(stored["src/main.py"].short_summary, "short src/main.py");
  EXPECT_EQ(stored["big/large.txt"].short_summary, "short combined");
  EXPECT_EQ(stored["empty.txt"].short_summary, "short single");
  // The stored JSON ends with the file path and line count, 2 for "src/main.py" and 0 for the
  // empty file.
  EXPECT_TRUE(stored["src/main.py"].data_json.ends_with("\"filepath\": \"src/main.py\", \"num_lines\": 2}"))
      << stored["src/main.py"].data_json;
  EXPECT_TRUE(stored["empty.txt"].data_json.ends_with("\"filepath\": \"empty.txt\", \"num_lines\": 0}"));

  // One group request, the empty file alone, two chunks and their combination.
  auto requests = relay_requests();
  EXPECT_EQ(requests.size(), 5u);
  EXPECT_EQ(count_containing(requests, GROUP_REQUEST), 1u);
  EXPECT_EQ(count_containing(requests, "Filepath: empty.txt"), 1u);
  EXPECT_EQ(count_containing(requests, "chunk 1 of 2 from the file: big/large.txt"), 1u);
  EXPECT_EQ(count_containing(requests, "chunk 2 of 2 from the file: big/large.txt"), 1u);
  // The two chunk answers are joined by "\n---\n", which appears escaped in the request text.
  EXPECT_EQ(count_containing(requests, "chunk summary\\n---\\nchunk summary"), 1u);
  EXPECT_EQ(count_containing(requests, "TOP-SECRET"), 0u);
  EXPECT_EQ(count_containing(requests, "IGNORED-CONTENT"), 0u);
  EXPECT_EQ(count_containing(requests, "image.png"), 0u);

  auto printed = lines();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0].text, "\nNew/modified files to index and analyse: 5\n");
  EXPECT_EQ(printed[0].style, "bold");
  std::vector<std::string> progress;
  for (const auto& line : printed) {
    // The first seven characters of each white line give "[i/5] A", so progress runs from 1 to 5.
    if (line.style == "white") progress.push_back(line.text.substr(0, 7));
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"[1/5] A", "[2/5] A", "[3/5] A", "[4/5] A", "[5/5] A"}));
  ASSERT_FALSE(window.actions.empty());
  // The spinner starts on the first progress text and ends cleared with nullopt.
  EXPECT_TRUE(window.actions.front().has_value() && window.actions.front()->starts_with("[1/5] Analysed: "));
  EXPECT_EQ(window.actions.back(), std::nullopt);
  EXPECT_TRUE(logged("info", "Scheduled deletion of summary for gone.py."));

  // Nothing changed: no model request.
  auto again = digest();
  // With no content changed, nothing is processed or deleted and the request count stays at 5.
  EXPECT_EQ(again, (md::DigestResult{{}, {}}));
  EXPECT_EQ(relay_requests().size(), 5u);

  // One file changed: exactly that file is summarised again, alone.
  put("src/main.py", "import util.helpers\nprint('hello')\n");
  auto touched = digest();
  // Only the edited file is redone, sent alone as a single file request, so its short summary
  // becomes "short single".
  EXPECT_EQ(touched, (md::DigestResult{{"src/main.py"}, {}}));
  requests = relay_requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(count_containing({requests.back()}, "Filepath: src/main.py"), 1u);
  EXPECT_EQ(rows()["src/main.py"].short_summary, "short single");

  // A file that left the project loses its row.
  fs::remove(project_ / "docs/readme.md");
  set_files({"big/large.txt", "empty.txt", "image.png", "link.txt", "src/main.py", "src/util/helpers.py"});
  auto removed = digest();
  // A file dropped from the list loses its row without any model request.
  EXPECT_EQ(removed, (md::DigestResult{{}, {"docs/readme.md"}}));
  EXPECT_FALSE(rows().contains("docs/readme.md"));
  EXPECT_EQ(relay_requests().size(), 6u);
}

TEST_F(DocumentDigestsCloudTest, AFailedGroupIsRetriedFileByFileOnce) {
  for (const char* f : {"a.py", "b.py", "c.py"}) put(f, std::string("print('") + f + "')\n");
  set_files({"a.py", "b.py", "c.py"});
  // Every group request fails with status 500, so each file is retried alone, and c.py fails
  // again.
  model_->add_rules({
      ScriptedRule{.when = GROUP_REQUEST, .turn = {.status = 500}},
      ScriptedRule{.when = "Filepath: c\\.py", .turn = {.status = 500}},
      ScriptedRule{.when = FILE_REQUEST, .turn = closing(file_summary("single"))},
  });

  auto [processed, deleted] = digest();
  // Only the files whose retry succeeded are reported and stored.
  EXPECT_EQ(processed, (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(logged("error", "Exception processing group with files ['a.py', 'b.py', 'c.py']: "));
  EXPECT_TRUE(logged("error", "Exception summarising file c.py on retry: "));
  auto requests = relay_requests();
  const std::size_t group_requests = count_containing(requests, GROUP_REQUEST);
  EXPECT_GE(group_requests, 1u);
  EXPECT_EQ(count_containing(requests, "Filepath: a.py"), 1u);
  EXPECT_EQ(count_containing(requests, "Filepath: b.py"), 1u);
  // c.py is tried once more alone (every model of the list), then given up.
  EXPECT_EQ(count_containing(requests, "Filepath: c.py"), group_requests);
  auto stored = rows();
  EXPECT_TRUE(stored.contains("a.py") && stored.contains("b.py"));
  EXPECT_FALSE(stored.contains("c.py"));
}

TEST_F(DocumentDigestsCloudTest, ACancelledRunLeavesNoRequestBehind) {
  for (const char* f : {"a.py", "b.py"}) put(f, "x = 1\n");
  set_files({"a.py", "b.py"});
  // Each model fails slowly, so an orphaned group task would go on to the next.
  model_->add_rules({
      ScriptedRule{.when = GROUP_REQUEST, .turn = {.status = 500, .delay = std::chrono::milliseconds(500)}},
      ScriptedRule{.when = FILE_REQUEST, .turn = closing(file_summary("single"))},
  });
  aio::Loop loop(4);
  // The run is cancelled as soon as the first relay request has been answered.
  auto ended = aio::run(loop, run_and_count_requests(model_.get(), 1));
  EXPECT_TRUE(ended.outcome.cancelled());
  EXPECT_GE(ended.requests_at_end, 1u);
  // A request is counted when the relay has answered it, so the one in flight
  // at the cancel may still be counted; an orphaned task would go on through
  // the remaining models, one every 500 ms.
  EXPECT_LE(ended.requests_later, ended.requests_at_end + 1);
  EXPECT_TRUE(rows().empty());
}

TEST_F(DocumentDigestsCloudTest, ARefusedTopUpEndsTheRunAtOnceAndLeavesNoRequestBehind) {
  // Both files are above the group budget, so each is asked for alone.
  std::string body;
  // 10500 repetitions of " hello" gives 63000 characters per file.
  for (int i = 0; i < 10500; ++i) body += " hello";
  put("pay.txt", body);
  put("slow.txt", body);
  set_files({"pay.txt", "slow.txt"});
  // The relay asks for payment on pay.txt and the gate refuses the top-up
  // (automatic top-up off, no balance).
  quarvo::get_state().user_settings["balance"] = Json{{"auto_charge", false}};
  model_->add_rules({
      ScriptedRule{.when = "Filepath: pay\\.txt", .turn = {.status = 402}},
      ScriptedRule{.when = "Filepath: slow\\.txt", .turn = {.status = 500, .delay = std::chrono::milliseconds(500)}},
  });
  auto pay_requests = [&] {
    std::size_t n = 0;
    for (const auto& request : model_->requests())
      n += request.payload.dump().find("Filepath: pay.txt") != std::string::npos;
    return n;
  };
  aio::Loop loop(4);
  auto ended = aio::run(loop, run_and_count_requests(model_.get(), std::nullopt));
  // The refused top-up ends the run with the abort exception, and no row is stored.
  ASSERT_TRUE(ended.outcome.failed());
  EXPECT_THROW(std::rethrow_exception(ended.outcome.error()), quarvo::QuarvoAbortChat);
  EXPECT_TRUE(logged("error", "Problem generating summaries: Insufficient balance"));
  EXPECT_LE(ended.requests_later, ended.requests_at_end + 1);
  // One request per model of the summary list (each meets the refused
  // gate), and pay.txt is not asked for again alone.
  EXPECT_EQ(pay_requests(), quarvo::ai::get_engine_catalog(quarvo::LlmPurpose::SUMMARIES).size());
  EXPECT_TRUE(rows().empty());
}

}  // namespace
