// The commands that change .quarvorc (/linting, /testing, /building,
// /auto-commit, /dev-rate) and /logging, run on real files in a temporary
// project and home directory.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/richtext/style.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/command_handlers/slash_autosave_vcs_action.hpp"
#include "quarvo/command_handlers/slash_check_suite_action.hpp"
#include "quarvo/command_handlers/slash_compile_step_action.hpp"
#include "quarvo/command_handlers/slash_hourly_cost_action.hpp"
#include "quarvo/command_handlers/slash_journal_action.hpp"
#include "quarvo/command_handlers/slash_style_checker_action.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/recording_window.hpp"

namespace {

namespace ch = quarvo::command_handlers;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Command = std::function<void(const ch::HandlerArgument&)>;

// The five setting commands are held as plain callables so the case tables can name them and call
// them the same way.
const Command LINTING = ch::slash_style_checker_action;
const Command TESTING = ch::slash_check_suite_action;
const Command BUILDING = ch::slash_compile_step_action;
const Command AUTO_COMMIT = ch::slash_autosave_vcs_action;
const Command DEV_RATE = ch::slash_hourly_cost_action;

// Each case's words are wrapped as a WordList, the argument form every handler here accepts.
ch::HandlerArgument words(std::vector<std::string> params) { return ch::WordList(std::move(params)); }

// A whole .quarvorc as the save writes it; each field is the value's text at its indentation.
struct Rc {
  std::string linting = "{\n    \"enabled\": false,\n    \"check\": \"\",\n    \"fix\": \"\"\n  }";
  std::string testing = "{\n    \"enabled\": false,\n    \"command\": \"\"\n  }";
  std::string building = "{\n    \"enabled\": false,\n    \"command\": \"\"\n  }";
  std::string auto_commit = "false";
  std::string dev_rate = "null";

  // Two-space indentation at the top level and four inside blocks matches what a save writes byte
  // for byte, so whole-file comparisons work.
  std::string text() const {
    return "{\n  \"linting\": " + linting + ",\n  \"testing\": " + testing + ",\n  \"building\": " + building +
           ",\n  \"auto_commit\": " + auto_commit + ",\n  \"dev_rate\": " + dev_rate +
           ",\n  \"ignore_files\": [\n    \".quarvoignore\",\n    \".gitignore\"\n  ],\n  \"keep\": {\n    \"mine\": "
           "[\n"
           "      1\n    ]\n  }\n}";
  }
};

// Builds the testing or building block with the given enabled text and command at the indentation
// a save uses.
std::string block(const std::string& enabled, const std::string& command) {
  return "{\n    \"enabled\": " + enabled + ",\n    \"command\": \"" + command + "\"\n  }";
}

class ProjectSettingsTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ctx_ = &start_session();
    // Analytics events are captured as "name user params". A missing user is shown as "None", so
    // tests can check who an event was sent for.
    previous_recorder_ = quarvo::analytics::detail::set_event_recorder(
        [this](const std::string& name, const std::optional<std::string>& user, const nlohmann::ordered_json& p) {
          events_.push_back(name + " " + user.value_or("None") + " " + p.dump());
        });
  }
  void TearDown() override {
    // The recorder is restored and tool-call logging stopped, so a test that turns logging on does
    // not leak it into the next.
    quarvo::analytics::detail::set_event_recorder(std::move(previous_recorder_));
    quarvo::logger::stop_tool_call_logging();
    SessionTest::TearDown();
  }

  fs::path rc() const { return project_ / ".quarvorc"; }

  // The console lines since `from`, as "style|text".
  Lines printed(std::size_t from = 0) const {
    Lines out;
    const auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].style + "|" + all[i].text);
    return out;
  }

  quarvo::LiveContext* ctx_ = nullptr;
  Lines events_;
  quarvo::analytics::detail::EventRecorder previous_recorder_;
};

