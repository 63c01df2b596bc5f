#pragma once

// A multi-line text editor widget.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/widget.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

// A position in the text: row (line, from 0) and column, counted in code points.
struct Location {
  int row = 0;
  int column = 0;
  bool operator==(const Location&) const = default;
};

// What Tab does: move the focus on, or stay in the text as indentation.
enum class TabBehavior { FOCUS, INDENT };
std::string_view to_string(TabBehavior b);
TabBehavior tab_behavior_from_string(std::string_view s);  // "focus" or "indent"; throws std::invalid_argument

// Lines are separated by "\n" alone (a "\r" is an ordinary character). Long
// lines wrap softly at spaces; the height follows the wrapped text when it is
// "auto" (within min/max height), and beyond that the view scrolls so that
// the cursor stays in sight. The placeholder shows while the text is empty.
// A disabled text area shows its text but takes no keys and no focus.
class TextArea : public Widget {
 public:
  explicit TextArea(std::string_view text = {}, std::string id = {});
  std::vector<std::string> css_types() const override { return {"TextArea", "Widget"}; }

  std::string text() const;
  // Replaces the whole text; the cursor goes to its end.
  void set_text(std::string_view text);
  int line_count() const { return static_cast<int>(lines_.size()); }
  const std::string& line(int row) const { return lines_.at(static_cast<std::size_t>(row)); }
  Location document_end() const;

  Location cursor_location() const { return cursor_; }
  // Moves the cursor; a row or column past the end counts as the end.
  void set_cursor_location(Location location);

  // Inserts at the cursor and puts the cursor after the inserted text.
  void insert(std::string_view text);
  // Replaces the text between two locations (in either order) and puts the
  // cursor after the replacement; returns that location.
  Location replace(std::string_view text, Location start, Location end);
  void delete_range(Location start, Location end);

  const std::string& placeholder() const { return placeholder_; }
  void set_placeholder(std::string text);
  TabBehavior tab_behavior() const { return tab_behavior_; }
  void set_tab_behavior(TabBehavior b) { tab_behavior_ = b; }
  bool soft_wrap() const { return soft_wrap_; }
  void set_soft_wrap(bool on);
  int indent_width() const { return indent_width_; }
  void set_indent_width(int n) { indent_width_ = std::max(1, n); }

  // The first visual row shown.
  int scroll_y() const { return scroll_y_; }

  void key_default(KeyEvent& event) override;
  void paste_default(PasteEvent& event) override;

 protected:
  Styles default_styles() const override;
  int content_height(int width) const override;
  void render(Canvas& canvas) const override;
  std::optional<Point> cursor() const override;
  void on_layout() override;

 private:
  // One visual row: code points [start, end) and bytes [first, last) of a line.
  struct Row {
    int line;
    int start;
    int end;
    std::size_t first;
    std::size_t last;
  };
  // The rows of the whole text at `width`, kept until the width or the wrap
  // mode changes; edits update them in place (see relayout).
  const std::vector<Row>& layout_rows(int width) const;
  std::vector<Row> layout_line(int li, int wrap_width) const;
  // The rows of line `li`: [first, second) in rows_.
  std::pair<std::size_t, std::size_t> line_rows(int li) const;
  // Lays out again after lines [li, li + old_lines) became [li, li + new_lines).
  // A single line edited at byte `at` (`removed` bytes replaced by `added`)
  // (`shift` code points more) is wrapped again only from shortly before the
  // edit until its rows meet the old ones again.
  void relayout(int li, int old_lines, int new_lines, std::size_t at, std::size_t removed, std::size_t added,
                int shift);
  int line_length(int li) const;
  std::size_t byte_of(int li, int column) const;
  // The visual row and cell column of a location.
  std::pair<int, int> visual(const std::vector<Row>& rows, Location at) const;
  Location clamp(Location at) const;
  void move_vertically(int delta);
  void changed();

  std::vector<std::string> lines_{std::string()};
  Location cursor_;
  std::string placeholder_;
  TabBehavior tab_behavior_ = TabBehavior::FOCUS;
  bool soft_wrap_ = true;
  int indent_width_ = 4;
  std::optional<int> preferred_x_;
  int scroll_y_ = 0;
  int width_ = 0;  // content width of the last layout
  mutable std::vector<Row> rows_;
  mutable int rows_width_ = -1;  // the wrap width rows_ are for; -1 when not laid out
};

}  // namespace tui

QUARVO_EXPORT_END
