// File summaries without the model: change detection against a real summaries
// database, checksums, MIME types, line counts, the stored record, grouping by
// our tokenizer's counts and chunk boundaries.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/db.hpp"
#include "quarvo/make_document_digests.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/utils.hpp"

namespace md = quarvo::make_document_digests;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A text of exactly `n` tokens for our tokenizer.
std::string text_of_tokens(std::size_t n) {
  // Each " hello" is one token for our tokenizer, so n repetitions give n tokens; the grouping
  // test checks this for 4000 before relying on it.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += " hello";
  return s;
}

// The signature and header chunk of a PNG image.
std::string png_bytes() {
  static const char bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0";
  // sizeof counts the NUL the literal appends, so one is taken off. Building from pointer and
  // length keeps the embedded NUL bytes, which a C-string constructor would cut at the first one.
  return std::string(bytes, sizeof bytes - 1);
}

void set_mtime(const fs::path& p, long long seconds) {
  // utimes takes the access time, then the modification time; both become `seconds` with zero
  // microseconds, so mtime in nanoseconds is seconds times 10^9.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  // In a void helper a failed ASSERT returns from this helper only, not from the calling test.
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

class DocumentDigestsTest : public quarvo::test_support::SessionTest {
 protected:
  // SessionTest::SetUp must run before start_session. The project root is set so that relative
  // paths resolve inside the test project, and the logger is raised to debug so the debug lines
  // the tests check are recorded.
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    quarvo::get_project_state().project_root = project_;
    previous_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    // Restores the level saved in SetUp before the session is torn down.
    quarvo::logger::root()->set_level(previous_level_);
    SessionTest::TearDown();
  }

  // Creates any missing parent folders, writes the bytes and returns the full path.
  fs::path put(const std::string& rel, const std::string& bytes) {
    fs::path p = project_ / rel;
    fs::create_directories(p.parent_path());
    write(p, bytes);
    return p;
  }

  fs::path db_file() const { return project_ / ".quarvo/codebase_index.sqlite"; }

  spdlog::level::level_enum previous_level_{};
};

// One file_summaries row as change detection reads it; checksum is a database value so that an
// empty string can be stored where a digest would be.
struct StoredRow {
  quarvo::db::Value checksum;
  std::int64_t size;
  std::int64_t mtime_ns;
};

// Stores `rows` in a new summaries database, then runs change detection over `files`.
aio::Task<std::vector<std::string>> detect_after_storing(fs::path db_file,
                                                         std::vector<std::pair<std::string, StoredRow>> rows,
                                                         std::vector<std::string> files, fs::path root) {
  // The parameters are taken by value because the coroutine suspends, and references to a caller's
  // temporaries could dangle across a suspension. The writer is started before anything is
  // enqueued.
  quarvo::db::DB store(db_file.string());
  co_await store.start_writer();
  for (const auto& [path, row] : rows) {
    // Each row gets an empty JSON object and an empty short summary, since only checksum, size and
    // mtime_ns feed change detection.
    co_await store.enqueue_and_wait(
        "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum, size, mtime_ns) "
        "VALUES (?, '{}', '', ?, ?, ?)",
        quarvo::db::Positional{path, row.checksum, row.size, row.mtime_ns});
  }
  // Detection reads through the same open store, which is closed only once the result is in hand.
  auto selected = co_await md::_get_files_to_summarise(std::move(files), std::move(root), &store);
  co_await store.flush_and_close();
  co_return selected;
}

// Writes `first` and then `second` for `rel_path` and reads the table back.
aio::Task<std::vector<quarvo::db::Row>> store_twice(fs::path db_file, std::string rel_path, Json first, Json second) {
  // The first update passes 11 and 5, the second 12 and 6, so the row read back shows which call
  // won.
  quarvo::db::DB store(db_file.string());
  co_await store.start_writer();
  co_await md::_enqueue_summary_update(&store, rel_path, std::move(first), 11, 5);
  co_await md::_enqueue_summary_update(&store, rel_path, std::move(second), 12, 6);
  // flush waits for the queued writes to be applied, so fetch_all sees both updates.
  co_await store.flush();
  auto rows = co_await store.fetch_all("SELECT * FROM file_summaries");
  co_await store.flush_and_close();
  co_return rows;
}

