/*
 * Drives tui::App subclasses on a HeadlessTerminal through drive and type: bytes are fed to the
 * terminal, the test waits until the app is idle, then checks traces, widget state, layout regions
 * and screen rows. The test apps push each handler call onto a shared Trace, so the order of
 * dispatch between widget handler, its default action and the app can be compared. Later tests use
 * a window style sheet to check how a growing text area, a scrolling RichLog and style values
 * share the screen.
 */
#include <gtest/gtest.h>

#include "app_harness.hpp"

namespace {

using namespace std::chrono_literals;
using tui::HeadlessTerminal;
using tui::KeyEvent;
using tui_test::drive;
using tui_test::type;

// Screen rows are padded to the terminal width, so trailing spaces are removed before comparing.
std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') {
    s.pop_back();
  }
  return s;
}

// ---------------------------------------------------------------------------
// Event dispatch

using Trace = std::vector<std::string>;

// A text area whose handler records keys, prevents "x", prevents and stops
// "y", and awaits a while on "s" before it returns.
class RecordingBox : public tui::TextArea {
 public:
  // The second argument is the id; the empty first argument leaves the box with no text.
  explicit RecordingBox(Trace* trace) : TextArea({}, "box"), trace_(trace) {}

  // This runs before the text area's default action: prevent_default keeps the key from being
  // typed, and stop keeps it from reaching the app.
  aio::Task<void> on_key(KeyEvent& event) override {
    trace_->push_back("box:" + event.key);
    if (event.key == "x") {
      event.prevent_default();
    } else if (event.key == "y") {
      event.prevent_default();
      event.stop();
    } else if (event.key == "s") {
      // The next key waits until this handler returns, which the trace "box:s", "box:s done",
      // "box:t" checks.
      co_await aio::sleep(20ms);
      trace_->push_back("box:s done");
    }
  }

  void on_paste(tui::PasteEvent& event) override {
    trace_->push_back("box:paste");
    // For "big" the handler inserts its own text, prevents the default insert and stops the app
    // from seeing the paste.
    if (event.text == "big") {
      insert("[placeholder]");
      event.stop();
      event.prevent_default();
    }
  }

 private:
  // Not owned; it points at DispatchApp::trace, which outlives the widget.
  Trace* trace_;
};

class DispatchApp : public tui::App {
 public:
  Trace trace;
  // Set in compose; the container owns the widget after mount, so this is a plain pointer.
  RecordingBox* box = nullptr;

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    auto container = std::make_unique<tui::Container>("c");
    auto b = std::make_unique<RecordingBox>(&trace);
    box = b.get();
    // Focused before mounting, so the box has focus when the script starts.
    b->focus();
    container->mount(std::move(b));
    std::vector<std::unique_ptr<tui::Widget>> out;
    out.push_back(std::move(container));
    return out;
  }
  aio::Task<void> on_key(KeyEvent& event) override {
    trace.push_back("app:" + event.key);
    co_return;
  }
  void on_paste(tui::PasteEvent& event) override { trace.push_back("app:paste:" + event.text); }
};

TEST(AppDispatch, HandlerThenDefaultThenWindowWithPreventAndStop) {
  DispatchApp app;
  drive(app, {20, 5}, [](DispatchApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    EXPECT_TRUE(a->box->has_focus());
    // "a": typed by the default, which consumes it; "x": prevented, reaches the
    // window; "y": prevented and stopped; ctrl+q: unknown to the text area.
    co_await type(a, t, "ax");
    // The second byte is ctrl+q, which the text area does not handle, so it reaches the app.
    co_await type(a, t, "y\x11");
    EXPECT_EQ(a->box->text(), "a");
    // "a" is typed by the default action and stops there, "x" is prevented but reaches the app,
    // "y" is prevented and stopped.
    EXPECT_EQ(a->trace, (Trace{"box:a", "box:x", "app:x", "box:y", "box:ctrl+q", "app:ctrl+q"}));
    a->trace.clear();
    // A handler that awaits holds back the next key.
    co_await type(a, t, "st");
    EXPECT_EQ(a->trace, (Trace{"box:s", "box:s done", "box:t"}));
    EXPECT_EQ(a->box->text(), "ast");
    a->trace.clear();
    // Pastes: a small one goes in whole; the handler replaces a big one.
    co_await type(a, t, "\x1b[200~one\r\ntwo\x1b[201~");
    co_await type(a, t, "\x1b[200~big\x1b[201~");
    EXPECT_EQ(a->box->text(), "astone\ntwo[placeholder]");
    // Neither paste reaches the app: the small one is consumed by the default insert, the big one
    // is stopped by the handler.
    EXPECT_EQ(a->trace, (Trace{"box:paste", "box:paste"}));
  });
}

