/*
 * Implements the chat/command input widget of a terminal app: it routes slash commands to
 * registered handlers, reads the system clipboard through external tools, and handles keys
 * according to the shared workflow input mode. On submission, text goes either to dispatch_command
 * or into the host window's pending input future through resolve_input. Large pastes are shown as
 * placeholders and expanded back just before submission. The widget keeps a command history and
 * three separate Tab-completion sessions: slash commands, '#' directives, and '@' project paths.
 * Editing keys end these sessions before Tab is handled, so the order of checks in on_key matters.
 */
#include "quarvo/rich_input_box.hpp"

#include <algorithm>

#include <utf8proc.h>
#include <stdexcept>
#include <utility>

#include "platform/proc/process.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "platform/tui/app.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/chat_command_handlers/dialogue_action_router.hpp"
#include "quarvo/completions.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/login.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo {

namespace {

constexpr std::string_view NOT_RECOGNISED = "\nCommand not recognised. Type '/help' for a list of commands.";

// Checked in dispatch_command before analytics are recorded, so a logged-out user never reaches
// these handlers.
constexpr std::array<std::string_view, 11> LOGIN_REQUIRED_COMMANDS = {
    "/init", "/reindex",    "/usage",       "/feedback", "/payment-details", "/add-funds", "/goal",
    "/epic", "/load-goals", "/auto-charge", "/chat"};

// A copy of VALID_COMMANDS, so plain Enter accepts exactly the commands that dispatch_command
// recognises.
constexpr std::array<std::string_view, 25> SINGLE_LINE_COMMANDS = VALID_COMMANDS;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Reads the shared workflow state on every call, so a mode change made by one branch, such as
// handle_picker switching back to COMMAND, is seen by every later check.
InputMode current_mode() { return get_workflow_state().input_mode; }

// True for cursor-moving or deleting keys, and for any single printable non-space code point.
// on_key uses this to end completion sessions. Key names such as "tab" are longer than one code
// point, so Tab itself never resets a session.
bool is_reset_key(const tui::KeyEvent& event) {
  static constexpr std::array<std::string_view, 6> keys = {"left", "right", "home", "end", "backspace", "delete"};
  if (contains(keys, event.key)) {
    return true;
  }
  return pytext::cp_len(event.key) == 1 && !pytext::isspace(event.key);
}

// Any of these submits the whole, possibly multi-line, text through handle_ctrl_enter.
bool is_ctrl_enter_key(std::string_view key) {
  static constexpr std::array<std::string_view, 6> keys = {"ctrl+j",      "ctrl+s", "ctrl+enter",
                                                           "ctrl+return", "meta+s", "meta+enter"};
  return contains(keys, key);
}

// Suppresses the default handling but lets the event keep propagating; consume_and_stop also halts
// propagation.
void consume(tui::KeyEvent& event) { event.prevent_default(); }

void consume_and_stop(tui::KeyEvent& event) {
  event.prevent_default();
  event.stop();
}

// Function-local static, so a reader installed by set_clipboard_reader stays in place for the
// process. While it is empty, on_key falls back to read_system_clipboard.
ClipboardReader& clipboard_reader() {
  static ClipboardReader reader;
  return reader;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position, so the text is returned unchanged instead.
  if (from.empty()) {
    return text;
  }
  std::string out;
  std::size_t pos = 0;
  // Searching resumes after each match, so inserted text is never rescanned. For example,
  // replace_all("a[p]b[p]", "[p]", "X") gives "aXbX".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

// Decodes to one element per code point, so indices match the code-point offsets produced by
// cursor_absolute_index.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    pytext::Decoded d = pytext::decode_at(s, pos);
    out.push_back(d.cp);
    pos += d.len;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) pytext::append_utf8(out, c);
  return out;
}