TEST_F(ProjectSettingsTest, EachChangeWritesTheWholeFileAndConfirmsIt) {
  Rc partial_linting;
  // This block lacks "enabled" and "fix" and has an extra key. Turning it on keeps "extra" and the
  // untrimmed check, and appends the missing keys at the end.
  partial_linting.linting = "{\n    \"check\": \"  eslint . \",\n    \"extra\": 7\n  }";
  Rc with_fix;
  with_fix.linting = "{\n    \"enabled\": true,\n    \"check\": \"old\",\n    \"fix\": \"old --fix\"\n  }";
  Rc odd;
  odd.testing = "null";
  odd.building = "[\n    1\n  ]";
  odd.auto_commit = "\"yes\"";
  // Every field except linting holds an unexpected type, so each command must replace or repair
  // its own block.
  odd.dev_rate = "50";

  struct Case {
    const char* name;
    Rc before;
    Command command;
    std::vector<std::string> params;
    std::function<void(Rc&)> change;
    Lines console;
  } cases[] = {
      {"linting on repairs the block, keeps its extra key",
       partial_linting,
       LINTING,
       {" ON "},
       [](Rc& r) {
         // Only the missing keys are added and the existing order is kept. " ON " is matched after
         // trimming and case folding.
         r.linting =
             "{\n    \"check\": \"  eslint . \",\n    \"extra\": 7,\n    \"enabled\": true,\n    \"fix\": \"\"\n  }";
       },
       {"green|\nLinting enabled."}},
      {"linting set with both commands",
       {},
       LINTING,
       {"set", " ruff check . ", "ruff check --fix ."},
       [](Rc& r) {
         // Set trims each command, so " ruff check . " is stored as "ruff check .".
         r.linting =
             "{\n    \"enabled\": true,\n    \"check\": \"ruff check .\",\n    \"fix\": \"ruff check --fix .\"\n  }";
       },
       {"green|\nSaved linting commands and enabled linting.", "default|\n  Check: `ruff check .`",
        "default|  Fix  : `ruff check --fix .`"}},
      {"linting set with one command empties the fix",
       with_fix,
       LINTING,
       {"Set", "new"},
       [](Rc& r) { r.linting = "{\n    \"enabled\": true,\n    \"check\": \"new\",\n    \"fix\": \"\"\n  }"; },
       {"green|\nSaved linting commands and enabled linting.", "default|\n  Check: `new`"}},
      {"linting off ignores further words",
       with_fix,
       LINTING,
       {"off", "now"},
       [](Rc& r) {
         r.linting = "{\n    \"enabled\": false,\n    \"check\": \"old\",\n    \"fix\": \"old --fix\"\n  }";
       },
       {"green|\nLinting disabled."}},
      {"linting clear",
       with_fix,
       LINTING,
       {"clear"},
       [](Rc& r) { r.linting = Rc{}.linting; },
       {"green|\nCleared linting commands and disabled linting."}},
      {"testing set joins the words with one blank",
       {},
       TESTING,
       {"set", "npm", "", "test", " "},
       [](Rc& r) { r.testing = block("true", "npm  test"); },
       {"green|\nSaved testing command: npm  test"}},
      {"testing on repairs a null block",
       odd,
       TESTING,
       {"On"},
       [](Rc& r) { r.testing = block("true", ""); },
       {"green|\nTesting enabled."}},
      {"building off repairs a list",
       odd,
       BUILDING,
       {"off"},
       [](Rc& r) { r.building = block("false", ""); },
       {"green|\nBuilding disabled."}},
      {"building set keeps the letter case",
       {},
       BUILDING,
       {"SET", "Make All"},
       [](Rc& r) { r.building = block("true", "Make All"); },
       {"green|\nSaved building command: Make All"}},
      {"building clear",
       odd,
       BUILDING,
       {"clear", "x"},
       [](Rc& r) { r.building = block("false", ""); },
       {"green|\nCleared building command and disabled building."}},
      {"auto-commit ON",
       {},
       AUTO_COMMIT,
       {"ON"},
       [](Rc& r) { r.auto_commit = "true"; },
       {"green|\nAuto-commit setting updated to ON"}},
      {"auto-commit off replaces a text",
       odd,
       AUTO_COMMIT,
       {"off", "more"},
       [](Rc& r) { r.auto_commit = "false"; },
       {"green|\nAuto-commit setting updated to OFF"}},
      {"dev-rate stored as typed",
       {},
       DEV_RATE,
       {" 62.555 "},
       [](Rc& r) { r.dev_rate = "62.555"; },
       {"green|\nDeveloper rate set to $62.55/h."}},
      {"dev-rate in exponent form",
       odd,
       DEV_RATE,
       {"1e2"},
       [](Rc& r) { r.dev_rate = "100.0"; },
       {"green|\nDeveloper rate set to $100.00/h."}},
      {"dev-rate half to even, no separators",
       {},
       DEV_RATE,
       {"1_234.5"},
       [](Rc& r) { r.dev_rate = "1234.5"; },
       {"green|\nDeveloper rate set to $1234.50/h."}},
      {"dev-rate below a cent",
       {},
       DEV_RATE,
       {"0.004"},
       [](Rc& r) { r.dev_rate = "0.004"; },
       {"green|\nDeveloper rate set to $0.00/h."}},
  };
  // The file is rewritten before each case so cases cannot affect one another. The expected file
  // is the starting text with only that case's change applied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(rc(), c.before.text());
    const std::size_t from = lines().size();
    c.command(words(c.params));
    Rc after = c.before;
    c.change(after);
    EXPECT_EQ(read(rc()), after.text());
    EXPECT_EQ(printed(from), c.console);
    // The saved map is the session's configuration.
    EXPECT_EQ(quarvo::get_project_state().project_config, nlohmann::ordered_json::parse(after.text()));
  }
}