TEST(AppDispatch, DisabledBoxLosesFocusAndKeysGoToTheWindow) {
  DispatchApp app;
  drive(app, {20, 5}, [](DispatchApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // Disabling the focused box takes the focus away at once, so keys go straight to the app.
    a->box->set_disabled(true);
    EXPECT_EQ(a->focused(), nullptr);
    co_await type(a, t, "q\x12");
    EXPECT_EQ(a->trace, (Trace{"app:q", "app:ctrl+r"}));
    EXPECT_EQ(a->box->text(), "");
    a->box->set_disabled(false);
    a->box->focus();
    EXPECT_TRUE(a->box->has_focus());
  });
}

TEST(AppDispatch, LoneEscapeArrivesAfterTheTimeout) {
  DispatchApp app;
  drive(app, {20, 5}, [](DispatchApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    a->box->set_disabled(true);
    // A lone ESC becomes "escape" only after no further byte arrives in time; ESC followed at once
    // by q is read as meta+q.
    co_await type(a, t, "\x1b");
    co_await type(a, t, "\x1bq");
    EXPECT_EQ(a->trace, (Trace{"app:escape", "app:meta+q"}));
  });
}

TEST(AppDispatch, PasteWithoutItsEndArrivesAfterTheTimeoutAndKeysFollow) {
  DispatchApp app;
  drive(app, {20, 5}, [](DispatchApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    a->box->set_disabled(true);
    // A bracketed paste start with no end marker: everything after it, including the ctrl+c byte,
    // counts as pasted text.
    co_await type(a, t, "\x1b[200~half a paste");
    co_await type(a, t, "\x03");
    EXPECT_EQ(a->trace, Trace{});  // still the paste's: ctrl+c is text in it
    // Polls for up to ten seconds in 50 ms steps until the timeout flushes the unfinished paste
    // into the trace.
    for (int waited = 0; a->trace.empty() && waited < 10000; waited += 50) {
      co_await aio::sleep(50ms);
    }
    co_await a->wait_idle();
    co_await type(a, t, "\x03q");
    // Once flushed, the same ctrl+c byte is a key again and keys after it are dispatched normally.
    EXPECT_EQ(a->trace, (Trace{"app:paste:half a paste\x03", "app:ctrl+c", "app:q"}));
  });
}

// ---------------------------------------------------------------------------
// Lifecycle

class LifecycleApp : public tui::App {
 public:
  Trace trace;
  bool fail_on_key = false;

 protected:
  aio::Task<void> on_mount() override {
    // The screen and the mounted flag must already exist when on_mount runs; "mount?" would show a
    // wrong order.
    trace.push_back(is_mounted() && has_screen() ? "mount" : "mount?");
    co_return;
  }
  aio::Task<void> on_unmount() override {
    // Both must be gone before on_unmount; the yield then checks that the run awaits the whole
    // handler, so "unmounted" is recorded.
    trace.push_back(!is_mounted() && !has_screen() ? "unmount" : "unmount?");
    co_await aio::yield_now();
    trace.push_back("unmounted");
  }
  aio::Task<void> on_key(KeyEvent& event) override {
    if (fail_on_key) {
      // The exception ends the run, and drive raises it only after the terminal is restored.
      throw std::runtime_error("handler failed");
    }
    if (event.key == "ctrl+q") {
      exit();
    }
    co_return;
  }
};

