// The command router and the input box: tables, dispatch and its refusals,
// offsets, history, large pastes, and the key handler on a headless window.

#include "quarvo/rich_input_box.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/tui/app_harness.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/utils.hpp"

namespace quarvo {

// Forwards to RichInputBox members of the same names so the tests can call them. The field
// accessors return references, which lets a test both read and overwrite the history, the paste
// map, the paste counter and the @ candidates kept per mode.
struct detail::InputBoxTestAccess {
  static long long cursor_absolute_index(const RichInputBox& box) { return box.cursor_absolute_index(); }
  static tui::Location cursor_location_from_index(const RichInputBox& box, long long index) {
    return box.cursor_location_from_index(index);
  }
  static void replace_text_range(RichInputBox& box, long long start, long long end, std::string_view replacement) {
    box.replace_text_range(start, end, replacement);
  }
  static std::string maybe_restore_pasted_content(const RichInputBox& box, std::string user_input) {
    return box.maybe_restore_pasted_content(std::move(user_input));
  }
  static void clear_pasted_content_if_modified(RichInputBox& box) { box.clear_pasted_content_if_modified(); }
  static void reset_paste_state(RichInputBox& box) { box.reset_paste_state(); }
  static std::vector<std::string> compute_candidates_for_prefix(const RichInputBox& box, const std::string& prefix) {
    return box.compute_candidates_for_prefix(prefix);
  }
  static std::vector<std::string>& command_history(RichInputBox& box) { return box.command_history; }
  static std::optional<long long>& history_index(RichInputBox& box) { return box.history_index; }
  static std::vector<std::pair<std::string, std::string>>& pastes_map(RichInputBox& box) { return box.pastes_map; }
  static long long& next_paste_number(RichInputBox& box) { return box.next_paste_number; }
  static std::map<InputMode, std::vector<std::string>>& at_tab_candidates_by_mode(RichInputBox& box) {
    return box.at_tab_candidates_by_mode;
  }
};

namespace {

using Box = detail::InputBoxTestAccess;

namespace ch = command_handlers;
using test_support::SessionTest;
using tui_test::drive;
using tui_test::type;
using App = QuarvoScreenApp;

// What the registered handlers received, as text: "name(argument)".
std::vector<std::string>& calls() {
  // A function-local static, so the registered handler lambdas, which outlive any one test object,
  // all append to one log; RouterTest::SetUp clears it.
  static std::vector<std::string> log;
  return log;
}

std::string show(const ch::HandlerArgument& a) {
  // Renders each HandlerArgument alternative: monostate as empty text, an optional string quoted
  // or as None, a WordList as None or as comma-joined words in brackets with no spaces, e.g.
  // {"set","make"} gives [set,make].
  if (std::holds_alternative<std::monostate>(a)) return "";
  if (auto* s = std::get_if<std::optional<std::string>>(&a)) return *s ? "'" + **s + "'" : "None";
  const auto& list = std::get<ch::WordList>(a);
  if (!list) return "None";
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
  return out + "]";
}

// One recorded analytics event: its name and the user id it was recorded with.
struct TrackedCommand {
  std::string event;
  std::optional<std::string> user_id;
};

class RouterTest : public SessionTest {
 protected:
  // Registers a logging handler for every route, direct or background as route.runs says. dispatch
  // therefore reaches code that only appends "name(argument)" to calls().
  void SetUp() override {
    SessionTest::SetUp();
    calls().clear();
    tracked().clear();
    for (const auto& route : COMMAND_ROUTES()) {
      std::string name(route.handler);
      if (route.runs == CommandRuns::DIRECT) {
        ch::register_handler(name, ch::DirectHandler([name](const ch::HandlerArgument& a) {
                               calls().push_back(name + "(" + show(a) + ")");
                             }));
      } else {
        ch::register_handler(name, ch::BackgroundHandler([name](ch::HandlerArgument a) -> aio::Task<void> {
                               // The coroutine takes the name and the argument as parameters, so
                               // its frame holds its own copies; captures of the outer lambda
                               // would be gone once that lambda returned.
                               return [](std::string n, ch::HandlerArgument arg) -> aio::Task<void> {
                                 calls().push_back(n + "(" + show(arg) + ")");
                                 co_return;
                               }(name, std::move(a));
                             }));
      }
    }
    // Events are recorded here, not sent.
    previous_recorder_ =
        analytics::detail::set_event_recorder([](const std::string& name, const std::optional<std::string>& user,
                                                 const nlohmann::ordered_json&) { tracked().push_back({name, user}); });
  }
  // Unregisters every route's handler and restores the saved recorder before the base teardown, so
  // that no test-only handler or recorder is left behind.
  void TearDown() override {
    for (const auto& route : COMMAND_ROUTES()) ch::unregister_handler(route.handler);
    analytics::detail::set_event_recorder(std::move(previous_recorder_));
    SessionTest::TearDown();
  }
  // Static because the recorder set in SetUp is a captureless lambda and can reach only static
  // storage.
  static std::vector<TrackedCommand>& tracked() {
    static std::vector<TrackedCommand> t;
    return t;
  }

  // Runs dispatch_command on a loop and lets the background tasks take their steps.
  bool dispatch(std::string command, std::optional<std::vector<std::string>> lines,
                std::optional<std::vector<std::string>> params) {
    // Runs dispatch_command inside a one-thread loop, then yields five times so that background
    // handlers spawned by it get turns to append their call before aio::run returns.
    bool result = false;
    aio::Loop loop(1);
    aio::run(loop,
             [](bool* out, std::string c, std::optional<std::vector<std::string>> l,
                std::optional<std::vector<std::string>> p) -> aio::Task<void> {
               *out = dispatch_command(c, std::move(l), std::move(p));
               for (int i = 0; i < 5; ++i) co_await aio::yield_now();
             }(&result, command, lines, params));
    return result;
  }

