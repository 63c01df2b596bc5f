#pragma once

// The application: owns the terminal, the widget tree and the style sheet,
// reads input, dispatches events one at a time and renders.
//
// Key events are awaited in this order: the focused widget's on_key, its
// own handling (unless prevented), the ancestors' on_key and the
// application's on_key (unless stopped), then the application's own keys
// (Tab and Shift+Tab move the focus) and, last, widgets that use keys while
// unfocused. The next event is taken only after all of that has finished.
// Rendering is separate: any change asks for a frame, frames are coalesced
// and drawn while handlers wait; while input is queued a frame is drawn at
// least every 30 ms. Urgent keys (urgent_key) and signals go ahead of queued
// input. A run of queued keys that each type their own name ("a", "é") is
// handled as one key typing the whole run when the focused widget takes
// typed runs (Widget::takes_typed_runs).

#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/tui/css.hpp"
#include "platform/tui/input.hpp"
#include "platform/tui/renderer.hpp"
#include "platform/tui/terminal.hpp"
#include "platform/tui/widget.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

// No widget matches a query.
class NoMatches : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class App {
 public:
  explicit App(StyleSheet css = {});
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the application on `terminal` until exit(): takes the terminal over,
  // builds the tree (compose), awaits on_mount, handles events, then awaits
  // on_unmount and gives the terminal back. A failure of a handler ends the
  // run and is raised here once the terminal is restored.
  aio::Task<void> run(std::unique_ptr<Terminal> terminal);
  // Ends the run (from a handler or any task on the loop).
  void exit();

  // Whether the tree is mounted (from before on_mount until before on_unmount),
  // and whether a screen is showing (false once the run is ending).
  bool is_mounted() const { return mounted_; }
  bool has_screen() const { return screen_showing_; }
  // The terminal's size; (80, 24) before the run.
  Size size() const { return size_; }
  Screen& screen() { return *screen_; }
  StyleSheet& stylesheet() { return css_; }
  const StyleSheet& stylesheet() const { return css_; }
  Terminal* terminal() { return terminal_.get(); }

  // The widget matching "#id" or a type name; throws NoMatches.
  Widget& query_one(std::string_view selector);
  template <class T>
  T& query_one(std::string_view selector) {
    if (auto* w = dynamic_cast<T*>(&query_one(selector))) {
      return *w;
    }
    throw NoMatches("widget \"" + std::string(selector) + "\" is not of the type asked for");
  }

  Widget* focused() const { return focused_; }
  // Focuses `w` (null clears the focus); a widget that cannot focus is refused.
  void set_focus(Widget* w);
  void focus_next();
  void focus_previous();

  // Asks for a frame.
  void refresh();
  // The last frame drawn.
  const Surface& frame() const { return frame_; }
  // No event waiting or being handled and no frame to draw.
  bool idle() const;
  // Waits until idle() (for tests and scripted input).
  aio::Task<void> wait_idle();

 protected:
  // The widgets of the screen, built once when the run starts.
  virtual std::vector<std::unique_ptr<Widget>> compose() { return {}; }
  virtual aio::Task<void> on_mount();
  virtual aio::Task<void> on_unmount();
  // Keys that reach the application (not stopped on the way).
  virtual aio::Task<void> on_key(KeyEvent& event);
  virtual void on_paste(PasteEvent& event);
  virtual void on_resize(const ResizeEvent& event);
  // The terminal window gained or lost the focus.
  virtual void on_app_focus(bool gained);
  // Keys handled ahead of the input queued before them (e.g. quit, abort).
  virtual bool urgent_key(const KeyInput& key) const;

 private:
  using Queued = std::variant<KeyInput, PasteInput, FocusInput, Size>;
  aio::Task<void> read_input();
  aio::Task<void> watch_notices();
  aio::Task<void> dispatch_events();
  aio::Task<void> draw_frames();
  aio::Task<void> dispatch_key(KeyEvent& event);
  void dispatch_paste(PasteEvent& event);
  void handle_input(std::vector<InputEvent> events);
  void enqueue(Queued item, bool urgent = false);
  // The next event, with a run of typed keys after it joined in.
  Queued take_event();
  void fail(std::exception_ptr e);
  std::string draw();
  std::vector<Widget*> focus_chain() const;

  StyleSheet css_;
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<Screen> screen_;
  Widget* focused_ = nullptr;
  Size size_;
  bool mounted_ = false;
  bool screen_showing_ = false;
  bool exiting_ = false;
  bool dispatching_ = false;
  bool kitty_replied_ = false;
  bool keyboard_negotiated_ = false;
  std::exception_ptr failure_;
  InputDecoder decoder_;
  std::uint64_t input_generation_ = 0;
  Renderer renderer_;
  Surface frame_;
  std::deque<Queued> events_;
  aio::Event queued_;
  aio::Clock::time_point last_frame_{};
  aio::Event exit_event_;
  aio::Event dirty_;
  std::vector<aio::TaskRef> tasks_;
  aio::TaskRef escape_timer_;

  friend class Widget;
};

}  // namespace tui

QUARVO_EXPORT_END