TEST(AppLifecycle, MountExitUnmountAndTerminalRestored) {
  LifecycleApp app;
  aio::Loop loop(2);
  auto term = std::make_unique<HeadlessTerminal>(tui::Size{20, 5});
  HeadlessTerminal* t = term.get();
  // Built by hand instead of with drive so the test controls feeding the keyboard replies and
  // joins the run itself.
  auto main = [](LifecycleApp* a, std::unique_ptr<HeadlessTerminal> owned, HeadlessTerminal* t) -> aio::Task<void> {
    auto run =
        aio::spawn([a, owned = std::move(owned)]() mutable -> aio::Task<void> { co_await a->run(std::move(owned)); });
    while (!a->is_mounted()) {
      co_await aio::yield_now();
    }
    // The terminal's answer to the keyboard query: kitty first, then DA1.
    t->feed("\x1b[?0u\x1b[?62;22c");
    // This byte is ctrl+q, on which on_key calls exit, so the join below returns.
    t->feed("\x11");
    co_await run.join();
  };
  aio::run(loop, main(&app, std::move(term), t));
  EXPECT_EQ(app.trace, (Trace{"mount", "unmount", "unmounted"}));
  EXPECT_TRUE(t->kitty_enabled());
  // A kitty reply came, so modifyOtherKeys is not turned on as well.
  EXPECT_FALSE(t->modify_other_keys_enabled());
  EXPECT_TRUE(t->stopped());
  // The output must open with the enter sequence and close with the kitty pop followed by the
  // leave sequence.
  EXPECT_TRUE(t->output().starts_with(tui::ENTER_SEQUENCE));
  std::string tail = std::string(tui::KITTY_POP) + std::string(tui::LEAVE_SEQUENCE);
  EXPECT_TRUE(t->output().ends_with(tail));
}

TEST(AppLifecycle, TerminationSignalEndsTheRunAndModifyOtherKeysWithoutKitty) {
  LifecycleApp app;
  drive(app, {20, 5}, [](LifecycleApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // Only a DA1 reply, with no kitty answer, so the app falls back to modifyOtherKeys.
    co_await type(a, t, "\x1b[?1;2c");
    EXPECT_TRUE(t->modify_other_keys_enabled());
    EXPECT_FALSE(t->kitty_enabled());
    // terminate ends the run, which still unmounts in order, as the trace shows.
    t->terminate();
    while (a->is_mounted()) {
      co_await aio::yield_now();
    }
  });
  EXPECT_EQ(app.trace, (Trace{"mount", "unmount", "unmounted"}));
}

TEST(AppLifecycle, HandlerFailureEndsTheRunAndIsRaisedAfterRestore) {
  LifecycleApp app;
  app.fail_on_key = true;
  EXPECT_THROW(drive(app, {20, 5},
                     [](LifecycleApp* a, HeadlessTerminal* t) -> aio::Task<void> {
                       t->feed("k");
                       while (a->is_mounted()) {
                         co_await aio::yield_now();
                       }
                     }),
               std::runtime_error);
  EXPECT_EQ(app.trace, (Trace{"mount", "unmount", "unmounted"}));
  // The terminal is still reachable through the app after the run and must be stopped despite the
  // failure.
  EXPECT_TRUE(static_cast<HeadlessTerminal*>(app.terminal())->stopped());
}

// A box that takes typed runs; its handler records each key with its text,
// and on "w" swallows a cancel and then waits again.
class RunBox : public tui::TextArea {
 public:
  explicit RunBox(Trace* trace) : TextArea({}, "box"), trace_(trace) {}
  // Lets queued printable keys reach the handler as one event whose character holds the whole run.
  bool takes_typed_runs() const override { return true; }
  aio::Task<void> on_key(KeyEvent& event) override {
    trace_->push_back(event.key + "=" + event.character);
    if (event.key == "w") {
      try {
        // The cancel is caught here and the handler waits again, so the second sleep must also be
        // cancelled for the run to end.
        co_await aio::sleep(60s);
      } catch (...) {
        trace_->push_back("swallowed");
      }
      co_await aio::sleep(60s);
    }
  }

 private:
  Trace* trace_;
};

class RunApp : public tui::App {
 public:
  Trace trace;
  RunBox* box = nullptr;

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    auto b = std::make_unique<RunBox>(&trace);
    box = b.get();
    std::vector<std::unique_ptr<tui::Widget>> out;
    out.push_back(std::move(b));
    return out;
  }
  // ctrl+r is dispatched ahead of keys already queued.
  bool urgent_key(const tui::KeyInput& key) const override { return key.key == "ctrl+r"; }
};

