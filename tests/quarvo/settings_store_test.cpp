/*
 * Exercises the settings store: the project config file in the project root, the user settings
 * file in $HOME, and ignore-pattern files. Project loads fall back to DEFAULT_PROJECT_CONFIG when
 * the file is missing or unusable, print a red line and log the cause. Missing default keys are
 * filled in, unknown keys are kept, and the result is cached in the registered session. Unparsable
 * user settings are copied to a .bak file before the defaults replace them. Saves swap in a new
 * file by rename, keep symlinks, and leave no temporaries. Stale temporaries are removed at load,
 * and a killed writer never leaves a torn file.
 */
#include "quarvo/config/settings_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pytext/json.hpp"
#include "quarvo/config/baseline_settings.hpp"
#include "quarvo/session_fixture.hpp"

namespace {

using namespace quarvo;
using namespace quarvo::config;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

using SettingsStoreTest = test_support::SessionTest;
using Line = ConsoleCapture::Line;

// json.dumps(DEFAULT_PROJECT_CONFIG, indent=2) as Python writes it.
const std::string DEFAULT_PROJECT_TEXT = R"({
  "linting": {
    "enabled": false,
    "check": "",
    "fix": ""
  },
  "testing": {
    "enabled": false,
    "command": ""
  },
  "building": {
    "enabled": false,
    "command": ""
  },
  "auto_commit": false,
  "dev_rate": null,
  "ignore_files": [
    ".quarvoignore",
    ".gitignore"
  ]
})";

// Exact text the user defaults serialize to; saved user settings are compared against it byte for
// byte.
const std::string DEFAULT_USER_TEXT = R"({
  "login": {
    "auto": true
  },
  "balance": {
    "auto_charge": true,
    "charge_amount": 10,
    "trigger_balance": 2,
    "charge_cooldown": 3600
  }
})";

// Masks off the file-type bits so the result compares directly with modes such as 0600. A failed
// stat is recorded as a test failure instead of aborting the loop.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The inode number shows whether a save put a new file at the path rather than rewriting the old
// one in place.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// `depth` nested lists around 0.
std::string nested_lists(int depth) {
  // For example, depth 3 gives "[[[0]]]".
  return std::string(static_cast<std::size_t>(depth), '[') + "0" + std::string(static_cast<std::size_t>(depth), ']');
}