  analytics::detail::EventRecorder previous_recorder_;
};

using Words = std::optional<std::vector<std::string>>;
// Stands for an absent word list, as opposed to an empty one, which some handlers receive
// differently (/mcp gets [] or None).
const Words NONE = std::nullopt;

TEST_F(RouterTest, RoutesEachCommandWithTheArgumentItsRowNames) {
  LiveContext& ctx = start_session();
  ctx.auth.user_id = "u-1";
  ctx.auth.skyvault_id_token = "id-1";
  struct Case {
    std::string command;
    Words lines, params;
    std::string call;
  };
  // The route decides the argument. /help and /add-funds get the first param or None, and an empty
  // list also gives None. /login gets the lines whole, or None without them. /goal and /building
  // get all params. /quit, /exit and /usage get nothing.
  const std::vector<Case> cases = {
      {"/help", NONE, NONE, "slash_guide_action(None)"},
      {"/help", NONE, Words({"goal", "extra"}), "slash_guide_action('goal')"},
      {"/add-funds", NONE, Words(std::vector<std::string>{}), "slash_topup_action(None)"},
      {"/add-funds", NONE, Words({"25", "now"}), "slash_topup_action('25')"},
      {"/login", NONE, Words({"x"}), "slash_signin_action(None)"},
      {"/login", Words({"/login", "token"}), NONE, "slash_signin_action([/login,token])"},
      {"/mcp", NONE, Words(std::vector<std::string>{}), "slash_toolserver_action([])"},
      {"/mcp", NONE, NONE, "slash_toolserver_action(None)"},
      {"/quit", NONE, NONE, "slash_exit_action()"},
      {"/exit", NONE, Words({"now"}), "slash_exit_action()"},
      {"/goal", NONE, Words({"continue"}), "slash_objective_action([continue])"},
      {"/usage", NONE, NONE, "slash_consumption_action()"},
      {"/building", NONE, Words({"set", "make"}), "slash_compile_step_action([set,make])"},
  };
  for (const auto& c : cases) {
    calls().clear();
    tracked().clear();
    // Every dispatch must record exactly one event, named qc_cmd_ plus the sanitised command and
    // carrying the signed-in user "u-1".
    EXPECT_TRUE(dispatch(c.command, c.lines, c.params)) << c.command;
    EXPECT_EQ(calls(), std::vector<std::string>{c.call}) << c.command;
    ASSERT_EQ(tracked().size(), 1u);
    EXPECT_EQ(tracked()[0].event, "qc_cmd_" + analytics::sanitise_command(c.command));
    EXPECT_EQ(tracked()[0].user_id, std::optional<std::string>("u-1"));
  }
  // No routed command prints anything to the console.
  EXPECT_TRUE(lines().empty());
}

TEST_F(RouterTest, RefusesUnknownCommandsAndSignInCommandsWhileSignedOut) {
  start_session();
  // Matching is exact and case-sensitive and needs the leading slash, so all three are refused.
  EXPECT_FALSE(dispatch("/HELP", NONE, NONE));
  EXPECT_FALSE(dispatch("/foo", NONE, NONE));
  EXPECT_FALSE(dispatch("help", NONE, NONE));
  // A command that needs sign-in still returns true while signed out; it prints its refusal
  // instead of calling the handler, and no event is recorded.
  EXPECT_TRUE(dispatch("/usage", NONE, NONE));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(tracked().empty());
  // Each unknown command prints the same red line, starting with a newline.
  const std::string unknown = "\nCommand not recognised. Type '/help' for a list of commands.";
  EXPECT_EQ(lines(), (std::vector<ConsoleCapture::Line>{
                         {unknown, "red"},
                         {unknown, "red"},
                         {unknown, "red"},
                         {"\nYou must be logged in before you can run the /usage command. Log in using /login", "red"},
                     }));

  // Commands without sign-in run and are tracked with no user.
  for (std::string c : {"/help", "/logout", "/quit", "/mcp"}) EXPECT_TRUE(dispatch(c, NONE, NONE));
  // Each of the four commands that need no sign-in calls its handler once, and its event carries
  // no user id.
  EXPECT_EQ(calls().size(), 4u);
  ASSERT_EQ(tracked().size(), 4u);
  for (const auto& t : tracked()) EXPECT_FALSE(t.user_id);
}

TEST(CommandTables, AgreeWithEachOther) {
  // COMMAND_ROUTES and VALID_COMMANDS are parallel tables in the same order, and each valid
  // command is also a single-line command.
  EXPECT_EQ(COMMAND_ROUTES().size(), VALID_COMMANDS.size());
  for (std::size_t i = 0; i < VALID_COMMANDS.size(); ++i) {
    EXPECT_EQ(COMMAND_ROUTES()[i].command, VALID_COMMANDS[i]);
    EXPECT_TRUE(is_single_line_command(VALID_COMMANDS[i]));
  }
  // Spaced or upper-case forms, a bare slash and the chat-only /save and /thinking are neither
  // valid nor single-line commands.
  for (std::string w : {"/HELP", " /help", "/help ", "help", "", "/", "/save", "/thinking"}) {
    EXPECT_FALSE(is_valid_command(w)) << w;
    EXPECT_FALSE(is_single_line_command(w)) << w;
  }
  int login = 0;
  for (auto c : VALID_COMMANDS) login += is_login_required(c);
  // Exactly 11 of the valid commands need sign-in; /chat is one of them and /mcp is not.
  EXPECT_EQ(login, 11);
  EXPECT_TRUE(is_login_required("/chat"));
  EXPECT_FALSE(is_login_required("/mcp"));
  // SUBCOMMAND_MAP holds nine commands with /building third, and the first chat subcommand list
  // keeps this order, which is not alphabetical.
  EXPECT_EQ(SUBCOMMAND_MAP().size(), 9u);
  EXPECT_EQ(SUBCOMMAND_MAP()[2].first, "/building");
  EXPECT_EQ(CHAT_SUBCOMMAND_MAP()[0].second, (std::vector<std::string>{"more", "fast", "max", "default"}));
}

TEST(CommandTables, ChatCommandsAreTheRoutersKeys) {
  // /quit, /exit and /help count as chat commands as well as router commands; /chat itself does
  // not.
  for (const char* w : {"/save", "/load", "/thinking", "/end", "/quit", "/exit", "/help"}) {
    EXPECT_TRUE(is_chat_command(w)) << w;
  }
  for (const char* w : {"/chat", "/SAVE", " /save", "/save ", "save", "", "/"}) {
    EXPECT_FALSE(is_chat_command(w)) << w;
  }
}

// ---------------------------------------------------------------------------
// Offsets and ranges

TEST(InputBoxOffsets, ConvertBetweenLocationsAndOffsetsInCodePoints) {
  RichInputBox box;
  // An empty box has offset 0, and any offset maps back to (0,0).
  EXPECT_EQ(Box::cursor_absolute_index(box), 0);
  EXPECT_EQ(Box::cursor_location_from_index(box, 7), (tui::Location{0, 0}));

  box.set_text("ab\ncd");
  struct Loc {
    tui::Location cursor;
    long long offset;
  };
  // Locations are (row, column), and the newline counts one: (1,1) in "ab\ncd" is 2+1+1 = 4. A
  // column past the row's end is clamped, so (1,9) gives 5, the end of the text.
  for (auto [cursor, offset] : std::vector<Loc>{{{1, 1}, 4}, {{0, 2}, 2}, {{1, 9}, 5}}) {
    box.set_cursor_location(cursor);
    EXPECT_EQ(Box::cursor_absolute_index(box), offset);
  }
  struct Back {
    long long offset;
    tui::Location at;
  };
  // Offset 3 is the start of row 1, because offset 2 is the end of row 0 and the newline takes
  // one. Offsets past the end clamp to the last location, and negative offsets clamp to (0,0).
  for (auto [offset, at] : std::vector<Back>{{3, {1, 0}}, {2, {0, 2}}, {99, {1, 2}}, {-4, {0, 0}}}) {
    EXPECT_EQ(Box::cursor_location_from_index(box, offset), at) << offset;
  }

  // Counting is in code points. Row 0 is "é\r", two characters, plus the newline, so (1,2) gives
  // 2+1+2 = 5. Offset 2 therefore lands after the \r, still on row 0.
  box.set_text("é\r\nü€x");  // a carriage return counts as a character of its row
  box.set_cursor_location({1, 2});
  EXPECT_EQ(Box::cursor_absolute_index(box), 5);
  EXPECT_EQ(Box::cursor_location_from_index(box, 2), (tui::Location{0, 2}));
}

TEST(InputBoxOffsets, ReplaceARangeAndPlaceTheCursorAfterTheReplacement) {
  struct Case {
    std::string text;
    long long start, end;
    std::string replacement, result;
    tui::Location cursor;
  };
  // The cursor ends right after the replacement: "X" at 2 gives column 3. A multi-line replacement
  // puts it on the last inserted row, at that row's length, so "a\nbc" gives (1,2). A range past
  // the end appends: [12,15) on ten characters acts as [10,10), so the cursor lands at 13.
  const std::vector<Case> cases = {
      {"0123456789", 2, 5, "X", "01X56789", {0, 3}},
      {"0123456789", 4, 4, "ab", "0123ab456789", {0, 6}},
      {"0123456789", 2, 5, "", "0156789", {0, 2}},
      {"0123456789", 1, 2, "a\nbc", "0a\nbc23456789", {1, 2}},
      {"0123456789", 12, 15, "xyz", "0123456789xyz", {0, 13}},
      {"ééé", 1, 2, "ü", "éüé", {0, 2}},
  };
  for (const auto& c : cases) {
    RichInputBox box;
    box.set_text(c.text);
    Box::replace_text_range(box, c.start, c.end, c.replacement);
    EXPECT_EQ(box.text(), c.result);
    EXPECT_EQ(box.cursor_location(), c.cursor) << c.result;
  }
}

// ---------------------------------------------------------------------------
// History

TEST(InputBoxHistory, RecordsAndWalksEntries) {
  RichInputBox box;
  tui::KeyEvent up("up", ""), down("down", "");
  // With no history Up and Down do nothing and leave the event unprevented, so the key falls
  // through to the text area.
  EXPECT_FALSE(_navigate_history_up(box, up));
  EXPECT_FALSE(_navigate_history_down(box, down));
  EXPECT_FALSE(up.default_prevented());

  _append_to_history(box, "/help");
  // A repeat of the newest entry, ignoring case, is not added. The later "/help" shows that an
  // equal entry further back does not stop a new one.
  _append_to_history(box, "/HELP");
  EXPECT_EQ(Box::command_history(box), (std::vector<std::string>{"/help"}));
  _append_to_history(box, "/clear");
  _append_to_history(box, "/goal a\nline two");
  _append_to_history(box, "/help");
  ASSERT_EQ(Box::command_history(box).size(), 4u);

  box.set_text("typed");
  // Walking: newest first, the oldest stays; Down past the newest empties the box.
  struct Step {
    std::string key;
    bool used;
    std::string text;
    std::optional<long long> index;
  };
  // The first Down does nothing because no browsing has begun. Up starts at the newest entry,
  // index 3, and at the oldest it stays at 0 but still counts as used. Down past the newest clears
  // both the box and the index; the earlier "typed" text is not brought back.
  const std::vector<Step> steps = {
      {"down", false, "typed", std::nullopt},
      {"up", true, "/help", 3},
      {"up", true, "/goal a\nline two", 2},
      {"up", true, "/clear", 1},
      {"up", true, "/help", 0},
      {"up", true, "/help", 0},
      {"down", true, "/clear", 1},
      {"down", true, "/goal a\nline two", 2},
      {"down", true, "/help", 3},
      {"down", true, "", std::nullopt},
      {"down", false, "", std::nullopt},
      {"up", true, "/help", 3},
  };
  for (const auto& s : steps) {
    tui::KeyEvent e(s.key, "");
    bool used = s.key == "up" ? _navigate_history_up(box, e) : _navigate_history_down(box, e);
    EXPECT_EQ(used, s.used) << s.key << " -> " << s.text;
    EXPECT_EQ(used, e.default_prevented());
    EXPECT_EQ(box.text(), s.text);
    EXPECT_EQ(Box::history_index(box), s.index);
    // Every used step leaves the cursor at the end of the document.
    if (used) EXPECT_EQ(box.cursor_location(), box.document_end());
  }
  tui::KeyEvent e("up", "");
  _navigate_history_up(box, e);
  // Row 1, column 8 is right after "line two".
  EXPECT_EQ(box.cursor_location(), (tui::Location{1, 8}));  // after the last character of a two-line entry
  _append_to_history(box, "/goal A\nLINE TWO");             // a repetition still ends browsing
  // Appending anything ends browsing, so history_index is empty again.
  EXPECT_FALSE(Box::history_index(box));
}

// ---------------------------------------------------------------------------
// Large pastes

std::string numbered_lines(int n, std::string_view sep = "\n", bool trailing = false) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || trailing) out += sep;
  }
  return out;
}

