#pragma once

// The input box and the slash-command router. The box is the window's text
// area with a key handler that depends on the session's input mode: it
// submits command lines to dispatch_command, answers the step that waits for
// input, walks the command history, folds large pastes into placeholders and
// cancels running work.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// ---------------------------------------------------------------------------
// Command tables

inline constexpr std::array<std::string_view, 25> VALID_COMMANDS = {
    "/init",        "/reindex",         "/quit",        "/exit",   "/help",  "/login",   "/usage",
    "/feedback",    "/payment-details", "/add-funds",   "/logout", "/goal",  "/epic",    "/load-goals",
    "/auto-charge", "/dev-rate",        "/auto-commit", "/chat",   "/clear", "/linting", "/logging",
    "/testing",     "/building",        "/upgrade",     "/mcp"};

using SubcommandTable = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Subcommands that completion offers after a command, in order.
const SubcommandTable& SUBCOMMAND_MAP();
const SubcommandTable& CHAT_SUBCOMMAND_MAP();

// Whether `word` is one of the chat command router's commands (exact text).
bool is_chat_command(std::string_view word);

// How the router runs a command's handler and what it hands it.
enum class CommandRuns { BACKGROUND, DIRECT };
enum class CommandArgument { NOTHING, PARAMS, FIRST_PARAM, LINES };
struct CommandRoute {
  std::string_view command;
  std::string_view handler;  // the handler's registered name
  CommandRuns runs;
  CommandArgument argument;
};
const std::array<CommandRoute, 25>& COMMAND_ROUTES();

// Exact text equality with the table entries.
bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

// Routes one command: false only when the command is not recognised. A command
// that needs a signed-in user while nobody is signed in is refused (true).
bool dispatch_command(std::string_view command, std::optional<std::vector<std::string>> lines = std::nullopt,
                      std::optional<std::vector<std::string>> params = std::nullopt);

// ---------------------------------------------------------------------------
// The input box

// What the box needs of the window it is attached to.
class InputHost {
 public:
  virtual ~InputHost();
  // The answer the waiting step awaits, or none.
  virtual std::optional<aio::Future<std::string>>& pending_input() = 0;
  // The keys that answer the current single-key choice, or none.
  virtual const std::optional<std::vector<std::string>>& choice_keys() const = 0;
};

// Reads the system clipboard: its text, empty for an empty clipboard, none
// when no clipboard tool works.
using ClipboardReader = std::function<aio::Task<std::optional<std::string>>()>;
ClipboardReader set_clipboard_reader(ClipboardReader reader);
// The default reader: the first of wl-paste, xclip and xsel that is installed
// and either gives the text or reports an empty clipboard (wl-paste and xclip
// do so by exiting 1 with their own message). A tool that is missing, fails
// otherwise or takes over 3 s hands over to the next; none when all do.
aio::Task<std::optional<std::string>> read_system_clipboard();

namespace detail {
// Test seam: reaches the box's completion, history and paste state.
struct InputBoxTestAccess;
}  // namespace detail

class RichInputBox : public tui::TextArea {
 public:
  explicit RichInputBox(std::string_view text = {}, std::string id = {});
  std::vector<std::string> css_types() const override { return {"RichInputBox", "TextArea", "Widget"}; }

  aio::Task<void> on_key(tui::KeyEvent& event) override;
  void on_paste(tui::PasteEvent& event) override;
  // A picker takes each key as a choice of its own.
  bool takes_typed_runs() const override;

  void handle_picker(tui::KeyEvent& event);
  void handle_enter(tui::KeyEvent& event);
  void handle_ctrl_enter(tui::KeyEvent& event);

  long long PASTE_THRESHOLD_LINES = 20;

 private:
  friend struct detail::InputBoxTestAccess;
  friend std::vector<std::string>& _ensure_history_for_widget(RichInputBox& widget);
  friend void _append_to_history(RichInputBox& widget, const std::string& entry);
  friend std::optional<long long> _compute_up_index(RichInputBox& widget);
  friend std::optional<long long> _compute_down_index(RichInputBox& widget);
  friend bool _navigate_history_up(RichInputBox& widget, tui::KeyEvent& event);
  friend bool _navigate_history_down(RichInputBox& widget, tui::KeyEvent& event);

  // Offsets in code points into the whole text; rows split at "\n" alone.
  long long cursor_absolute_index() const;
  tui::Location cursor_location_from_index(long long index) const;
  void replace_text_range(long long start, long long end, std::string_view replacement);

  // Large pastes.
  std::string maybe_restore_pasted_content(std::string user_input) const;
  void reset_paste_state();
  void clear_pasted_content_if_modified();