// Collects the direct entries of `dir`, not recursing, as a set so comparisons ignore listing
// order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(SettingsStoreTest, SavedDefaultsAreByteExact) {
  auto& ctx = start_session();
  EXPECT_TRUE(save_project_config(DEFAULT_PROJECT_CONFIG));
  EXPECT_EQ(read(project_ / ".quarvorc"), DEFAULT_PROJECT_TEXT);
  // A successful save also updates the session's cached project config.
  EXPECT_EQ(ctx.project.project_config, DEFAULT_PROJECT_CONFIG);

  EXPECT_TRUE(save_user_settings(DEFAULT_USER_SETTINGS));
  EXPECT_EQ(read(home_ / ".quarvo.json"), DEFAULT_USER_TEXT);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(SettingsStoreTest, NonAsciiTextIsEscapedAndReadsBack) {
  start_session();
  ordered_json config = DEFAULT_PROJECT_CONFIG;
  config["testing"]["command"] = "pytest -k \"caf\u00e9\" \xF0\x9F\x98\x80";
  ASSERT_TRUE(save_project_config(config));
  std::string text = read(project_ / ".quarvorc");
  EXPECT_NE(text.find(R"("command": "pytest -k \"caf\u00e9\" \ud83d\ude00")"), std::string::npos) << text;
  // Reading the file back gives the original UTF-8 string.
  EXPECT_EQ(load_project_config()["testing"]["command"], config["testing"]["command"]);
}

TEST_F(SettingsStoreTest, LoadProjectConfigFallsBackToDefaults) {
  const std::string path = (project_ / ".quarvorc").string();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<Line> printed;
    std::string logged;  // error text expected in the log; empty: nothing logged
  };
  // A missing or blank file falls back silently. Every other case prints one red line and logs an
  // error. The "nested too deep" case shows that parsing stops at 512 levels instead of descending
  // 20000 deep.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, ""},
      {"blank", " \n\t\r\n\xC2\xA0\n", {}, ""},
      {"list",
       "[1, 2]",
       {{"`" + path + "` is malformed, using default settings.", "red"}},
       "Project config file " + path + " must contain a JSON object (dictionary), but found list."},
      {"unfinished",
       "{\"auto_commit\": ",
       {{"Error parsing `" + path + "`, using default settings.", "red"}},
       "Error parsing project config file " + path + ": "},
      {"byte order mark",
       "\xEF\xBB\xBF{}",
       {{"Error parsing `" + path + "`, using default settings.", "red"}},
       "Error parsing project config file " + path + ": "},
      {"nested too deep",
       "{\"custom\": " + nested_lists(20000) + "}",
       {{"Error parsing `" + path + "`, using default settings.", "red"}},
       "Error parsing project config file " + path + ": JSON value nested deeper than 512 levels"},
      {"not utf-8",
       "{\"testing\": \"\xFF\"}",
       {{"Error reading `" + path + "`, using default settings.", "red"}},
       "Error reading project config file " + path + ": "},
  };
  // Each case resets the state and starts a new session; line and record counts are taken just
  // before the load so that only its output is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvo::detail::reset_state_for_tests();
    fs::remove_all(project_ / ".quarvorc");
    if (c.content) write(project_ / ".quarvorc", *c.content);
    auto& ctx = start_session();
    auto before_lines = lines().size();
    auto before_records = records().size();

    ordered_json config = load_project_config();
    EXPECT_EQ(config, DEFAULT_PROJECT_CONFIG);
    EXPECT_EQ(ctx.project.project_config, DEFAULT_PROJECT_CONFIG);
    auto printed = lines();
    // Only lines printed by this load are compared, since lines from earlier cases stay captured.
    EXPECT_EQ(std::vector<Line>(printed.begin() + before_lines, printed.end()), c.printed);
    if (c.logged.empty()) {
      EXPECT_EQ(records().size(), before_records);
    } else {
      EXPECT_TRUE(logged("error", c.logged)) << c.logged;
    }
    // Whatever the outcome, the load never rewrites a bad file.
    if (c.content) EXPECT_EQ(read(project_ / ".quarvorc"), *c.content);  // never repaired
  }
}

// A directory at the config path gives a read error rather than a parse error.
TEST_F(SettingsStoreTest, UnreadableProjectConfigGivesDefaults) {
  fs::create_directory(project_ / ".quarvorc");
  start_session();
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG);
  const std::string path = (project_ / ".quarvorc").string();
  EXPECT_EQ(lines(), (std::vector<Line>{{"Error reading `" + path + "`, using default settings.", "red"}}));
  EXPECT_TRUE(logged("error", "Error reading project config file " + path + ": [Errno 21] Is a directory"));
}

TEST_F(SettingsStoreTest, PartialConfigIsCompletedAndOtherKeysKept) {
  // "custom" is not among the defaults and must survive; "testing" lacks "enabled".
  write(project_ / ".quarvorc", R"({"auto_commit": true, "custom": {"x": 1}, "testing": {"command": "make check"}})");
  auto& ctx = start_session();
  ordered_json config = load_project_config();
  // Inside "testing" the given "command" stays first and the missing "enabled" follows. The
  // missing top-level sections come after "custom" in the defaults' order.
  ordered_json expected = {
      {"auto_commit", true},
      {"custom", {{"x", 1}}},
      {"testing", {{"command", "make check"}, {"enabled", false}}},
      {"linting", DEFAULT_PROJECT_CONFIG["linting"]},
      {"building", DEFAULT_PROJECT_CONFIG["building"]},
      {"dev_rate", nullptr},
      {"ignore_files", DEFAULT_PROJECT_CONFIG["ignore_files"]},
  };
  EXPECT_EQ(config, expected);  // order-sensitive: present keys first, missing ones appended
  EXPECT_EQ(ctx.project.project_config, expected);
  EXPECT_TRUE(lines().empty());

  // The caller's copy is its own.
  config["linting"]["enabled"] = true;
  EXPECT_EQ(DEFAULT_PROJECT_CONFIG["linting"]["enabled"], false);
  // The session's cached copy is also separate from the returned value.
  EXPECT_EQ((*ctx.project.project_config)["linting"]["enabled"], false);
}

