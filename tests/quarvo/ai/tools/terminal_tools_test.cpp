// The two shell tools in a headless session: real commands in the project
// folder, the approval prompt answered through a recording window.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/terminal_restricted.hpp"
#include "quarvo/ai/tools/terminal_unrestricted.hpp"
#include "support/recording_window.hpp"
#include "tool_fixture.hpp"

namespace quarvo::ai::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::RecordingWindow;

// The refusal for touch, which the command check does not admit. "touch made.txt" serves
// throughout as a command that runs only with some form of approval.
const std::string TOUCH_BLOCKED = "BLOCKED: Command `touch` is not authorised.";
// The refusal when a command needs approval but no full-auto is set and the goal came from the
// command line.
const std::string CLI_REFUSAL =
    "Unsafe shell commands are unavailable for unattended CLI goals without YOLO authorization.";

// Each helper runs one tool call to completion on its own aio loop and parses the JSON text the
// tool returns.
class ShellTools : public test_support::ToolTest {
 protected:
  LiveContext& session() { return get_state(); }

  ordered_json restricted(ordered_json command) {
    aio::Loop loop(2);
    std::string text = aio::run(loop, terminal_restricted(ordered_json{{"command", std::move(command)}}));
    return ordered_json::parse(text);
  }
  ordered_json unrestricted(const std::string& command, const std::string& reason = "to make the file") {
    aio::Loop loop(2);
    std::string text = aio::run(loop, terminal_unrestricted(ordered_json{{"command", command}, {"reason", reason}}));
    return ordered_json::parse(text);
  }
  // True once any captured console line contains the approval prompt's opening words.
  bool prompted() const {
    for (const auto& line : lines()) {
      if (line.text.find("needs your permission") != std::string::npos) return true;
    }
    return false;
  }
  bool made() const { return fs::exists(project_ / "made.txt"); }
  // Clears what a previous case may have changed: the file, the issue's flags, the granted
  // commands and the command-line options. Each case then starts with no grant and no goal.
  void reset() {
    fs::remove(project_ / "made.txt");
    session().workflow.issue = {};
    session().workflow.approved_shell_commands.clear();
    session().cli_options = ordered_json::object();
  }
};

// The shape of every refusal or failure: empty stdout, the message in stderr, a null returncode
// and error set to true. The command is echoed after trimming.
ordered_json error_doc(ordered_json command, const std::string& message) {
  return ordered_json{
      {"command", std::move(command)}, {"stdout", ""}, {"stderr", message}, {"returncode", nullptr}, {"error", true}};
}

