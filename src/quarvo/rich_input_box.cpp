#include "quarvo/rich_input_box.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/proc/process.hpp"
#include "platform/pytext/text.hpp"
#include "platform/tui/app.hpp"
#include "quarvo/console.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo {

namespace {

constexpr std::string_view NOT_RECOGNISED = "\nCommand not recognised. Type '/help' for a list of commands.";

constexpr std::array<std::string_view, 11> LOGIN_REQUIRED_COMMANDS = {
    "/init",       "/reindex",    "/usage", "/feedback", "/payment-details", "/add-funds",
    "/goal",       "/epic",       "/load-goals", "/auto-charge", "/chat"};

constexpr std::array<std::string_view, 25> SINGLE_LINE_COMMANDS = VALID_COMMANDS;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

InputMode current_mode() { return get_workflow_state().input_mode; }

bool is_reset_key(const tui::KeyEvent& event) {
  static constexpr std::array<std::string_view, 6> keys = {"left", "right", "home", "end", "backspace", "delete"};
  if (contains(keys, event.key)) {
    return true;
  }
  return pytext::cp_len(event.key) == 1 && !pytext::isspace(event.key);
}

bool is_ctrl_enter_key(std::string_view key) {
  static constexpr std::array<std::string_view, 6> keys = {"ctrl+j",  "ctrl+s",  "ctrl+enter",
                                                           "ctrl+return", "meta+s", "meta+enter"};
  return contains(keys, key);
}

void consume(tui::KeyEvent& event) { event.prevent_default(); }

void consume_and_stop(tui::KeyEvent& event) {
  event.prevent_default();
  event.stop();
}

ClipboardReader& clipboard_reader() {
  static ClipboardReader reader;
  return reader;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return text;
  }
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command tables and the router

const SubcommandTable& SUBCOMMAND_MAP() {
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
  static const SubcommandTable table = {{"/thinking", {"more", "fast", "max", "default"}}};
  return table;
}

bool is_chat_command(std::string_view word) { return contains(CHAT_COMMAND_WORDS, word); }

const std::array<CommandRoute, 25>& COMMAND_ROUTES() {
  using R = CommandRuns;
  using A = CommandArgument;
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

bool dispatch_command(std::string_view command, std::optional<std::vector<std::string>> lines,
                      std::optional<std::vector<std::string>> params) {
  namespace ch = command_handlers;
  if (!is_valid_command(command)) {
    cout(NOT_RECOGNISED, "red");
    return false;
  }
  if (is_login_required(command) && !ch::is_logged_in()) {
    cout("\nYou must be logged in before you can run the " + std::string(command) +
             " command. Log in using /login",
         "red");
    return true;
  }
  ch::track_command(std::string(command), get_state().auth.user_id);

  const auto& routes = COMMAND_ROUTES();
  const auto& route = *std::find_if(routes.begin(), routes.end(), [&](const CommandRoute& r) { return r.command == command; });
  std::optional<ch::Handler> handler = ch::find_handler(route.handler);
  if (!handler) {
    cout("\nThe " + std::string(command) + " command is not available yet.", "red");
    return true;
  }

  ch::HandlerArgument argument;
  switch (route.argument) {
    case CommandArgument::NOTHING:
      break;
    case CommandArgument::PARAMS:
      argument = std::move(params);
      break;
    case CommandArgument::FIRST_PARAM:
      argument = (params && !params->empty()) ? std::optional<std::string>(params->front()) : std::nullopt;
      break;
    case CommandArgument::LINES:
      argument = std::move(lines);
      break;
  }

  if (route.runs == CommandRuns::BACKGROUND) {
    auto* run = std::get_if<ch::BackgroundHandler>(&*handler);
    if (run == nullptr) {
      throw std::logic_error("The handler " + std::string(route.handler) + " must be registered as a coroutine.");
    }
    background_task((*run)(std::move(argument)));
  } else {
    auto* run = std::get_if<ch::DirectHandler>(&*handler);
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
  return std::exchange(clipboard_reader(), std::move(reader));
}

aio::Task<std::optional<std::string>> read_system_clipboard() {
  static const std::vector<std::vector<std::string>> tools = {
      {"wl-paste", "--no-newline"},
      {"xclip", "-selection", "clipboard", "-o"},
      {"xsel", "--clipboard", "--output"},
  };
  for (const auto& argv : tools) {
    proc::RunOptions options;
    options.timeout = std::chrono::seconds(3);
    bool started = true;
    proc::RunResult result;
    try {
      result = co_await proc::run(argv, options);
    } catch (const std::exception&) {
      started = false;
    }
    if (started && !result.timed_out && result.returncode == 0) {
      co_return result.out;
    }
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// The input box

InputHost::~InputHost() = default;

RichInputBox::RichInputBox(std::string_view text, std::string id) : tui::TextArea(text, std::move(id)) {}

InputHost* RichInputBox::host() const { return dynamic_cast<InputHost*>(app()); }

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

void RichInputBox::clear_after_submission() {
  set_text("");
  _reset_paste_state();
}

aio::Task<void> RichInputBox::on_key(tui::KeyEvent& event) {
  const std::string& key = event.key;

  if (key == "ctrl+r" || key == "meta+r") {
    consume_and_stop(event);
    if (InputHost* window = host()) {
      co_await window->abort_process();
    }
    co_return;
  }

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

  if (key == "up" && current_mode() == InputMode::WAITING_FOR_GOAL && text().empty()) {
    consume(event);
    if (std::optional<std::string> goal = load_last_goal(); goal && !goal->empty()) {
      set_text(*goal);
    }
    co_return;
  }

  if ((key == "up" || key == "down") && app() != nullptr && current_mode() == InputMode::COMMAND) {
    bool used = key == "up" ? _navigate_history_up(*this, event) : _navigate_history_down(*this, event);
    if (used) {
      co_return;
    }
  }

  if (current_mode() == InputMode::PICKER) {
    handle_picker(event);
    co_return;
  }

  if (is_reset_key(event)) {
    _clear_pasted_content_if_modified();
  }

  if (key == "enter") {
    handle_enter(event);
  } else if (is_ctrl_enter_key(key)) {
    handle_ctrl_enter(event);
  }
  co_return;
}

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

void RichInputBox::handle_enter(tui::KeyEvent& event) {
  std::string expanded = _maybe_restore_pasted_content(text());
  InputMode mode = current_mode();
  if (mode == InputMode::CHAT) {
    std::string trimmed = pytext::strip(expanded);
    std::vector<std::string> words = pytext::split(trimmed);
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
  if (is_single_line_command(word) && dispatch_command(word, std::nullopt, parsed->params)) {
    _append_to_history(*this, trimmed);
    clear_after_submission();
    consume(event);
  }
}

void RichInputBox::handle_ctrl_enter(tui::KeyEvent& event) {
  std::string submitted = pytext::strip(_maybe_restore_pasted_content(text()));
  switch (current_mode()) {
    case InputMode::COMMAND: {
      if (submitted.empty()) {
        return;
      }
      std::vector<std::string> lines = pytext::splitlines(submitted);
      std::optional<ParsedCommand> parsed = parse_command(pytext::strip(lines.front()));
      if (!parsed || !is_valid_command(pytext::lower(parsed->command))) {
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

long long RichInputBox::_cursor_absolute_index() const {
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

tui::Location RichInputBox::_cursor_location_from_index(long long index) const {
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

void RichInputBox::_replace_text_range(long long start, long long end, std::string_view replacement) {
  std::string whole = text();
  long long length = static_cast<long long>(pytext::cp_len(whole));
  start = std::clamp<long long>(start, 0, length);
  end = std::clamp<long long>(end, start, length);
  set_text(pytext::cp_slice(whole, 0, start) + std::string(replacement) + pytext::cp_slice(whole, end));
  set_cursor_location(_cursor_location_from_index(start + static_cast<long long>(pytext::cp_len(replacement))));
}

// ---------------------------------------------------------------------------
// Large pastes

namespace detail {
long long paste_line_count(std::string_view text) {
  return static_cast<long long>(pytext::splitlines(text).size());
}
}  // namespace detail

void RichInputBox::on_paste(tui::PasteEvent& event) {
  if (event.text.empty()) {
    return;
  }
  long long count = detail::paste_line_count(event.text);
  if (count <= PASTE_THRESHOLD_LINES) {
    return;
  }
  std::string placeholder =
      "[paste #" + std::to_string(_next_paste_number) + ", " + std::to_string(count) + " lines]";
  _pastes_map.emplace_back(placeholder, event.text);
  ++_next_paste_number;
  insert(placeholder);
  event.stop();
  event.prevent_default();
}

std::string RichInputBox::_maybe_restore_pasted_content(std::string user_input) const {
  for (const auto& [placeholder, content] : _pastes_map) {
    if (user_input.find(placeholder) != std::string::npos) {
      user_input = replace_all(std::move(user_input), placeholder, content);
    }
  }
  return user_input;
}

void RichInputBox::_reset_paste_state() {
  _pastes_map.clear();
  _next_paste_number = 1;
}

void RichInputBox::_clear_pasted_content_if_modified() {
  std::string current = text();
  std::erase_if(_pastes_map, [&](const auto& entry) { return current.find(entry.first) == std::string::npos; });
}

// ---------------------------------------------------------------------------
// Command history

std::vector<std::string>& _ensure_history_for_widget(RichInputBox& widget) { return widget._command_history; }

void _append_to_history(RichInputBox& widget, const std::string& entry) {
  auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || pytext::lower(history.back()) != pytext::lower(entry)) {
    history.push_back(entry);
  }
  widget._history_index.reset();
}

std::optional<long long> _compute_up_index(RichInputBox& widget) {
  const auto& history = _ensure_history_for_widget(widget);
  if (history.empty()) {
    return std::nullopt;
  }
  if (!widget._history_index) {
    return static_cast<long long>(history.size()) - 1;
  }
  return std::max<long long>(*widget._history_index - 1, 0);
}

std::optional<long long> _compute_down_index(RichInputBox& widget) {
  const auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || !widget._history_index) {
    return std::nullopt;
  }
  long long next = *widget._history_index + 1;
  if (next >= static_cast<long long>(history.size())) {
    return std::nullopt;
  }
  return next;
}

void _apply_history_entry(RichInputBox& widget, long long idx, tui::KeyEvent& event) {
  widget.set_text(_ensure_history_for_widget(widget).at(static_cast<std::size_t>(idx)));
  widget.set_cursor_location(widget.document_end());
  consume_and_stop(event);
}

bool _navigate_history_up(RichInputBox& widget, tui::KeyEvent& event) {
  std::optional<long long> idx = _compute_up_index(widget);
  if (!idx) {
    return false;
  }
  widget._history_index = idx;
  _apply_history_entry(widget, *idx, event);
  return true;
}

bool _navigate_history_down(RichInputBox& widget, tui::KeyEvent& event) {
  if (_ensure_history_for_widget(widget).empty() || !widget._history_index) {
    return false;
  }
  std::optional<long long> idx = _compute_down_index(widget);
  if (!idx) {
    widget._history_index.reset();
    widget.set_text("");
    consume_and_stop(event);
    return true;
  }
  widget._history_index = idx;
  _apply_history_entry(widget, *idx, event);
  return true;
}

}  // namespace quarvo