TEST_F(SettingsStoreTest, IgnorePatternsComeFromTheConfiguredFiles) {
  write(project_ / ".quarvoignore", "node_modules/\n*.log\n");
  write(project_ / ".gitignore", "*.log\nbuild/\nnode_modules/\n");
  auto& ctx = start_session();
  load_project_config();
  // Patterns are gathered in file order, .quarvoignore then .gitignore, and repeats are dropped,
  // so "*.log" and "node_modules/" appear once.
  EXPECT_EQ(ctx.project.ignore, (std::vector<std::string>{"node_modules/", "*.log", "build/"}));

  write(project_ / ".quarvorc", R"({"ignore_files": []})");
  load_project_config();
  // An empty ignore_files list gives no patterns.
  EXPECT_TRUE(ctx.project.ignore.empty());

  // One entry that is not text spoils the whole list; the configuration stays.
  write(project_ / ".quarvorc", R"({"ignore_files": [".gitignore", 3], "auto_commit": true})");
  ctx.project.ignore = {"stale"};
  ordered_json config = load_project_config();
  // When the list cannot be used, the previous patterns are cleared, not kept.
  EXPECT_TRUE(ctx.project.ignore.empty());
  EXPECT_EQ(config["auto_commit"], true);
  // That failure is only a warning in the log; nothing is printed.
  EXPECT_TRUE(logged("warning", "Error loading ignore files via load_ignore_files: "));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsStoreTest, IgnoreFilePatternsLoseCommentsAndBlanksAndAppearOnce) {
  fs::create_directories(root_ / "elsewhere");
  // The content mixes CRLF and lone-CR line ends, comment lines, trailing comments, blank and
  // whitespace-only lines, a negation and a duplicate.
  write(project_ / "a.ignore",
        "pattern   # trailing comment\r\n"
        "# comment line\r"
        "\n"
        "#\n"
        "   \t\n"
        "!keep.me # negated\n"
        "\\#word\n"
        "\xC2\xA0 spaced \xE3\x80\x80\n"
        "dup\n"
        "dup\n");
  write(root_ / "elsewhere" / "b.ignore", "dup\nfrom-absolute\n");
  write(project_ / "broken.ignore", "before\n\xFF\xFE bad\nafter\n");
  fs::create_directory(project_ / "folder.ignore");
  ordered_json files = {
      "a.ignore", (root_ / "elsewhere" / "b.ignore").string(), "missing.ignore", "folder.ignore", "", "broken.ignore"};
  // A "#" starts a comment even after a backslash, so "\#word" keeps only the backslash. Missing
  // entries, the directory entry and the empty entry are skipped. broken.ignore contributes only
  // the lines before its invalid bytes, and "dup" from the absolute file is not repeated.
  EXPECT_EQ(load_ignore_files(files, project_),
            (std::vector<std::string>{"pattern", "!keep.me", "\\", "spaced", "dup", "from-absolute", "before"}));

  // Relative entries are taken from the working directory when no root is given.
  fs::current_path(root_ / "elsewhere");
  // Here "b.ignore" resolves against the new working directory.
  EXPECT_EQ(load_ignore_files(ordered_json{"b.ignore"}), (std::vector<std::string>{"dup", "from-absolute"}));

  // Null or an empty array gives no patterns. A non-string entry, a number, or a plain string in
  // place of an array throws std::invalid_argument.
  EXPECT_TRUE(load_ignore_files(nullptr).empty());
  EXPECT_TRUE(load_ignore_files(ordered_json::array()).empty());
  EXPECT_THROW(load_ignore_files(ordered_json::array({"a.ignore", nullptr}), project_), std::invalid_argument);
  EXPECT_THROW(load_ignore_files(ordered_json(3), project_), std::invalid_argument);
  EXPECT_THROW(load_ignore_files(ordered_json("a.ignore"), project_), std::invalid_argument);
}