TEST(InputBoxPastes, CountsLinesAsPythonSplitsThem) {
  struct Case {
    std::string text;
    long long lines;
  };
  // Counting follows Python's str.splitlines. A trailing break adds no line, and \r and \r\n each
  // count once. \v, \f, \x1c to \x1e, U+0085, U+2028 and U+2029 also break lines, so the last text
  // has 9 lines.
  const std::vector<Case> cases = {
      {numbered_lines(20), 20},
      {numbered_lines(21), 21},
      {numbered_lines(21, "\n", true), 21},
      {numbered_lines(20, "\n", true), 20},
      {numbered_lines(21, "\r"), 21},
      {numbered_lines(21, "\r\n"), 21},
      {"a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f\xc2\x85"
       "g\xe2\x80\xa8"
       "h\xe2\x80\xa9"
       "i",
       9},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::paste_line_count(c.text), c.lines);
}

TEST(InputBoxPastes, FoldLargePastesIntoPlaceholdersAndRestoreThem) {
  RichInputBox box;
  tui::PasteEvent small(numbered_lines(20));
  // Twenty lines and an empty paste are not prevented, so the text area handles them itself;
  // folding starts at 21 lines.
  box.on_paste(small);
  EXPECT_FALSE(small.default_prevented());
  tui::PasteEvent empty("");
  box.on_paste(empty);
  EXPECT_FALSE(empty.default_prevented());

  box.set_text("goal: ");
  const std::string first = numbered_lines(21), second = numbered_lines(25, "\r");
  tui::PasteEvent big(first);
  // A folded paste goes in at the cursor as "[paste #N, L lines]", numbered from 1 in paste order.
  // The event is prevented and stopped so that the text area does not insert the text as well.
  box.on_paste(big);
  EXPECT_TRUE(big.default_prevented());
  EXPECT_TRUE(big.stopped());
  box.insert(" and ");
  tui::PasteEvent big2(second);
  box.on_paste(big2);
  EXPECT_EQ(box.text(), "goal: [paste #1, 21 lines] and [paste #2, 25 lines]");
  // Restoring swaps each placeholder back for its stored text, in place.
  EXPECT_EQ(Box::maybe_restore_pasted_content(box, box.text()), "goal: " + first + " and " + second);

  // Pruning looks at the text as it stands: a removed placeholder loses its text.
  box.set_text("goal: [paste #1, 21 lines] and [paste #2, 25 lines");
  // The entry for #2 is dropped because its placeholder no longer appears intact; #1's entry
  // stays.
  Box::clear_pasted_content_if_modified(box);
  ASSERT_EQ(Box::pastes_map(box).size(), 1u);
  box.set_text("x [paste #2, 25 lines]");
  // With its entry gone, #2's placeholder is left as typed.
  EXPECT_EQ(Box::maybe_restore_pasted_content(box, box.text()), "x [paste #2, 25 lines]");
  // Pruning does not turn the counter back; only reset_paste_state clears the map and restarts
  // numbering at 1.
  EXPECT_EQ(Box::next_paste_number(box), 3);
  Box::reset_paste_state(box);
  EXPECT_TRUE(Box::pastes_map(box).empty());
  EXPECT_EQ(Box::next_paste_number(box), 1);
}

