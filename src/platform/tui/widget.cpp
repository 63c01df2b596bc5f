/*
 * Keeps the widget tree's links, styles and focus in step with the owning App, and lays out and
 * paints the tree. place() is called from the top with a rectangle: it caches the computed styles
 * in computed_, sets the regions, calls on_layout(), then stacks the displayed children down the
 * content region and places each in turn. paint() then walks the same tree using those cached
 * styles and regions, so it reflects only the last place(). Most mutators end with refresh(),
 * which does nothing until the widget is attached to an App.
 */
#include "platform/tui/widget.hpp"

#include <algorithm>
#include <cmath>

#include "platform/tui/app.hpp"

namespace tui {

Widget::Widget(std::string id) : id_(std::move(id)) {}

// The App holds a raw pointer to the focused widget, so clearing it here keeps the App from
// pointing at a destroyed widget.
Widget::~Widget() {
  if (app_ != nullptr && app_->focused_ == this) {
    app_->focused_ = nullptr;
  }
}

void Widget::add_class(const std::string& name) {
  classes_.insert(name);
  refresh();
}

void Widget::remove_class(const std::string& name) {
  classes_.erase(name);
  refresh();
}

// The parent link is set before attach() so that a focus request made during attach already sees
// the tree.
void Widget::mount_widget(std::unique_ptr<Widget> child) {
  child->parent_ = this;
  Widget* w = child.get();
  children_.push_back(std::move(child));
  if (app_ != nullptr) {
    w->attach(app_);
  }
  refresh();
}

// Walks up from the focused widget; finding an ancestor whose parent is this means the focus lies
// in a child's subtree, so it is cleared through the App before the children are destroyed.
void Widget::remove_children() {
  if (app_ != nullptr && app_->focused_ != nullptr) {
    for (Widget* f = app_->focused_; f != nullptr; f = f->parent_) {
      if (f->parent_ == this) {
        app_->set_focus(nullptr);
        break;
      }
    }
  }
  children_.clear();
  refresh();
}

// Passes the App down the whole subtree; a focus() made while detached set wants_focus_ and takes
// effect here, once.
void Widget::attach(App* app) {
  app_ = app;
  for (auto& c : children_) {
    c->attach(app);
  }
  if (wants_focus_ && app != nullptr) {
    wants_focus_ = false;
    app->set_focus(this);
  }
}

// The mutable accessor refreshes on every call, because the caller may change the returned styles.
Styles& Widget::styles() {
  refresh();
  return styles_;
}

void Widget::set_style(std::string_view property, std::string_view value) {
  styles_.set(property, value);
  refresh();
}

// Later merges override earlier ones, so the widget's own styles beat the sheet, and the sheet
// beats the type's defaults.
Styles Widget::computed_styles() const {
  Styles s = default_styles();
  if (app_ != nullptr) {
    s.merge(app_->css_.resolve(css_types(), id_, classes_));
  }
  s.merge(styles_);
  return s;
}

void Widget::set_can_focus(bool value) {
  can_focus_ = value;
  if (!value && has_focus()) {
    app_->set_focus(nullptr);
  }
}

void Widget::set_disabled(bool value) {
  if (disabled_ == value) {
    return;
  }
  disabled_ = value;
  if (value && has_focus()) {
    app_->set_focus(nullptr);
  }
  refresh();
}

void Widget::focus() {
  if (app_ != nullptr) {
    app_->set_focus(this);
  } else {
    wants_focus_ = true;
  }
}

bool Widget::has_focus() const { return app_ != nullptr && app_->focused_ == this; }

void Widget::refresh() {
  if (app_ != nullptr) {
    app_->refresh();
  }
}

aio::Task<void> Widget::on_key(KeyEvent&) { co_return; }
void Widget::key_default(KeyEvent&) {}
void Widget::on_paste(PasteEvent&) {}
void Widget::paste_default(PasteEvent&) {}
bool Widget::unclaimed_key(KeyEvent&) { return false; }
void Widget::render(Canvas&) const {}

// Children with display off add nothing.
int Widget::content_height(int width) const {
  int total = 0;
  for (const auto& c : children_) {
    Styles cs = c->computed_styles();
    if (cs.display.value_or(true)) {
      total += c->auto_height(width, cs);
    }
  }
  return total;
}

// A CELLS height is taken as is; otherwise content at the inner width plus vertical padding. For
// example, content 10 with padding 1 top and bottom gives 12; max_height 8 makes it 8; min_height
// 9 then makes it 9, so the minimum wins.
int Widget::auto_height(int width, const Styles& cs) const {
  Spacing pad = cs.padding.value_or(Spacing{});
  int h = 0;
  Scalar hs = cs.height.value_or(Scalar{});
  if (hs.unit == Scalar::Unit::CELLS) {
    h = static_cast<int>(hs.value);
  } else {
    h = content_height(std::max(0, width - pad.left - pad.right)) + pad.top + pad.bottom;
  }
  if (cs.max_height) {
    h = std::min(h, *cs.max_height);
  }
  if (cs.min_height) {
    h = std::max(h, *cs.min_height);
  }
  return std::max(0, h);
}

void Widget::place(Rect rect) {
  computed_ = computed_styles();
  region_ = rect;
  Spacing pad = computed_.padding.value_or(Spacing{});
  content_region_ = Rect{rect.x + pad.left, rect.y + pad.top, std::max(0, rect.width - pad.left - pad.right),
                         std::max(0, rect.height - pad.top - pad.bottom)};
  on_layout();

  // Children stack from the top of the content region.
  struct Item {
    Widget* w;
    Styles cs;
    int width = 0;
    int height = 0;
    double fraction = 0;
  };
  std::vector<Item> items;
  int used = 0;
  double fractions = 0;
  const Rect& area = content_region_;
  for (auto& c : children_) {
    Item it{c.get(), c->computed_styles()};
    // Hidden children still get an empty rect, so their regions from an earlier layout are not
    // painted or used.
    if (!it.cs.display.value_or(true)) {
      c->place(Rect{area.x, area.y, 0, 0});
      continue;
    }
    Scalar hs = it.cs.height.value_or(Scalar{});
    it.width = area.width;
    if (it.cs.width && it.cs.width->unit == Scalar::Unit::PERCENT) {
      it.width = static_cast<int>(area.width * it.cs.width->value / 100.0);
    } else if (it.cs.width && it.cs.width->unit == Scalar::Unit::CELLS) {
      it.width = std::min(area.width, static_cast<int>(it.cs.width->value));
    }
    switch (hs.unit) {
      case Scalar::Unit::FRACTION:
        it.fraction = hs.value;
        fractions += hs.value;
        break;
      case Scalar::Unit::PERCENT:
        it.height = static_cast<int>(area.height * hs.value / 100.0);
        break;
      default:
        it.height = c->auto_height(it.width, it.cs);
        break;
    }
    if (it.fraction == 0) {
      if (it.cs.max_height) {
        it.height = std::min(it.height, *it.cs.max_height);
      }
      if (it.cs.min_height) {
        it.height = std::max(it.height, *it.cs.min_height);
      }
      // Never more than the rows left, so that nothing (a cursor) ends up
      // outside the region on a small screen.
      it.height = std::min(it.height, std::max(0, area.height - used));
      used += it.height;
    }
    items.push_back(std::move(it));
  }
  // Fractions share the rows left after fixed heights. With room 10 and fractions 1 and 2, floor
  // gives 3 and 6; the remaining 1 goes to the last fractional child, making 3 and 7.
  int room = std::max(0, area.height - used);
  int given = 0;
  Item* last_fraction = nullptr;
  for (auto& it : items) {
    if (it.fraction > 0) {
      it.height = static_cast<int>(std::floor(room * it.fraction / fractions));
      given += it.height;
      last_fraction = &it;
    }
  }
  if (last_fraction != nullptr) {
    last_fraction->height += room - given;
  }
  // Limits are applied after the split, so a min_height here can push the total beyond the content
  // region.
  for (auto& it : items) {
    if (it.fraction > 0) {
      if (it.cs.max_height) {
        it.height = std::min(it.height, *it.cs.max_height);
      }
      if (it.cs.min_height) {
        it.height = std::max(it.height, *it.cs.min_height);
      }
    }
  }
  int y = area.y;
  for (auto& it : items) {
    it.w->place(Rect{area.x, y, it.width, it.height});
    y += it.height;
  }
}

// Relies on computed_ and the regions from the last place(); the background is filled only when
// set, otherwise the parent's shows through.
void Widget::paint(Surface& surface, Rect clip, const richtext::Color& inherited_fg,
                   const richtext::Color& parent_bg) const {
  if (!computed_.display.value_or(true)) {
    return;
  }
  Rect visible = region_.intersect(clip);
  if (visible.empty()) {
    return;
  }
  richtext::Style base;
  base.fg = computed_.color.value_or(inherited_fg);
  base.bg = computed_.background.value_or(parent_bg);
  if (computed_.background) {
    Canvas(surface, region_, clip, base).fill();
  }
  Canvas content(surface, content_region_, clip, base);
  render(content);
  Rect inner = content_region_.intersect(clip);
  for (const auto& c : children_) {
    c->paint(surface, inner, base.fg, base.bg);
  }
  double opacity = computed_.opacity.value_or(1.0);
  // Rewrites every visible cell, including those painted by children, so opacity applies to the
  // whole subtree.
  if (opacity < 1.0) {
    // Text fades into the widget's background, the background into the parent's.
    Rgb under = to_rgb(parent_bg, Rgb{0, 0, 0});
    for (int y = visible.y; y < visible.y + visible.height; ++y) {
      for (int x = visible.x; x < visible.x + visible.width; ++x) {
        richtext::Style st = surface.at(x, y).style;
        Rgb bg = to_rgb(st.bg, under);
        Rgb fg = to_rgb(st.fg, Rgb{255, 255, 255});
        st.fg = blend(bg, fg, opacity);
        st.bg = blend(under, bg, opacity);
        surface.set_style(x, y, st);
      }
    }
  }
}

}  // namespace tui