TEST_F(SettingsStoreTest, FailedProjectSaveKeepsThePreviousConfig) {
  auto& ctx = start_session();
  ctx.project.project_config = ordered_json{{"auto_commit", true}};
  fs::create_directory(project_ / ".quarvorc");  // cannot be written as a file
  // The failed save returns false and leaves the cached config as it was. The failure is printed
  // once in yellow and logged as an error.
  EXPECT_FALSE(save_project_config(DEFAULT_PROJECT_CONFIG));
  EXPECT_EQ(ctx.project.project_config, (ordered_json{{"auto_commit", true}}));
  EXPECT_EQ(lines(), (std::vector<Line>{{"\nFailed to save project configuration.", "yellow"}}));
  EXPECT_TRUE(logged("error", "Error saving project config file " + (project_ / ".quarvorc").string() + ": "));

  ctx.project.project_root = root_ / "no-such-dir";  // no folder is created
  EXPECT_FALSE(save_project_config(DEFAULT_PROJECT_CONFIG));
  // The save does not create the missing project root.
  EXPECT_FALSE(fs::exists(root_ / "no-such-dir"));
}

TEST_F(SettingsStoreTest, LoadUserSettingsCases) {
  const fs::path file = home_ / ".quarvo.json";
  // With no file the result is null, which ensure_default_user_settings turns into the full
  // defaults.
  EXPECT_TRUE(load_user_settings().is_null());
  EXPECT_EQ(ensure_default_user_settings(load_user_settings()), DEFAULT_USER_SETTINGS);

  write(file, "  \n\t ");
  // A whitespace-only file counts as no settings and prints nothing.
  EXPECT_TRUE(load_user_settings().is_null());
  EXPECT_TRUE(lines().empty());

  write(file, "[1, \"a\"]");
  // Any valid JSON, even a list or a string, comes back as is; only ensure_default_user_settings
  // replaces a non-object with the defaults.
  EXPECT_EQ(load_user_settings(), (ordered_json{1, "a"}));
  EXPECT_EQ(ensure_default_user_settings(load_user_settings()), DEFAULT_USER_SETTINGS);
  write(file, "\"text\"");
  EXPECT_EQ(load_user_settings(), "text");
  EXPECT_TRUE(lines().empty());

  write(file, "{\"login\": {");
  EXPECT_TRUE(load_user_settings().is_null());
  // Invalid JSON prints a red line naming the .bak copy, and no log record is written.
  EXPECT_EQ(lines(), (std::vector<Line>{{"\nError loading .quarvo.json: Invalid JSON format. A copy of it is kept in " +
                                             file.string() + ".bak.",
                                         "red"}}));
  EXPECT_TRUE(records().empty());

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_TRUE(load_user_settings().is_null());
  // A directory at the path is a read error: the line names no copy, and an error is logged.
  EXPECT_EQ(lines().back(), (Line{"\nError loading .quarvo.json: Unable to read the file.", "red"}));
  EXPECT_TRUE(logged("error", "Error reading user settings file " + file.string()));
}