// ---------------------------------------------------------------------------
// The key handler on a window

class InputBoxWindowTest : public RouterTest {};

// How many lines of the window's output log read `text`.
int log_count(App* app, const std::string& text) {
  // Takes the screen's first child to be the RichLog. at() throws when there are no children, and
  // dynamic_cast on a reference throws bad_cast when it is not a RichLog. Only lines whose plain
  // text equals text exactly are counted.
  auto& log = dynamic_cast<tui::RichLog&>(*app->screen().children().at(0));
  int n = 0;
  for (const auto& l : log.lines()) n += l.plain() == text;
  return n;
}

TEST_F(InputBoxWindowTest, CommandModeSubmitsKnownCommandsAndRefusesOthers) {
  LiveContext& ctx = start_session();
  ctx.auth.user_id = "u-1";
  ctx.auth.skyvault_id_token = "id-1";
  App app(ctx);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    co_await a->wait_idle();
    // In command mode Enter submits a line starting with a known command in any case: "/HELP goal"
    // goes to help with 'goal' and the box is cleared.
    co_await type(a, t, "/HELP goal\r");
    EXPECT_EQ(calls(), std::vector<std::string>{"slash_guide_action('goal')"});
    EXPECT_EQ(a->input->text(), "");
    co_await type(a, t, "/foo\r");
    EXPECT_EQ(a->input->text(), "/foo\n");  // a line break, no message
    // Ctrl+S on the unknown "/foo" keeps the text. Enter printed nothing, so the one "Command not
    // recognised" line counted at the end comes from here.
    co_await type(a, t, "\x13");            // ctrl+s
    EXPECT_EQ(a->input->text(), "/foo\n");
    co_await type(a, t, "\x1b[A");  // up: the history holds "/HELP goal"
    EXPECT_EQ(a->input->text(), "/HELP goal");
    // Submitted with Ctrl+S, a multi-line /goal passes only the first line's words, and history
    // keeps the text without its trailing newline.
    a->input->set_text("/goal fix it\nmore detail\n");
    co_await type(a, t, "\x13");
    EXPECT_EQ(calls().back(), "slash_objective_action([fix,it])");
    EXPECT_EQ(Box::command_history(*a->input).back(), "/goal fix it\nmore detail");
    co_await type(a, t, "   \x13");  // whitespace only: nothing
    EXPECT_EQ(a->input->text(), "   ");
    a->input->set_text("");
    // The bracketed-paste sequence around the text reaches on_paste, so 21 lines are folded into a
    // placeholder.
    co_await type(a, t, "\x1b[200~" + numbered_lines(21) + "\x1b[201~");
    EXPECT_EQ(a->input->text(), "[paste #1, 21 lines]");
    a->input->set_text("/login " + a->input->text());
    co_await type(a, t, "\x13");
    std::string rest;
    for (int i = 2; i <= 21; ++i) rest += ",line " + std::to_string(i);
    EXPECT_EQ(calls().back(), "slash_signin_action([/login line 1" + rest + "])");
    EXPECT_EQ(a->input->text(), "");
  });
  EXPECT_EQ(log_count(&app, "Command not recognised. Type '/help' for a list of commands."), 1);
}