  // Completion sessions: slash commands, goal directives, "@" project paths.
  bool handle_tab_key(tui::KeyEvent& event, bool backwards = false);
  void reset_tab_completion();
  std::vector<std::string> compute_candidates_for_prefix(const std::string& prefix_lower) const;
  void start_tab_session(const std::string& prefix_lower, std::vector<std::string> candidates, tui::KeyEvent& event,
                         bool backwards = false);
  void advance_tab_session_and_apply(tui::KeyEvent& event, bool backwards = false);
  void apply_completion(const std::string& command, tui::KeyEvent& event);
  bool get_cursor_at_end() const;

  bool handle_goal_directive_tab_key(tui::KeyEvent& event, bool backwards = false);
  bool continue_dir_tab_session(tui::KeyEvent& event, bool backwards = false);
  bool start_dir_tab_session_from_cursor(tui::KeyEvent& event, bool backwards = false);
  // The lower-cased prefix, the "#" offset and the token end; none without a token at the cursor.
  std::optional<std::tuple<std::string, long long, long long>> directive_prefix_at_cursor() const;
  static std::optional<long long> hash_candidate_position(std::u32string_view text, long long cursor_abs);
  static long long next_whitespace_index(std::u32string_view text, long long start);
  static std::vector<std::string> compute_directive_candidates_for_prefix(
      const std::optional<std::string>& prefix_lower);
  void start_dir_tab_session(const std::string& prefix_lower, std::vector<std::string> candidates,
                             long long hash_abs_index, long long token_end_abs_index, tui::KeyEvent& event,
                             bool backwards = false);
  void advance_dir_tab_session_and_apply(tui::KeyEvent& event, bool backwards = false);
  long long apply_directive_completion(const std::string& directive_name, long long hash_abs_index,
                                       long long token_end_abs_index, tui::KeyEvent& event);
  void reset_dir_tab_session();
  void maybe_reset_dir_tab_session();

  // The lower-cased prefix, the "@" offset and the token end; none without a token at the cursor.
  std::optional<std::tuple<std::string, long long, long long>> at_prefix_at_cursor() const;
  static std::vector<std::string> compute_repo_candidates_for_prefix(const std::string& prefix_lower);
  bool start_at_tab_session_from_cursor(tui::KeyEvent& event, bool backwards = false);
  bool start_at_tab_session(const std::string& prefix_lower, std::vector<std::string> candidates,
                            long long at_abs_index, long long token_end_abs_index, tui::KeyEvent& event,
                            bool backwards = false);
  bool continue_at_tab_session(tui::KeyEvent& event, bool backwards = false);
  bool advance_at_tab_session_and_apply(tui::KeyEvent& event, bool backwards = false);
  long long apply_at_completion(const std::string& path, long long at_abs_index, long long token_end_abs_index,
                                tui::KeyEvent& event);
  void reset_at_tab_session_for_mode(InputMode mode);

  // Slash-command completion session.
  std::optional<std::string> tab_prefix;
  std::optional<std::vector<std::string>> tab_candidates;
  long long tab_index = 0;
  // Goal-directive completion session.
  std::optional<std::string> dir_tab_prefix;
  std::optional<std::vector<std::string>> dir_tab_candidates;
  long long dir_tab_index = 0;
  std::optional<long long> dir_tab_hash_index;
  std::optional<long long> dir_tab_token_end;
  // Project-path completion sessions, one per input mode.
  std::map<InputMode, std::vector<std::string>> at_tab_candidates_by_mode;
  std::map<InputMode, long long> at_tab_index_by_mode;
  std::map<InputMode, long long> at_tab_at_abs_by_mode;
  std::map<InputMode, long long> at_tab_token_end_by_mode;
  // Command history, oldest first; the index of the entry shown while browsing.
  std::vector<std::string> command_history;
  std::optional<long long> history_index;
  // Large pastes: placeholder to pasted text, in paste order.
  std::vector<std::pair<std::string, std::string>> pastes_map;
  long long next_paste_number = 1;

  InputHost* host() const;
  // Resolves the pending answer when there is one still open; true when it did.
  bool resolve_input(const std::string& value);
  void clear_after_submission();
};

// Command history of a box.
std::vector<std::string>& _ensure_history_for_widget(RichInputBox& widget);
void _append_to_history(RichInputBox& widget, const std::string& entry);
std::optional<long long> _compute_up_index(RichInputBox& widget);
std::optional<long long> _compute_down_index(RichInputBox& widget);
void _apply_history_entry(RichInputBox& widget, long long idx, tui::KeyEvent& event);
bool _navigate_history_up(RichInputBox& widget, tui::KeyEvent& event);
bool _navigate_history_down(RichInputBox& widget, tui::KeyEvent& event);

namespace detail {
// The line count of a paste, split at every Python line boundary.
long long paste_line_count(std::string_view text);
}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