TEST_F(SettingsStoreTest, EnsureDefaultUserSettingsCompletesKeepingValues) {
  ordered_json loaded = {{"logging", true}, {"balance", {{"auto_charge", false}}}, {"login", {{"token", "tok"}}}};
  // Existing values under "balance" and "login" stay, and the missing nested keys are appended
  // after them.
  ordered_json settings = ensure_default_user_settings(loaded);
  ordered_json expected = {
      {"logging", true},
      {"balance", {{"auto_charge", false}, {"charge_amount", 10}, {"trigger_balance", 2}, {"charge_cooldown", 3600}}},
      {"login", {{"token", "tok"}, {"auto", true}}},
  };
  EXPECT_EQ(settings, expected);
  settings["balance"]["charge_amount"] = 50;
  settings["login"]["auto"] = false;
  // Changing the result leaves DEFAULT_USER_SETTINGS unchanged, so the returned nested objects are
  // not shared with the defaults.
  EXPECT_EQ(DEFAULT_USER_SETTINGS["balance"]["charge_amount"], 10);
  EXPECT_EQ(DEFAULT_USER_SETTINGS["login"]["auto"], true);
  // A non-object input, such as null or a number, yields exactly the defaults.
  EXPECT_EQ(ensure_default_user_settings(nullptr), DEFAULT_USER_SETTINGS);
  EXPECT_EQ(ensure_default_user_settings(42), DEFAULT_USER_SETTINGS);
}

TEST_F(SettingsStoreTest, UserSettingsFileIsOwnerOnlyAndReplacedWhole) {
  const fs::path file = home_ / ".quarvo.json";
  ordered_json settings = ensure_default_user_settings(nullptr);
  settings["login"]["token"] = "secret-token";
  ASSERT_TRUE(save_user_settings(settings));
  // A file that holds a login token is created readable and writable by the owner only.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load_user_settings(), settings);

  // A file left readable by others is narrowed on the next write.
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  settings["logging"] = true;
  ASSERT_TRUE(save_user_settings(settings));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load_user_settings(), settings);
  // Nothing but the settings file is left in the directory.
  std::vector<fs::path> entries(fs::directory_iterator(home_), fs::directory_iterator{});
  // The replacing save leaves no temporary file in the home directory.
  EXPECT_EQ(entries, std::vector<fs::path>{file});

  // A link to the real file stays a link.
  fs::create_directories(root_ / "dotfiles");
  fs::rename(file, root_ / "dotfiles" / "quarvo.json");
  fs::create_symlink(root_ / "dotfiles" / "quarvo.json", file);
  settings["logging"] = false;
  ASSERT_TRUE(save_user_settings(settings));
  EXPECT_TRUE(fs::is_symlink(file));
  // The save went through the link: the target was replaced and has mode 0600.
  EXPECT_EQ(mode_of(root_ / "dotfiles" / "quarvo.json"), 0600u);
  EXPECT_EQ(load_user_settings(), settings);
}

TEST_F(SettingsStoreTest, FailedUserSaveIsLoggedAndLeavesNoTemporaryFile) {
  const fs::path file = home_ / ".quarvo.json";
  // A non-empty directory at the settings path cannot be replaced, so the save fails.
  fs::create_directory(file);
  write(file / "keep", "x");
  EXPECT_FALSE(save_user_settings(DEFAULT_USER_SETTINGS));
  EXPECT_TRUE(logged("error", "Unable to save user settings:\n"));
  EXPECT_TRUE(lines().empty());
  std::vector<fs::path> entries(fs::directory_iterator(home_), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{file});
  // The directory and its contents survive the failed save.
  EXPECT_EQ(read(file / "keep"), "x");

  ::setenv("HOME", (root_ / "no-such-home").c_str(), 1);
  EXPECT_FALSE(save_user_settings(DEFAULT_USER_SETTINGS));
  // Saving does not create a missing home directory.
  EXPECT_FALSE(fs::exists(root_ / "no-such-home"));
}