TEST_F(InputBoxWindowTest, AnswersWaitingStepsByMode) {
  LiveContext& ctx = start_session();
  App app(ctx);
  save_last_goal("the last goal");
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    WorkflowState& wf = get_workflow_state();
    co_await a->wait_idle();
    // Goal input: Enter adds a line, Ctrl+J answers; Up in the empty box recalls the last goal.
    wf.input_mode = InputMode::WAITING_FOR_GOAL;
    // The result is awaited in a spawned task while this coroutine types; the yield lets that task
    // start waiting first.
    auto goal = aio::spawn([a]() -> aio::Task<std::string> { co_return co_await a->wait_for_input(); });
    co_await aio::yield_now();
    co_await type(a, t, "\x1b[A");
    EXPECT_EQ(a->input->text(), "the last goal");
    // \r (Enter) adds a line break, then "  more" is typed, then \n (Ctrl+J) answers. The answer
    // keeps the inner break and the leading spaces, the box is emptied and the mode returns to
    // COMMAND.
    co_await type(a, t, "\r  more\n");
    co_await goal.join();
    EXPECT_EQ(goal.result(), "the last goal\n  more");
    EXPECT_EQ(wf.input_mode, InputMode::COMMAND);
    EXPECT_EQ(a->input->text(), "");

    // Chat: a chat command answers on Enter, a sentence needs Ctrl+Enter (ctrl+s here).
    wf.input_mode = InputMode::CHAT;
    auto chat = aio::spawn([a]() -> aio::Task<std::string> { co_return co_await a->wait_for_input(); });
    co_await aio::yield_now();
    // A plain sentence in chat mode only gains a line break on Enter; the wait goes on until
    // Ctrl+S.
    co_await type(a, t, "hello there\r");
    EXPECT_FALSE(chat.done());
    EXPECT_EQ(a->input->text(), "hello there\n");
    co_await type(a, t, "\x13");
    co_await chat.join();
    EXPECT_EQ(chat.result(), "hello there");
    auto save = aio::spawn([a]() -> aio::Task<std::string> { co_return co_await a->wait_for_input(); });
    co_await aio::yield_now();
    // A chat command answers on Enter even with surrounding spaces and upper case. The answer is
    // trimmed, its case is kept, and the mode stays CHAT.
    co_await type(a, t, " /SAVE notes \r");
    co_await save.join();
    EXPECT_EQ(save.result(), "/SAVE notes");
    EXPECT_EQ(wf.input_mode, InputMode::CHAT);

    // Picker: unlisted keys empty the box; an upper-case listed key answers in lower case.
    wf.input_mode = InputMode::COMMAND;
    // get_choice switches the mode to PICKER itself, which the check after wait_idle shows.
    auto choice = aio::spawn([a]() -> aio::Task<std::string> { co_return co_await a->get_choice(); });
    co_await aio::yield_now();
    co_await a->wait_idle();
    EXPECT_EQ(wf.input_mode, InputMode::PICKER);
    co_await type(a, t, "x\r");
    EXPECT_EQ(wf.input_mode, InputMode::PICKER);
    EXPECT_EQ(a->input->text(), "");
    // One listed letter answers at once without Enter, lower-cased, and the mode returns to
    // COMMAND.
    co_await type(a, t, "Y");
    co_await choice.join();
    EXPECT_EQ(choice.result(), "y");
    EXPECT_EQ(wf.input_mode, InputMode::COMMAND);

    // Up and Down outside command mode never touch the history.
    wf.input_mode = InputMode::WAITING_FOR_TEXT;
    // In WAITING_FOR_TEXT, Up moves the cursor up a row of the text instead of recalling "/help".
    Box::command_history(*a->input) = {"/help"};
    a->input->set_text("one\ntwo");
    co_await type(a, t, "\x1b[A");
    EXPECT_EQ(a->input->text(), "one\ntwo");
    EXPECT_EQ(a->input->cursor_location().row, 0);
  });
}

TEST_F(InputBoxWindowTest, CancelKeysReachTheResetOnceInEveryModeAndF2ReadsTheClipboard) {
  LiveContext& ctx = start_session();
  App app(ctx);
  static std::optional<std::string> clipboard;
  // The reader is swapped for one that returns the static clipboard; it is static so that the
  // captureless coroutine can read it. The old reader is put back after drive.
  auto previous_reader = set_clipboard_reader([]() -> aio::Task<std::optional<std::string>> { co_return clipboard; });
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    WorkflowState& wf = get_workflow_state();
    co_await a->wait_idle();
    int expected = 0;
    for (InputMode mode : {InputMode::COMMAND, InputMode::PICKER, InputMode::CHAT, InputMode::MULTI_LINE}) {
      wf.input_mode = mode;
      // Ctrl+R and then Alt+R each reset once, so the count of reset lines grows by two in each of
      // the four modes.
      co_await type(a, t, "\x12");
      co_await type(a, t, "\x1br");
      expected += 2;
      EXPECT_EQ(log_count(a, "Quarvo has been reset, enter a command to continue."), expected);
    }
    wf.input_mode = InputMode::COMMAND;
    a->input->set_text("ab");
    a->input->set_cursor_location({0, 0});
    clipboard = "one\ntwo";
    // ESC O Q is F2. The clipboard text goes in at the cursor, which ends after it, at (1,3).
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(a->input->text(), "abone\ntwo");
    EXPECT_EQ(a->input->cursor_location(), (tui::Location{1, 3}));
    // An empty clipboard inserts nothing and prints nothing. nullopt also inserts nothing but
    // prints the "not available" line, which is counted once at the end.
    clipboard = "";
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(a->input->text(), "abone\ntwo");
    clipboard = std::nullopt;
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(a->input->text(), "abone\ntwo");
  });
  set_clipboard_reader(std::move(previous_reader));
  EXPECT_EQ(log_count(&app, "Clipboard functionality is not available."), 1);
}