TEST_F(DocumentDigestsTest, ChangeDetectionSelectsByRowMetadataAndChecksum) {
  // Every file holds "abc" with mtime 1000 s; the stored row decides.
  const std::string blake = "cf4ab791c62b8d2b2109c90275287816";
  // The SHA-256 value has 64 hex characters, while the default algorithm's value has 32.
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // This is 1000 s in nanoseconds, the mtime set_mtime gives every file, so a stored mtime_ns of
  // now_ns counts as unchanged.
  const std::int64_t now_ns = 1000LL * 1000000000LL;
  struct Case {
    const char* path;
    std::optional<StoredRow> row;  // rel_path filled in below
    bool selected;
    const char* log;
  };
  using V = quarvo::db::Value;
  // Size 3 and mtime now_ns match the file, so that row needs no checksum even when it is empty.
  // With mtime 1 ns off, the stored checksum decides, and both a default and a SHA-256 digest are
  // accepted. A stored size of 0 is logged as incomplete, yet the matching checksum keeps the file
  // out. The 40-character value matches neither digest, so that file is selected.
  const std::vector<Case> cases = {
      {"no_row.txt", std::nullopt, true, "No DB row for no_row.txt"},
      {"same_meta_empty_sum.txt", StoredRow{V(std::string()), 3, now_ns}, false, "Size and mtime unchanged"},
      {"mtime_differs_blake_ok.txt", StoredRow{V(blake), 3, now_ns + 1}, false, "Checksum matches stored value"},
      {"mtime_differs_blake_bad.txt", StoredRow{V(std::string(32, '0')), 3, now_ns + 1}, true, "Checksum mismatch"},
      {"mtime_differs_sha_ok.txt", StoredRow{V(sha), 3, now_ns + 1}, false, "Checksum matches stored value"},
      {"mtime_differs_sha_bad.txt", StoredRow{V(std::string(64, 'a')), 3, now_ns + 1}, true, "Checksum mismatch"},
      {"mtime_differs_no_sum.txt", StoredRow{V(std::string()), 3, now_ns + 1}, true, "Missing stored checksum"},
      {"size_zero_sum_ok.txt", StoredRow{V(blake), 0, now_ns}, false, "Stored metadata incomplete"},
      {"odd_length_sum.txt", StoredRow{V(blake.substr(0, 40 - 8) + "deadbeef"), 0, 0}, true, "Checksum mismatch"},
  };
  std::vector<std::string> project_files;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Every file holds three bytes with mtime 1000 s.
    set_mtime(put(c.path, "abc"), 1000);
    project_files.push_back(c.path);
    if (c.selected) expected.push_back(c.path);
  }
  // Left out whatever the database holds: binary, missing, a folder, a link
  // out of the root; a listed path twice is reported once.
  put("image.png", png_bytes());
  fs::create_directories(project_ / "folder");
  fs::create_directories(root_ / "outside");
  write(root_ / "outside/secret.txt", "secret");
  fs::create_symlink(root_ / "outside/secret.txt", project_ / "link_out.txt");
  fs::create_symlink(project_ / "no_row.txt", project_ / "link_in.txt");
  // no_row.txt is listed here a second time.
  for (const char* p : {"image.png", "missing.txt", "folder", "link_out.txt", "no_row.txt", "link_in.txt"}) {
    project_files.push_back(p);
  }
  // link_in.txt points inside the root at a file with no row, so it is selected under its own
  // name.
  expected.push_back("link_in.txt");
  // selected is compared with a sorted list, so detection has to return the paths in sorted order.
  std::sort(expected.begin(), expected.end());

  std::vector<std::pair<std::string, StoredRow>> rows;
  for (const auto& c : cases) {
    if (c.row) rows.emplace_back(c.path, *c.row);
  }
  aio::Loop loop(4);
  auto selected = aio::run(loop, detect_after_storing(db_file(), rows, project_files, project_));
  EXPECT_EQ(selected, expected);
  for (const auto& c : cases) {
    // Either level is accepted for each case's message.
    EXPECT_TRUE(logged("debug", c.log) || logged("info", c.log)) << c.path << ": " << c.log;
  }
  EXPECT_TRUE(logged("debug", "_get_files_to_summarise: Skipping non-text mime 'image/png' for image.png"));
  EXPECT_TRUE(logged("debug", "Skipping missing.txt: stat failed (likely deleted or inaccessible)."));
  EXPECT_TRUE(logged("debug", "_get_files_to_summarise: Skipping non-regular file: folder"));
  EXPECT_TRUE(logged("debug", "outside the project root: link_out.txt"));
}