// The restricted tool runs admitted commands in the project folder after trimming the command
// text. Refusals cover blank input, an empty quoted word, unbalanced quotes, output redirection
// and programs not on the list. Only unbalanced quotes and a non-string command are logged as
// errors.
TEST_F(ShellTools, RestrictedRunsWhatTheCheckAdmits) {
  write(project_ / "a.txt", "x");
  ordered_json listed = restricted("  ls  ");
  EXPECT_EQ(listed["command"], "ls");
  EXPECT_EQ(listed["stdout"], "a.txt\n");
  EXPECT_EQ(listed["returncode"], 0);
  EXPECT_TRUE(logged("info", "[TOOL] terminal_restricted('  ls  ')"));
  ordered_json failed = restricted("false");
  EXPECT_EQ(failed["returncode"], 1);
  // A nonzero exit code is an ordinary result, so error stays null.
  EXPECT_EQ(failed["error"], nullptr);

  struct Case {
    ordered_json command;
    ordered_json answer;
    bool error_logged;
  };
  const std::vector<Case> cases = {
      {" \n\t ", error_doc("", "Empty command received."), false},
      {"\"\"", error_doc("\"\"", "BLOCKED: Command `` is not authorised."), false},
      {"echo 'open", error_doc("echo 'open", "Error running the command"), true},
      {"ls > out.txt",
       error_doc("ls > out.txt",
                 "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', "
                 "'2>', '2>>', '&>', '&>>') are not allowed."),
       false},
      {"touch made.txt", error_doc("touch made.txt", TOUCH_BLOCKED), false},
      {3, error_doc(3, "Error running the command"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restricted(c.command), c.answer) << c.command.dump();
    // A non-string command appears in the log in its JSON form, so 3 is logged as 3.
    EXPECT_EQ(logged("error", "Error executing shell command '" +
                                  (c.command.is_string() ? c.command.get<std::string>() : c.command.dump()) + "'"),
              c.error_logged)
        << c.command.dump();
  }
  // Neither the redirect nor touch ran, so neither file exists.
  EXPECT_FALSE(fs::exists(project_ / "out.txt"));
  EXPECT_FALSE(made());
}

// yolo, then the goal's grants, then the check, then full-auto, then the
// command-line goal: the first that applies decides, and none of them asks.
TEST_F(ShellTools, UnrestrictedDecidesWithoutAskingInOrder) {
  // The window would record any question, so the checks at the end show that none was asked.
  RecordingWindow window(session());
  struct Case {
    std::string name;
    bool yolo, granted, full_auto, cli_goal;
    std::string command;
    std::optional<std::string> refusal;  // none: the command runs
  };
  // The flags are chosen so that a later rule would decide differently. Yolo and a grant both win
  // over full-auto's refusal, and an admitted command runs whatever the flags. find -delete is
  // refused by the check even with full-auto and no command-line goal.
  const std::vector<Case> cases = {
      {"yolo over full-auto", true, false, true, true, "touch made.txt", std::nullopt},
      {"grant over full-auto", false, true, true, true, "touch   made.txt", std::nullopt},
      {"admitted", false, false, true, true, "ls", std::nullopt},
      {"full-auto", false, false, true, true, "touch made.txt", TOUCH_BLOCKED},
      {"command-line goal", false, false, false, true, "touch made.txt", CLI_REFUSAL},
      {"blocked bypass under full-auto", false, false, true, false, "find . -delete",
       "BLOCKED: Command `find` is not authorised."},
  };
  write(project_ / "keep.txt", "x");
  for (const Case& c : cases) {
    reset();
    session().workflow.issue.yolo = c.yolo;
    session().workflow.issue.full_auto = c.full_auto;
    // The grant is stored single-spaced. The second case's command has three spaces and must still
    // match it.
    if (c.granted) session().workflow.approved_shell_commands.insert("touch made.txt");
    if (c.cli_goal) session().cli_options["goal"] = "goal.md";
    ordered_json answer = unrestricted(c.command);
    if (c.refusal) {
      EXPECT_EQ(answer, error_doc(c.command, *c.refusal)) << c.name;
      EXPECT_FALSE(made()) << c.name;
    } else {
      EXPECT_EQ(answer["returncode"], 0) << c.name;
      // Only the touch commands create made.txt; ls succeeds without creating it.
      EXPECT_EQ(made(), c.command.starts_with("touch")) << c.name;
    }
  }
  // find . -delete never ran, so keep.txt is still there.
  EXPECT_TRUE(fs::exists(project_ / "keep.txt"));
  EXPECT_FALSE(prompted());
  EXPECT_TRUE(window.asked_keys.empty());
}

// With no yolo, grant, full-auto or command-line goal, a blocked command is put to the user. Each
// case scripts the window's answers, then checks the choices offered, the input changes made
// through the window, and that every scripted answer was used. An uppercase Y is not one of the
// offered keys and counts as a denial, and a blank reason falls back to the plain refusal.
TEST_F(ShellTools, UnrestrictedPutsBlockedCommandsToTheUser) {
  RecordingWindow window(session());
  const std::string reason_denied =
      "PERMISSION DENIED - The user provided the following reason for denying permission:\n\nuse the build script";
  struct Case {
    std::vector<std::string> answers;
    std::optional<std::string> refusal;
    std::vector<std::string> input_calls;
  };
  const std::vector<Case> cases = {
      {{"y"}, std::nullopt, {"disable: Continuing"}},
      {{"g"}, std::nullopt, {"disable: Continuing"}},
      {{"d"}, TOUCH_BLOCKED, {"disable: Continuing"}},
      {{"r", "  use the build script \n"},
       reason_denied,
       {"disable: Continuing", "enable: Enter your reason here (Ctrl+S/Ctrl+Enter to submit)", "disable: Continuing"}},
      {{"r", "   "},
       TOUCH_BLOCKED,
       {"disable: Continuing", "enable: Enter your reason here (Ctrl+S/Ctrl+Enter to submit)", "disable: Continuing"}},
      {{"Y"}, TOUCH_BLOCKED, {"disable: Continuing"}},
  };
  for (const Case& c : cases) {
    reset();
    window.input_calls.clear();
    window.asked_keys.clear();
    // Answers are taken one per question. After R, the second answer is the typed reason, which is
    // trimmed before it is used.
    window.answers.assign(c.answers.begin(), c.answers.end());
    ordered_json answer = unrestricted("touch made.txt");
    const std::string& key = c.answers.front();
    if (c.refusal) {
      EXPECT_EQ(answer, error_doc("touch made.txt", *c.refusal)) << key;
    } else {
      EXPECT_EQ(answer["returncode"], 0) << key;
    }
    EXPECT_EQ(made(), !c.refusal) << key;
    // Every case asks exactly one key question with the same four lowercase choices.
    EXPECT_EQ(window.asked_keys, (std::vector<std::vector<std::string>>{{"y", "g", "d", "r"}})) << key;
    EXPECT_EQ(window.input_calls, c.input_calls) << key;
    EXPECT_TRUE(window.answers.empty()) << key;
  }
  // The last answers left their marks: Y the goal's yolo flag, G the grant, R the input mode.
  EXPECT_EQ(session().workflow.input_mode, InputMode::WAITING_FOR_TEXT);
  reset();
  // Answering y sets yolo on the issue itself, so later commands in this goal would run without a
  // question.
  window.answers = {"y"};
  unrestricted("touch made.txt");
  EXPECT_TRUE(session().workflow.issue.yolo);
  window.answers = {"g"};
  session().workflow.issue.yolo = false;
  // Granting this spacing stores the command with its spaces collapsed and the trailing space
  // removed.
  unrestricted("touch  made.txt ");
  EXPECT_EQ(session().workflow.approved_shell_commands, (std::set<std::string>{"touch made.txt"}));
  // The grant covers the same command with other spacing, without a question.
  EXPECT_EQ(unrestricted("  touch made.txt")["returncode"], 0);
  // No scripted answer was left for a question, so the grant covered that call on its own.
  EXPECT_TRUE(window.answers.empty());

  // The console also recorded the yolo announcement and the denial reason, each starting on a new
  // line.
  std::vector<std::string> texts;
  for (const auto& line : lines()) texts.push_back(line.text);
  EXPECT_NE(std::ranges::find(texts, "\nYOLO mode enabled for this session. All commands will be allowed."),
            texts.end());
  EXPECT_NE(std::ranges::find(texts, "\nDenial reason: use the build script"), texts.end());
}

// Carriage returns, tabs, escape sequences and the right-to-left override in the command and
// reason are printed as backslash escapes, not as raw characters. The prompt has one line per
// element, each with its colour.
TEST_F(ShellTools, ThePromptShowsControlCharactersAndEscapesVisibly) {
  RecordingWindow window(session());
  window.answers = {"d"};
  const std::string command = "touch made.txt\r\x1b[2K\x1b[1Als\t\u202e";
  unrestricted(command, "list\x1b[8m hidden\nfiles");
  const std::vector<ConsoleCapture::Line> expected = {
      {"\nQuarvo needs your permission to run the following shell command:", "white"},
      {"\ntouch made.txt\\r\\x1b[2K\\x1b[1Als\\t\\u202e", "blue"},
      {"\nReason: list\\x1b[8m hidden\\nfiles", "white"},
      {"\nGrant permission?", "default"},
      {"  (Y) Yolo, allow all commands for this goal.", "green"},
      {"  (G) Grant, just for this goal.", "yellow"},
      {"  (D) Deny, do not run the command.", "red"},
      {"  (R) Deny, and provide a reason.", "red"},
      {"\nCtrl+R to reset.", "white"},
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_FALSE(made());
  // visible_text leaves valid UTF-8 such as é untouched and writes a lone invalid byte as \xff.
  EXPECT_EQ(visible_text("caf\xc3\xa9 \xff ok"), "caf\xc3\xa9 \\xff ok");
}

// Without a window the prompt is still printed, but no answer can come, so the call ends in the
// generic error and an error log entry. Blank and unparsable commands give the same answers as in
// the restricted tool.
TEST_F(ShellTools, UnrestrictedWithoutAWindowCannotAsk) {
  ordered_json answer = unrestricted("touch made.txt");
  EXPECT_EQ(answer, error_doc("touch made.txt", "Error running the command"));
  // Nine lines: the full prompt, as listed in the previous test.
  EXPECT_EQ(lines().size(), 9u);
  EXPECT_TRUE(logged("error", "Error executing shell command 'touch made.txt': "));
  EXPECT_TRUE(logged("info", "[TOOL] terminal_unrestricted(touch made.txt)"));
  EXPECT_EQ(unrestricted(" \t"), error_doc("", "Empty command received."));
  EXPECT_EQ(unrestricted("echo 'open"), error_doc("echo 'open", "Error running the command"));
  EXPECT_FALSE(made());
}

}  // namespace
}  // namespace quarvo::ai::tools