TEST(AppDispatch, QueuedTypedKeysArriveAsOneRunBehindUrgentKeys) {
  RunApp app;
  drive(app, {20, 5}, [](RunApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // Keys typing their own name join; a space, Enter and urgent keys do not.
    co_await type(a, t, "ab\xc3\xa9 cd\rx\x12");
    // ctrl+r comes first although typed last; each run is named after its first key, and "x"
    // stands alone because only the urgent key follows it.
    EXPECT_EQ(a->trace, (Trace{"ctrl+r=", "a=ab\xc3\xa9", "space= ", "c=cd", "enter=", "x=x"}));
    EXPECT_EQ(a->box->text(), "ab\xc3\xa9 cd\nx");
  });
}

TEST(AppLifecycle, RunEndsWhenAHandlerSwallowsTheCancel) {
  RunApp app;
  auto start = std::chrono::steady_clock::now();
  drive(app, {20, 5}, [](RunApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    t->feed("w");
    while (a->trace.empty()) {
      co_await aio::yield_now();
    }
    t->terminate();
    while (a->is_mounted()) {
      co_await aio::yield_now();
    }
  });
  EXPECT_EQ(app.trace, (Trace{"w=w", "swallowed"}));
  // Finishing well under sixty seconds shows the second sleep was cancelled too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(static_cast<HeadlessTerminal*>(app.terminal())->stopped());
}

// ---------------------------------------------------------------------------
// Layout, the log and the text area, with the window's own style sheet.

tui::StyleSheet window_css() {
  // The input container is auto height with padding 1, so it is two rows taller than the text
  // area, which grows from 1 to 10 rows; 10 + 2 stays within the container's 12. The output area
  // takes the rest of the vertical layout.
  return tui::StyleSheet{
      {"Screen", "layout", "vertical"},
      {"Screen", "background", "#2f2f2f"},
      {"#output-area", "width", "100%"},
      {"#output-area", "color", "#ffffff"},
      {"#output-area", "padding", "1"},
      {"#output-area", "overflow-x", "hidden"},
      {"#input-container", "width", "100%"},
      {"#input-container", "background", "#3f3f3f"},
      {"#input-container", "padding", "1"},
      {"#input-container", "height", "auto"},
      {"#input-container", "max-height", "12"},
      {"#input-container", "overflow-y", "hidden"},
      {"TextArea", "width", "100%"},
      {"TextArea", "background", "#2f2f2f"},
      {"TextArea", "color", "#ffffff"},
      {"TextArea", "min-height", "1"},
      {"TextArea", "max-height", "10"},
      {"TextArea", "height", "auto"},
      {"TextArea", "border", "none"},
  };
}

class WindowApp : public tui::App {
 public:
  WindowApp() : App(window_css()) {}
  tui::RichLog* log = nullptr;
  tui::Container* container = nullptr;
  tui::TextArea* input = nullptr;
  std::vector<int> resizes;

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    std::vector<std::unique_ptr<tui::Widget>> out;
    auto l = std::make_unique<tui::RichLog>("output-area", true, true);
    log = l.get();
    out.push_back(std::move(l));
    auto c = std::make_unique<tui::Container>("input-container");
    container = c.get();
    auto box = std::make_unique<tui::TextArea>("", "input");
    box->set_tab_behavior(tui::TabBehavior::INDENT);
    box->focus();
    // mount returns a reference to the mounted widget, which the container now owns.
    input = &c->mount(std::move(box));
    out.push_back(std::move(c));
    return out;
  }
  aio::Task<void> on_mount() override {
    // With the log unable to take focus, the input keeps it.
    query_one("#output-area").set_can_focus(false);
    co_return;
  }
  void on_resize(const tui::ResizeEvent& event) override { resizes.push_back(event.size.height); }
};