TEST_F(SettingsStoreTest, UnusableUserSettingsAreKeptAsABackupBeforeTheDefaultsReplaceThem) {
  const fs::path file = home_ / ".quarvo.json";
  const fs::path backup = home_ / ".quarvo.json.bak";
  const std::string kept = " A copy of it is kept in " + backup.string() + ".";
  struct Case {
    const char* name;
    std::string content;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"unfinished", "{\"login\": {\"token\": \"tok\"", "\nError loading .quarvo.json: Invalid JSON format." + kept},
      {"byte order mark", "\xEF\xBB\xBF{\"login\": {\"token\": \"tok\"}}",
       "\nError loading .quarvo.json: Invalid JSON format." + kept},
      {"nested too deep", "{\"login\": {\"token\": \"tok\"}, \"x\": " + nested_lists(20000) + "}",
       "\nError loading .quarvo.json: Invalid JSON format." + kept},
      {"not utf-8", "{\"login\": {\"token\": \"tok\xFF\"}}",
       "\nError loading .quarvo.json: Unable to read the file." + kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.content);
    // The file is made group-readable so the test can check that the backup is narrowed to 0600.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto before = lines().size();
    // What the start-up does with the file.
    ordered_json settings = ensure_default_user_settings(load_user_settings());
    // Saving after the load writes the completed defaults over the unusable file.
    ASSERT_TRUE(save_user_settings(settings));
    auto printed = lines();
    EXPECT_EQ(std::vector<Line>(printed.begin() + before, printed.end()), (std::vector<Line>{{c.printed, "red"}}));
    EXPECT_EQ(read(backup), c.content);  // an older copy is replaced
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_EQ(read(file), DEFAULT_USER_TEXT);
  }
  // After every case only the settings file and a single backup remain, with no temporaries.
  EXPECT_EQ(names_in(home_), (std::set<std::string>{".quarvo.json", ".quarvo.json.bak"}));

  // When no copy can be made the line says nothing of one, and the log says why.
  fs::remove(backup);
  fs::create_directory(backup);
  write(backup / "keep", "x");
  // With a directory in the backup's place, the copy of this unparsable file cannot be made.
  write(file, "{");
  EXPECT_TRUE(load_user_settings().is_null());
  // The printed line then drops the "kept in" sentence, and the log gives the reason.
  EXPECT_EQ(lines().back(), (Line{"\nError loading .quarvo.json: Invalid JSON format.", "red"}));
  EXPECT_TRUE(logged("error",
                     "Unable to keep a copy of user settings file " + file.string() + " in " + backup.string() + ": "));
  // The directory in the backup's place is neither removed nor overwritten.
  EXPECT_EQ(read(backup / "keep"), "x");
}

TEST_F(SettingsStoreTest, ValuesWithoutAStrictJsonFormFailTheSaveAndLeaveTheFiles) {
  auto& ctx = start_session();
  const fs::path rc = project_ / ".quarvorc";
  const fs::path user = home_ / ".quarvo.json";
  ASSERT_TRUE(save_project_config(DEFAULT_PROJECT_CONFIG));
  ASSERT_TRUE(save_user_settings(DEFAULT_USER_SETTINGS));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ordered_json value;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"nan", std::numeric_limits<double>::quiet_NaN(), "Out of range float values are not JSON compliant"});
  cases.push_back({"infinity", inf, "Out of range float values are not JSON compliant"});
  cases.push_back({"-infinity", -inf, "Out of range float values are not JSON compliant"});
  cases.push_back({"nested too deep", pytext::parse_json(nested_lists(pytext::MAX_JSON_DEPTH)),
                   "JSON value nested deeper than 512 levels"});
  // Wrapping one more array around a value parsed at pytext::MAX_JSON_DEPTH pushes it past the
  // limit, so it can be held in memory but cannot be saved.
  cases.back().value = ordered_json::array({cases.back().value});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json config = DEFAULT_PROJECT_CONFIG;
    config["dev_rate"] = c.value;
    auto before = lines().size();
    EXPECT_FALSE(save_project_config(config));
    auto printed = lines();
    EXPECT_EQ(std::vector<Line>(printed.begin() + before, printed.end()),
              (std::vector<Line>{{"\nFailed to save project configuration.", "yellow"}}));
    EXPECT_TRUE(logged("error", "Error saving project config file " + rc.string() + ": " + c.reason));
    // The failed save leaves both the cached config and the file as they were.
    EXPECT_EQ(ctx.project.project_config, DEFAULT_PROJECT_CONFIG);
    EXPECT_EQ(read(rc), DEFAULT_PROJECT_TEXT);

    ordered_json settings = DEFAULT_USER_SETTINGS;
    settings["balance"]["charge_amount"] = c.value;
    EXPECT_FALSE(save_user_settings(settings));
    EXPECT_TRUE(logged("error", "Unable to save user settings:\n" + c.reason));
    EXPECT_EQ(read(user), DEFAULT_USER_TEXT);
  }
  // No temporary file is left in either directory after the failed saves.
  EXPECT_EQ(names_in(project_), std::set<std::string>{".quarvorc"});
  EXPECT_EQ(names_in(home_), std::set<std::string>{".quarvo.json"});
}

