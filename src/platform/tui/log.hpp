#pragma once

// A scrolling log of rich-text entries.

#include <string_view>
#include <vector>

#include "platform/richtext/renderable.hpp"
#include "platform/tui/widget.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

// Entries are laid out for the log's width and laid out again when the width
// changes, lazily: a frame lays out only the entries it shows, the rest follow
// when scrolled to (or when the row count is asked for). With auto-scroll the
// log follows its newest line, unless the user has scrolled back; scrolling to
// the end follows again. PageUp and PageDown scroll it even while another
// widget has the focus. Every entry is kept.
class RichLog : public Widget {
 public:
  explicit RichLog(std::string id = {}, bool wrap = true, bool auto_scroll = true);
  std::vector<std::string> css_types() const override { return {"RichLog", "Widget"}; }

  void write(richtext::Renderable entry);
  void write(const richtext::Text& text);
  void clear();

  bool wrap() const { return wrap_; }
  bool auto_scroll() const { return auto_scroll_; }

  // Rows of the entries at the current width, and the scroll position (the
  // first row shown). These lay out every entry.
  const std::vector<richtext::Line>& lines() const;
  int scroll_y() const;
  int max_scroll_y() const;
  bool at_end() const;
  void scroll_to(int y);
  void scroll_page_up();
  void scroll_page_down();
  void scroll_end();

  void key_default(KeyEvent& event) override;
  bool unclaimed_key(KeyEvent& event) override;

 protected:
  Styles default_styles() const override;
  int content_height(int width) const override;
  void render(Canvas& canvas) const override;
  void on_layout() override;

 private:
  struct Entry {
    richtext::Renderable render;
    mutable std::vector<richtext::Line> rows;  // at `width`, laid out on demand
    mutable int width = -1;
  };
  int layout_width(int width) const;
  bool scroll_key(const KeyEvent& event);
  // The rows of entry i at the current width (none before the first layout).
  const std::vector<richtext::Line>& rows_of(std::size_t i) const;
  // Appends the start row of the entry after the last one counted.
  void count_next_entry() const;
  // Extends starts_ until it covers row `row` or every entry.
  void count_rows_to(int row) const;
  int total_rows() const;
  // Whether more than `rows` rows follow row `skip` of entry `entry`; lays out
  // only the entries it passes.
  bool rows_exceed(std::size_t entry, int skip, int rows) const;
  // Moves the first row shown by `delta` rows, laying out only the entries passed.
  void move_top(int delta);
  // The first row shown is `row` (counting from 0 at the current width).
  void set_top_row(int row);
  // The first row shown is the one that fills the view down to the last row.
  void show_last_rows();
  // Scrolls by `delta` rows from where the view is, following again at the end.
  void scroll_by(int delta);

  bool wrap_;
  bool auto_scroll_;
  std::vector<Entry> entries_;
  int width_ = -1;  // the width of the last layout
  // First row of each entry counted so far at width_, then the row after them.
  mutable std::vector<int> starts_{0};
  mutable std::vector<richtext::Line> lines_;  // lines(), built on demand
  mutable std::size_t lines_entries_ = 0;      // entries in lines_
  int view_height_ = 0;
  // While not following: the first row shown, as row `top_skip_` of entry
  // `top_entry_`, so that a new width keeps the entry in view without laying
  // out the ones above it.
  std::size_t top_entry_ = 0;
  int top_skip_ = 0;
  bool following_ = true;
};

}  // namespace tui

QUARVO_EXPORT_END
