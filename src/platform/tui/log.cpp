#include "platform/tui/log.hpp"

#include <algorithm>

namespace tui {
namespace {
constexpr int UNWRAPPED_WIDTH = 1 << 16;
}  // namespace

RichLog::RichLog(std::string id, bool wrap, bool auto_scroll)
    : Widget(std::move(id)), wrap_(wrap), auto_scroll_(auto_scroll) {
  set_default_focusable(true);
}

Styles RichLog::default_styles() const {
  Styles s;
  s.height = Scalar{Scalar::Unit::FRACTION, 1};
  return s;
}

int RichLog::layout_width(int width) const { return wrap_ ? std::max(1, width) : UNWRAPPED_WIDTH; }

void RichLog::write(richtext::Renderable entry) {
  if (width_ >= 0) {
    auto rows = entry(layout_width(width_));
    lines_.insert(lines_.end(), rows.begin(), rows.end());
  }
  entries_.push_back(std::move(entry));
  if (auto_scroll_ && following_) {
    scroll_y_ = max_scroll_y();
  }
  refresh();
}

void RichLog::write(const richtext::Text& text) { write(richtext::renderable_text(text)); }

void RichLog::clear() {
  entries_.clear();
  lines_.clear();
  scroll_y_ = 0;
  following_ = true;
  refresh();
}

int RichLog::max_scroll_y() const { return std::max(0, static_cast<int>(lines_.size()) - view_height_); }

void RichLog::scroll_to(int y) {
  scroll_y_ = std::clamp(y, 0, max_scroll_y());
  following_ = scroll_y_ >= max_scroll_y();
  refresh();
}

void RichLog::scroll_page_up() { scroll_to(scroll_y_ - std::max(1, view_height_)); }
void RichLog::scroll_page_down() { scroll_to(scroll_y_ + std::max(1, view_height_)); }
void RichLog::scroll_end() { scroll_to(max_scroll_y()); }

int RichLog::content_height(int width) const {
  if (width == width_) {
    return static_cast<int>(lines_.size());
  }
  int n = 0;
  for (const auto& e : entries_) {
    n += static_cast<int>(e(layout_width(width)).size());
  }
  return n;
}

void RichLog::on_layout() {
  Rect area = content_region();
  if (area.width != width_) {
    width_ = area.width;
    lines_.clear();
    for (const auto& e : entries_) {
      auto rows = e(layout_width(width_));
      lines_.insert(lines_.end(), rows.begin(), rows.end());
    }
  }
  view_height_ = area.height;
  if (following_) {
    scroll_y_ = max_scroll_y();
  } else {
    scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
  }
}

void RichLog::render(Canvas& canvas) const {
  for (int row = 0; row < canvas.height(); ++row) {
    std::size_t i = static_cast<std::size_t>(scroll_y_ + row);
    if (i >= lines_.size()) {
      break;
    }
    canvas.put_line(row, 0, lines_[i]);
  }
}

bool RichLog::scroll_key(const KeyEvent& event) {
  if (event.key == "pageup") {
    scroll_page_up();
  } else if (event.key == "pagedown") {
    scroll_page_down();
  } else {
    return false;
  }
  return true;
}

void RichLog::key_default(KeyEvent& event) {
  bool used = scroll_key(event);
  if (!used) {
    used = true;
    if (event.key == "up") {
      scroll_to(scroll_y_ - 1);
    } else if (event.key == "down") {
      scroll_to(scroll_y_ + 1);
    } else if (event.key == "home") {
      scroll_to(0);
    } else if (event.key == "end") {
      scroll_end();
    } else {
      used = false;
    }
  }
  if (used) {
    event.prevent_default();
    event.stop();
  }
}

bool RichLog::unclaimed_key(KeyEvent& event) { return scroll_key(event); }

}  // namespace tui
