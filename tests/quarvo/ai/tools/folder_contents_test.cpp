// Listing project folders page by page.

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/tools/folder_contents.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"
#include "quarvo/db.hpp"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// The call runs the tool on a fresh two-worker loop and returns its text.
class FolderContentsTest : public quarvo::test_support::ToolTest {
 protected:
  std::string call(J args) {
    aio::Loop loop(2);
    return aio::run(loop, quarvo::ai::tools::folder_contents(std::move(args))).get<std::string>();
  }
};

// The seven entries list directories first, with a trailing slash. join takes 1-based inclusive
// positions in `all`.
TEST_F(FolderContentsTest, PagesOfSevenEntries) {
  for (auto f : {"big/d1/x", "big/d2/x", "big/f1", "big/f2", "big/f3", "big/f4", "big/f5"}) touch(f);
  std::vector<std::string> all = {"- d1/", "- d2/", "- f1", "- f2", "- f3", "- f4", "- f5"};
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i <= to; ++i) out += (i == from ? "" : "\n") + all[i - 1];
    return out;
  };
  struct Case {
    J args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"folder_path", "big"}}, "Listing of big/: \n" + join(1, 7)},
      {{{"folder_path", "big/"}, {"start", 3}, {"end", 10}}, "Listing entries 3 to 7 of big/: \n" + join(3, 7)},
      {{{"folder_path", "big//"}, {"start", 1}, {"end", 5}}, "Listing entries 1 to 5 of big/: \n" + join(1, 5)},
      {{{"folder_path", "big"}, {"start", 7}, {"end", 7}}, "Listing entries 7 to 7 of big/: \n" + join(7, 7)},
      {{{"folder_path", "big"}, {"start", 8}}, "Error: 'start' (8) exceeds total entries (7)."},
      {{{"folder_path", "big"}, {"start", -2}, {"end", 2}}, "Listing entries 1 to 2 of big/: \n" + join(1, 2)},
      {{{"folder_path", "nothing"}, {"start", 1}, {"end", 0}}, "Error: 'end' (0) cannot be less than 'start' (1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.args), c.want);
  }
  // The start-8 call left end unset, and the logged 500 shows the default end.
  EXPECT_TRUE(logged("info", "[TOOL] folder_contents(big, 8, 500)"));

  fs::create_directories(project_ / "empty");
  // An empty folder gives just the header, and any start above 1 exceeds its 0 entries.
  EXPECT_EQ(call({{"folder_path", "empty"}}), "Listing of empty/: \n");
  EXPECT_EQ(call({{"folder_path", "empty"}, {"start", 2}}), "Error: 'start' (2) exceeds total entries (0).");
}

TEST_F(FolderContentsTest, OrderHeadersIgnoresAndSummaries) {
  // The folder holds real folders, a folder link, files, a broken link and two .log files. The
  // .gitignore uses CRLF, a blank line and a comment, and re-includes keep.log by negation.
  for (auto f : {"src/b/x", "src/A/x", "src/Zeta", "src/alpha", "src/api/x", "src/skip.log", "src/keep.log"}) touch(f);
  fs::create_symlink("A", project_ / "src" / "linkdir");
  fs::create_symlink("gone", project_ / "src" / "broken");
  write(project_ / ".gitignore", "*.log\r\n!keep.log\n\n# comment\n");
  // .missingignore does not exist, and listing still works.
  quarvo::get_project_state().project_config = J{{"ignore_files", {".gitignore", ".missingignore"}}};
  {
    // The store's scope ends before listing, and flush_and_close waits for the queued inserts.
    // File summaries use short_summary, an empty one for Zeta. The folder summary key ends with a
    // slash.
    quarvo::db::DB store((project_ / ".quarvo/codebase_index.sqlite").string());
    aio::Loop loop(2);
    aio::run(loop, [](quarvo::db::DB* d) -> aio::Task<void> {
      co_await d->start_writer();
      co_await d->enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, '{}', ?, 'c')",
          quarvo::db::Positional{std::string("src/alpha"), std::string("First letter")});
      co_await d->enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, '{}', ?, 'c')",
          quarvo::db::Positional{std::string("src/Zeta"), std::string("")});
      co_await d->enqueue("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                          quarvo::db::Positional{std::string("src/api/"), std::string("Request handlers")});
      co_await d->flush_and_close();
    }(&store));
  }
  // Folders come first, including the followed link, then files and the broken link. Each group is
  // in byte order, so "A" and "Zeta" precede lowercase names. skip.log is ignored, keep.log stays,
  // and Zeta shows no " - " suffix because its summary is empty. The header keeps the spelling
  // that was given.
  EXPECT_EQ(call({{"folder_path", "./src/../src"}}),
            "Listing of ./src/../src/: \n- A/\n- api/ - Request handlers\n- b/\n- linkdir/\n- Zeta\n- alpha - First "
            "letter\n- broken\n- keep.log");
  EXPECT_EQ(call({{"folder_path", "src"}, {"start", 2}, {"end", 3}}),
            "Listing entries 2 to 3 of src/: \n- api/ - Request handlers\n- b/");
  // The root, spelt three ways; without ignore files everything is listed.
  quarvo::get_project_state().project_config = std::nullopt;
  std::string root_listing = call({{"folder_path", ""}});
  EXPECT_TRUE(root_listing.starts_with("Listing of /: \n- .quarvo/\n- src/\n- .gitignore")) << root_listing;
  EXPECT_TRUE(call({{"folder_path", "."}}).starts_with("Listing of ./: \n"));
  EXPECT_TRUE(call({{"folder_path", project_.string()}}).starts_with("Listing of " + project_.string() + "/: \n"));
}

// Refusals and missing folders come back as error texts rather than exceptions. A link leading
// outside is refused with or without a trailing slash, and a broken link counts as not existing. A
// wrong argument name or a text start still throws invalid_argument.
TEST_F(FolderContentsTest, FoldersOutsideOrMissingAreErrors) {
  touch("file.txt");
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", project_ / "out");
  fs::create_symlink("gone", project_ / "broken");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"../outside", "Error: Folder '../outside' is outside the project root."},
      {"/etc", "Error: Folder '/etc' is outside the project root."},
      {"out", "Error: Folder 'out' is outside the project root."},
      {"out/", "Error: Folder 'out/' is outside the project root."},
      {"missing", "Error: Directory 'missing' does not exist."},
      {"broken", "Error: Directory 'broken' does not exist."},
      {"file.txt", "Error: 'file.txt' is not a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call({{"folder_path", c.path}}), c.want);
  }
  EXPECT_THROW(call({{"path", "x"}}), std::invalid_argument);
  EXPECT_THROW(call({{"folder_path", "x"}, {"start", "1"}}), std::invalid_argument);
}

}  // namespace
