#pragma once

// Widgets: a tree with ids and classes, styles, focus, vertical layout, and
// the events that travel through it.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/tui/css.hpp"
#include "platform/tui/surface.hpp"
#include "platform/tui/terminal.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

class App;

// Base of the events that travel from the focused widget to the application.
// prevent_default(): the widget's own handling does not run.
// stop(): the event goes no further (ancestors and the application).
class Event {
 public:
  void prevent_default() { default_prevented_ = true; }
  void stop() { stopped_ = true; }
  bool default_prevented() const { return default_prevented_; }
  bool stopped() const { return stopped_; }

 private:
  bool default_prevented_ = false;
  bool stopped_ = false;
};

class KeyEvent : public Event {
 public:
  KeyEvent(std::string key, std::string character) : key(std::move(key)), character(std::move(character)) {}
  std::string key;        // "enter", "ctrl+s", "shift+tab", "a", "é", "space", ...
  std::string character;  // the text the key types; empty for other keys
  bool is_printable() const { return !character.empty(); }
};

class PasteEvent : public Event {
 public:
  explicit PasteEvent(std::string text) : text(std::move(text)) {}
  std::string text;
};

struct ResizeEvent {
  Size size;
};

class Widget {
 public:
  explicit Widget(std::string id = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  const std::string& id() const { return id_; }
  void add_class(const std::string& name);
  void remove_class(const std::string& name);
  bool has_class(const std::string& name) const { return classes_.count(name) > 0; }
  const std::set<std::string>& classes() const { return classes_; }
  // The type names that type selectors match, this class's first.
  virtual std::vector<std::string> css_types() const { return {"Widget"}; }

  Widget* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  // Appends a child; returns it.
  template <class T>
  T& mount(std::unique_ptr<T> child) {
    T& ref = *child;
    mount_widget(std::move(child));
    return ref;
  }
  void remove_children();
  // The application whose tree holds this widget while it runs, or null.
  App* app() const { return app_; }

  // The widget's own styles, laid over the style sheet. Changing them through
  // this accessor repaints the widget.
  Styles& styles();
  const Styles& styles() const { return styles_; }
  void set_style(std::string_view property, std::string_view value);
  // What applies to the widget: its type's defaults, the application's sheet,
  // then its own styles.
  Styles computed_styles() const;

  bool can_focus() const { return can_focus_; }
  void set_can_focus(bool value);
  bool disabled() const { return disabled_; }
  // A disabled widget takes no focus and no keys; disabling the focused one
  // leaves nothing focused.
  void set_disabled(bool value);
  // Takes the keyboard focus (once the widget is in a running tree, when not yet).
  void focus();
  bool has_focus() const;

  // Where the last layout placed the widget, and its content (inside the padding).
  Rect region() const { return region_; }
  Rect content_region() const { return content_region_; }
  // Asks for a new frame.
  void refresh();

  // Events. on_key is awaited before the widget's own handling (key_default),
  // which runs unless the handler called prevent_default(). A default that
  // uses the key prevents and stops it. Paste events likewise.
  virtual aio::Task<void> on_key(KeyEvent& event);
  virtual void key_default(KeyEvent& event);
  virtual void on_paste(PasteEvent& event);
  virtual void paste_default(PasteEvent& event);
  // Keys nobody used, offered to every widget in tree order (a log scrolls on
  // PageUp/PageDown while another widget has the focus). True when used.
  virtual bool unclaimed_key(KeyEvent& event);
  // Whether, while focused, a run of typed keys may reach it, its ancestors
  // and the application as one key event whose character is the whole run
  // (its key is the run's first key): for widgets whose handlers treat every
  // typed key alike. A text area's own handling inserts the whole run.
  virtual bool takes_typed_runs() const { return false; }

 protected:
  virtual Styles default_styles() const { return {}; }
  // Rows the content needs at `width` when the height is "auto"; by default
  // the children's heights added up.
  virtual int content_height(int width) const;
  // Paints the content; the canvas covers the content region.
  virtual void render(Canvas& canvas) const;
  // Where the terminal cursor belongs while focused, relative to the content region.
  virtual std::optional<Point> cursor() const { return std::nullopt; }
  // Called after the widget got its region, before its children are placed.
  virtual void on_layout() {}
  virtual void on_focus() {}
  virtual void on_blur() {}
  void set_default_focusable(bool value) { can_focus_ = value; }

 private:
  friend class App;
  void mount_widget(std::unique_ptr<Widget> child);
  void attach(App* app);
  int auto_height(int width, const Styles& cs) const;
  void place(Rect rect);
  void paint(Surface& surface, Rect clip, const richtext::Color& fg, const richtext::Color& parent_bg) const;

  std::string id_;
  std::set<std::string> classes_;
  Widget* parent_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  App* app_ = nullptr;
  Styles styles_;
  Styles computed_;  // as of the last layout
  bool can_focus_ = false;
  bool disabled_ = false;
  bool wants_focus_ = false;
  Rect region_;
  Rect content_region_;
};

// A plain box whose children stack from the top.
class Container : public Widget {
 public:
  using Widget::Widget;
  std::vector<std::string> css_types() const override { return {"Container", "Widget"}; }
};

// The root of an application's tree; it fills the terminal.
class Screen : public Widget {
 public:
  using Widget::Widget;
  std::vector<std::string> css_types() const override { return {"Screen", "Widget"}; }
};

}  // namespace tui

QUARVO_EXPORT_END
