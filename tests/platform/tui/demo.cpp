// A small program on the toolkit, driven by the tmux test: a log above an
// input box. Ctrl+S submits the box's text to the log, Ctrl+Q quits.

#include <cstdio>
#include <memory>

#include "platform/aio/aio.hpp"
#include "platform/tui/tui.hpp"

namespace {

// Ctrl+S moves the box's text into the log with a "> " prefix in green and then empties the box.
// The key is claimed with prevent_default and stop; any other key is left alone.
class InputBox : public tui::TextArea {
 public:
  explicit InputBox(tui::RichLog* log) : TextArea("", "input"), log_(log) {}

  aio::Task<void> on_key(tui::KeyEvent& event) override {
    if (event.key == "ctrl+s") {
      log_->write(richtext::Text("> " + text(), "green"));
      set_text("");
      event.prevent_default();
      event.stop();
    }
    co_return;
  }

 private:
  // Not owned: it points at the RichLog that compose creates and hands to the app together with
  // this box.
  tui::RichLog* log_;
};

class DemoApp : public tui::App {
 public:
  // The bar sizes to its content but is capped at 12 rows, and the text area inside it at 10.
  DemoApp()
      : App(tui::StyleSheet{{"Screen", "background", "#2f2f2f"},
                            {"#log", "padding", "1"},
                            {"#bar", "background", "#3f3f3f"},
                            {"#bar", "padding", "1"},
                            {"#bar", "height", "auto"},
                            {"#bar", "max-height", "12"},
                            {"TextArea", "max-height", "10"}}) {}

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    std::vector<std::unique_ptr<tui::Widget>> out;
    // The log is made first so its address can be given to the input box. Moving the unique_ptr
    // into out later leaves that address unchanged.
    auto log = std::make_unique<tui::RichLog>("log");
    log->set_can_focus(false);
    auto bar = std::make_unique<tui::Container>("bar");
    auto box = std::make_unique<InputBox>(log.get());
    box->set_placeholder("Type, Ctrl+S to send, Ctrl+Q to quit");
    box->focus();
    bar->mount(std::move(box));
    out.push_back(std::move(log));
    out.push_back(std::move(bar));
    return out;
  }

  // Either ctrl+q or meta+q ends the app; other keys pass through.
  aio::Task<void> on_key(tui::KeyEvent& event) override {
    if (event.key == "ctrl+q" || event.key == "meta+q") {
      event.prevent_default();
      event.stop();
      exit();
    }
    co_return;
  }
};

}  // namespace

int main() {
  aio::Loop loop;
  DemoApp app;
  aio::run(loop, app.run(std::make_unique<tui::TtyTerminal>()));
  std::puts("demo ended");
  return 0;
}
