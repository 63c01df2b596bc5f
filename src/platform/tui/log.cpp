/*
 * Keeps every written entry with its rows cached for the width they were laid out at, and lays an
 * entry out again only when it is read at a new width. starts_ is a growing prefix of row starts,
 * so finding a row or counting rows lays out only the entries up to that row. While following, the
 * view is worked out from the last entry back; once scrolled, the position is held as an entry
 * index plus rows skipped inside it, which survives a width change. Until on_layout has run,
 * width_ is -1 and no entry has rows.
 */
#include "platform/tui/log.hpp"

#include <algorithm>
#include <limits>

namespace tui {
namespace {
// Layout width used when wrapping is off, so entries are not wrapped narrower than this many
// columns.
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
  // A width of -1 marks the rows as not laid out yet.
  Entry e{std::move(entry), {}, -1};
  if (width_ >= 0) {
    e.rows = e.render(layout_width(width_));
    e.width = width_;
    // starts_ grows here only when it already counts every entry; otherwise count_next_entry
    // counts this entry later, in order.
    if (starts_.size() == entries_.size() + 1) {
      starts_.push_back(starts_.back() + static_cast<int>(e.rows.size()));
    }
  }
  entries_.push_back(std::move(e));
  refresh();
}

void RichLog::write(const richtext::Text& text) { write(richtext::renderable_text(text)); }

void RichLog::clear() {
  entries_.clear();
  starts_.assign(1, 0);
  lines_.clear();
  lines_entries_ = 0;
  top_entry_ = 0;
  top_skip_ = 0;
  following_ = true;
  refresh();
}

const std::vector<richtext::Line>& RichLog::rows_of(std::size_t i) const {
  static const std::vector<richtext::Line> none;
  if (width_ < 0) {
    return none;
  }
  const Entry& e = entries_[i];
  // Relayout happens here, lazily, the first time an entry is read after on_layout changed width_;
  // the rows are cached in the mutable entry.
  if (e.width != width_) {
    e.rows = e.render(layout_width(width_));
    e.width = width_;
  }
  return e.rows;
}

void RichLog::count_next_entry() const {
  // starts_.size() - 1 is the index of the first uncounted entry; callers must check that it
  // exists.
  starts_.push_back(starts_.back() + static_cast<int>(rows_of(starts_.size() - 1).size()));
}

void RichLog::count_rows_to(int row) const {
  // Stops once the last start is past `row`: with starts_ {0,3,5} and row 4, the entry holding row
  // 4 is already bounded, so nothing more is laid out.
  while (starts_.size() <= entries_.size() && starts_.back() <= row) {
    count_next_entry();
  }
}

int RichLog::total_rows() const {
  count_rows_to(std::numeric_limits<int>::max());
  return starts_.back();
}

const std::vector<richtext::Line>& RichLog::lines() const {
  for (; lines_entries_ < entries_.size(); ++lines_entries_) {
    const auto& rows = rows_of(lines_entries_);
    lines_.insert(lines_.end(), rows.begin(), rows.end());
  }
  return lines_;
}

int RichLog::max_scroll_y() const { return std::max(0, total_rows() - view_height_); }

int RichLog::scroll_y() const {
  if (following_) {
    return max_scroll_y();
  }
  // Counts up to top_entry_'s start; the min covers top_entry_ == entries_.size(), which move_top
  // can leave.
  while (starts_.size() <= top_entry_ && starts_.size() <= entries_.size()) {
    count_next_entry();
  }
  return starts_[std::min(top_entry_, starts_.size() - 1)] + top_skip_;
}

bool RichLog::at_end() const { return following_ || !rows_exceed(top_entry_, top_skip_, view_height_); }

bool RichLog::rows_exceed(std::size_t entry, int skip, int rows) const {
  // Starting at -skip counts only rows from the top one on: an entry of 5 rows with skip 2 gives
  // 3, which does not exceed 3.
  int seen = -skip;
  for (std::size_t i = entry; i < entries_.size(); ++i) {
    seen += static_cast<int>(rows_of(i).size());
    if (seen > rows) {
      return true;
    }
  }
  return false;
}

void RichLog::move_top(int delta) {
  if (delta < 0) {
    // Going back, top_skip_ is the number of rows above the top inside its entry; stepping to the
    // previous entry sets it to that entry's row count. Example: entry 2 at skip 1, delta -3,
    // entry 1 of 4 rows ends at row 2 of entry 1. It stops at row 0 of entry 0.
    int back = -delta;
    while (back > 0) {
      if (top_skip_ >= back) {
        top_skip_ -= back;
        break;
      }
      back -= top_skip_;
      top_skip_ = 0;
      if (top_entry_ == 0) {
        break;
      }
      --top_entry_;
      top_skip_ = static_cast<int>(rows_of(top_entry_).size());
    }
    return;
  }
  // Forward, the skip is carried over whole entries, and entries with no rows are passed; past the
  // last entry, top_entry_ equals entries_.size().
  top_skip_ += delta;
  while (top_entry_ < entries_.size() && top_skip_ >= static_cast<int>(rows_of(top_entry_).size())) {
    top_skip_ -= static_cast<int>(rows_of(top_entry_).size());
    ++top_entry_;
  }
}

void RichLog::set_top_row(int row) {
  count_rows_to(row);
  // Searching all starts but the last finds the entry holding `row`: starts {0,3,5,9} and row 4
  // give entry 1, skip 1. It needs at least one entry, which scroll_to ensures.
  auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, row);
  top_entry_ = static_cast<std::size_t>(after - starts_.begin()) - 1;
  top_skip_ = row - starts_[top_entry_];
}