TEST_F(SettingsStoreTest, ProjectConfigIsReplacedByARenameKeepingItsPermissions) {
  start_session();
  const fs::path rc = project_ / ".quarvorc";
  // Setting the umask to 022 makes the mode of the newly created file predictable.
  mode_t previous_umask = ::umask(022);
  ASSERT_TRUE(save_project_config(DEFAULT_PROJECT_CONFIG));
  EXPECT_EQ(mode_of(rc), 0644u);  // a new file: 0666 less the umask
  fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  ::umask(previous_umask);

  // A reader that opened the old file keeps reading all of it.
  const ino_t old_inode = inode_of(rc);
  // This stream is opened before the save; because the save puts a new file in place, the stream
  // still reads the old file's full text.
  std::ifstream old_reader(rc, std::ios::binary);
  ordered_json config = DEFAULT_PROJECT_CONFIG;
  config["testing"]["command"] = std::string(200000, 'x');
  ASSERT_TRUE(save_project_config(config));
  EXPECT_NE(inode_of(rc), old_inode);
  // The new file keeps the old file's 0660 mode instead of taking the umask default.
  EXPECT_EQ(mode_of(rc), 0660u);
  std::stringstream old_text;
  old_text << old_reader.rdbuf();
  EXPECT_EQ(old_text.str(), DEFAULT_PROJECT_TEXT);
  EXPECT_EQ(load_project_config(), config);
  EXPECT_EQ(names_in(project_), std::set<std::string>{".quarvorc"});

  // A link to the real file stays a link.
  fs::create_directories(root_ / "shared");
  fs::rename(rc, root_ / "shared" / "quarvorc");
  fs::create_symlink(root_ / "shared" / "quarvorc", rc);
  ASSERT_TRUE(save_project_config(DEFAULT_PROJECT_CONFIG));
  EXPECT_TRUE(fs::is_symlink(rc));
  EXPECT_EQ(read(root_ / "shared" / "quarvorc"), DEFAULT_PROJECT_TEXT);
  // Through the link the target is replaced, keeps 0660, and no temporary is left beside it.
  EXPECT_EQ(mode_of(root_ / "shared" / "quarvorc"), 0660u);
  EXPECT_EQ(names_in(root_ / "shared"), std::set<std::string>{"quarvorc"});
}

