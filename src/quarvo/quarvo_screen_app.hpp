#pragma once

// The full-screen terminal window: an output log above an input container
// holding the input box. It is the session record's `tui` (the Window of
// quarvo/window.hpp, through which every module talks to the user) and adds
// the spinner that turns the disabled input box into a status line, start-up
// on mount, and shutdown of every background task on unmount.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/richtext/text.hpp"
#include "platform/tui/tui.hpp"
#include "quarvo/console.hpp"
#include "quarvo/live_context.hpp"
#include "quarvo/rich_input_box.hpp"
#include "quarvo/window.hpp"

namespace quarvo {

// What Ctrl+R at the window runs: the reset of running work, registered by the
// module that owns it. Returns the previous handler.
using ResetHandler = std::function<aio::Task<void>()>;
ResetHandler set_reset_handler(ResetHandler handler);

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
  // Enables the input with no placeholder.
  void return_to_command_input() override;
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
