/*
 * Runs a terminal application as a set of tasks on the aio loop. run() starts tasks that read
 * input, watch terminal notices, draw frames and dispatch events, then waits for exit(). Bytes
 * read from the terminal go through the InputDecoder into handle_input, which queues keys, pastes
 * and focus changes in events_ (urgent keys at the front) and answers keyboard protocol replies.
 * dispatch_events takes one item at a time and awaits its handlers. Any change calls refresh(),
 * which sets dirty_; draw_frames waits on that event, paints the screen into a Surface and writes
 * what the renderer produces. The focus pointer, the queue and the dirty event are shared by all
 * of these tasks.
 */
#include "platform/tui/app.hpp"

#include <algorithm>

namespace tui {

using namespace std::chrono_literals;

namespace {
// How long a lone ESC (or a cut sequence) waits for the rest of its bytes.
constexpr auto ESCAPE_TIMEOUT = 30ms;
// How long a paste waits for more of it before it is taken as ended.
constexpr auto PASTE_TIMEOUT = 1s;
// The longest time without a frame while input is queued.
constexpr auto FRAME_INTERVAL = 30ms;
// How often a task that outlives a cancel at shutdown is cancelled again.
constexpr auto RECANCEL_INTERVAL = 50ms;

// A key that types its own name: such keys may be joined into one.
bool typed_key(const KeyInput& k) { return !k.text.empty() && k.key == k.text; }
}  // namespace

// The screen exists from construction, so screen() is usable before run; it is attached to the app
// only when run starts.
App::App(StyleSheet css) : css_(std::move(css)), screen_(std::make_unique<Screen>()) {}

// Asks the background tasks and the escape timer to cancel before the screen is freed. The focus
// pointer is cleared first because it points into the screen's tree.
App::~App() {
  for (auto& t : tasks_) {
    t.cancel();
  }
  if (escape_timer_) {
    escape_timer_.cancel();
  }
  focused_ = nullptr;
  screen_.reset();
}

aio::Task<void> App::on_mount() { co_return; }
aio::Task<void> App::on_unmount() { co_return; }
aio::Task<void> App::on_key(KeyEvent&) { co_return; }
void App::on_paste(PasteEvent&) {}
void App::on_resize(const ResizeEvent&) {}
void App::on_app_focus(bool) {}
bool App::urgent_key(const KeyInput&) const { return false; }

// Only the first call sets exit_event_, which wakes run(); dispatch_events also checks exiting_ so
// it stops taking events.
void App::exit() {
  if (!exiting_) {
    exiting_ = true;
    exit_event_.set();
  }
}

// Only the first failure is kept and later ones are dropped; the run ends either way, and run()
// rethrows the kept failure after on_unmount.
void App::fail(std::exception_ptr e) {
  if (!failure_) {
    failure_ = std::move(e);
  }
  exit();
}

void App::refresh() { dirty_.set(); }

// decoder_.pending() is included so that a lone ESC waiting for its timeout still counts as busy.
bool App::idle() const { return events_.empty() && !dispatching_ && !dirty_.is_set() && !decoder_.pending(); }

aio::Task<void> App::wait_idle() {
  // Idle over several turns of the loop, so that input on its way counts too.
  for (int calm = 0; calm < 4;) {
    co_await aio::yield_now();
    // A busy turn resets the count, so four idle turns in a row are needed.
    calm = idle() ? calm + 1 : 0;
  }
}

aio::Task<void> App::run(std::unique_ptr<Terminal> terminal) {
  if (terminal_) {
    throw std::logic_error("the application is already running");
  }
  terminal_ = std::move(terminal);
  // Whatever way the run ends, background work stops and the terminal is given back.
  struct Restore {
    App* app;
    ~Restore() {
      for (auto& t : app->tasks_) {
        t.cancel();
      }
      if (app->escape_timer_) {
        app->escape_timer_.cancel();
      }
      app->mounted_ = false;
      app->screen_showing_ = false;
      app->terminal_->stop();
    }
  };
  // The terminal is started before the guard exists, so the guard's stop only pairs with a start
  // that succeeded.
  terminal_->start();
  Restore restore{this};
  size_ = terminal_->size();
  renderer_ = Renderer(terminal_->truecolor());

  screen_->attach(this);
  for (auto& w : compose()) {
    screen_->mount_widget(std::move(w));
  }
  // Focus goes to the first focusable widget in tree order, unless one was already set during
  // composing or mounting.
  if (focused_ == nullptr) {
    auto chain = focus_chain();
    if (!chain.empty()) {
      set_focus(chain.front());
    }
  }
  mounted_ = true;
  screen_showing_ = true;
  // Input, notices and frames start before on_mount, so input that arrives while it runs is
  // queued. Dispatch starts only after on_mount, so no handler runs before on_mount has finished.
  tasks_.push_back(aio::spawn([this]() -> aio::Task<void> { co_await read_input(); }, "tui-input"));
  tasks_.push_back(aio::spawn([this]() -> aio::Task<void> { co_await watch_notices(); }, "tui-notices"));
  tasks_.push_back(aio::spawn([this]() -> aio::Task<void> { co_await draw_frames(); }, "tui-render"));
  // A throwing on_mount is recorded through fail. The dispatch task is still started, but it stops
  // at once, and the wait below is skipped.
  try {
    co_await on_mount();
  } catch (const std::exception&) {
    fail(std::current_exception());
  }
  refresh();
  tasks_.push_back(aio::spawn([this]() -> aio::Task<void> { co_await dispatch_events(); }, "tui-events"));

  if (!exiting_) {
    co_await exit_event_.wait();
  }
  // A handler may swallow a cancel (catching everything) and go on to wait
  // for something else: tasks are cancelled again until they have ended.
  for (auto& t : tasks_) {
    while (!t.done()) {
      t.cancel();
      co_await aio::wait({t}, RECANCEL_INTERVAL);
    }
  }
  // on_unmount runs only after every task has ended, with mounted_ and screen_showing_ already
  // false.
  tasks_.clear();
  mounted_ = false;
  screen_showing_ = false;
  // A failure in on_unmount is kept only when no earlier failure exists.
  try {
    co_await on_unmount();
  } catch (const std::exception&) {
    if (!failure_) {
      failure_ = std::current_exception();
    }
  }
  // Restore's destructor runs while this throws, so the terminal has been given back before the
  // caller sees the error.
  if (failure_) {
    std::rethrow_exception(failure_);
  }
}

aio::Task<void> App::read_input() {
  while (true) {
    std::string bytes = co_await terminal_->read();
    if (bytes.empty()) {
      exit();  // the terminal is gone
      co_return;
    }
    // Each read bumps the generation, so a timer armed by an earlier read does nothing once more
    // bytes have come.
    std::uint64_t generation = ++input_generation_;
    handle_input(decoder_.feed(bytes));
    bool paste = decoder_.in_paste();
    // A paste waits up to PASTE_TIMEOUT for its end marker. A partial sequence waits
    // ESCAPE_TIMEOUT and is then flushed as it stands; for example, a lone ESC becomes the escape
    // key.
    if (paste || decoder_.pending()) {
      if (escape_timer_) {
        escape_timer_.cancel();
      }
      escape_timer_ = aio::spawn(
          [this, generation, paste]() -> aio::Task<void> {
            co_await aio::sleep(paste ? PASTE_TIMEOUT : ESCAPE_TIMEOUT);
            if (generation == input_generation_) {
              // Only the newest timer reaches this point. end_paste delivers whatever paste was
              // gathered, and flush decodes the held bytes.
              handle_input(paste ? decoder_.end_paste() : decoder_.flush());
            }
          },
          "tui-escape");
    }
  }
}

// Urgent items go to the front, so they overtake everything queued but not the event being
// dispatched. Several urgent items end up in reverse order of arrival.
void App::enqueue(Queued item, bool urgent) {
  if (urgent) {
    events_.push_front(std::move(item));
  } else {
    events_.push_back(std::move(item));
  }
  queued_.set();
}

void App::handle_input(std::vector<InputEvent> events) {
  for (auto& ev : events) {
    if (auto* k = std::get_if<KeyInput>(&ev)) {
      bool urgent = urgent_key(*k);
      enqueue(std::move(*k), urgent);
    } else if (auto* p = std::get_if<PasteInput>(&ev)) {
      enqueue(std::move(*p));
    } else if (auto* f = std::get_if<FocusInput>(&ev)) {
      enqueue(*f);
    } else if (std::holds_alternative<KittyFlagsReply>(ev)) {
      // A kitty flags reply only marks the protocol as present; the choice is made when the device
      // attributes reply comes.
      kitty_replied_ = true;
    } else if (std::holds_alternative<DeviceAttributesReply>(ev) && !keyboard_negotiated_) {
      // The kitty answer comes before the device attributes when the
      // terminal speaks that protocol; otherwise ask for modifyOtherKeys.
      keyboard_negotiated_ = true;
      // Only the first device attributes reply chooses a keyboard mode, because
      // keyboard_negotiated_ makes later replies fall through.
      if (kitty_replied_) {
        terminal_->enable_kitty_keyboard();
      } else {
        terminal_->enable_modify_other_keys();
      }
    }
  }
}

aio::Task<void> App::watch_notices() {
  while (true) {
    Notice n = co_await terminal_->next_notice();
    if (n.kind == Notice::Kind::RESIZE) {
      // Frames take the new size at once; the handler runs in turn.
      size_ = n.size;
      // The renderer is invalidated so the next frame is drawn whole at the new size.
      renderer_.invalidate();
      refresh();
      // The resize handler receives the size in queue order, after any input already queued.
      enqueue(n.size);
    } else {
      // Every notice other than a resize ends the run.
      exit();
    }
  }
}

App::Queued App::take_event() {
  Queued ev = std::move(events_.front());
  events_.pop_front();
  auto* k = std::get_if<KeyInput>(&ev);
  // A run is joined only when the first key types its own name. It stops at the first event that
  // is not such a key. Example: with a widget focused that takes typed runs and "a", "b", "c",
  // "enter" queued, one key named "a" with text "abc" comes out and "enter" stays queued.
  if (k != nullptr && typed_key(*k) && focused_ != nullptr && focused_->takes_typed_runs()) {
    while (!events_.empty()) {
      auto* next = std::get_if<KeyInput>(&events_.front());
      if (next == nullptr || !typed_key(*next)) {
        break;
      }
      k->text += next->text;
      events_.pop_front();
    }
  }
  return ev;
}

aio::Task<void> App::dispatch_events() {
  while (!exiting_) {
    // queued_ is cleared before waiting and set by every enqueue, so an item queued while the
    // queue is empty wakes this loop.
    while (events_.empty()) {
      queued_.clear();
      co_await queued_.wait();
    }
    Queued ev = take_event();
    // dispatching_ keeps idle() false while a handler is awaited, even if the queue is empty by
    // then.
    dispatching_ = true;
    try {
      if (auto* k = std::get_if<KeyInput>(&ev)) {
        KeyEvent event(std::move(k->key), std::move(k->text));
        co_await dispatch_key(event);
      } else if (auto* p = std::get_if<PasteInput>(&ev)) {
        PasteEvent event(std::move(p->text));
        dispatch_paste(event);
      } else if (auto* f = std::get_if<FocusInput>(&ev)) {
        on_app_focus(f->gained);
      } else if (auto* s = std::get_if<Size>(&ev)) {
        on_resize(ResizeEvent{*s});
      }
    } catch (const std::exception&) {
      // A handler's exception ends the run; the loop stops at its next check of exiting_.
      fail(std::current_exception());
    }
    dispatching_ = false;
    // Every handled event asks for a frame, whether or not anything changed.
    refresh();
    // Input reading, signals and frames get their turn between events.
    co_await aio::yield_now();
  }
}

aio::Task<void> App::dispatch_key(KeyEvent& event) {
  // The target is captured before any await, so a focus change during on_key does not send the
  // rest of the event to another widget.
  Widget* target = focused_;
  if (target != nullptr && !target->disabled()) {
    co_await target->on_key(event);
    // A widget removed or disabled meanwhile has lost the focus: it and its
    // ancestors see no more of the event.
    if (focused_ == target) {
      if (!event.default_prevented()) {
        target->key_default(event);
      }
      // Bubbling stops at the first ancestor that stops the event.
      for (Widget* p = target->parent(); p != nullptr && !event.stopped(); p = p->parent()) {
        co_await p->on_key(event);
      }
    }
  }
  if (!event.stopped()) {
    co_await on_key(event);
  }
  if (event.stopped() || event.default_prevented()) {
    co_return;
  }
  // Tab and Shift+Tab move the focus only when no handler stopped or prevented them.
  if (event.key == "tab") {
    focus_next();
    co_return;
  }
  if (event.key == "shift+tab") {
    focus_previous();
    co_return;
  }
  // Widgets other than the focused one are offered the key in depth-first preorder, children in
  // order (they are pushed in reverse so the first child pops first). The first widget that claims
  // the key ends the search.
  std::vector<Widget*> stack{screen_.get()};
  while (!stack.empty()) {
    Widget* w = stack.back();
    stack.pop_back();
    if (w != focused_ && w->unclaimed_key(event)) {
      co_return;
    }
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
}

// Like dispatch_key but synchronous, with no bubbling to ancestors, no focus keys and no unfocused
// widgets.
void App::dispatch_paste(PasteEvent& event) {
  Widget* target = focused_;
  if (target != nullptr && !target->disabled()) {
    target->on_paste(event);
    if (!event.default_prevented()) {
      target->paste_default(event);
    }
  }
  if (!event.stopped()) {
    on_paste(event);
  }
}

aio::Task<void> App::draw_frames() {
  while (true) {
    co_await dirty_.wait();
    co_await aio::yield_now();  // changes made meanwhile go into the same frame
    // While input is queued, its events are handled in between frames, but a
    // frame still comes at least every FRAME_INTERVAL.
    while (!events_.empty()) {
      auto since = aio::Clock::now() - last_frame_;
      if (since >= FRAME_INTERVAL) {
        break;
      }
      // Sleeps in steps of at most 2 ms, so a queue that drains early is noticed soon. Example: 10
      // ms after the last frame with input still queued, it sleeps 2 ms at a time until 30 ms have
      // passed or the queue is empty.
      co_await aio::sleep(std::min<aio::Duration>(FRAME_INTERVAL - since, 2ms));
    }
    // dirty_ is cleared before drawing, so a refresh during the awaited write asks for another
    // frame.
    dirty_.clear();
    last_frame_ = aio::Clock::now();
    std::string bytes = draw();
    // An empty render result leaves nothing to write.
    if (!bytes.empty()) {
      co_await terminal_->write(std::move(bytes));
    }
  }
}

std::string App::draw() {
  Surface surface(size_.width, size_.height);
  Rect all{0, 0, size_.width, size_.height};
  // The tree is laid out and painted afresh for each frame at the full terminal size.
  screen_->place(all);
  screen_->paint(surface, all, richtext::Color{}, richtext::Color{});
  std::optional<Point> cursor;
  // A cursor position is passed only when the focused, enabled widget reports one that, offset by
  // its content region, lies inside both that region and the screen.
  if (focused_ != nullptr && !focused_->disabled()) {
    if (auto c = focused_->cursor()) {
      Rect area = focused_->content_region().intersect(all);
      Point p{focused_->content_region().x + c->x, focused_->content_region().y + c->y};
      if (area.contains(p)) {
        cursor = p;
      }
    }
  }
  // The surface is kept as frame_ so frame() shows what was last drawn.
  frame_ = std::move(surface);
  return renderer_.render(frame_, cursor);
}

// Searches depth-first from the screen, children in order, so the first match in tree order wins,
// and the screen itself can match.
Widget& App::query_one(std::string_view selector) {
  std::vector<Widget*> stack{screen_.get()};
  while (!stack.empty()) {
    Widget* w = stack.back();
    stack.pop_back();
    bool match = false;
    // "#x" compares ids, ".x" compares classes, and anything else is looked up among the type
    // names from css_types.
    if (selector.starts_with('#')) {
      match = w->id() == selector.substr(1);
    } else if (selector.starts_with('.')) {
      match = w->has_class(std::string(selector.substr(1)));
    } else {
      auto types = w->css_types();
      match = std::find(types.begin(), types.end(), selector) != types.end();
    }
    if (match) {
      return *w;
    }
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
  throw NoMatches("no widget matches \"" + std::string(selector) + "\"");
}

std::vector<Widget*> App::focus_chain() const {
  std::vector<Widget*> out;
  std::vector<Widget*> stack{screen_.get()};
  while (!stack.empty()) {
    Widget* w = stack.back();
    stack.pop_back();
    // A widget with display none is skipped together with its whole subtree; an unset display
    // counts as shown.
    if (!w->computed_styles().display.value_or(true)) {
      continue;
    }
    if (w->can_focus() && !w->disabled()) {
      out.push_back(w);
    }
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
  return out;
}

void App::set_focus(Widget* w) {
  if (w == focused_) {
    return;
  }
  // A widget that cannot focus, is disabled or belongs to another app is refused, and the focus
  // stays as it was.
  if (w != nullptr && (!w->can_focus() || w->disabled() || w->app_ != this)) {
    return;
  }
  // focused_ changes before on_blur and on_focus are called, so both handlers already see the new
  // focus.
  Widget* old = focused_;
  focused_ = w;
  if (old != nullptr) {
    old->on_blur();
  }
  if (w != nullptr) {
    w->on_focus();
  }
  refresh();
}

void App::focus_next() {
  auto chain = focus_chain();
  if (chain.empty()) {
    return;
  }
  auto it = std::find(chain.begin(), chain.end(), focused_);
  // Wraps from the last widget to the first. When the focused widget is not in the chain (none,
  // hidden or disabled), the first widget gets the focus.
  set_focus(it == chain.end() || std::next(it) == chain.end() ? chain.front() : *std::next(it));
}

void App::focus_previous() {
  auto chain = focus_chain();
  if (chain.empty()) {
    return;
  }
  auto it = std::find(chain.begin(), chain.end(), focused_);
  // Wraps from the first widget to the last, and falls back to the last when the focused widget is
  // not in the chain.
  set_focus(it == chain.end() || it == chain.begin() ? chain.back() : *std::prev(it));
}

}  // namespace tui