void RichLog::show_last_rows() {
  // Starting one past the last entry and moving back a view's height leaves the last rows in view,
  // or the top when there are fewer rows.
  top_entry_ = entries_.size();
  top_skip_ = 0;
  move_top(-view_height_);
}

void RichLog::scroll_by(int delta) {
  // A following view has no stored position, so it is first pinned to the last rows and delta
  // moves from what was shown.
  if (following_) {
    show_last_rows();
  }
  move_top(delta);
  following_ = !rows_exceed(top_entry_, top_skip_, view_height_);
  refresh();
}

void RichLog::scroll_to(int y) {
  int end = max_scroll_y();
  // An empty log always follows, which also keeps set_top_row from running with no entries.
  following_ = y >= end || entries_.empty();
  if (!following_) {
    set_top_row(std::max(0, y));
  }
  refresh();
}

void RichLog::scroll_page_up() { scroll_by(-std::max(1, view_height_)); }
void RichLog::scroll_page_down() { scroll_by(std::max(1, view_height_)); }
void RichLog::scroll_end() {
  following_ = true;
  refresh();
}

int RichLog::content_height(int width) const {
  // At any other width every entry is laid out afresh and nothing is cached.
  if (width == width_) {
    return total_rows();
  }
  int n = 0;
  for (const auto& e : entries_) {
    n += static_cast<int>(e.render(layout_width(width)).size());
  }
  return n;
}

void RichLog::on_layout() {
  Rect area = content_region();
  // A new width voids the counted starts and lines(); entries keep their old rows until rows_of
  // sees that the width differs.
  if (area.width != width_) {
    width_ = area.width;
    starts_.assign(1, 0);
    lines_.clear();
    lines_entries_ = 0;
  }
  view_height_ = area.height;
  if (!following_) {
    // The entry at the top stays there; at the end, the view is filled from the last row back.
    if (top_entry_ < entries_.size()) {
      // The top entry may have fewer rows at the new width, so the skip is clamped to its last
      // row.
      top_skip_ = std::min(top_skip_, std::max(0, static_cast<int>(rows_of(top_entry_).size()) - 1));
    }
    if (!rows_exceed(top_entry_, top_skip_, view_height_)) {
      show_last_rows();
    }
  }
}

void RichLog::render(Canvas& canvas) const {
  int height = canvas.height();
  if (following_) {
    // The newest rows, laid out from the last entry back until the view is full.
    std::vector<const richtext::Line*> shown;
    // Only the entries reached from the end are laid out; rows are gathered bottom-up and drawn
    // reversed, so when there are fewer rows than the view they start at its top.
    for (std::size_t i = entries_.size(); i > 0 && static_cast<int>(shown.size()) < height; --i) {
      const auto& rows = rows_of(i - 1);
      for (auto it = rows.rbegin(); it != rows.rend() && static_cast<int>(shown.size()) < height; ++it) {
        shown.push_back(&*it);
      }
    }
    int row = 0;
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      canvas.put_line(row++, 0, **it);
    }
    return;
  }
  if (entries_.empty()) {
    return;
  }
  std::size_t i = top_entry_;
  int skip = top_skip_;
  // Only the first entry drawn starts at top_skip_; each later one starts at its row 0.
  for (int row = 0; row < height && i < entries_.size(); ++i, skip = 0) {
    const auto& rows = rows_of(i);
    for (std::size_t r = static_cast<std::size_t>(skip); r < rows.size() && row < height; ++r) {
      canvas.put_line(row++, 0, rows[r]);
    }
  }
}

// Shared by key_default and unclaimed_key; returns whether the key was a page key it handled.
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
      scroll_by(-1);
    } else if (event.key == "down") {
      scroll_by(1);
    } else if (event.key == "home") {
      scroll_to(0);
    } else if (event.key == "end") {
      scroll_end();
    } else {
      used = false;
    }
  }
  if (used) {
    // A handled key is kept from its default action and from going further.
    event.prevent_default();
    event.stop();
  }
}

bool RichLog::unclaimed_key(KeyEvent& event) { return scroll_key(event); }

}  // namespace tui
