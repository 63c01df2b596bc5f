// The folder summary run's pieces that need no model: the folder model, the
// texts, context chunking with the tokenizer, the bottom-up scheduler on the
// real event loop, and the storage helpers on a real SQLite file.

#include "quarvo/make_directory_digests.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/db.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/session_fixture.hpp"

namespace mdd = quarvo::make_directory_digests;
namespace d = quarvo::make_directory_digests::detail;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

namespace {

// Key normalisation drops a leading "/", a leading "./" and doubled slashes, then adds one
// trailing slash; "a/../b" keeps its ".." as written. Every form of the root (empty, ".", "./",
// "/") and an absent path yield no key, because the root is never stored as a row.
TEST(FolderModel, PathsKeysAndDisplayForms) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> key;
  };
  const Case keys[] = {{"src/app", "src/app/"},  {"src/app/", "src/app/"},    {"/src/app", "src/app/"},
                       {"src//app", "src/app/"}, {"./src/app", "src/app/"},   {"a/../b", "a/../b/"},
                       {"", std::nullopt},       {".", std::nullopt},         {"./", std::nullopt},
                       {"/", std::nullopt},      {std::nullopt, std::nullopt}};
  for (const auto& c : keys) EXPECT_EQ(d::_normalize_rel_path_for_db(c.in), c.key) << c.in.value_or("<none>");

  // The display form adds one slash, so "." becomes "./" rather than being dropped as the database
  // key would be.
  EXPECT_EQ(d::_format_folder_path("."), "./");
  EXPECT_EQ(d::_format_folder_path("src"), "src/");
  // Depth counts path segments, with the root at 0, so "a/b/c" gives 3.
  EXPECT_EQ(d::_folder_depth("."), 0);
  EXPECT_EQ(d::_folder_depth("src"), 1);
  EXPECT_EQ(d::_folder_depth("a/b/c"), 3);
  // A top-level file belongs to "."; a leading "./" is stripped before the folder is taken, so
  // "./src/app.py" lies in "src".
  EXPECT_EQ(d::folder_of("d.py"), ".");
  EXPECT_EQ(d::folder_of("./src/app.py"), "src");
}

TEST(FolderModel, FoldersFilesAndChildrenComeFromTheFileList) {
  // Even an empty file list yields the root folder, with no files and no child entries.
  auto [empty_set, empty_files] = d::_collect_folder_data({});
  EXPECT_EQ(empty_set, d::FolderSet{"."});
  EXPECT_TRUE(empty_files.empty());
  EXPECT_TRUE(d::_build_folder_children(empty_set).empty());

  // The duplicate "a/b/c.py" and the "./"-prefixed path test that file lists keep their input as
  // given, while folder names are normalised.
  auto [folders, files] = d::_collect_folder_data({"a/b/c.py", "d.py", "./src/app.py", "a/b/c.py"});
  // Every ancestor of each file becomes a folder, so "a" appears although it holds no file
  // directly.
  EXPECT_EQ(folders, (d::FolderSet{".", "a", "a/b", "src"}));
  EXPECT_EQ(files.at("a/b"), (Paths{"a/b/c.py", "a/b/c.py"}));  // listed twice, as given
  EXPECT_EQ(files.at("."), Paths{"d.py"});
  EXPECT_EQ(files.at("src"), Paths{"./src/app.py"});  // text unchanged
  // "a" holds only a subfolder, so the files map has no entry for it at all rather than an empty
  // list.
  EXPECT_FALSE(files.contains("a"));
  auto children = d::_build_folder_children(folders);
  EXPECT_EQ(children.at("."), (std::vector<std::string>{"a", "src"}));
  EXPECT_EQ(children.at("a"), std::vector<std::string>{"a/b"});
  // Leaf folders get no children entry, so callers must treat a missing key as no children.
  EXPECT_FALSE(children.contains("a/b"));
  // A folder unknown to both maps counts as empty; "a" has no files of its own but is not empty
  // because it has a child.
  EXPECT_TRUE(d::_folder_is_empty("zzz", files, children));
  EXPECT_FALSE(d::_folder_is_empty("a", files, children));
  EXPECT_FALSE(d::_folder_is_empty("a/b", files, children));
}

