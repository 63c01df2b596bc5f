/*
 * Checks the two seeding calls that create the project's settings file and exclusion list. On a
 * fresh project each call writes its default content and prints one green "Created" line. An entry
 * already at either path is left untouched and nothing is printed, whatever it holds and even when
 * it is a directory or a dangling symlink. A failed write is logged as a warning rather than
 * thrown. Without a registered session both calls throw std::runtime_error before anything is
 * written.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/config/baseline_exclusions.hpp"
#include "quarvo/config/baseline_settings.hpp"
#include "quarvo/config/seed_exclusion_list.hpp"
#include "quarvo/config/seed_settings_file.hpp"
#include "quarvo/session_fixture.hpp"

namespace {

using namespace quarvo;
using namespace quarvo::config;
namespace fs = std::filesystem;

using SeedFilesTest = test_support::SessionTest;
using Line = ConsoleCapture::Line;

TEST_F(SeedFilesTest, FreshProjectGetsBothDefaultFiles) {
  start_session();
  seed_settings_file();
  seed_exclusion_list();

  const fs::path rc = project_ / ".quarvorc";
  const fs::path ignore = project_ / ".quarvoignore";
  EXPECT_EQ(lines(),
            (std::vector<Line>{{"\nCreated " + rc.string(), "green"}, {"\nCreated " + ignore.string(), "green"}}));
  std::string settings = read(rc);
  EXPECT_EQ(nlohmann::ordered_json::parse(settings), DEFAULT_PROJECT_CONFIG);
  // The settings text is the defaults written with two-space indentation in insertion order, so
  // "linting" comes first.
  EXPECT_TRUE(settings.starts_with("{\n  \"linting\": {\n    \"enabled\": false,"));
  EXPECT_TRUE(settings.ends_with("\n  ]\n}"));  // no final newline

  std::string patterns = read(ignore);
  EXPECT_EQ(patterns, std::string(BASELINE_EXCLUSIONS) + "\n");
  // The exact length is pinned, so any change to the baseline exclusion text shows up here.
  EXPECT_EQ(patterns.size(), 3716u);
  EXPECT_TRUE(patterns.starts_with("\n# Quarvo\n"));
  // The file is BASELINE_EXCLUSIONS plus one added newline, so it ends in a blank line.
  EXPECT_TRUE(patterns.ends_with("*.key\n\n"));
  EXPECT_TRUE(records().empty());

  // A second run finds both present and does nothing.
  seed_settings_file();
  seed_exclusion_list();
  // The count is still two: the repeat calls printed nothing.
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(SeedFilesTest, AnythingPresentIsLeftAlone) {
  start_session();
  const fs::path rc = project_ / ".quarvorc";
  const fs::path ignore = project_ / ".quarvoignore";
  // The empty string is one of the cases, so an empty file still counts as present and is not
  // reseeded.
  for (const std::string content : {"{\"auto_commit\": true}", "{not json", ""}) {
    write(rc, content);
    write(ignore, content);
    seed_settings_file();
    seed_exclusion_list();
    EXPECT_EQ(read(rc), content);
    EXPECT_EQ(read(ignore), content);
  }
  fs::remove(rc);
  fs::remove(ignore);
  fs::create_directory(rc);
  fs::create_symlink(root_ / "nowhere", ignore);  // a dangling link counts as present too
  seed_settings_file();
  seed_exclusion_list();
  EXPECT_TRUE(fs::is_directory(rc));
  EXPECT_TRUE(fs::is_symlink(ignore));
  // The seed did not follow the link, so the link's target was never created.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(SeedFilesTest, WriteFailureIsOnlyLogged) {
  auto& ctx = start_session();
  // With the root set to a missing directory, opening either file for writing fails.
  ctx.project.project_root = root_ / "no-such-dir";
  EXPECT_NO_THROW(seed_settings_file());
  EXPECT_NO_THROW(seed_exclusion_list());
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(logged(
      "warning", "Failed to create " + (root_ / "no-such-dir" / ".quarvorc").string() + ": No such file or directory"));
  EXPECT_TRUE(logged("warning", "Failed to create " + (root_ / "no-such-dir" / ".quarvoignore").string() +
                                    ": No such file or directory"));
}

TEST_F(SeedFilesTest, UnregisteredSessionRaisesAndWritesNothing) {
  EXPECT_THROW(seed_settings_file(), std::runtime_error);
  EXPECT_THROW(seed_exclusion_list(), std::runtime_error);
  // Both calls throw before writing, so the project directory stays empty.
  EXPECT_TRUE(fs::is_empty(project_));
}

}  // namespace