TEST_F(ProjectSettingsTest, StatusAndWrongUseChangeNothing) {
  Rc stored;
  // The stored values are odd on purpose. enabled 1 shows True, enabled "" shows False, the check
  // is trimmed only when shown, and a null fix shows "(none)".
  stored.linting = "{\n    \"enabled\": 1,\n    \"check\": \"  eslint .  \",\n    \"fix\": null\n  }";
  stored.testing = "{\n    \"enabled\": \"\",\n    \"command\": \" pytest \"\n  }";
  // Building is a bare true, not a block, so its status falls back to disabled with no command.
  stored.building = "true";
  stored.auto_commit = "\"yes\"";
  const std::string linting_usage = R"(/linting <on|off|set|clear|status> ["check command"] ["fix command"])";
  const std::string linting_set_usage = R"(Usage: /linting set ["check command"] ["fix command"])";
  const std::string testing_usage = R"(/testing <on|off|set|clear|status> ["test command"])";
  const Lines linting_status = {"bold|\nLinting status:", "default|  enabled: True", "default|  check  : eslint .",
                                "default|  fix    : (none)", "default|\nUsage: " + linting_usage};
  const Lines testing_status = {"bold|\nTesting status:", "default|  enabled: False", "default|  command: pytest",
                                "default|\nUsage: " + testing_usage};
  struct Case {
    Command command;
    std::vector<std::string> params;
    Lines console;
  } cases[] = {
      {LINTING, {}, linting_status},
      {LINTING, {" Status ", "x"}, linting_status},
      {LINTING, {""}, {"red|\nError: Unknown subcommand ''. Usage: " + linting_usage}},
      {LINTING, {"ENABLE"}, {"red|\nError: Unknown subcommand 'enable'. Usage: " + linting_usage}},
      {LINTING, {"set"}, {"red|\nError: /linting set requires a check command. " + linting_set_usage}},
      {LINTING, {"set", "a", "b", "c"}, {"red|\nError: Too many parameters. " + linting_set_usage}},
      {LINTING, {"set", "  ", "fix"}, {"red|\nError: The check command cannot be empty."}},
      {TESTING, {}, testing_status},
      {TESTING, {"STATUS", "more"}, testing_status},
      {TESTING, {"Foo"}, {"red|\nError: Unknown subcommand 'foo'. Usage: " + testing_usage}},
      {TESTING, {"set"}, {R"(red|
Error: /testing set requires a command. Usage: /testing set ["test command"])"}},
      {TESTING, {"set", " ", ""}, {"red|\nError: The testing command cannot be empty."}},
      {BUILDING,
       {},
       {"bold|\nBuilding status:", "default|  enabled: False", "default|  command: (none)",
        R"(default|
Usage: /building <on|off|set|clear|status> ["build command"])"}},
      {BUILDING, {"x"}, {R"(red|
Error: Unknown subcommand 'x'. Usage: /building <on|off|set|clear|status> ["build command"])"}},
      {BUILDING, {"set"}, {R"(red|
Error: /building set requires a command. Usage: /building set ["build command"])"}},
      {BUILDING, {"set", ""}, {"red|\nError: The building command cannot be empty."}},
      {AUTO_COMMIT, {}, {"default|\nAuto-commit is currently ON", "default|Usage: /auto-commit <on|off|status>"}},
      {AUTO_COMMIT, {"status"}, {"default|\nAuto-commit is currently ON"}},
      {AUTO_COMMIT, {" on"}, {"red|\nError: Invalid subcommand ' on'. Usage: /auto-commit <on|off|status>"}},
      {AUTO_COMMIT, {"Yes"}, {"red|\nError: Invalid subcommand 'yes'. Usage: /auto-commit <on|off|status>"}},
  };
  // The file is written once. Every case, status and error alike, must leave it byte-identical.
  write(rc(), stored.text());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    const std::size_t from = lines().size();
    c.command(words(c.params));
    EXPECT_EQ(printed(from), c.console);
    EXPECT_EQ(read(rc()), stored.text());
  }
}

TEST_F(ProjectSettingsTest, DevRateAcceptsOnlyFinitePositiveDecimalNumbers) {
  const std::string invalid = "red|\nError: Invalid developer rate. Please provide a positive numeric value";
  const std::string not_positive = "red|\nError: Developer rate must be positive.";
  struct Case {
    std::vector<std::string> params;
    std::optional<std::string> stored;  // none: refused, the file untouched
    std::string line;
  } cases[] = {
      {{"75"}, "75.0", "green|\nDeveloper rate set to $75.00/h."},
      {{"+80.125"}, "80.125", "green|\nDeveloper rate set to $80.12/h."},
      {{".5"}, "0.5", "green|\nDeveloper rate set to $0.50/h."},
      {{"99.999"}, "99.999", "green|\nDeveloper rate set to $100.00/h."},
      {{"$75"}, std::nullopt, invalid},
      {{"1,000"}, std::nullopt, invalid},
      {{""}, std::nullopt, invalid},
      {{"0x10"}, std::nullopt, invalid},
      {{"inf"}, std::nullopt, invalid},
      {{"+Infinity"}, std::nullopt, invalid},
      {{"-inf"}, std::nullopt, invalid},
      {{"nan"}, std::nullopt, invalid},
      {{"-NaN"}, std::nullopt, invalid},
      {{"1e400"}, std::nullopt, invalid},
      {{"0"}, std::nullopt, not_positive},
      {{"-10"}, std::nullopt, not_positive},
      {{"75", "80"}, std::nullopt, "red|\nUsage: /dev-rate [rate]"},
  };
  const std::string before = Rc{}.text();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    write(rc(), before);
    const std::size_t from = lines().size();
    events_.clear();
    DEV_RATE(words(c.params));
    EXPECT_EQ(printed(from), Lines{c.line});
    Rc after;
    if (c.stored) after.dev_rate = *c.stored;
    EXPECT_EQ(read(rc()), after.text());
    // Exactly one event is sent for each accepted rate, and none for a refusal.
    EXPECT_EQ(events_.size(), c.stored ? 1u : 0u);
  }
}

TEST_F(ProjectSettingsTest, DevRateShowsTheRateAndReportsTheRoundedRate) {
  quarvo::test_support::RecordingWindow window(*ctx_);
  // A whole-number rate is shown without cents, while any other rate is shown with two decimals.
  // For example, 99.999 rounds up to $100.00.
  for (auto [rate, shown] : {std::pair{50.0, "$50/h"}, {62.5, "$62.50/h"}, {99.999, "$100.00/h"}}) {
    // The config is set in memory only, so showing the rate never creates .quarvorc, as the check
    // after the loop confirms.
    quarvo::get_project_state().project_config = nlohmann::ordered_json{{"dev_rate", rate}};
    window.printed.clear();
    const std::size_t from = lines().size();
    DEV_RATE(ch::WordList());
    ASSERT_EQ(window.printed.size(), 1u);
    EXPECT_EQ(window.printed[0].text, std::string("\nDeveloper rate: ") + shown);
    EXPECT_EQ(printed(from), Lines{"white|Usage: /dev-rate [rate]"});
  }
  EXPECT_FALSE(fs::exists(rc()));

  // The first update is recorded with no user. After the user id is set, the second is recorded
  // under it, and both carry the rate rounded to cents.
  DEV_RATE(words({"62.555"}));
  ctx_->auth.user_id = "u-1";
  DEV_RATE(words({"80.125"}));
  EXPECT_EQ(events_,
            (Lines{"qc_dev_rate_update None {\"dev_rate\":62.55}", "qc_dev_rate_update u-1 {\"dev_rate\":80.12}"}));
}

TEST_F(ProjectSettingsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  struct Stored {
    const char* name;
    std::string bytes;
    std::string load_line;
  } stored[] = {
      {"not JSON", "{\"linting\": {\"check\": \"mine\"},", "Error parsing `"},
      {"not an object", "[\"mine\"]", "`"},
      {"not UTF-8", "{\"check\": \"\xff\"}", "Error reading `"},
  };
  const std::string refusal =
      "red|\nError: `" + rc().string() + "` could not be read or parsed; it was left as it is and nothing was changed.";
  struct Change {
    Command command;
    std::vector<std::string> params;
  } changes[] = {
      {LINTING, {"on"}},   {LINTING, {"set", "ruff"}}, {LINTING, {"clear"}}, {TESTING, {"set", "npm test"}},
      {BUILDING, {"off"}}, {AUTO_COMMIT, {"on"}},      {DEV_RATE, {"62.5"}},
  };
  // Every change command is tried against every unreadable file. Each must print the load error
  // and then the refusal, and leave the bytes exactly as they were.
  for (const Stored& s : stored) {
    for (const Change& c : changes) {
      SCOPED_TRACE(s.name + (" " + testing::PrintToString(c.params)));
      write(rc(), s.bytes);
      const std::size_t from = lines().size();
      c.command(words(c.params));
      const Lines out = printed(from);
      ASSERT_EQ(out.size(), 2u);
      EXPECT_TRUE(out[0].starts_with("red|" + s.load_line + rc().string())) << out[0];
      EXPECT_EQ(out[1], refusal);
      EXPECT_EQ(read(rc()), s.bytes);
    }
  }
  EXPECT_TRUE(events_.empty());
  // Showing the settings still works on the defaults.
  const std::size_t from = lines().size();
  TESTING(words({"status"}));
  EXPECT_EQ(printed(from).at(2), "default|  enabled: False");
}

TEST_F(ProjectSettingsTest, LoggingSwitchesTheSettingTheFileAndTheToolCallLog) {
  // An existing "login" entry is seeded so each save can be checked to keep it and place "logging"
  // after it.
  ctx_->user_settings = {{"login", {{"auto", true}}}};
  const fs::path settings = home_ / ".quarvo.json";
  struct Step {
    std::vector<std::string> params;
    Lines console;
    std::optional<bool> saved;  // the "logging" value written; none: nothing written
    bool log_on;
  } steps[] = {
      {{},
       {"bold|\nTool call logging is currently disabled.", "default|\nUsage: /logging [on|off|status]"},
       std::nullopt,
       false},
      {{" ON ", "now"}, {"green|\nTool call logging enabled."}, true, true},
      {{"Status"},
       {"bold|\nTool call logging is currently enabled.", "default|\nUsage: /logging [on|off|status]"},
       true,
       true},
      {{"on"}, {"green|\nTool call logging enabled."}, true, true},
      {{"FOO"}, {"red|\nError: Unknown subcommand 'foo'. Usage: /logging [on|off|status]"}, true, true},
      {{""}, {"red|\nError: Unknown subcommand ''. Usage: /logging [on|off|status]"}, true, true},
      {{"off"}, {"green|\nTool call logging disabled."}, false, false},
  };
  // The steps run in order and share state: the first status writes nothing, and later errors
  // leave the saved true in place. " ON " is trimmed and case-folded, and extra words are ignored.
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.params));
    const std::size_t from = lines().size();
    ch::slash_journal_action(words(s.params));
    EXPECT_EQ(printed(from), s.console);
    if (s.saved) {
      EXPECT_EQ(read(settings), std::string("{\n  \"login\": {\n    \"auto\": true\n  },\n  \"logging\": ") +
                                    (*s.saved ? "true" : "false") + "\n}");
    } else {
      EXPECT_FALSE(fs::exists(settings));
    }
    // The saved setting and the live tool-call log are checked after each step, so they must stay
    // in step.
    EXPECT_EQ(quarvo::logger::tool_call_logging_enabled(), s.log_on);
  }
}

}  // namespace