// At the start the input is one row, the container 1 + 2 = 3 and the log the remaining 30 − 3 =
// 27.
TEST(Layout, TextAreaGrowsToItsMaximumThenScrollsWithTheCursorInView) {
  WindowApp app;
  drive(app, {40, 30}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    EXPECT_EQ(a->focused(), a->input);
    EXPECT_EQ(a->input->region().height, 1);
    EXPECT_EQ(a->container->region().height, 3);
    EXPECT_EQ(a->log->region().height, 27);
    struct Step {
      int lines;
      int input_height;
    };
    // Each step gives the line count to reach and the height expected: growth follows the lines up
    // to 10, then stays at 10.
    for (Step s : {Step{2, 2}, Step{5, 5}, Step{10, 10}, Step{11, 10}, Step{15, 10}}) {
      while (a->input->line_count() < s.lines) {
        // The CR is Enter, which starts a new line, then "L" and the line number are typed.
        co_await type(a, t, "\rL" + std::to_string(a->input->line_count() + 1));
      }
      EXPECT_EQ(a->input->region().height, s.input_height) << s.lines << " lines";
      EXPECT_EQ(a->container->region().height, s.input_height + 2);
      EXPECT_EQ(a->log->region().height, 30 - s.input_height - 2);
    }
    // Fifteen lines in ten rows: the last ten show, the cursor on the last row.
    EXPECT_EQ(a->input->scroll_y(), 5);
    int bottom = a->input->region().y + 9;
    // substr(1) skips the padding column; the cursor sits at column 1 + 3 = 4, after "L15".
    EXPECT_EQ(trim_right(t->screen_row(bottom)).substr(1), "L15");
    EXPECT_EQ(t->cursor(), std::make_optional(std::make_pair(4, bottom)));
    // Back to the top: the view follows the cursor.
    a->input->set_cursor_location({0, 0});
    co_await a->wait_idle();
    EXPECT_EQ(a->input->scroll_y(), 0);
    // The cursor goes to column 1, just inside the padding, on the input's first row.
    EXPECT_EQ(t->cursor(), std::make_optional(std::make_pair(1, a->input->region().y)));
    // A larger maximum at run time lets it grow again.
    a->container->styles().max_height = 20;
    a->input->styles().max_height = 18;
    co_await a->wait_idle();
    // Raised limits fit all 15 lines, so the input is 15 rows and the container 17.
    EXPECT_EQ(a->input->region().height, 15);
    EXPECT_EQ(a->container->region().height, 17);
  });
}

TEST(Layout, OnAScreenSmallerThanTheMaximumTheCursorLineStaysInView) {
  WindowApp app;
  drive(app, {20, 8}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    for (int line = 1; line <= 9; ++line) {
      // The first line has no leading CR because the input starts empty.
      co_await type(a, t, (line > 1 ? "\rL" : "L") + std::to_string(line));
      // The container gets at most the screen, the input what is inside it.
      EXPECT_LE(a->container->region().y + a->container->region().height, 8);
      // A missing cursor becomes row 99, which fails the check.
      int row = t->cursor().value_or(std::make_pair(0, 99)).second;
      EXPECT_LT(row, 8) << line;
      EXPECT_EQ(trim_right(t->screen_row(std::min(row, 7))).substr(1), "L" + std::to_string(line));
    }
    // Eight screen rows minus the container's two padding rows leave 6 for the input.
    EXPECT_EQ(a->input->region().height, 6);
  });
}

TEST(Layout, ResizeEventAndRelayout) {
  WindowApp app;
  drive(app, {40, 30}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    t->resize({30, 12});
    co_await a->wait_idle();
    // One resize event, carrying the new height 12.
    EXPECT_EQ(a->resizes, std::vector<int>{12});
    EXPECT_EQ(a->size(), (tui::Size{30, 12}));
    // The container stays 3 rows, leaving 9 for the log; padding 1 shrinks its content to 28 × 7.
    EXPECT_EQ(a->log->region(), (tui::Rect{0, 0, 30, 9}));
    EXPECT_EQ(a->log->content_region(), (tui::Rect{1, 1, 28, 7}));
  });
}