// Absent lists mean a full run, which affects every folder. Each listed file marks its folder and
// all ancestors that are present in the folder set. Two empty lists mean an incremental run with
// nothing changed, so no folder is affected.
TEST(FolderModel, AffectedFoldersAndChangeLists) {
  const d::FolderSet folders{".", "a", "a/b", "x2"};
  struct Case {
    const char* name;
    std::optional<Paths> new_files, deleted_files;
    d::FolderSet expected;
  };
  // For "x/y.py", the folder "x" is not in the set, so only the root is marked. Duplicate paths
  // mark their folders once.
  const Case cases[] = {
      {"full run", std::nullopt, std::nullopt, folders},
      {"one new file", Paths{"a/b/c.py"}, std::nullopt, {"a/b", "a", "."}},
      {"deleted under a vanished folder", std::nullopt, Paths{"x/y.py"}, {"."}},
      {"two empty lists", Paths{}, Paths{}, {}},
      {"duplicates and both lists", Paths{"a/b/c.py", "a/b/c.py"}, Paths{"x2/q.py"}, {"a/b", "a", ".", "x2"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d::_affected_ancestor_folders(c.new_files, c.deleted_files, folders), c.expected) << c.name;

  // Changes for folder "a". New files directly in "a" are kept with duplicates ("a/n.py" twice),
  // and "a/b/m.py" is left out. "a/gone.py" is a deleted direct file. "a/c/" is reported once, as
  // a vanished child, because two deleted files sit directly in it and "a/c" is not among the
  // children. "a/b/q.py" is not reported because "a/b" still exists.
  const d::FolderChildren children{{".", {"a"}}, {"a", {"a/b"}}};
  const std::set<std::string> updated{"a/b/"};
  auto changes =
      d::_stage1_folder_changes("a", children, Paths{"a/n.py", "a/b/m.py", "a/n.py"},
                                Paths{"a/c/z.py", "a/c/w.py", "a/b/q.py", "a/d/e/f.py", "a/gone.py"}, &updated);
  EXPECT_EQ(changes.modified_in_folder, (Paths{"a/n.py", "a/n.py"}));
  EXPECT_EQ(changes.deleted_in_folder, Paths{"a/gone.py"});
  EXPECT_EQ(changes.updated_subfolders_in_folder, Paths{"a/b/"});
  EXPECT_EQ(changes.deleted_subfolders_in_folder, Paths{"a/c/"});  // a/b exists; a/d/e/f.py is two levels down
  // With no new files, no deleted list and no updated set, every change list is empty.
  EXPECT_TRUE(d::_stage1_folder_changes("a", children, Paths{}, std::nullopt, nullptr).empty());
}

TEST(FolderModel, SymbolicLinkTestDoesNotFollow) {
  // The process id keeps the temporary root unique, so parallel test runs do not share it.
  const fs::path root = fs::temp_directory_path() / ("mdd-link-" + std::to_string(::getpid()));
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  // The link is detected without following it; a missing entry and the root of a real folder both
  // test false.
  EXPECT_TRUE(d::_is_symlink_folder(root, "link"));
  EXPECT_FALSE(d::_is_symlink_folder(root, "real"));
  EXPECT_FALSE(d::_is_symlink_folder(root, "missing"));
  EXPECT_FALSE(d::_is_symlink_folder(root, "."));
  EXPECT_TRUE(d::_is_symlink_folder(root / "link", "."));  // a linked root counts as one
  // remove_all deletes the symlink itself and does not descend through it into "real".
  fs::remove_all(root);
}

// Sanitising collapses every run of white space to one space and trims both ends. It then cuts the
// text to twice `max` code points. For example, max 250 gives 500 'w' from 600, and max 10 gives
// 20 code points, "abcdefghij klmnopqrs".
TEST(FolderTexts, SanitiseExtractAndPromptFrames) {
  struct Sanitise {
    std::string in;
    int max;
    std::string out;
  };
  const std::string word600(600, 'w');
  const std::string space_at_500 = std::string(499, 'x') + " " + "tail";
  const Sanitise sanitise[] = {
      {"  one\n\ttwo three   four  ", 250, "one two three four"},
      {word600, 250, std::string(500, 'w')},
      {space_at_500, 250, std::string(499, 'x')},  // the cut leaves a trailing space, which goes
      {" \n\t ", 250, ""},
      {"abcdefghij klmnopqrstuvwxyz", 10, "abcdefghij klmnopqrs"},
      {std::string(30, 'e') + "\u00e9\u00e9", 16, std::string(30, 'e') + "\u00e9\u00e9"},  // code points, not bytes
      {"a\u3000b\u0085c", 250, "a b c"},                                                   // Unicode white space
  };
  for (const auto& c : sanitise) EXPECT_EQ(d::_sanitize_summary(c.in, c.max), c.out) << c.in;
  // Context text gets the same white-space collapse and trim, with no length cut here.
  EXPECT_EQ(d::_clean_context_text(" line one\nline\t two  "), "line one line two");

  struct Extract {
    Json in;
    std::string out;
  };
  // A plain string passes through unchanged. In an object, an empty "summary" falls back to
  // "content". When "summary" is 0 and "text" is an empty array, the whole object is dumped with
  // ", " and ": " separators and 'é' left unescaped. A number under "text", an object under
  // "summary" and a bare number are each dumped as JSON text.
  const Extract extract[] = {
      {"plain text", "plain text"},
      {Json{{"summary", ""}, {"content", "from content"}}, "from content"},
      {Json{{"summary", 0}, {"text", Json::array()}, {"other", "caf\u00e9"}},
       R"({"summary": 0, "text": [], "other": "café"})"},
      {Json{{"text", 42}}, "42"},
      {Json{{"summary", Json{{"k", "v"}}}}, R"({"k": "v"})"},
      {Json(3.5), "3.5"},
  };
  for (const auto& c : extract) EXPECT_EQ(d::_extract_llm_text(c.in), c.out) << c.in.dump();

  // With empty folder and context, the prompt is 274 fixed characters plus the stage name, the
  // placeholder context line and one more character: 274 + 5 + 24 + 1 = 304.
  EXPECT_EQ(d::_build_summary_prompt("", "", 0, "final").size(),
            274u + std::string("final").size() + std::string("Context: [none provided]").size() + 1);
  // The stage "other" is worded as an intermediate request. The context block sits on its own
  // lines before the single-line instruction, and the character limit ends the prompt.
  const std::string prompt = d::_build_summary_prompt("src/app/", "File a: b", 250, "other");
  EXPECT_NE(prompt.find("Stage: intermediate summary request for src/app/.\n"), std::string::npos);
  EXPECT_NE(prompt.find("\nFile a: b\nReturn a **single line**"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("keep the response under 250 characters.\n"));
  // With every part empty, the regeneration prompt is exactly 524 characters. An empty change list
  // leaves the blank lines between the changes heading and "Determine".
  EXPECT_EQ(d::_build_regeneration_prompt("", "", "").size(), 524u);
  EXPECT_NE(d::_build_regeneration_prompt("./", "S", "").find("'./':\nS\n\nChanges in this folder:\n\n\nDetermine"),
            std::string::npos);
  // The budget is pinned because the chunking cases below are built around 7000 tokens.
  EXPECT_EQ(mdd::CONTEXT_TOKEN_LIMIT, 7000);
}

// An entry source over fixed (text, tokens) pairs.
d::EntrySource fixed_entries(std::vector<d::ContextEntry> entries) {
  // The entries and a read cursor are shared between calls, so each call of the returned source
  // yields the next entry.
  auto state = std::make_shared<std::pair<std::vector<d::ContextEntry>, std::size_t>>(std::move(entries), 0);
  return [state]() -> aio::Task<std::optional<d::ContextEntry>> {
    // The pointer is passed as a parameter so the coroutine frame owns its own copy. A capture
    // would live only in the lambda object, which may be gone when the task resumes.
    return [](std::shared_ptr<std::pair<std::vector<d::ContextEntry>, std::size_t>> s)
               -> aio::Task<std::optional<d::ContextEntry>> {
      // Once exhausted, this and every later call yield nullopt, which ends the stream.
      if (s->second >= s->first.size()) co_return std::nullopt;
      co_return s->first[s->second++];
    }(state);
  };
}

// Each prompt is recorded, and the nth answer is "  summary\nn  ". Sanitising that gives "summary
// n", which lets the cases below name intermediate answers by position.
aio::Task<std::string> answer_with_count(std::vector<std::string>* prompts, std::string prompt) {
  prompts->push_back(std::move(prompt));
  co_return "  summary\n" + std::to_string(prompts->size()) + "  ";
}

// Entries are gathered into a block until the next one would push it past 7000 tokens. 3000 + 4000
// = 7000 still fits, so a single final request suffices. When more than one block is needed, each
// block becomes an intermediate request and a final request combines their answers. An 8000-token
// entry is sent alone, and the 3000 before it is flushed first.
TEST(FolderContext, ChunkBoundariesUnderTheTokenBudget) {
  struct Case {
    const char* name;
    std::vector<std::size_t> tokens;
    // Per request: its stage and the entries (by index) or intermediate answers it holds.
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"fits exactly", {3000, 4000}, {"final:e0,e1"}},
      {"one entry of exactly the limit", {7000}, {"final:e0"}},
      {"two of 4000", {4000, 4000}, {"intermediate:e0", "intermediate:e1", "final:s1,s2"}},
      {"one of 8000", {8000}, {"intermediate:e0", "final:s1"}},
      {"3000 then 8000 then small",
       {3000, 8000, 10, 20},
       {"intermediate:e0", "intermediate:e1", "intermediate:e2,e3", "final:s1,s2,s3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<d::ContextEntry> entries;
    // The text "eN" is paired with an arbitrary token count, so chunking follows the given counts,
    // not the text.
    for (std::size_t i = 0; i < c.tokens.size(); ++i) entries.emplace_back("e" + std::to_string(i), c.tokens[i]);
    std::vector<std::string> prompts;
    // aio::run drives the summary coroutine to completion on the event loop.
    std::string result = aio::run(d::_generate_folder_summary(
        "f/", fixed_entries(entries), [&prompts](std::string p) { return answer_with_count(&prompts, std::move(p)); }));
    ASSERT_EQ(prompts.size(), c.requests.size());
    // With no entries, no request is made and the default empty summary is returned.
    if (prompts.empty()) EXPECT_EQ(result, mdd::DEFAULT_EMPTY_SUMMARY);
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      const std::string& want = c.requests[i];
      const auto colon = want.find(':');
      const std::string stage = want.substr(0, colon);
      std::string block;
      // The expected block is rebuilt by joining entries with newlines; "sN" stands for the
      // sanitised Nth answer, "summary N".
      for (std::string item : pytext::split(want.substr(colon + 1), ",")) {
        if (!block.empty()) block += "\n";
        block += item[0] == 's' ? "summary " + item.substr(1) : item;  // intermediate answers come sanitised
      }
      EXPECT_EQ(prompts[i], d::_build_summary_prompt("f/", block, 250, stage)) << i;
    }
    // The final answer is returned as the model gave it, padding and newline included.
    if (!prompts.empty()) EXPECT_EQ(result, "  summary\n" + std::to_string(prompts.size()) + "  ");  // unsanitised
  }
}

// ---- with a database -------------------------------------------------------

class FolderStoreTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The database file lives in the project's ".quarvo" folder, where the run itself opens it.
    db_path_ = (project_ / ".quarvo/codebase_index.sqlite").string();
    saved_level_ = quarvo::logger::root()->level();
    // The level is raised to info so that logged() can find the info messages; TearDown restores
    // the saved level.
    quarvo::logger::root()->set_level(spdlog::level::info);
  }
  void TearDown() override {
    quarvo::logger::root()->set_level(saved_level_);
    SessionTest::TearDown();
  }
  // Runs `body` with a started DB on the test project, then closes it.
  template <class F>
  void with_store(F body) {
    // The writer is started before `body` runs, and flush_and_close ends it. This ensures the
    // writes are in the file before the next with_store or run opens it.
    quarvo::db::DB db(db_path_);
    // `body` is moved into the coroutine as a parameter, so it lives in the frame for the whole
    // run.
    aio::run([](quarvo::db::DB* db, F body) -> aio::Task<void> {
      co_await db->start_writer();
      d::FolderStore store{*db};
      co_await body(store);
      co_await db->flush_and_close();
    }(&db, std::move(body)));
  }
  std::string db_path_;
  spdlog::level::level_enum saved_level_{};
};

TEST_F(FolderStoreTest, RowsAreKeyedWithATrailingSlashAndTheHeadingIsPrintedOnce) {
  with_store([](d::FolderStore& store) -> aio::Task<void> {
    return [](d::FolderStore* s) -> aio::Task<void> {
      // The root has no key, so this write does nothing and prints no heading.
      co_await d::_upsert_folder_summary(*s, "./", "root");  // the root has no row
      // Writing an empty folder's summary stores a row but prints nothing, so the heading is still
      // unprinted.
      co_await d::_write_empty_folder_summary(*s, "empty/");
      EXPECT_FALSE(s->heading_printed);
      // Both spellings map to "src/utils/", so the second write overwrites the first, yet each
      // write prints its own "Indexed" line.
      co_await d::_upsert_folder_summary(*s, "src/utils", "first");
      co_await d::_upsert_folder_summary(*s, "src/utils/", "second");
      co_await d::_upsert_folder_summary(*s, "docs/", "docs");
      // This raw insert bypasses key normalisation; the fetch below still reports it as "old/".
      co_await s->db.enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES ('./old/', 'dotted')");
      co_await s->db.enqueue_and_wait(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES ('a/x.py', '{}', 'X', "
          "'c')");

      EXPECT_EQ(co_await d::_fetch_existing_folder_summaries(*s),
                (std::set<std::string>{"docs/", "empty/", "old/", "src/utils/"}));
      // Both root forms have no key, so nothing is looked up.
      EXPECT_TRUE((co_await d::_fetch_folder_summaries_for_rel_paths(*s, {".", "./"})).empty());
      // Lookups normalise their inputs. "src/utils" and "src/utils/" collapse into one result,
      // "old" finds the "./old/" row, and the missing "nope/" is simply absent from the map.
      auto summaries =
          co_await d::_fetch_folder_summaries_for_rel_paths(*s, {"src/utils", "src/utils/", "old", "nope/"});
      EXPECT_EQ(summaries, (std::map<std::string, std::string>{{"old/", "dotted"}, {"src/utils/", "second"}}));
      // Only files with a stored row appear; the log counts the one found.
      auto shorts = co_await d::_fetch_short_summaries_for_files(*s, "a/", {"a/x.py", "a/y.py", "a/z.py"});
      EXPECT_EQ(shorts, (std::map<std::string, std::string>{{"a/x.py", "X"}}));
    }(&store);
  });
  using Line = quarvo::ConsoleCapture::Line;
  // The bold heading appears once, before the first "Indexed" line; the repeated key is printed
  // twice.
  EXPECT_EQ(lines(), (std::vector<Line>{{"\nFolders to (re)index:\n", "bold"},
                                        {"Indexed: src/utils/", "white"},
                                        {"Indexed: src/utils/", "white"},
                                        {"Indexed: docs/", "white"}}));
  EXPECT_TRUE(logged("info", "Loaded short summaries for 1 files in a/"));
}

TEST_F(FolderStoreTest, ContextEntriesCarryTokenCountsAndChildrenAreReadInBatches) {
  with_store([](d::FolderStore& store) -> aio::Task<void> {
    return [](d::FolderStore* s) -> aio::Task<void> {
      co_await s->db.enqueue_and_wait(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES "
          "('p/b.py', '{}', 'Two\n  lines', 'c'), ('p/e.py', '{}', '', 'c')");
      // Files are listed out of order; entries come back sorted by path.
      d::FolderFiles files{{"p", {"p/b.py", "p/a.py", "p/e.py"}}};
      d::FolderChildren children{{"p", {}}};
      // 120 children are added in reverse with zero-padded names, so string order matches numeric
      // order. "p/c007" gets no row.
      for (int i = 119; i >= 0; --i) {
        const std::string child = "p/c" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
        children["p"].push_back(child);
        if (i != 7) co_await d::_upsert_folder_summary(*s, child, "child " + std::to_string(i));
      }
      // The context source is drained until it yields nullopt.
      auto next = d::_folder_context_texts("p", files, children, *s);
      std::vector<d::ContextEntry> entries;
      while (auto e = co_await next()) entries.push_back(*e);
      // A file with no row still yields a placeholder entry, but a subfolder with no row yields
      // none. That gives 3 + 119 entries.
      EXPECT_EQ(entries.size(), 3u + 119u);
      if (entries.size() != 3u + 119u) co_return;
      EXPECT_EQ(entries[0].first, "File p/a.py: No short summary available.");
      // The stored multi-line summary is collapsed to one line.
      EXPECT_EQ(entries[1].first, "File p/b.py: Two lines");
      EXPECT_EQ(entries[2].first, "File p/e.py: ");  // an empty stored summary stays empty
      EXPECT_EQ(entries[3].first, "Subfolder p/c000/: child 0");
      // Entries 3 to 9 are c000 to c006, so entry 10 is c008 once c007 is skipped.
      EXPECT_EQ(entries[10].first, "Subfolder p/c008/: child 8");  // c007 has no row
      // Each token count equals the tokenizer's count for that entry's text under the model name
      // the run uses.
      for (const auto& [text, tokens] : entries) EXPECT_EQ(tokens, quarvo::ai::count_tokens(text, "gpt-4o-mini"));
    }(&store);
  });
  EXPECT_TRUE(logged("info", "Missing short summary for p/a.py treated as absent"));
  EXPECT_TRUE(logged("info", "Missing folder summary for p/c007/ treated as absent"));
  // 120 children are read in batches of 50, 50 and 20. The first batch finds 49 rows because c007
  // has none.
  EXPECT_TRUE(logged("info", "Fetched 49 child folder summaries for p/ (chunk 1/3)"));
  EXPECT_TRUE(logged("info", "Fetched 50 child folder summaries for p/ (chunk 2/3)"));
  EXPECT_TRUE(logged("info", "Fetched 20 child folder summaries for p/ (chunk 3/3)"));
}

// ---- scheduling ------------------------------------------------------------

struct Trace {
  std::vector<std::string> events;
};

// Records "folder[child+/-,...]" from the child results. It sleeps 200 ms for "slow" and 1 ms
// otherwise, so tasks interleave and can be cancelled mid-sleep. It then throws at `fail_at`,
// aborts at "abort", and returns false only for "a/b/c".
aio::Task<bool> record_handler(Trace* trace, std::string fail_at, d::FolderPath folder, d::ChildResults children) {
  std::string seen;
  for (const auto& [child, ok] : children) seen += (seen.empty() ? "" : ",") + child + (ok ? "+" : "-");
  co_await aio::sleep(std::chrono::milliseconds(folder == "slow" ? 200 : 1));
  trace->events.push_back(folder + "[" + seen + "]");
  if (folder == fail_at) throw std::runtime_error("failed at " + folder);
  if (folder == "abort") throw quarvo::QuarvoAbortChat("stop");
  co_return folder != "a/b/c";
}

TEST(FolderSchedule, ChildrenRunFirstOncePerFolderAndErrorsClimb) {
  const d::FolderChildren children{{"a", {"a/b", "a/x"}}, {"a/b", {"a/b/c"}}};
  const fs::path nowhere = "/nonexistent-project-root";
  // The scheduler is given a project root that does not exist.
  auto run = [&](d::FolderSet targets, std::string fail_at, Trace* trace) {
    return aio::run(d::_run_dependency_tasks(
        std::move(targets), children,
        [trace, fail_at](d::FolderPath f, d::ChildResults c) {
          return record_handler(trace, fail_at, std::move(f), std::move(c));
        },
        nowhere));
  };

  Trace trace;
  // With no targets, no handler runs and the result is empty.
  EXPECT_TRUE(run({}, "", &trace).empty());
  // Targeting "a/b" and "a" pulls in every descendant, and each folder is handled once although
  // "a/b" is both a target and a child of "a".
  auto results = run({"a/b", "a"}, "", &trace);
  EXPECT_EQ(results.size(), 4u);  // a, a/b, a/x, a/b/c: each once
  const std::vector<std::string> order = trace.events;
  ASSERT_EQ(order.size(), 4u);
  // "a" runs last and sees both children as succeeded. "a/b" sees "a/b/c-" because that handler
  // returned false.
  EXPECT_EQ(order.back(), "a[a/b+,a/x+]");
  EXPECT_LT(std::find(order.begin(), order.end(), "a/b/c[]"), std::find(order.begin(), order.end(), "a/b[a/b/c-]"));

  trace.events.clear();
  try {
    // A throw in "a/b/c" climbs to the caller with its own message, and no ancestor of it runs.
    run({"a"}, "a/b/c", &trace);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed at a/b/c");
  }
  EXPECT_EQ(trace.events.size(), 2u);  // a/b/c and its sibling subtree a/x; neither a/b nor a ran
}

TEST(FolderSchedule, AnAbortCancelsTheOtherFoldersAtOnce) {
  const d::FolderChildren children{{"top", {"abort", "slow"}}};
  Trace trace;
  const auto start = std::chrono::steady_clock::now();
  // "top" waits on "abort" and "slow", and "slow" is also a target. The abort exception from
  // "abort" cancels "slow" during its 200 ms sleep, and "top" never runs.
  EXPECT_THROW(aio::run(d::_run_dependency_tasks(
                   {"top", "slow"}, children,
                   [&trace](d::FolderPath f, d::ChildResults c) {
                     return record_handler(&trace, "", std::move(f), std::move(c));
                   },
                   "/nonexistent-project-root")),
               quarvo::QuarvoAbortChat);
  // The bound only guards against the run waiting out the other tasks instead of cancelling them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(trace.events, std::vector<std::string>{"abort[]"});  // "slow" was cancelled in its sleep
}

}  // namespace

// ---- whole runs that need no model -------------------------------------------

class FolderRunWithoutModelTest : public FolderStoreTest {
 protected:
  std::optional<Paths> run_folders(std::optional<Paths> new_files, std::optional<Paths> deleted_files,
                                   quarvo::db::DB* db = nullptr) {
    // With no database given, the run opens its own on the project file.
    return aio::run(mdd::make_directory_digests(std::move(new_files), std::move(deleted_files), db));
  }
};

TEST_F(FolderRunWithoutModelTest, OwnDatabaseStaleRowsAndAClosedDatabase) {
  start_session();
  // No files: the run opens its own database, creating its folder, and lists only the root.
  EXPECT_EQ(run_folders(Paths{}, Paths{}), Paths{});
  EXPECT_TRUE(fs::exists(db_path_));
  EXPECT_TRUE(logged("info", "Stage 1 bottom-up summary run starting for 0 folders."));
  EXPECT_TRUE(logged("info", "Stage 2 final sweep starting for 0 folders."));

  // Rows of folders that are gone, and rows under the root's forms, are deleted.
  with_store([](d::FolderStore& store) -> aio::Task<void> {
    return [](d::FolderStore* s) -> aio::Task<void> {
      // Rows are inserted raw, including both root forms and the unslashed "a", to check that
      // stale and malformed keys are removed.
      for (const char* key : {"old/", "./", ".", "a"}) {
        co_await s->db.enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, 'x')",
                                        quarvo::db::Positional{std::string(key)});
      }
    }(&store);
  });
  // With only "top.py" in the project, the root is the only folder, so a full run returns just
  // "./".
  quarvo::get_project_state().project_files = {"top.py"};
  quarvo::db::DB given(db_path_);
  EXPECT_EQ(run_folders(std::nullopt, std::nullopt, &given), Paths{"./"});
  // The run closes a database it was given, as well as one it opened.
  EXPECT_TRUE(given.closed());
  // Each of the four stale keys is scheduled for deletion; the trailing "." is the end of the log
  // sentence.
  for (const char* key : {"..", "./.", "a.", "old/."}) {
    EXPECT_TRUE(logged("info", std::string("Scheduled deletion of folder summary for ") + key)) << key;
  }
  with_store([](d::FolderStore& store) -> aio::Task<void> {
    return [](d::FolderStore* s) -> aio::Task<void> {
      EXPECT_TRUE((co_await s->db.fetch_all("SELECT rel_path FROM folder_summaries")).empty());
    }(&store);
  });

  // A database that is closed already: the failure is reported and the run yields none.
  EXPECT_EQ(run_folders(Paths{}, Paths{}, &given), std::nullopt);
  EXPECT_TRUE(logged("error", "Problem generating folder summaries."));
}