// Stand-ins for the clipboard tools in a directory that is the whole PATH while
// this object lives. Each prints what it is given and exits with its code.
class FakeClipboardTools {
 public:
  FakeClipboardTools() {
    char tmpl[] = "/tmp/quarvo-clip-XXXXXX";
    // mkdtemp creates a fresh directory from the XXXXXX pattern.
    dir_ = ::mkdtemp(tmpl);
    const char* path = std::getenv("PATH");
    // PATH is saved and then set to this directory alone, so commands found by name are only the
    // scripts added here; the destructor puts the saved value back before removing the directory.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeClipboardTools() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  FakeClipboardTools(const FakeClipboardTools&) = delete;
  FakeClipboardTools& operator=(const FakeClipboardTools&) = delete;

  void add(const std::string& name, const std::string& out, const std::string& err, int code) {
    // Beside each script go name.out and name.err. The script first creates "$0.ran", so ran() can
    // tell whether it was executed, then copies .out to stdout and .err to stderr and exits with
    // code. cat is called by absolute path because PATH holds only this directory. owner_all makes
    // the script executable.
    std::filesystem::path script = dir_ / name;
    std::ofstream(script.string() + ".out") << out;
    std::ofstream(script.string() + ".err") << err;
    std::ofstream(script) << "#!/bin/sh\n: > \"$0.ran\"\n/bin/cat \"$0.out\"\n/bin/cat \"$0.err\" >&2\nexit " << code
                          << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // Removes only the script, so the tool can no longer be found; its .out and .err files stay.
  void remove(const std::string& name) { std::filesystem::remove(dir_ / name); }
  bool ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".ran")); }

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST(SystemClipboard, AnEmptyClipboardIsEmptyTextAndOnlyNoWorkingToolIsNone) {
  struct Tool {
    std::string name, out, err;
    int code;
  };
  struct Case {
    std::string what;
    std::vector<Tool> tools;
    std::optional<std::string> expected;
    std::vector<std::string> not_run;
  };
  const std::string display_error = "Error: Can't open display: (null)\n";
  // The not_run lists show wl-paste tried before xclip and xclip before xsel, with the search
  // stopping at the first tool whose message means nothing is copied; that gives "". Errors
  // meaning the tool cannot work, such as no Wayland server or no display, move on to the next
  // tool. The same xclip message counts as empty only with exit code 1; with 2 the result is
  // nullopt. Output comes back unchanged, trailing newline included.
  const std::vector<Case> cases = {
      {"no tool installed", {}, std::nullopt, {}},
      {"wl-paste, nothing copied",
       {{"wl-paste", "", "Nothing is copied\n", 1}, {"xclip", "other", "", 0}},
       "",
       {"xclip"}},
      {"older wl-paste, no selection", {{"wl-paste", "", "No selection\n", 1}}, "", {}},
      {"no Wayland server; xclip, no owner",
       {{"wl-paste", "", "Failed to connect to a Wayland server\n", 1},
        {"xclip", "", "Error: target STRING not available\n", 1},
        {"xsel", "other", "", 0}},
       "",
       {"xsel"}},
      {"xclip without a display; xsel, empty", {{"xclip", "", display_error, 1}, {"xsel", "", "", 0}}, "", {}},
      {"xclip without a display only", {{"xclip", "", display_error, 1}}, std::nullopt, {}},
      {"xclip failing otherwise", {{"xclip", "", "Error: target STRING not available\n", 2}}, std::nullopt, {}},
      {"xclip with text", {{"xclip", "one\ntwo\n", "", 0}}, "one\ntwo\n", {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake directory and loop, so scripts and .ran markers never carry over
    // between cases.
    FakeClipboardTools fakes;
    for (const auto& t : c.tools) fakes.add(t.name, t.out, t.err, t.code);
    aio::Loop loop(1);
    std::optional<std::string> got = aio::run(loop, read_system_clipboard());
    EXPECT_EQ(got, c.expected) << c.what;
    for (const auto& name : c.not_run) EXPECT_FALSE(fakes.ran(name)) << c.what << ": " << name;
  }
}

TEST_F(InputBoxWindowTest, F2WithTheSystemClipboardToolsOnlyComplainsWhenNoneWorks) {
  LiveContext& ctx = start_session();
  App app(ctx);
  // With no reader set, F2 goes to read_system_clipboard and the fake tools.
  auto previous_reader = set_clipboard_reader(nullptr);
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    co_await a->wait_idle();
    // Created inside the coroutine, so PATH points at the fakes only while the keys are typed.
    FakeClipboardTools fakes;
    a->input->set_text("ab");
    // xclip's nothing-copied error inserts nothing and prints nothing.
    fakes.add("xclip", "", "Error: target STRING not available\n", 1);
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(a->input->text(), "ab");
    fakes.add("xclip", "cd", "", 0);
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(a->input->text(), "abcd");
    // With no tool left, F2 inserts nothing and prints the "not available" line, counted once
    // after drive.
    fakes.remove("xclip");
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(a->input->text(), "abcd");
  });
  set_clipboard_reader(std::move(previous_reader));
  EXPECT_EQ(log_count(&app, "Clipboard functionality is not available."), 1);
}

