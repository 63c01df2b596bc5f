#pragma once

// A grid of terminal cells that widgets paint into, and the window onto it
// that one widget may draw in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/richtext/style.hpp"
#include "platform/richtext/text.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
  Rect intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

// One cell: a grapheme cluster, its style and its width. A wide cluster takes
// two cells; the right one is a continuation with width 0 and no text.
struct Cell {
  std::string grapheme = " ";
  richtext::Style style;
  std::uint8_t width = 1;
  bool operator==(const Cell&) const = default;
};

class Surface {
 public:
  Surface() = default;
  Surface(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Places one grapheme at (x, y) and returns the cells it took. A wide cluster
  // that would cross `right_edge` (exclusive) is drawn as a space instead.
  // Overwriting half of a wide cluster blanks its other half.
  int put(int x, int y, std::string_view grapheme, const richtext::Style& style, int right_edge);

  // Sets the style of a cell, keeping its text.
  void set_style(int x, int y, const richtext::Style& style);

  // The text of row `y`, continuation cells left out.
  std::string row_text(int y) const;

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * width_ + x; }
  void blank(int x, int y);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// The part of a surface that one widget draws in: coordinates are relative to
// its top-left corner and everything outside is clipped. `base` is the style a
// run's own style is laid over (the widget's colour and background).
class Canvas {
 public:
  Canvas(Surface& surface, Rect area, Rect clip, richtext::Style base);

  int width() const { return area_.width; }
  int height() const { return area_.height; }
  const richtext::Style& base() const { return base_; }

  // Draws `line` from (col, row); returns the column after it.
  int put_line(int row, int col, const richtext::Line& line);
  // Draws `text` (one row, already sanitized) in `style` laid over the base.
  int put_text(int row, int col, std::string_view text, const richtext::Style& style = {});
  // Fills the whole area with blanks in the base style.
  void fill();

 private:
  Surface& surface_;
  Rect area_;
  Rect clip_;
  richtext::Style base_;
};

// RGB of a colour for blending; `fallback` stands for the terminal's default.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
Rgb to_rgb(const richtext::Color& c, Rgb fallback);
// `over` laid on `under` with `alpha` (0..1) of `over` showing.
richtext::Color blend(Rgb under, Rgb over, double alpha);

}  // namespace tui

QUARVO_EXPORT_END
