// Confinement of project paths: resolve_abs_path and opening beneath the root.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quarvo/session_fixture.hpp"
#include "quarvo/utils.hpp"

namespace fs = std::filesystem;

namespace {

// A session whose project has a sibling folder outside it, and the links that
// a cloned repository could carry.
class PathFixture : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    outside_ = root_ / "outside";
    fs::create_directories(project_ / "sub");
    fs::create_directories(outside_);
    canon_ = fs::canonical(project_);

    link("dangling-out", outside_ / "new.txt");
    link("dangling-rel-out", "../outside/new.txt");
    link("chain1", "chain2");
    link("chain2", outside_ / "chain-end.txt");
    link("outdir", outside_);
    link("rel-outdir", "../outside");
    link("dangling-dir-out", "../outside/newdir");
    link("loop1", "loop2");
    link("loop2", "loop1");
    link("abs-sub", canon_ / "sub");
    link("sub-link", "sub");
    link("sub/up-link", "../other");
    link("dangling-in", "new-file.txt");
    link("chain-in1", "chain-in2");
    link("chain-in2", canon_ / "sub" / "target.txt");
  }

  void link(const fs::path& at, const fs::path& target) { fs::create_symlink(target, project_ / at); }

  fs::path outside_;
  fs::path canon_;
};

TEST_F(PathFixture, ResolveAbsPathRefusesEveryWayOut) {
  const std::vector<std::string> escapes = {
      "dangling-out",                 // a dangling link to a file outside
      "dangling-rel-out",             // the same through a relative target
      "chain1",                       // two dangling links, the second leading out
      "outdir/missing/deeper.txt",    // a link to an outside folder, then a missing tail
      "rel-outdir/new.txt",           //
      "dangling-dir-out/file.txt",    // a dangling link to a folder outside, then a tail
      (outside_ / "x.txt").string(),  // an absolute path outside
      "../outside/x.txt",             //
      "sub/../../outside/x.txt",      //
      std::string("sub\0/x", 6),      //
  };
  for (const auto& path : escapes) {
    SCOPED_TRACE(path);
    EXPECT_THROW(quarvo::resolve_abs_path(path), quarvo::PathOutsideProject);
  }
  EXPECT_THROW(quarvo::resolve_abs_path("loop1/x"), fs::filesystem_error);
}

TEST_F(PathFixture, ResolveAbsPathFollowsLinksThatStayInside) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"dangling-in", canon_ / "new-file.txt"},
      {"chain-in1", canon_ / "sub" / "target.txt"},
      {"abs-sub/x.txt", canon_ / "sub" / "x.txt"},
      {"sub-link/x.txt", canon_ / "sub" / "x.txt"},
      {"sub/up-link/y.txt", canon_ / "other" / "y.txt"},
      {"sub-link/../z.txt", canon_ / "z.txt"},  // ".." folds lexically, before links
      {"newdir/", canon_ / "newdir/"},
      {"sub/", canon_ / "sub"},
      {(project_ / "sub" / "a.txt").string(), canon_ / "sub" / "a.txt"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(quarvo::resolve_abs_path(path), expected);
  }
}

// Each test runs with openat2 and with the openat walk that stands in for it.
class BeneathTest : public PathFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PathFixture::SetUp();
    previous_ = quarvo::detail::set_openat2_enabled(GetParam());
    if (GetParam()) {
      quarvo::write_file_beneath(project_, "probe.txt", "");
      if (!quarvo::detail::openat2_enabled()) {
        GTEST_SKIP() << "the kernel lacks openat2";
      }
    }
  }
  void TearDown() override {
    quarvo::detail::set_openat2_enabled(previous_);
    PathFixture::TearDown();
  }
  bool previous_ = true;
};

INSTANTIATE_TEST_SUITE_P(Backends, BeneathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "openat_walk"; });