TEST(RichLog, WrapsFollowsTheEndAndKeepsPlaceWhenScrolledBack) {
  WindowApp app;
  drive(app, {22, 10}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // The log's content is 20 x 5 (padding 1, input area 3 rows).
    a->log->write(richtext::Text("alpha beta gamma delta epsilon", "red"));
    co_await a->wait_idle();
    // Content width 20 wraps the first entry into two rows, starting after the padding column.
    EXPECT_EQ(trim_right(t->screen_row(1)), " alpha beta gamma");
    EXPECT_EQ(trim_right(t->screen_row(2)), " delta epsilon");
    for (int i = 1; i <= 10; ++i) {
      a->log->write(richtext::Text("entry " + std::to_string(i)));
    }
    co_await a->wait_idle();
    EXPECT_TRUE(a->log->at_end());
    // With 12 rows and 5 shown, the last entry sits on row 5, the last content row.
    EXPECT_EQ(trim_right(t->screen_row(5)), " entry 10");
    // PageUp reaches the log although the input has the focus.
    co_await type(a, t, "\x1b[5~");
    // At the end the scroll is 12 − 5 = 7; PageUp moves a page of five rows to 2.
    EXPECT_EQ(a->log->scroll_y(), 7 - 5);
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 1");
    a->log->write(richtext::Text("entry 11"));
    co_await a->wait_idle();
    EXPECT_EQ(a->log->scroll_y(), 2);  // stays where the user is reading
    // Two PageDowns reach the end again, after which new entries are followed.
    co_await type(a, t, "\x1b[6~\x1b[6~");
    EXPECT_TRUE(a->log->at_end());
    a->log->write(richtext::Text("entry 12"));
    co_await a->wait_idle();
    EXPECT_EQ(trim_right(t->screen_row(5)), " entry 12");
    // The entries are laid out again for a new width; nothing is lost.
    t->resize({12, 10});
    co_await a->wait_idle();
    EXPECT_EQ(a->log->lines().size(), 16u);  // the first entry takes 4 rows of 10
    EXPECT_EQ(a->log->lines()[0].plain(), "alpha beta");
    // The colour of the first entry survives being laid out again.
    EXPECT_EQ(a->log->lines()[0].spans[0].style.fg, richtext::parse_color("red"));
    // Empty entries are kept as blank rows.
    a->log->clear();
    // The leading LF gives an empty first row, kept rather than dropped.
    a->log->write(richtext::Text("\nblank"));
    co_await a->wait_idle();
    EXPECT_EQ(a->log->lines().size(), 2u);
    EXPECT_TRUE(!a->log->lines().empty() && a->log->lines()[0].plain().empty());
  });
}

// Writes entries "entry 0" ... "entry n-1"; the count returned grows by one
// for each entry laid out.
std::shared_ptr<int> write_counted_entries(tui::RichLog* log, int n) {
  // Shared so that each closure stored in the log keeps the counter alive after this function
  // returns.
  auto layouts = std::make_shared<int>(0);
  for (int i = 0; i < n; ++i) {
    richtext::Text text("entry " + std::to_string(i));
    // The log calls this with a width whenever it needs the entry's rows, so the counter counts
    // layouts.
    log->write([layouts, text](int width) {
      ++*layouts;
      return richtext::renderable_text(text)(width);
    });
  }
  return layouts;
}

TEST(RichLog, AResizeLaysOutWhatIsShownAndTheRestWhenScrolledTo) {
  WindowApp app;
  drive(app, {22, 10}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // One row per entry; the log shows five.
    auto layouts = write_counted_entries(a->log, 1000);
    co_await a->wait_idle();
    // Each entry is laid out once when written.
    EXPECT_EQ(*layouts, 1000);
    t->resize({30, 10});
    co_await a->wait_idle();
    // Following the end, a resize lays out only about what is shown, not all thousand entries.
    EXPECT_LE(*layouts, 1000 + 10);
    EXPECT_EQ(trim_right(t->screen_row(5)), " entry 999");
    EXPECT_TRUE(a->log->at_end());
    // Scrolling back lays out the rest, once.
    co_await type(a, t, "\x1b[5~");
    // A thousand rows with five shown leave the end at 995, and one page up reaches 990.
    EXPECT_EQ(a->log->scroll_y(), 990);
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 990");
    // Scrolling back lays out each of the other entries once more, for 2000 in all.
    EXPECT_EQ(*layouts, 2000);
    // Scrolled back, a resize keeps the row; the end follows again.
    t->resize({24, 10});
    co_await a->wait_idle();
    // At width 24 each entry is still one row, so the row index stays 990.
    EXPECT_EQ(a->log->scroll_y(), 990);
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 990");
    co_await type(a, t, "\x1b[6~\x1b[6~");
    a->log->write(richtext::Text("entry 1000"));
    co_await a->wait_idle();
    // After paging back to the end the log follows new entries again.
    EXPECT_EQ(trim_right(t->screen_row(5)), " entry 1000");
    EXPECT_EQ(a->log->lines().size(), 1001u);
  });
}