// A word character as regular expressions see it: a letter or digit of any script, or "_".
bool is_word_char(char32_t c) {
  // Uses the Unicode general category: the letter categories Lu through Lo and the number
  // categories Nd, Nl and No.
  if (c == U'_') return true;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  switch (category) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

void consume_and_stop_key(tui::KeyEvent& event) {
  event.prevent_default();
  event.stop();
}

// Steps cyclically through [0, size). Adding n before the second modulo keeps the result
// non-negative, because % can be negative in C++. For example, index 0, step -1, size 3 gives ((-1
// % 3) + 3) % 3 = 2. Callers check that size is non-zero first.
long long wrap_index(long long index, long long step, std::size_t size) {
  long long n = static_cast<long long>(size);
  return ((index + step) % n + n) % n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command tables and the router

const SubcommandTable& SUBCOMMAND_MAP() {
  // Second words that slash completion offers as "command sub" pairs after the command itself.
  static const SubcommandTable table = {
      {"/auto-charge", {"on", "off", "status"}},
      {"/auto-commit", {"on", "off", "status"}},
      {"/building", {"on", "off", "set", "clear", "status"}},
      {"/linting", {"on", "off", "set", "clear", "status"}},
      {"/testing", {"on", "off", "set", "clear", "status"}},
      {"/logging", {"on", "off", "status"}},
      {"/goal", {"continue"}},
      {"/chat", {"continue"}},
      {"/mcp", {"list", "reload"}},
  };
  return table;
}

const SubcommandTable& CHAT_SUBCOMMAND_MAP() {
  // Used instead of SUBCOMMAND_MAP when completing in CHAT mode.
  static const SubcommandTable table = {{"/thinking", {"more", "fast", "max", "default"}}};
  return table;
}

bool is_chat_command(std::string_view word) {
  // Exact, case-sensitive lookup; callers lower-case the word first.
  return chat_command_handlers::CHAT_COMMANDS().count(std::string(word)) > 0;
}

const std::array<CommandRoute, 25>& COMMAND_ROUTES() {
  using R = CommandRuns;
  using A = CommandArgument;
  // Each row gives the handler name, whether the handler runs as a background coroutine or a
  // direct call, and which part of the input it receives. dispatch_command dereferences its search
  // here without checking, so each command in VALID_COMMANDS needs a row.
  static const std::array<CommandRoute, 25> routes = {{
      {"/init", "slash_onboard_action", R::BACKGROUND, A::NOTHING},
      {"/reindex", "slash_rescan_action", R::BACKGROUND, A::NOTHING},
      {"/quit", "slash_exit_action", R::DIRECT, A::NOTHING},
      {"/exit", "slash_exit_action", R::DIRECT, A::NOTHING},
      {"/help", "slash_guide_action", R::DIRECT, A::FIRST_PARAM},
      {"/login", "slash_signin_action", R::BACKGROUND, A::LINES},
      {"/usage", "slash_consumption_action", R::BACKGROUND, A::NOTHING},
      {"/feedback", "slash_remarks_action", R::BACKGROUND, A::NOTHING},
      {"/payment-details", "slash_billing_card_action", R::BACKGROUND, A::NOTHING},
      {"/add-funds", "slash_topup_action", R::BACKGROUND, A::FIRST_PARAM},
      {"/logout", "slash_signout_action", R::DIRECT, A::NOTHING},
      {"/goal", "slash_objective_action", R::BACKGROUND, A::PARAMS},
      {"/epic", "slash_saga_action", R::BACKGROUND, A::PARAMS},
      {"/load-goals", "slash_batch_objectives_action", R::BACKGROUND, A::PARAMS},
      {"/auto-charge", "slash_autopay_action", R::DIRECT, A::PARAMS},
      {"/dev-rate", "slash_hourly_cost_action", R::DIRECT, A::PARAMS},
      {"/auto-commit", "slash_autosave_vcs_action", R::DIRECT, A::PARAMS},
      {"/chat", "slash_dialogue_action", R::BACKGROUND, A::PARAMS},
      {"/clear", "slash_wipe_action", R::DIRECT, A::NOTHING},
      {"/linting", "slash_style_checker_action", R::DIRECT, A::PARAMS},
      {"/logging", "slash_journal_action", R::DIRECT, A::PARAMS},
      {"/testing", "slash_check_suite_action", R::DIRECT, A::PARAMS},
      {"/building", "slash_compile_step_action", R::DIRECT, A::PARAMS},
      {"/upgrade", "slash_selfupdate_action", R::BACKGROUND, A::NOTHING},
      {"/mcp", "slash_toolserver_action", R::BACKGROUND, A::PARAMS},
  }};
  return routes;
}

bool is_valid_command(std::string_view command) { return contains(VALID_COMMANDS, command); }
bool is_login_required(std::string_view command) { return contains(LOGIN_REQUIRED_COMMANDS, command); }
bool is_single_line_command(std::string_view command) { return contains(SINGLE_LINE_COMMANDS, command); }

// Returns false only for an unrecognised command. A refused login still returns true because its
// message has already been shown, and callers then record the input in history and clear it just
// as for a run command.
bool dispatch_command(std::string_view command, std::optional<std::vector<std::string>> lines,
                      std::optional<std::vector<std::string>> params) {
  namespace ch = command_handlers;
  if (!is_valid_command(command)) {
    cout(NOT_RECOGNISED, "red");
    return false;
  }
  if (is_login_required(command) && !login::is_logged_in()) {
    cout("\nYou must be logged in before you can run the " + std::string(command) + " command. Log in using /login",
         "red");
    return true;
  }
  // Tracked only once both checks have passed.
  analytics::track_command(std::string(command), get_state().auth.user_id);

  const auto& routes = COMMAND_ROUTES();
  const auto& route =
      *std::find_if(routes.begin(), routes.end(), [&](const CommandRoute& r) { return r.command == command; });
  const ch::Handler& handler = ch::handler(route.handler);

  // Left default-constructed for NOTHING routes.
  ch::HandlerArgument argument;
  switch (route.argument) {
    case CommandArgument::NOTHING:
      break;
    case CommandArgument::PARAMS:
      argument = std::move(params);
      break;
    case CommandArgument::FIRST_PARAM:
      // The first parameter alone, or nullopt when there are no parameters.
      argument = (params && !params->empty()) ? std::optional<std::string>(params->front()) : std::nullopt;
      break;
    case CommandArgument::LINES:
      argument = std::move(lines);
      break;
  }

  // The route's run kind must match the variant the handler was registered with; a mismatch throws
  // logic_error on first use. Background coroutines are handed to background_task and are not
  // awaited here.
  if (route.runs == CommandRuns::BACKGROUND) {
    auto* run = std::get_if<ch::BackgroundHandler>(&handler);
    if (run == nullptr) {
      throw std::logic_error("The handler " + std::string(route.handler) + " must be registered as a coroutine.");
    }
    background_task((*run)(std::move(argument)));
  } else {
    auto* run = std::get_if<ch::DirectHandler>(&handler);
    if (run == nullptr) {
      throw std::logic_error("The handler " + std::string(route.handler) + " must be registered as a plain function.");
    }
    (*run)(argument);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Clipboard

ClipboardReader set_clipboard_reader(ClipboardReader reader) {
  // Returns the previously installed reader so a caller can put it back afterwards.
  return std::exchange(clipboard_reader(), std::move(reader));
}

namespace {

// One external clipboard program and its way of telling an empty clipboard apart from a failure.
struct ClipboardTool {
  std::vector<std::string> argv;
  // Whether a run that exited 1 with this on stderr means an empty clipboard.
  bool (*reports_empty)(std::string_view err);
};

const std::vector<ClipboardTool>& clipboard_tools() {
  // Tried in this order; the first tool that succeeds or reports an empty clipboard decides the
  // result.
  static const std::vector<ClipboardTool> tools = {
      // "Nothing is copied" (older versions: "No selection"); "No suitable type
      // of content copied" when the offer has no type at all.
      {{"wl-paste", "--no-newline"},
       [](std::string_view err) {
         return err == "Nothing is copied" || err == "No selection" || err == "No suitable type of content copied";
       }},
      // "Error: target STRING not available" (or UTF8_STRING): no owner, or no text.
      {{"xclip", "-selection", "clipboard", "-o"},
       [](std::string_view err) { return err.starts_with("Error: target ") && err.ends_with(" not available"); }},
      // xsel prints nothing and exits 0 on an empty clipboard.
      {{"xsel", "--clipboard", "--output"}, [](std::string_view) { return false; }},
  };
  return tools;
}

}  // namespace

// Each tool gets three seconds. A launch that throws or times out moves on to the next tool. Exit
// status 0 returns stdout, and exit status 1 with a recognised message returns an empty string.
// Any other outcome also tries the next tool, and nullopt means none worked. on_key treats nullopt
// as "unavailable" and an empty string as "nothing to paste".
aio::Task<std::optional<std::string>> read_system_clipboard() {
  for (const auto& tool : clipboard_tools()) {
    proc::RunOptions options;
    options.timeout = std::chrono::seconds(3);
    bool started = true;
    proc::RunResult result;
    try {
      result = co_await proc::run(tool.argv, options);
    } catch (const std::exception&) {
      started = false;
    }
    if (!started || result.timed_out) {
      continue;
    }
    if (result.returncode == 0) {
      co_return result.out;
    }
    // stderr is stripped first so a trailing newline does not defeat the exact comparisons.
    if (result.returncode == 1 && tool.reports_empty(pytext::strip(result.err))) {
      co_return std::string();
    }
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// The input box

InputHost::~InputHost() = default;

RichInputBox::RichInputBox(std::string_view text, std::string id) : tui::TextArea(text, std::move(id)) {}

// Null when there is no app or the app is not an InputHost.
InputHost* RichInputBox::host() const { return dynamic_cast<InputHost*>(app()); }

// Completes the host's pending input future with value. Returns false when there is no host, no
// pending future, or the future is already done. Callers clear the box only on true, so text
// submitted while nothing is waiting stays in place.
bool RichInputBox::resolve_input(const std::string& value) {
  InputHost* window = host();
  if (window == nullptr) {
    return false;
  }
  auto& future = window->pending_input();
  if (!future || future->done()) {
    return false;
  }
  future->set_result(value);
  return true;
}

// Also resets paste state, so placeholder numbering restarts at 1 for the next entry.
void RichInputBox::clear_after_submission() {
  set_text("");
  reset_paste_state();
}

// Typed text is taken only while the box is enabled and not in picker mode.
bool RichInputBox::takes_typed_runs() const { return !disabled() && current_mode() != InputMode::PICKER; }

// Checks run in a fixed order: the abort keys and F2 first, then goal recall and history, then
// picker mode, session resets, Tab, and finally the Enter variants. Picker mode therefore still
// honours the abort keys.
aio::Task<void> RichInputBox::on_key(tui::KeyEvent& event) {
  const std::string& key = event.key;

  // Consumed even when there is no host to abort.
  if (key == "ctrl+r" || key == "meta+r") {
    consume_and_stop(event);
    if (InputHost* window = host()) {
      co_await window->abort_process();
    }
    co_return;
  }

  // Clipboard text is appended at the end of the existing text, not at the cursor.
  if (key == "f2" && current_mode() != InputMode::PICKER) {
    consume(event);
    const ClipboardReader& custom = clipboard_reader();
    std::optional<std::string> clip = custom ? co_await custom() : co_await read_system_clipboard();
    if (!clip) {
      cout("\nClipboard functionality is not available.", "yellow");
    } else if (!clip->empty()) {
      set_text(text() + *clip);  // the cursor goes to the end
    }
    co_return;
  }

  // Only on an empty single-line box. The key is consumed even when no goal is stored.
  if (key == "up" && current_mode() == InputMode::WAITING_FOR_GOAL && line_count() == 1 && line(0).empty()) {
    consume(event);
    if (std::optional<std::string> goal = load_last_goal(); goal && !goal->empty()) {
      set_text(*goal);
    }
    co_return;
  }

  // History applies only in COMMAND mode. When navigation does nothing, for example with empty
  // history or Down while not browsing, the key falls through to the checks below.
  if ((key == "up" || key == "down") && app() != nullptr && current_mode() == InputMode::COMMAND) {
    bool used = key == "up" ? _navigate_history_up(*this, event) : _navigate_history_down(*this, event);
    if (used) {
      co_return;
    }
  }

  // Every key is swallowed in picker mode; see handle_picker.
  if (current_mode() == InputMode::PICKER) {
    handle_picker(event);
    co_return;
  }

  // Must run before the Tab branch. The slash session always ends, the directive session ends only
  // if the token at the cursor changed, only the current mode's '@' session ends, and paste
  // entries whose placeholder was edited are dropped.
  if (is_reset_key(event)) {
    reset_tab_completion();
    maybe_reset_dir_tab_session();
    reset_at_tab_session_for_mode(current_mode());
    clear_pasted_content_if_modified();
  }

  // In waiting modes, directive completion is tried first, then '@' paths in waiting or chat modes
  // (continuing a session before starting one), then slash completion. If handle_tab_key declines,
  // the key is not consumed.
  if (key == "tab" || key == "shift+tab") {
    bool backwards = key == "shift+tab";
    InputMode mode = current_mode();
    bool waiting = mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT;
    if (waiting && handle_goal_directive_tab_key(event, backwards)) {
      co_return;
    }
    if (waiting || mode == InputMode::CHAT) {
      if (continue_at_tab_session(event, backwards) || start_at_tab_session_from_cursor(event, backwards)) {
        co_return;
      }
    }
    handle_tab_key(event, backwards);
    co_return;
  }

  if (key == "enter") {
    handle_enter(event);
  } else if (is_ctrl_enter_key(key)) {
    handle_ctrl_enter(event);
  }
  co_return;
}

// Key names are lower-cased before matching, so "Y" matches a choice "y". A match resolves the
// pending input and returns to COMMAND mode. The box is cleared and the key consumed in every
// case, so non-choice keys are discarded.
void RichInputBox::handle_picker(tui::KeyEvent& event) {
  std::string key = pytext::lower(event.key);
  if (InputHost* window = host()) {
    const auto& keys = window->choice_keys();
    if (keys && std::find(keys->begin(), keys->end(), key) != keys->end()) {
      resolve_input(key);
      get_workflow_state().input_mode = InputMode::COMMAND;
    }
  }
  clear_after_submission();
  consume(event);
}

// Plain Enter submits only in CHAT mode (chat commands only) and in COMMAND mode (recognised
// commands only). In every other case the event is left unconsumed for the widget's default
// handling. Paste placeholders are expanded first.
void RichInputBox::handle_enter(tui::KeyEvent& event) {
  std::string expanded = maybe_restore_pasted_content(text());
  InputMode mode = current_mode();
  if (mode == InputMode::CHAT) {
    std::string trimmed = pytext::strip(expanded);
    std::vector<std::string> words = pytext::split(trimmed);
    // The first word decides, but the whole trimmed text is sent, and only when an input is
    // pending.
    if (!words.empty() && is_chat_command(pytext::lower(words.front())) && resolve_input(trimmed)) {
      clear_after_submission();
      consume(event);
    }
    return;
  }
  if (mode != InputMode::COMMAND) {
    return;
  }
  std::string trimmed = pytext::strip(expanded);
  std::optional<ParsedCommand> parsed = parse_command(trimmed);
  if (!parsed) {
    return;
  }
  std::string word = pytext::lower(parsed->command);
  // No lines are passed here, so a LINES-argument command such as /login gets nullopt when sent
  // with plain Enter.
  if (is_single_line_command(word) && dispatch_command(word, std::nullopt, parsed->params)) {
    _append_to_history(*this, trimmed);
    clear_after_submission();
    consume(event);
  }
}

void RichInputBox::handle_ctrl_enter(tui::KeyEvent& event) {
  // Placeholders are expanded before stripping, so pasted content is submitted in full.
  std::string submitted = pytext::strip(maybe_restore_pasted_content(text()));
  switch (current_mode()) {
    case InputMode::COMMAND: {
      // Empty input is left alone; this also guarantees splitlines returns at least one line for
      // lines.front().
      if (submitted.empty()) {
        return;
      }
      // The full line list, including the command line itself, is passed to LINES handlers.
      std::vector<std::string> lines = pytext::splitlines(submitted);
      std::optional<ParsedCommand> parsed = parse_command(pytext::strip(lines.front()));
      if (!parsed || !is_valid_command(pytext::lower(parsed->command))) {
        // An unknown command is consumed here, unlike with plain Enter, but the text stays in the
        // box for editing.
        cout(NOT_RECOGNISED, "red");
        consume(event);
        return;
      }
      if (dispatch_command(pytext::lower(parsed->command), lines, parsed->params)) {
        _append_to_history(*this, submitted);
        clear_after_submission();
        consume(event);
      }
      return;
    }
    case InputMode::WAITING_FOR_TEXT:
    case InputMode::WAITING_FOR_GOAL:
      if (resolve_input(submitted)) {
        clear_after_submission();
        // Waiting modes return to COMMAND after one answer; CHAT below stays in CHAT.
        get_workflow_state().input_mode = InputMode::COMMAND;
        consume(event);
      }
      return;
    case InputMode::CHAT:
      if (resolve_input(submitted)) {
        clear_after_submission();
        consume(event);
      }
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Offsets and ranges

long long RichInputBox::cursor_absolute_index() const {
  // Code-point offset into the whole text, counting each line break as one. Row and column are
  // clamped to existing text. For example, lines "ab" and "cde" with the cursor at row 1, column 2
  // give 2 + 1 + 2 = 5.
  tui::Location at = cursor_location();
  int last_row = line_count() - 1;
  int row = std::clamp(at.row, 0, last_row);
  long long start = 0;
  for (int r = 0; r < row; ++r) {
    start += static_cast<long long>(pytext::cp_len(line(r))) + 1;
  }
  long long length = static_cast<long long>(pytext::cp_len(line(row)));
  return start + std::clamp<long long>(at.column, 0, length);
}

// Inverse of cursor_absolute_index: the row is the number of '\n' before the index, and the column
// is the code-point count after the last one. Index 5 in "ab\ncde" gives row 1, column 2.
tui::Location RichInputBox::cursor_location_from_index(long long index) const {
  std::string whole = text();
  long long length = static_cast<long long>(pytext::cp_len(whole));
  index = std::clamp<long long>(index, 0, length);
  std::string before = pytext::cp_slice(whole, 0, index);
  int row = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_feed = before.rfind('\n');
  long long column = last_feed == std::string::npos
                         ? index
                         : static_cast<long long>(pytext::cp_len(std::string_view(before).substr(last_feed + 1)));
  return tui::Location{row, static_cast<int>(column)};
}

// Indices are code points, clamped so that start <= end <= length, and the cursor lands just after
// the replacement. In "fix #te now", replacing [4, 7) with "#tests " puts the cursor at 4 + 7 =
// 11.
void RichInputBox::replace_text_range(long long start, long long end, std::string_view replacement) {
  std::string whole = text();
  long long length = static_cast<long long>(pytext::cp_len(whole));
  start = std::clamp<long long>(start, 0, length);
  end = std::clamp<long long>(end, start, length);
  set_text(pytext::cp_slice(whole, 0, start) + std::string(replacement) + pytext::cp_slice(whole, end));
  set_cursor_location(cursor_location_from_index(start + static_cast<long long>(pytext::cp_len(replacement))));
}

// ---------------------------------------------------------------------------
// Large pastes

namespace detail {
long long paste_line_count(std::string_view text) { return static_cast<long long>(pytext::splitlines(text).size()); }
}  // namespace detail

// Pastes with at most PASTE_THRESHOLD_LINES lines go through the default handling. Larger ones are
// inserted as a placeholder such as "[paste #1, 120 lines]" while the real text is kept in
// pastes_map. The event is stopped so the raw text is not inserted as well.
void RichInputBox::on_paste(tui::PasteEvent& event) {
  if (event.text.empty()) {
    return;
  }
  long long count = detail::paste_line_count(event.text);
  if (count <= PASTE_THRESHOLD_LINES) {
    return;
  }
  std::string placeholder = "[paste #" + std::to_string(next_paste_number) + ", " + std::to_string(count) + " lines]";
  pastes_map.emplace_back(placeholder, event.text);
  ++next_paste_number;
  insert(placeholder);
  event.stop();
  event.prevent_default();
}

// Every occurrence of each recorded placeholder is replaced by its content, in the order the
// pastes were made.
std::string RichInputBox::maybe_restore_pasted_content(std::string user_input) const {
  for (const auto& [placeholder, content] : pastes_map) {
    if (user_input.find(placeholder) != std::string::npos) {
      user_input = replace_all(std::move(user_input), placeholder, content);
    }
  }
  return user_input;
}

void RichInputBox::reset_paste_state() {
  pastes_map.clear();
  next_paste_number = 1;
}

// An entry whose placeholder no longer appears verbatim, for example after one character of it is
// deleted, is dropped. Any leftover placeholder text is then submitted literally.
void RichInputBox::clear_pasted_content_if_modified() {
  if (pastes_map.empty()) {
    return;
  }
  std::string current = text();
  std::erase_if(pastes_map, [&](const auto& entry) { return current.find(entry.first) == std::string::npos; });
}

// ---------------------------------------------------------------------------
// Command history

std::vector<std::string>& _ensure_history_for_widget(RichInputBox& widget) { return widget.command_history; }

// Consecutive duplicates are skipped case-insensitively. The browsing index is cleared so the next
// Up starts from the newest entry.
void _append_to_history(RichInputBox& widget, const std::string& entry) {
  auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || pytext::lower(history.back()) != pytext::lower(entry)) {
    history.push_back(entry);
  }
  widget.history_index.reset();
}

// Starts at the newest entry, then moves one older per call and stays at 0. With three entries,
// the index goes nullopt, 2, 1, 0, 0.
std::optional<long long> _compute_up_index(RichInputBox& widget) {
  const auto& history = _ensure_history_for_widget(widget);
  if (history.empty()) {
    return std::nullopt;
  }
  if (!widget.history_index) {
    return static_cast<long long>(history.size()) - 1;
  }
  return std::max<long long>(*widget.history_index - 1, 0);
}

// nullopt when not browsing or when already at the newest entry.
std::optional<long long> _compute_down_index(RichInputBox& widget) {
  const auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || !widget.history_index) {
    return std::nullopt;
  }
  long long next = *widget.history_index + 1;
  if (next >= static_cast<long long>(history.size())) {
    return std::nullopt;
  }
  return next;
}

void _apply_history_entry(RichInputBox& widget, long long idx, tui::KeyEvent& event) {
  // at() bounds-checks the index; the cursor then moves to the end of the recalled text.
  widget.set_text(_ensure_history_for_widget(widget).at(static_cast<std::size_t>(idx)));
  widget.set_cursor_location(widget.document_end());
  consume_and_stop(event);
}

bool _navigate_history_up(RichInputBox& widget, tui::KeyEvent& event) {
  std::optional<long long> idx = _compute_up_index(widget);
  if (!idx) {
    return false;
  }
  widget.history_index = idx;
  _apply_history_entry(widget, *idx, event);
  return true;
}

// Down while not browsing returns false, so the key moves the cursor normally. Down past the
// newest entry leaves browsing and empties the box.
bool _navigate_history_down(RichInputBox& widget, tui::KeyEvent& event) {
  if (_ensure_history_for_widget(widget).empty() || !widget.history_index) {
    return false;
  }
  std::optional<long long> idx = _compute_down_index(widget);
  if (!idx) {
    widget.history_index.reset();
    widget.set_text("");
    consume_and_stop(event);
    return true;
  }
  widget.history_index = idx;
  _apply_history_entry(widget, *idx, event);
  return true;
}

// ---------------------------------------------------------------------------
// Slash-command completion

bool RichInputBox::handle_tab_key(tui::KeyEvent& event, bool backwards) {
  InputMode mode = current_mode();
  if (mode != InputMode::COMMAND && mode != InputMode::CHAT) {
    return false;
  }
  if (!get_cursor_at_end()) {
    return false;
  }
  std::string current = pytext::strip(text());
  if (!current.starts_with('/')) {
    return false;
  }
  std::string prefix = pytext::lower(current);
  if (tab_prefix && !tab_prefix->empty() && tab_candidates && !tab_candidates->empty()) {
    advance_tab_session_and_apply(event, backwards);
    return true;
  }
  std::vector<std::string> candidates = compute_candidates_for_prefix(prefix);
  if (candidates.empty()) {
    return false;
  }
  start_tab_session(prefix, std::move(candidates), event, backwards);
  return true;
}

bool RichInputBox::get_cursor_at_end() const {
  // Compares the column with the length of the whole text. For single-line input, this means the
  // cursor sits after the last character.
  return static_cast<std::size_t>(cursor_location().column) == pytext::cp_len(text());
}

// Case-insensitive prefix match over commands and their "command sub" pairs. The set removes
// duplicates and sorts. Since handle_tab_key strips the text, "/mcp " arrives as "/mcp" and yields
// "/mcp", "/mcp list", "/mcp reload", provided "/mcp" is in base.
std::vector<std::string> RichInputBox::compute_candidates_for_prefix(const std::string& prefix_lower) const {
  bool chat = current_mode() == InputMode::CHAT;
  const std::vector<std::string> chat_words =
      chat ? chat_command_handlers::chat_command_words() : std::vector<std::string>{};
  std::vector<std::string_view> base =
      chat ? std::vector<std::string_view>(chat_words.begin(), chat_words.end())
           : std::vector<std::string_view>(VALID_COMMANDS.begin(), VALID_COMMANDS.end());
  const SubcommandTable& subcommands = chat ? CHAT_SUBCOMMAND_MAP() : SUBCOMMAND_MAP();
  std::string match = pytext::lower(prefix_lower);
  std::set<std::string> found;
  for (std::string_view command : base) {
    if (pytext::lower(command).starts_with(match)) {
      found.emplace(command);
    }
    auto row = std::find_if(subcommands.begin(), subcommands.end(), [&](const auto& r) { return r.first == command; });
    if (row != subcommands.end()) {
      for (const auto& sub : row->second) {
        std::string pair = std::string(command) + " " + sub;
        if (pytext::lower(pair).starts_with(match)) {
          found.insert(std::move(pair));
        }
      }
    }
  }
  return {found.begin(), found.end()};  // byte order is code point order
}

void RichInputBox::start_tab_session(const std::string& prefix_lower, std::vector<std::string> candidates,
                                     tui::KeyEvent& event, bool backwards) {
  tab_prefix = prefix_lower;
  tab_candidates = std::move(candidates);
  // Shift+Tab starts from the last candidate, plain Tab from the first.
  tab_index = backwards ? static_cast<long long>(tab_candidates->size()) - 1 : 0;
  apply_completion((*tab_candidates)[static_cast<std::size_t>(tab_index)], event);
}

void RichInputBox::advance_tab_session_and_apply(tui::KeyEvent& event, bool backwards) {
  if (!tab_candidates || tab_candidates->empty()) {
    return;
  }
  tab_index = wrap_index(tab_index, backwards ? -1 : 1, tab_candidates->size());
  apply_completion((*tab_candidates)[static_cast<std::size_t>(tab_index)], event);
}

// Replaces the whole text with the candidate plus a space and puts the cursor after it on the
// first row.
void RichInputBox::apply_completion(const std::string& command, tui::KeyEvent& event) {
  std::string completed = command + " ";
  set_text(completed);
  set_cursor_location({0, static_cast<int>(pytext::cp_len(completed))});
  consume_and_stop_key(event);
}

void RichInputBox::reset_tab_completion() {
  tab_prefix.reset();
  tab_candidates.reset();
  tab_index = 0;
}

// ---------------------------------------------------------------------------
// Goal-directive completion

bool RichInputBox::handle_goal_directive_tab_key(tui::KeyEvent& event, bool backwards) {
  // Continuing takes priority, so repeated Tabs cycle through the candidates found by the first
  // Tab.
  if (continue_dir_tab_session(event, backwards)) {
    return true;
  }
  return start_dir_tab_session_from_cursor(event, backwards);
}

bool RichInputBox::continue_dir_tab_session(tui::KeyEvent& event, bool backwards) {
  // Continues whenever a session exists; maybe_reset_dir_tab_session decides when one ends.
  if (dir_tab_prefix && dir_tab_candidates && !dir_tab_candidates->empty()) {
    advance_dir_tab_session_and_apply(event, backwards);
    return true;
  }
  return false;
}

bool RichInputBox::start_dir_tab_session_from_cursor(tui::KeyEvent& event, bool backwards) {
  auto context = directive_prefix_at_cursor();
  if (!context) {
    return false;
  }
  auto& [prefix, hash, token_end] = *context;
  std::vector<std::string> candidates = compute_directive_candidates_for_prefix(prefix);
  if (candidates.empty()) {
    return false;
  }
  start_dir_tab_session(prefix, std::move(candidates), hash, token_end, event, backwards);
  return true;
}

// Returns the lower-cased text between '#' and the cursor, the '#' index, and the token end. The
// cursor must be at the token's end. For "fix #Te" with the cursor at 7, this gives ("te", 4, 7).
// A bare "#" yields an empty prefix, which matches every directive.
std::optional<std::tuple<std::string, long long, long long>> RichInputBox::directive_prefix_at_cursor() const {
  std::u32string whole = to_u32(text());
  long long cursor = cursor_absolute_index();
  std::optional<long long> hash = hash_candidate_position(whole, cursor);
  if (!hash) {
    return std::nullopt;
  }
  long long token_end = next_whitespace_index(whole, *hash + 1);
  if (cursor != token_end) {
    return std::nullopt;
  }
  std::string prefix = pytext::lower(to_utf8(std::u32string_view(whole).substr(
      static_cast<std::size_t>(*hash + 1), static_cast<std::size_t>(cursor - *hash - 1))));
  return std::tuple{prefix, *hash, token_end};
}

// Finds the last '#' before the cursor on the cursor's line. It must begin the line or follow
// whitespace, so "a#b" is rejected.
std::optional<long long> RichInputBox::hash_candidate_position(std::u32string_view text, long long cursor_abs) {
  cursor_abs = std::clamp<long long>(cursor_abs, 0, static_cast<long long>(text.size()));
  std::u32string_view before = text.substr(0, static_cast<std::size_t>(cursor_abs));
  std::size_t feed = before.rfind(U'\n');
  std::size_t line_start = feed == std::u32string_view::npos ? 0 : feed + 1;
  std::size_t hash = before.rfind(U'#');
  if (hash == std::u32string_view::npos || hash < line_start) {
    return std::nullopt;
  }
  if (hash != line_start && !pytext::isspace(text[hash - 1])) {
    return std::nullopt;
  }
  return static_cast<long long>(hash);
}

// Returns text.size() when no whitespace follows start.
long long RichInputBox::next_whitespace_index(std::u32string_view text, long long start) {
  for (std::size_t i = static_cast<std::size_t>(std::max<long long>(start, 0)); i < text.size(); ++i) {
    if (pytext::isspace(text[i])) {
      return static_cast<long long>(i);
    }
  }
  return static_cast<long long>(text.size());
}

std::vector<std::string> RichInputBox::compute_directive_candidates_for_prefix(
    const std::optional<std::string>& prefix_lower) {
  // An absent prefix matches every directive name.
  std::string prefix = prefix_lower.value_or("");
  std::vector<std::string> names;
  for (const auto& [name, directive] : env::CLI_DIRECTIVES) {
    if (pytext::lower(name).starts_with(prefix)) {
      names.emplace_back(name);
    }
  }
  // The names are distinct in lower case, so the order is total.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return pytext::lower(a) < pytext::lower(b); });
  return names;
}

// Records the '#' position and the end of the inserted text, so the next Tab replaces exactly the
// previous completion.
void RichInputBox::start_dir_tab_session(const std::string& prefix_lower, std::vector<std::string> candidates,
                                         long long hash_abs_index, long long token_end_abs_index, tui::KeyEvent& event,
                                         bool backwards) {
  dir_tab_prefix = prefix_lower;
  dir_tab_candidates = std::move(candidates);
  dir_tab_index = backwards ? static_cast<long long>(dir_tab_candidates->size()) - 1 : 0;
  dir_tab_hash_index = hash_abs_index;
  dir_tab_token_end = apply_directive_completion((*dir_tab_candidates)[static_cast<std::size_t>(dir_tab_index)],
                                                 hash_abs_index, token_end_abs_index, event);
}

void RichInputBox::advance_dir_tab_session_and_apply(tui::KeyEvent& event, bool backwards) {
  // Uses the stored end of the last insertion rather than the cursor position.
  if (!dir_tab_candidates || dir_tab_candidates->empty() || !dir_tab_token_end) {
    return;
  }
  dir_tab_index = wrap_index(dir_tab_index, backwards ? -1 : 1, dir_tab_candidates->size());
  dir_tab_token_end = apply_directive_completion((*dir_tab_candidates)[static_cast<std::size_t>(dir_tab_index)],
                                                 dir_tab_hash_index.value_or(0), *dir_tab_token_end, event);
}

long long RichInputBox::apply_directive_completion(const std::string& directive_name, long long hash_abs_index,
                                                   long long token_end_abs_index, tui::KeyEvent& event) {
  const env::CliDirective* directive = env::CLI_DIRECTIVES.find(directive_name);
  // Directives that accept a value get "(" so the value can be typed next; others get a trailing
  // space.
  std::string replacement = "#" + directive_name + (directive != nullptr && directive->accept_value ? "(" : " ");
  replace_text_range(hash_abs_index, token_end_abs_index, replacement);
  consume_and_stop_key(event);
  // New token end. For a '#' at 4 and "#tests ", this gives 4 + 7 = 11.
  return hash_abs_index + static_cast<long long>(pytext::cp_len(replacement));
}

void RichInputBox::reset_dir_tab_session() {
  dir_tab_prefix.reset();
  dir_tab_candidates.reset();
  dir_tab_index = 0;
  dir_tab_hash_index.reset();
  dir_tab_token_end.reset();
}

// The session survives only while the token at the cursor still lower-cases to the prefix that
// started it. After a completion such as "#tests " the cursor at 11 is past the token end at 10,
// so the next editing key ends the session.
void RichInputBox::maybe_reset_dir_tab_session() {
  if (!dir_tab_prefix) {
    return;
  }
  auto context = directive_prefix_at_cursor();
  if (!context || std::get<0>(*context) != *dir_tab_prefix) {
    reset_dir_tab_session();
  }
}

// ---------------------------------------------------------------------------
// Project-path completion

std::optional<std::tuple<std::string, long long, long long>> RichInputBox::at_prefix_at_cursor() const {
  // Finds the last '@' before the cursor. It must not follow a word character, so "me@host" is
  // skipped. No whitespace may sit between '@' and the cursor, and an empty prefix is rejected.
  // "see @Src/ma" gives prefix "src/ma".
  std::u32string whole = to_u32(text());
  long long cursor = std::clamp<long long>(cursor_absolute_index(), 0, static_cast<long long>(whole.size()));
  std::u32string_view before = std::u32string_view(whole).substr(0, static_cast<std::size_t>(cursor));
  std::size_t at = before.rfind(U'@');
  if (at == std::u32string_view::npos) {
    return std::nullopt;
  }
  if (at > 0 && is_word_char(whole[at - 1])) {
    return std::nullopt;
  }
  long long token_end = next_whitespace_index(whole, static_cast<long long>(at) + 1);
  if (cursor != token_end) {
    return std::nullopt;
  }
  std::u32string_view prefix = before.substr(at + 1);
  if (prefix.empty()) {
    return std::nullopt;
  }
  return std::tuple{pytext::lower(to_utf8(prefix)), static_cast<long long>(at), token_end};
}

std::vector<std::string> RichInputBox::compute_repo_candidates_for_prefix(const std::string& prefix_lower) {
  const auto& files = get_project_state().project_files;
  // With no known project files, there is nothing to match against.
  if (files.empty()) {
    return {};
  }
  return completions::get_repo_path_candidates(files, prefix_lower);
}

bool RichInputBox::start_at_tab_session_from_cursor(tui::KeyEvent& event, bool backwards) {
  auto token = at_prefix_at_cursor();
  if (!token) {
    return false;
  }
  auto& [prefix, at, token_end] = *token;
  std::vector<std::string> candidates = compute_repo_candidates_for_prefix(prefix);
  if (candidates.empty()) {
    return false;
  }
  return start_at_tab_session(prefix, std::move(candidates), at, token_end, event, backwards);
}

// Sessions are kept per input mode, so CHAT and waiting-mode sessions do not disturb each other.
// The prefix argument is not used.
bool RichInputBox::start_at_tab_session(const std::string&, std::vector<std::string> candidates, long long at_abs_index,
                                        long long token_end_abs_index, tui::KeyEvent& event, bool backwards) {
  InputMode mode = current_mode();
  long long index = backwards ? static_cast<long long>(candidates.size()) - 1 : 0;
  std::string path = candidates[static_cast<std::size_t>(index)];
  at_tab_candidates_by_mode[mode] = std::move(candidates);
  at_tab_index_by_mode[mode] = index;
  at_tab_at_abs_by_mode[mode] = at_abs_index;
  at_tab_token_end_by_mode[mode] = apply_at_completion(path, at_abs_index, token_end_abs_index, event);
  return true;
}

bool RichInputBox::continue_at_tab_session(tui::KeyEvent& event, bool backwards) {
  auto it = at_tab_candidates_by_mode.find(current_mode());
  if (it == at_tab_candidates_by_mode.end() || it->second.empty()) {
    return false;
  }
  return advance_at_tab_session_and_apply(event, backwards);
}

bool RichInputBox::advance_at_tab_session_and_apply(tui::KeyEvent& event, bool backwards) {
  InputMode mode = current_mode();
  auto it = at_tab_candidates_by_mode.find(mode);
  if (it == at_tab_candidates_by_mode.end() || it->second.empty()) {
    return false;
  }
  // All four per-mode maps are filled together at session start and erased together, so these
  // lookups find existing entries.
  long long index = wrap_index(at_tab_index_by_mode[mode], backwards ? -1 : 1, it->second.size());
  at_tab_index_by_mode[mode] = index;
  at_tab_token_end_by_mode[mode] = apply_at_completion(
      it->second[static_cast<std::size_t>(index)], at_tab_at_abs_by_mode[mode], at_tab_token_end_by_mode[mode], event);
  return true;
}

long long RichInputBox::apply_at_completion(const std::string& path, long long at_abs_index,
                                            long long token_end_abs_index, tui::KeyEvent& event) {
  std::string insertion = completions::format_path_for_insertion(path);
  // Replaces only the text after '@', so the '@' stays. Returns the end of the insertion for the
  // next cycle.
  replace_text_range(at_abs_index + 1, token_end_abs_index, insertion);
  consume_and_stop_key(event);
  return at_abs_index + 1 + static_cast<long long>(pytext::cp_len(insertion));
}

// Clears only the given mode's session; sessions of other modes remain.
void RichInputBox::reset_at_tab_session_for_mode(InputMode mode) {
  at_tab_candidates_by_mode.erase(mode);
  at_tab_index_by_mode.erase(mode);
  at_tab_at_abs_by_mode.erase(mode);
  at_tab_token_end_by_mode.erase(mode);
}

}  // namespace quarvo