TEST_F(InputBoxWindowTest, AnUnusedTabIndentsAndF2InThePickerGoesToThePicker) {
  LiveContext& ctx = start_session();
  App app(ctx);
  // A static counter, because the reader below is a captureless coroutine; it is reset first
  // because the static outlives one run.
  static int reads = 0;
  reads = 0;
  auto previous_reader = set_clipboard_reader([]() -> aio::Task<std::optional<std::string>> {
    ++reads;
    co_return std::string("clip");
  });
  drive(app, {80, 30}, [](App* a, tui::HeadlessTerminal* t) -> aio::Task<void> {
    co_await a->wait_idle();
    // "/zz" has no completion, so the Tab reaches the widget. The text is three wide, so one space
    // takes it to column 4.
    co_await type(a, t, "/zz\t");
    EXPECT_EQ(a->input->text(), "/zz ");  // the widget's own Tab: indentation to the next stop
    auto choice = aio::spawn([a]() -> aio::Task<std::string> { co_return co_await a->get_choice(); });
    co_await aio::yield_now();
    co_await a->wait_idle();
    // In the picker, F2 does not call the reader, leaves the box empty and keeps the PICKER mode;
    // the next listed key still answers.
    co_await type(a, t, "\x1bOQ");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(a->input->text(), "");
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
    co_await type(a, t, "n");
    co_await choice.join();
    EXPECT_EQ(choice.result(), "n");
  });
  set_clipboard_reader(std::move(previous_reader));
}

}  // namespace
}  // namespace quarvo

namespace quarvo {
namespace {

using Box = detail::InputBoxTestAccess;

// ---------------------------------------------------------------------------
// Tab completions on a box of its own: keys go through the box's handler and
// then, unless consumed, the text area's own handling, as in the window.

class CompletionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    // The box is not inside a window, so an unconsumed key goes on to key_default below, as it
    // would there.
    box_.set_tab_behavior(tui::TabBehavior::FOCUS);  // an unused Tab leaves the text alone
  }
  // Presses `key`; true when the box consumed it.
  bool press(const std::string& key) {
    // Single-character keys carry themselves as the typed character; named keys such as "tab"
    // carry none.
    tui::KeyEvent event(key, key.size() == 1 ? key : "");
    aio::Loop loop(1);
    aio::run(loop, [](RichInputBox* b, tui::KeyEvent* e) -> aio::Task<void> { co_await b->on_key(*e); }(&box_, &event));
    // Only a key the box did not prevent goes on to the text area's own handling.
    bool consumed = event.default_prevented();
    if (!consumed) box_.key_default(event);
    return consumed;
  }
  void set(InputMode mode, const std::string& text) {
    get_workflow_state().input_mode = mode;
    box_.set_text(text);
  }
  // The texts after each of `keys`.
  std::vector<std::string> walk(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
      press(k);
      out.push_back(box_.text());
    }
    return out;
  }
  RichInputBox box_;
};

using Texts = std::vector<std::string>;
// Key names passed to press: Tab steps forward through candidates and shift+tab steps back.
const std::string TAB = "tab", BACK = "shift+tab";

TEST_F(CompletionTest, SlashCommandsCycleThroughCommandsAndTheirSubcommands) {
  set(InputMode::COMMAND, "/mc");
  // The command alone comes first, then its subcommands. After the last one the cycle wraps to
  // "/mcp ", and shift+tab steps back to "/mcp reload ". The cursor ends at column 12, the length
  // of "/mcp reload ".
  EXPECT_EQ(walk({TAB, TAB, TAB, TAB, BACK}), (Texts{"/mcp ", "/mcp list ", "/mcp reload ", "/mcp ", "/mcp reload "}));
  EXPECT_EQ(box_.cursor_location(), (tui::Location{0, 12}));

  press("backspace");  // ends the session
  set(InputMode::COMMAND, "/l");
  // "/l" has 13 candidates, so the fourteenth Tab wraps to the first.
  EXPECT_EQ(walk(Texts(14, TAB)),
            (Texts{"/linting ", "/linting clear ", "/linting off ", "/linting on ", "/linting set ", "/linting status ",
                   "/load-goals ", "/logging ", "/logging off ", "/logging on ", "/logging status ", "/login ",
                   "/logout ", "/linting "}));

  press("x");
  // Every command and every subcommand pair, 53 in all, sorted so that a command comes just before
  // its subcommands.
  std::vector<std::string> all = Box::compute_candidates_for_prefix(box_, "/");
  ASSERT_EQ(all.size(), 53u);
  EXPECT_EQ(all.front(), "/add-funds");
  EXPECT_EQ(all.back(), "/usage");
  EXPECT_EQ(all[1], "/auto-charge");
  EXPECT_EQ(all[2], "/auto-charge off");

  struct Case {
    InputMode mode;
    std::string text;
    Texts after;
  };
  // The prefix is matched ignoring case and replaced by its canonical spelling. Leading and
  // trailing spaces are dropped, and a single candidate repeats. /thinking gets nothing in command
  // mode but cycles its levels in chat, sorted by name. A text without a slash, a multi-line text
  // and the other modes get no slash completion.
  const std::vector<Case> cases = {
      {InputMode::COMMAND, "/MC", {"/mcp "}},
      {InputMode::COMMAND, "  /goal c ", {"/goal continue ", "/goal continue "}},
      {InputMode::COMMAND, "/mcp  l", {"/mcp  l"}},  // no match: the Tab goes on to the widget
      {InputMode::COMMAND, "/thinking", {"/thinking"}},
      {InputMode::CHAT,
       "/t",
       {"/thinking ", "/thinking default ", "/thinking fast ", "/thinking max ", "/thinking more ", "/thinking "}},
      {InputMode::COMMAND, "help", {"help"}},
      {InputMode::COMMAND, "/mcp\n/mc", {"/mcp\n/mc"}},
      {InputMode::WAITING_FOR_TEXT, "/mc", {"/mc"}},
      {InputMode::MULTI_LINE, "/mc", {"/mc"}},
  };
  for (const auto& c : cases) {
    // Ends any session left from the previous case before the text is reset.
    press("left");
    set(c.mode, c.text);
    EXPECT_EQ(walk(Texts(c.after.size(), TAB)), c.after) << c.text;
  }

  // Cursor not at the end: no completion.
  press("left");
  set(InputMode::COMMAND, "/mcp");
  box_.set_cursor_location({0, 2});
  // With the cursor before the end, Tab is not consumed.
  EXPECT_FALSE(press(TAB));

  // A letter ends the session; the next Tab starts from the whole new text.
  press("left");
  set(InputMode::COMMAND, "/mc");
  press(TAB);
  press("r");
  // After "r" the session restarts from "/mcp r", and that matches only "/mcp reload ".
  EXPECT_EQ(walk({TAB, TAB}), (Texts{"/mcp reload ", "/mcp reload "}));
  // Without a key that ends sessions the old cycle goes on, whatever the text.
  box_.set_text("/he");
  // set_text alone does not end the session, so Tab goes on with the old cycle's single candidate
  // and replaces "/he".
  EXPECT_EQ(walk({TAB}), (Texts{"/mcp reload "}));
}