TEST_P(BeneathTest, RefusesWhatLeavesTheRootAndCreatesNothingOutside) {
  const std::vector<fs::path> escapes = {
      "dangling-out",          // the last component is a link: never followed
      "chain1",                //
      "dangling-in",           // even one that stays inside
      "outdir/new.txt",        // an absolute link to a folder outside
      "rel-outdir/new.txt",    // a relative one
      "dangling-dir-out/new",  //
      "abs-sub/new.txt",       // an absolute target counts as leaving
      "../outside/new.txt",
      outside_ / "new.txt",
      fs::path(std::string("sub\0/x", 6)),
  };
  for (const auto& path : escapes) {
    SCOPED_TRACE(path);
    EXPECT_THROW(quarvo::write_file_beneath(project_, path, "x"), quarvo::PathOutsideProject);
    EXPECT_THROW(quarvo::open_beneath(project_, path, O_RDONLY), quarvo::PathOutsideProject);
  }
  EXPECT_THROW(quarvo::create_parent_dirs_beneath(project_, "outdir/n1/n2/f.txt"), quarvo::PathOutsideProject);
  EXPECT_THROW(quarvo::create_parent_dirs_beneath(project_, "rel-outdir/n1/f.txt"), quarvo::PathOutsideProject);
  EXPECT_THROW(quarvo::open_beneath(project_, "loop1/x", O_RDONLY), quarvo::PathOutsideProject);
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_P(BeneathTest, WritesReadsAndMakesFoldersInside) {
  quarvo::write_file_beneath(project_, "sub-link/a.txt", "via a relative link");
  EXPECT_EQ(read(project_ / "sub" / "a.txt"), "via a relative link");
  quarvo::write_file_beneath(project_, canon_ / "sub" / "a.txt", "short");  // absolute inside, truncates
  EXPECT_EQ(read(project_ / "sub" / "a.txt"), "short");

  quarvo::create_parent_dirs_beneath(project_, "n1/n2/c.txt");
  quarvo::create_parent_dirs_beneath(project_, "n1/n2/c.txt");  // already there
  quarvo::write_file_beneath(project_, "n1/n2/c.txt", "deep");
  EXPECT_EQ(read(project_ / "n1" / "n2" / "c.txt"), "deep");
  quarvo::create_parent_dirs_beneath(project_, project_ / "other" / "d.txt");  // the root as given
  quarvo::write_file_beneath(project_, "sub/up-link/d.txt", "linked");         // "../other" stays beneath
  EXPECT_EQ(read(project_ / "other" / "d.txt"), "linked");

  quarvo::UniqueFd fd = quarvo::open_beneath(project_, "n1/../n1/n2/c.txt", O_RDONLY);
  char buf[8] = {};
  ASSERT_EQ(::read(fd.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "deep");

  try {
    quarvo::open_beneath(project_, "sub/missing.txt", O_RDONLY);
    ADD_FAILURE() << "a missing file was opened";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(fs::is_empty(outside_));
}

// A folder or file checked by resolve_abs_path, then swapped for a link to the
// outside before the write: the write through open_beneath must not follow it.
TEST_P(BeneathTest, ASwapAfterTheCheckDoesNotRedirectTheWrite) {
  fs::create_directories(project_ / "work");
  std::ofstream(project_ / "work" / "kept.txt") << "before";
  struct Swap {
    std::string swapped;
    fs::path target;
  };
  const std::vector<Swap> swaps = {
      {"work", outside_},                        // the folder, for an absolute link
      {"work", "../outside"},                    // for a relative one
      {"work/kept.txt", outside_ / "kept.txt"},  // the file itself
  };
  for (const auto& [swapped, target] : swaps) {
    SCOPED_TRACE(swapped + " -> " + target.string());
    fs::path checked = quarvo::resolve_abs_path("work/kept.txt");
    ASSERT_EQ(checked, canon_ / "work" / "kept.txt");
    fs::rename(project_ / swapped, project_ / (swapped + ".moved"));
    fs::create_symlink(target, project_ / swapped);

    EXPECT_THROW(quarvo::write_file_beneath(project_, checked, "after"), quarvo::PathOutsideProject);
    if (swapped == "work") {
      EXPECT_THROW(quarvo::create_parent_dirs_beneath(project_, checked.parent_path() / "new" / "f.txt"),
                   quarvo::PathOutsideProject);
    }
    EXPECT_TRUE(fs::is_empty(outside_));

    fs::remove(project_ / swapped);
    fs::rename(project_ / (swapped + ".moved"), project_ / swapped);
  }
  EXPECT_EQ(read(project_ / "work" / "kept.txt"), "before");
}

}  // namespace
