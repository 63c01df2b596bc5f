#pragma once

// The full-screen terminal window: an output log above an input container
// holding the input box. It is the session record's `tui` (the Window of
// quarvo/window.hpp, through which every module talks to the user) and adds
// the spinner that turns the disabled input box into a status line, start-up
// on mount, and shutdown of every background task on unmount.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/richtext/text.hpp"
#include "platform/tui/tui.hpp"
#include "platform/visibility.hpp"
#include "quarvo/console.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/rich_input_box.hpp"
#include "quarvo/window.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

namespace detail {
// Test seam: reaches the window's task set and its internal members.
struct WindowTestAccess;
}  // namespace detail

class QuarvoScreenApp : public tui::App, public InputHost, public Window {
 public:
  // The class-level style sheet.
  static tui::StyleSheet CSS();

  // The spinner's frames, shown one every SPINNER_INTERVAL.
  static constexpr std::array<std::string_view, 8> SPINNER_FRAMES = {"\u288e ",      "\u280e\u2801", "\u280a\u2811",
                                                                     "\u2808\u2831", " \u2871",      "\u2880\u2870",
                                                                     "\u2884\u2860", "\u2886\u2840"};
  static constexpr std::chrono::milliseconds SPINNER_INTERVAL{100};
  // Shutdown: the whole deadline, and the cap on waiting for cancelled tasks.
  static constexpr double SHUTDOWN_DEADLINE_SECONDS = 5.0;
  static constexpr double SHUTDOWN_WAIT_SECONDS = 1.0;

  // Sets up logging, links the window from `live_context.tui` and sets the
  // fields. No widget exists until the run starts.
  explicit QuarvoScreenApp(LiveContext& live_context);
  ~QuarvoScreenApp() override;

  // Appends one entry to the output log: styled text as it is; a string as
  // Markdown when `style` is "markdown" in any letter case, else in `style`.
  void print(std::string_view text, std::string_view style = "default") override;
  void print(const richtext::Text& text, std::string_view style = "default") override;

  // Fits the maximum heights of the input container and the input box to the
  // terminal's rows (the window's height when none; 24 when unknown).
  void update_input_max_heights(std::optional<long long> console_rows = std::nullopt);

  // The input state.
  void disable_input(std::string custom_message = "Working") override;
  void enable_input(std::string placeholder = "") override;
  // Waits for what the input box resolves the new input_future with.
  aio::Task<std::string> wait_for_input() override;
  // Asks for one of `keys` (lower-cased; "y" and "n" when none); returns the key pressed, in lower case.
  aio::Task<std::string> get_choice(std::optional<std::vector<std::string>> keys = std::nullopt) override;
  // The input box's text; the box must exist.
  std::string input_text() const override;
  void set_input_text(std::string_view text) override;
  void offer_input(std::string placeholder) override;
  // Enables the input with no placeholder.
  void return_to_command_input() override;
  std::optional<aio::Future<std::string>>* pending_answer() override { return &input_future; }
  bool input_disabled() const override { return input != nullptr && input->disabled(); }
  void exit_application() override { exit(); }
  void set_spinner_action(std::optional<std::string> action) override { spinner_action = std::move(action); }

  // The spinner.
  aio::Task<void> run_spinner();
  void start_spinner();
  void stop_spinner();

  LiveContext& live_context;
  std::optional<aio::Future<std::string>> input_future;
  aio::TaskRef spinner_task;
  std::string spinner_message = "Working";
  std::optional<std::string> spinner_action;
  std::optional<std::string> current_tip;
  std::optional<std::vector<std::string>> picker_keys;
  RichInputBox* input = nullptr;

  // What the input box asks of the window.
  std::optional<aio::Future<std::string>>& pending_input() override { return input_future; }
  const std::optional<std::vector<std::string>>& choice_keys() const override { return picker_keys; }
  aio::Task<void> abort_process() override;

  // ---- MCP ----
  //
  // The project's MCP servers. The servers of .quarvo/mcp.json are started,
  // and the ${VAR} references of the file expanded, only once the user has
  // approved that file's content: a yellow prompt lists each server's command
  // or URL and asks y/n. An approval is kept in the user settings under
  // "approved_mcp_files" (project path -> SHA-256 of the file's bytes), so a
  // changed file is asked about again. A declined file's servers get the
  // status record {"connection": "not connected", "discovery": "declined",
  // "error": MCP_SERVERS_DECLINED} and are never opened.
  static constexpr std::string_view MCP_SERVERS_DECLINED =
      "Not started: the servers of .quarvo/mcp.json were not approved for this project.";