TEST(RichLog, ScrolledBackAResizeAndPagingLayOutOnlyWhatIsShown) {
  WindowApp app;
  drive(app, {22, 10}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // One row per entry at width 20 and more; the log shows five.
    auto layouts = write_counted_entries(a->log, 1000);
    co_await a->wait_idle();
    co_await type(a, t, "\x1b[5~");
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 990");
    // The count before the resize, to bound the layouts done while scrolled back.
    int before = *layouts;
    // The entry at the top stays there at a new width, and paging from it
    // lays out the entries it passes, not the thousand above.
    t->resize({30, 10});
    co_await a->wait_idle();
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 990");
    // Two PageUps go from 990 to 980, and one PageDown back to 985.
    co_await type(a, t, "\x1b[5~\x1b[5~");
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 980");
    co_await type(a, t, "\x1b[6~");
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry 985");
    // Only the entries passed by paging, at most forty, may be laid out again.
    EXPECT_LE(*layouts, before + 40);
    EXPECT_FALSE(a->log->at_end());
    EXPECT_EQ(a->log->scroll_y(), 985);
    // Narrow enough to wrap each entry in two rows, the same entry leads the view.
    t->resize({8, 10});
    co_await a->wait_idle();
    EXPECT_EQ(trim_right(t->screen_row(1)), " entry");
    EXPECT_EQ(trim_right(t->screen_row(2)), " 985");
    // With two rows per entry, entry 985 starts at row 1970.
    EXPECT_EQ(a->log->scroll_y(), 2 * 985);
    // Six PageDowns of five rows each bring the view back to the end.
    co_await type(a, t, "\x1b[6~\x1b[6~\x1b[6~\x1b[6~\x1b[6~\x1b[6~");
    EXPECT_TRUE(a->log->at_end());
    EXPECT_EQ(trim_right(t->screen_row(5)), " 999");
  });
}

TEST(Layout, DisabledBoxWithOpacityAndBackgroundShowsItsText) {
  WindowApp app;
  drive(app, {30, 12}, [](WindowApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    a->input->set_placeholder("Type here");
    co_await a->wait_idle();
    int y = a->input->region().y;
    EXPECT_EQ(trim_right(t->screen_row(y)).substr(1), "Type here");
    // Placeholder text is drawn dim.
    EXPECT_TRUE(a->frame().at(1, y).style.dim);

    a->input->set_disabled(true);
    a->input->set_style("opacity", "0.5");
    a->input->set_style("background", "#404040");
    a->input->set_text("\xe2\xa2\x8e   Working...\n\nTIP: a tip");
    co_await a->wait_idle();
    // Three lines of text make the input three rows tall.
    EXPECT_EQ(a->input->region().height, 3);
    y = a->input->region().y;  // the input area grew upwards
    EXPECT_EQ(trim_right(t->screen_row(y)).substr(1), "\xe2\xa2\x8e   Working...");
    EXPECT_EQ(trim_right(t->screen_row(y + 2)).substr(1), "TIP: a tip");
    // A disabled input shows no cursor.
    EXPECT_FALSE(t->cursor().has_value());
    const auto& cell = a->frame().at(1, y).style;
    // White at opacity 0.5 over 0x40 gives 255 × 0.5 + 64 × 0.5 = 159.5 per channel, shown as
    // 0xa0.
    EXPECT_EQ(tui::format_color(cell.fg), "#a0a0a0");  // white at 0.5 on #404040
    EXPECT_EQ(tui::format_color(cell.bg), "#404040");
    auto cs = a->input->computed_styles();
    EXPECT_EQ(*cs.opacity, 0.5);
    EXPECT_EQ(tui::format_color(*cs.background), "#404040");
    // The maximum from the style sheet still applies to the computed styles.
    EXPECT_EQ(*a->input->computed_styles().max_height, 10);
    EXPECT_THROW(a->query_one("#nothing"), tui::NoMatches);
    EXPECT_EQ(&a->query_one<tui::TextArea>("#input"), a->input);
    // A typed query throws NoMatches when the id matches but the widget is of another type.
    EXPECT_THROW(a->query_one<tui::RichLog>("#input"), tui::NoMatches);
  });
}

}  // namespace
