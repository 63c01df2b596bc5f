#pragma once

// What the modules below the window need of it, reached as `tui` of the
// session record: printing, the input state, the spinner's tool action, the
// input box's text and the return to slash-command input. The terminal
// application implements it; tests use a recording stand-in. All members are
// called on the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace richtext {
class Text;
}

namespace quarvo {

class SafeSession;  // quarvo/tool_server_link.hpp

// A live session of one MCP server, as the tool bridge uses it.
using ToolServerSession = SafeSession;
using ToolServerSessionPtr = std::shared_ptr<ToolServerSession>;
// Server name -> awaitable live session of that server.
using SessionLoader = std::function<aio::Task<ToolServerSessionPtr>(std::string server_name)>;

// The user's answer to an MCP call's approval prompt: "y", "g", "d" or "r",
// and for "r" the reason typed (trimmed).
struct McpToolApproval {
  std::string decision;
  std::optional<std::string> reason;
};

class Window {
 public:
  virtual ~Window() = default;

  // Appends one entry to the output log: styled text as it is; a string as
  // Markdown when `style` is "markdown" in any letter case, else in `style`.
  virtual void print(std::string_view text, std::string_view style = "default") = 0;
  virtual void print(const richtext::Text& text, std::string_view style = "default") = 0;

  // The input state. disable_input shows `custom_message` in the spinner line;
  // enable_input empties the box and shows `placeholder`.
  virtual void disable_input(std::string custom_message = "Working") = 0;
  virtual void enable_input(std::string placeholder = "") = 0;
  // Waits for what the input box resolves the new pending input with.
  virtual aio::Task<std::string> wait_for_input() = 0;
  // Asks for one of `keys` (lower-cased; "y" and "n" when none); returns the key pressed, in lower case.
  virtual aio::Task<std::string> get_choice(std::optional<std::vector<std::string>> keys = std::nullopt) = 0;

  // The running tool's action shown after the spinner message; none shows no action.
  virtual void set_spinner_action(std::optional<std::string> action) = 0;

  // The text in the input box, e.g. to offer an earlier entry for editing.
  virtual std::string input_text() const = 0;
  virtual void set_input_text(std::string_view text) = 0;
  // Empties the input box, shows `placeholder` in it and gives it the keyboard
  // focus, leaving its enabled state as it is (a prompt for typed text).
  virtual void offer_input(std::string placeholder) = 0;

  // Takes input for slash commands again; receive_command calls it once it
  // has set the input mode.
  virtual void return_to_command_input() = 0;
  // The answer that wait_for_input or get_choice awaits, when the window
  // keeps one the abort can withdraw; none for a window that answers at once.
  virtual std::optional<aio::Future<std::string>>* pending_answer() { return nullptr; }
  // Whether the input box is disabled (from disable_input to the hand-back).
  virtual bool input_disabled() const { return false; }
  // Ends the application's run; the program then shuts down.
  virtual void exit_application() {}

  // The window's MCP services; a window that does not offer one returns an
  // empty function. The session loader opens (or reuses) a configured server's
  // session; the readiness wait ends once the MCP server file is loaded and
  // its servers discovered; the approval prompt shows an MCP call's approval
  // text and waits for the user's answer.
  virtual SessionLoader mcp_session_loader() { return {}; }
  virtual std::function<aio::Task<void>()> tool_server_catalog_readiness() { return {}; }
  virtual std::function<aio::Task<McpToolApproval>(std::string approval_text)> mcp_tool_approval_prompt() { return {}; }
  // The reload of the MCP server file for "/mcp reload": re-reads the file,
  // applies what changed and yields the report lines.
  virtual std::function<aio::Task<std::vector<std::string>>()> tool_server_settings_reload() { return {}; }
};

}  // namespace quarvo

QUARVO_EXPORT_END