  // Shows an MCP call's approval text and waits for "y", "g", "d" or "r" (with
  // the reason typed); the input state is put back however the prompt ends.
  aio::Task<McpToolApproval> request_mcp_tool_approval(std::string invocation_details);
  // Waits for the configuration load (starting it when none ran), then opens
  // and lists the servers that a reload left pending.
  aio::Task<void> ensure_tool_server_catalog_ready();
  // A configured server's session; lists its tools again when the session is
  // new, withdraws them when none can be had.
  aio::Task<ToolServerSessionPtr> acquire_mcp_session(std::string server_name);
  // Reads the file again and applies the added, removed and changed servers;
  // returns the report's lines.
  aio::Task<std::vector<std::string>> reload_tool_server_settings();
  // True when a diagnostic says the file as a whole could not be used.
  static bool has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics);

  SessionLoader mcp_session_loader() override;
  std::function<aio::Task<void>()> tool_server_catalog_readiness() override;
  std::function<aio::Task<McpToolApproval>(std::string approval_text)> mcp_tool_approval_prompt() override;
  std::function<aio::Task<std::vector<std::string>>()> tool_server_settings_reload() override;

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override;
  aio::Task<void> on_mount() override;
  aio::Task<void> on_unmount() override;
  aio::Task<void> on_key(tui::KeyEvent& event) override;
  void on_resize(const tui::ResizeEvent& event) override;
  bool urgent_key(const tui::KeyInput& key) const override;

 private:
  friend struct detail::WindowTestAccess;

  // Starts `coroutine` as a task kept in the window's task set until it ends.
  aio::TaskRef start_background_task(aio::Task<void> coroutine, std::optional<std::string> name = std::nullopt);
  // The task handles held in the session record's eight task slots.
  std::vector<aio::TaskRef> owned_session_tasks() const;

  aio::Lock mcp_reload_lock;
  // Server name -> the session whose tools were last listed into the registry.
  std::map<std::string, ToolServerSessionPtr> mcp_server_sessions;
  // Servers of a file the user declined; never opened.
  std::set<std::string> mcp_declined_servers;

  struct ApprovalInputState;
  ApprovalInputState snapshot_approval_input_state() const;
  void restore_approval_input_state(const ApprovalInputState& snapshot);
  aio::Task<std::string> get_mcp_denial_reason();
  // The server file's content, after the trust decision: the file's servers
  // and diagnostics when approved (or nothing to approve), else none with the
  // declined names recorded.
  struct TrustedServers;
  aio::Task<TrustedServers> read_trusted_tool_server_settings();
  aio::Task<bool> ask_tool_server_trust(const nlohmann::ordered_json& servers);
  void record_declined_servers();
  aio::Task<void> load_tool_server_settings_task();
  aio::Task<void> discover_pending_mcp_servers();
  aio::Task<void> discover_pending_server(std::string server_name);
  aio::Task<ToolServerSessionPtr> get_configured_mcp_session(std::string server_name);
  aio::Task<ToolServerSessionPtr> load_configured_mcp_session(std::string server_name);
  void record_mcp_connection_failure(const std::string& server_name, std::exception_ptr error = nullptr);
  void record_mcp_discovery_result(const std::string& server_name, bool discovered);
  void record_initial_discovery_results(const nlohmann::ordered_json& servers,
                                        const std::vector<std::string>& failures);
  aio::Task<std::vector<std::string>> apply_mcp_reload(nlohmann::ordered_json servers,
                                                       std::vector<std::string> diagnostics, bool declined);
  aio::Task<std::vector<std::string>> invalidate_mcp_servers(std::set<std::string> server_names);
  std::vector<aio::TaskRef> background_tasks;
  // The input box; an error before the widget tree is built.
  RichInputBox& input_box() const;
  void print_welcome();
  bool console_connected_ = false;
  ConsoleSink previous_sink_;
  // Callbacks that may run after the window is gone hold this weakly.
  std::shared_ptr<QuarvoScreenApp*> self_ = std::make_shared<QuarvoScreenApp*>(this);
};

}  // namespace quarvo

QUARVO_EXPORT_END