TEST_F(SettingsStoreTest, LoadingRemovesOnlyStaleTemporaryFilesOfTheSettingsFiles) {
  // Five minutes old counts as stale here. Recent files are kept, since a write may still be under
  // way.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Entry {
    fs::path path;
    bool old;
    bool removed;
  };
  // Each entry gives a path, whether it is made old, and whether the loads must remove it.
  // Removed: old ".tmp-" files with a six-character letter-and-digit suffix after a settings or
  // backup name, and the older "..<name>.<six>" form in home. Kept: other suffix lengths, an
  // underscore, other base names, recent files, and the older form in the project.
  const std::vector<Entry> entries = {
      {home_ / ".quarvo.json.tmp-Ab3xZ9", true, true},
      {home_ / ".quarvo.json.bak.tmp-Qw4rT0", true, true},
      {home_ / ".quarvo.json.tmp-Cd5yW1", false, false},  // a write may be under way
      {home_ / ".quarvo.json.tmp-old", true, false},
      {home_ / ".quarvo.json.tmp-Ab3xZ9x", true, false},
      {home_ / ".quarvo.json.tmp-Ab_xZ9", true, false},
      {home_ / "..quarvo.json.Zx9Yw8", true, true},  // as earlier builds named them
      {home_ / "..quarvo.json.Zx9Yw", true, false},
      {home_ / "notes.tmp-Ab3xZ9", true, false},
      {project_ / ".quarvorc.tmp-Ef6uV2", true, true},
      {project_ / ".quarvorc.tmp-Gh7sU3", false, false},
      {project_ / "..quarvorc.tmp-Ef6uV2", true, false},
  };
  for (const auto& e : entries) {
    write(e.path, "{\"login\": {\"token\": \"secret\"}}");
    if (e.old) fs::last_write_time(e.path, old_time);
  }
  // A directory with a matching name is not removed, because it is not a regular file.
  fs::create_directory(home_ / ".quarvo.json.tmp-Ij8rS4");  // not a regular file
  fs::last_write_time(home_ / ".quarvo.json.tmp-Ij8rS4", old_time);

  // Loading user settings cleans the home directory even with no settings file; loading the
  // project config cleans the project directory.
  EXPECT_TRUE(load_user_settings().is_null());  // also with no settings file
  start_session();
  load_project_config();
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.removed) << e.path;
  EXPECT_TRUE(fs::is_directory(home_ / ".quarvo.json.tmp-Ij8rS4"));
  // Each removal is logged as a warning naming the file.
  EXPECT_TRUE(logged("warning", (home_ / ".quarvo.json.tmp-Ab3xZ9").string()));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsStoreTest, AKilledWriterLeavesTheOldFileOrTheNewWhole) {
  const fs::path file = home_ / ".quarvo.json";
  ordered_json a = DEFAULT_USER_SETTINGS;
  a["login"]["token"] = std::string(300000, 'a');
  ordered_json b = DEFAULT_USER_SETTINGS;
  b["login"]["token"] = std::string(300000, 'b');
  ASSERT_TRUE(save_user_settings(b));
  const std::string text_b = read(file);
  ASSERT_TRUE(save_user_settings(a));
  const std::string text_a = read(file);

  // The child saves the two settings alternately forever, while the parent reads the file 300
  // times. Every read must match one of the two complete texts.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {
      save_user_settings(b);
      save_user_settings(a);
    }
  }
  int torn = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = read(file);
    if (text != text_a && text != text_b) ++torn;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(torn, 0);
  const std::string last = read(file);
  EXPECT_TRUE(last == text_a || last == text_b);

  // What the killed writer left behind goes at the next start, once it is old.
  for (const auto& e : fs::directory_iterator(home_)) {
    // Leftovers are aged so that the next load treats them as stale.
    if (e.path() != file) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  ordered_json loaded = load_user_settings();
  EXPECT_TRUE(loaded == a || loaded == b);
  // After the load only the settings file remains.
  EXPECT_EQ(names_in(home_), std::set<std::string>{".quarvo.json"});
}

TEST_F(SettingsStoreTest, OperationsOnTheProjectNeedARegisteredSession) {
  // Without a registered session both calls throw std::runtime_error, and no file is created.
  EXPECT_THROW(load_project_config(), std::runtime_error);
  EXPECT_THROW(save_project_config(DEFAULT_PROJECT_CONFIG), std::runtime_error);
  EXPECT_FALSE(fs::exists(project_ / ".quarvorc"));
}

}  // namespace