TEST_F(CompletionTest, GoalDirectivesCompleteTheHashTokenAtTheCursor) {
  set(InputMode::WAITING_FOR_GOAL, "#");
  // Fourteen directives in name order; those that take an argument end with "(" and the rest with
  // a space. The fifteenth Tab wraps.
  EXPECT_EQ(walk(Texts(15, TAB)), (Texts{"#build ", "#clarify ", "#commit ", "#focus(", "#full-auto ", "#ignore(",
                                         "#llm-family(", "#no-build ", "#no-clarify ", "#no-commit ", "#no-test ",
                                         "#test ", "#thinking(", "#yolo ", "#build "}));
  struct Case {
    std::string text;
    Texts after;
    std::string key = TAB;
  };
  // shift+tab on a fresh session starts from the last directive. Matching ignores case. A token
  // must start its line or follow whitespace, so "a#fo" and "#a#fo" are left alone. A token
  // already completed with its argument gets nothing.
  const std::vector<Case> cases = {
      {"#", {"#yolo "}, BACK},
      {"#fo", {"#focus(", "#focus("}},
      {"#f", {"#focus(", "#full-auto ", "#focus("}},
      {"#no-c", {"#no-clarify ", "#no-commit "}},
      {"#t", {"#test ", "#thinking("}},
      {"#FO", {"#focus("}},
      {"fix it\n#fo", {"fix it\n#focus("}},
      {"a#fo", {"a#fo"}},
      {"#a#fo", {"#a#fo"}},
      {"#focus(src/*)", {"#focus(src/*)"}},
  };
  for (const auto& c : cases) {
    press("left");
    set(InputMode::WAITING_FOR_GOAL, c.text);
    EXPECT_EQ(walk(Texts(c.after.size(), c.key)), c.after) << c.text;
  }

  // A token in the middle of a line keeps what follows it.
  press("left");
  set(InputMode::WAITING_FOR_TEXT, "fix #no-b now");
  // Goal directives also complete in WAITING_FOR_TEXT. Column 9 is right after "#no-b". The
  // replacement brings its own space and " now" is kept, so two spaces follow, and the cursor
  // moves to 4+10 = 14.
  box_.set_cursor_location({0, 9});
  press(TAB);
  EXPECT_EQ(box_.text(), "fix #no-build  now");
  EXPECT_EQ(box_.cursor_location(), (tui::Location{0, 14}));

  // The cursor inside a token: no completion.
  press("left");
  set(InputMode::WAITING_FOR_GOAL, "#focus");
  box_.set_cursor_location({0, 3});
  // With the cursor inside the token, Tab is not consumed.
  EXPECT_FALSE(press(TAB));

  // A session left from a longer text goes on at the end of the current one.
  press("left");
  set(InputMode::WAITING_FOR_GOAL, "some words #t");
  // This session began with "#t" at column 11. After the text shrinks to "x", the next candidate,
  // "#thinking(", is added at the end of the current text.
  press(TAB);
  box_.set_text("x");
  press(TAB);
  EXPECT_EQ(box_.text(), "x#thinking(");
}

TEST_F(CompletionTest, ProjectPathsCompleteTheAtTokenPerMode) {
  get_project_state().project_files = {"src/main.py", "main.c", "docs/domain.md", "notes/my plan.md"};
  set(InputMode::CHAT, "see @mai");
  // Paths match by substring anywhere ("mai" in domain) and are sorted, and the fourth Tab wraps.
  // The cursor is left at the end of each inserted path.
  EXPECT_EQ(walk({TAB, TAB, TAB, TAB}),
            (Texts{"see @docs/domain.md", "see @main.c", "see @src/main.py", "see @docs/domain.md"}));
  press("left");
  set(InputMode::WAITING_FOR_GOAL, "see @mai");
  // shift+tab on a fresh session starts from the last path.
  EXPECT_EQ(walk({BACK}), (Texts{"see @src/main.py"}));

  struct Case {
    InputMode mode;
    std::string text;
    Texts after;
  };
  // "@" must start the text or follow whitespace or "(", and it needs at least one character after
  // it. A path with a space is wrapped in backticks. Command mode gets no @ completion.
  const std::vector<Case> cases = {
      {InputMode::CHAT, "user@host", {"user@host"}},
      {InputMode::CHAT, "(@src", {"(@src/main.py"}},
      {InputMode::CHAT, "@src", {"@src/main.py"}},
      {InputMode::CHAT, "x @", {"x @"}},
      {InputMode::CHAT, "x @a@b", {"x @a@b"}},
      {InputMode::WAITING_FOR_TEXT, "@plan", {"@`notes/my plan.md`", "@`notes/my plan.md`"}},
      {InputMode::COMMAND, "@src", {"@src"}},
  };
  for (const auto& c : cases) {
    press("left");
    set(c.mode, c.text);
    EXPECT_EQ(walk(Texts(c.after.size(), TAB)), c.after) << c.text;
  }

  press("left");
  set(InputMode::CHAT, "@ma rest");
  box_.set_cursor_location({0, 3});
  // Only the token before the cursor is replaced, " rest" is kept, and the cursor ends after
  // "@main.c" at column 7.
  EXPECT_EQ(walk({TAB, TAB}), (Texts{"@docs/domain.md rest", "@main.c rest"}));
  EXPECT_EQ(box_.cursor_location(), (tui::Location{0, 7}));
  // A reset in one mode leaves the others' sessions alone.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  press("left");
  // A key that ends sessions in WAITING_FOR_TEXT clears only that mode's session, so the CHAT
  // candidates are still stored.
  EXPECT_TRUE(Box::at_tab_candidates_by_mode(box_).count(InputMode::CHAT));
}

}  // namespace
}  // namespace quarvo