TEST_F(DocumentDigestsTest, ChecksumsMimeTypesAndLineCounts) {
  const fs::path abc = put("abc.txt", "abc");
  // Without an algorithm the result equals that of "BLAKE2B", so the upper-case name selects the
  // default hash.
  EXPECT_EQ(md::_gen_checksum(abc.string()), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(md::_gen_checksum(abc.string(), "BLAKE2B"), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(md::_gen_checksum(abc.string(), "sha256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md::_gen_checksum(put("empty.bin", "").string()), "cae66941d9efbd404e4d88758ea67670");
  // An unsupported name and a missing file both give nullopt rather than an exception, each with
  // its own log line.
  EXPECT_EQ(md::_gen_checksum(abc.string(), "md5"), std::nullopt);
  EXPECT_TRUE(logged("error", "Checksum generation: Unsupported algorithm \"md5\"."));
  EXPECT_EQ(md::_gen_checksum((project_ / "gone").string()), std::nullopt);
  EXPECT_TRUE(logged("warning", "Checksum generation: File \"" + (project_ / "gone").string() + "\" not found."));
  // A file larger than one read block hashes as a whole.
  const std::string big(200000, 'x');
  EXPECT_NE(md::_gen_checksum(put("big.txt", big).string()), md::_gen_checksum(put("big2.txt", big + "y").string()));

  struct MimeCase {
    const char* name;
    std::string bytes;
    bool text;
  };
  const std::vector<MimeCase> mimes = {
      {"code.py", "import os\nprint(os.getcwd())\n", true},
      {"empty.txt", "", true},
      {"data.json", "{\"a\": 1}\n", true},
      {"pic.png", png_bytes(), false},
      {"blob.bin", std::string("\x00\x01\x02\x03\xff\xfe\x00\x10", 8), false},
  };
  for (const auto& m : mimes) {
    // The bytes are written under the sample's name and the detected type is checked with
    // is_text_mime; the empty file counts as text.
    const std::string type = md::_get_mime_type(put(m.name, m.bytes).string());
    EXPECT_EQ(quarvo::is_text_mime(type), m.text) << m.name << " -> " << type;
  }
  // A path that cannot be read falls back to text/plain, a text type, after a warning.
  EXPECT_EQ(md::_get_mime_type((project_ / "nothing-here").string()), "text/plain");
  EXPECT_TRUE(logged("warning", "for MIME type detection"));

  struct LineCase {
    std::string bytes;
    std::int64_t lines;
  };
  // "a\nb" and "a\nb\n" both give 2, so an unterminated last line counts and a trailing newline
  // adds none. CR and CRLF each end a line, giving 3 for "a\r\nb\rc", and a byte that is not valid
  // UTF-8 does not stop the count.
  const std::vector<LineCase> line_cases = {
      {"a\nb", 2}, {"a\nb\n", 2}, {"\n", 1}, {"", 0}, {"a\r\nb\rc", 3}, {"a\xff\nb", 2},
  };
  for (const auto& l : line_cases) {
    // The same file is rewritten each round, and _get_num_lines takes a path relative to the
    // project root set in SetUp.
    put("lines.txt", l.bytes);
    // The byte count names the failing case, because the raw bytes may not print.
    EXPECT_EQ(md::_get_num_lines("lines.txt"), l.lines) << Json(l.bytes.size());
  }
  // A missing file gives nullopt, which differs from the 0 of an empty file.
  EXPECT_EQ(md::_get_num_lines("absent.txt"), std::nullopt);
  EXPECT_TRUE(logged("warning", "Could not count lines for absent.txt: "));
}

TEST_F(DocumentDigestsTest, StoredRecordKeepsMemberOrderAndNonAsciiAndReplacesTheRow) {
  put("café.py", "print('é')\n");
  Json first = {{"summary", "old"},           {"short_summary", "old"}, {"dependencies", Json::array()},
                {"functions", Json::array()}, {"filepath", "café.py"},  {"num_lines", 1}};
  Json second = {{"filepath", "café.py"},
                 {"summary", "Prints é.\n"},
                 {"dependencies", Json::array({"os"})},
                 {"functions", Json::array({{{"name", "main"}, {"summary", "runs"}}})},
                 {"num_lines", nullptr}};
  aio::Loop loop(4);
  auto rows = aio::run(loop, store_twice(db_file(), "café.py", first, second));
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  // The stored JSON follows the second object's member order, keeps é unescaped, uses ", " and ":
  // " as separators, and keeps the null.
  EXPECT_EQ(std::get<std::string>(row.at("data_json")),
            "{\"filepath\": \"café.py\", \"summary\": \"Prints é.\\n\", \"dependencies\": [\"os\"], \"functions\": "
            "[{\"name\": \"main\", \"summary\": \"runs\"}], \"num_lines\": null}");
  // The second object has no short_summary member, so the column is empty instead of keeping the
  // first call's "old".
  EXPECT_EQ(std::get<std::string>(row.at("short_summary")), "");
  // The checksum matches the file on disk, so the update reads the file named by rel_path.
  EXPECT_EQ(std::get<std::string>(row.at("checksum")), md::_gen_checksum((project_ / "café.py").string()));
  EXPECT_EQ(std::get<std::int64_t>(row.at("size")), 12);
  // Size and mtime_ns come from the second call, and the single row shows it replaced the first.
  EXPECT_EQ(std::get<std::int64_t>(row.at("mtime_ns")), 6);
}

TEST_F(DocumentDigestsTest, GroupsFollowTheTokenBudgetWithOurTokenizersCounts) {
  ASSERT_EQ(quarvo::ai::count_tokens(text_of_tokens(4000)), 4000u);
  struct Case {
    std::vector<std::size_t> counts;
    std::vector<std::vector<int>> groups;  // indices into counts
  };
  // With a budget of 10000, 4000+6000 fills it exactly and stays one group, while 6000+5000 would
  // exceed it and splits. After a file of 10000, even 1 more token starts a group. A 12000 file
  // stands alone and its neighbours are not joined across it. The 0-token file is dropped, and no
  // files give no groups.
  const std::vector<Case> cases = {
      {{4000, 6000}, {{0, 1}}}, {{6000, 5000}, {{0}, {1}}},
      {{10000, 1}, {{0}, {1}}}, {{3000, 12000, 2000}, {{0}, {1}, {2}}},
      {{5, 0, 7}, {{0, 2}}},    {{}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> files;
    std::vector<std::vector<std::string>> expected;
    for (std::size_t count : c.counts) {
      // n keeps counting across cases, so every case writes fresh file names.
      std::string rel = "g" + std::to_string(n++) + ".txt";
      put(rel, text_of_tokens(count));
      files.push_back(rel);
    }
    for (const auto& g : c.groups) {
      expected.emplace_back();
      for (int i : g) expected.back().push_back(files[static_cast<std::size_t>(i)]);
    }
    auto groups = aio::run(md::_group_files(files, 10000));
    EXPECT_EQ(groups, expected) << Json(c.counts).dump();
  }
  EXPECT_TRUE(logged("debug", "Skipping 0-token file: g"));
  // A vanished file joins no group.
  EXPECT_TRUE(aio::run(md::_group_files({"vanished.txt"}, 10000)).empty());
}

TEST(ChunkBounds, OverlapStepAndLastChunk) {
  using Bounds = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::size_t total, chunk;
    Bounds bounds;
  };
  // A chunk of 100 steps by 90, so each chunk starts 10 before the previous end. 101 needs a
  // second chunk [90,101), 190 ends exactly at 190, and 191 needs a third from 180. With 105 the
  // second chunk starts at 95; with 80000 the step is 72000. The last chunk ends at total, and
  // total 0 still gives one empty chunk.
  const std::vector<Case> cases = {
      {0, 100, {{0, 0}}},
      {100, 100, {{0, 100}}},
      {101, 100, {{0, 100}, {90, 101}}},
      {190, 100, {{0, 100}, {90, 190}}},
      {191, 100, {{0, 100}, {90, 190}, {180, 191}}},
      {200, 105, {{0, 105}, {95, 200}}},
      {160001, 80000, {{0, 80000}, {72000, 152000}, {144000, 160001}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md::detail::_chunk_bounds(c.total, c.chunk), c.bounds) << c.total << "/" << c.chunk;
  }
}

}  // namespace
