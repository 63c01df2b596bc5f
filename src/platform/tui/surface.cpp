/*
 * Paints grapheme clusters into a flat row-major grid of cells. It keeps the rule that a two-cell
 * cluster is followed by a width-0 continuation cell, and writing over either half blanks the
 * other, so no half cluster survives. Canvas turns widget-relative rows and columns into surface
 * coordinates and clips them to the intersection of its area and clip rectangle. It then splits
 * text into clusters and hands each one to Surface::put with the clip's right edge. The colour
 * helpers turn indexed or RGB colours into RGB and mix two of them for blending.
 */
#include "platform/tui/surface.hpp"

#include <algorithm>
#include <cmath>

#include "platform/richtext/width.hpp"

namespace tui {

// The result is empty when the rectangles do not overlap, because width and height are floored at
// 0. For example, {0,0,5,5} with {10,0,5,5} gives x0 10 and x1 5, so the width is 0.
Rect Rect::intersect(const Rect& o) const {
  int x0 = std::max(x, o.x);
  int y0 = std::max(y, o.y);
  int x1 = std::min(x + width, o.x + o.width);
  int y1 = std::min(y + height, o.y + o.height);
  return Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Negative sizes become 0, so the cell count can never go negative.
Surface::Surface(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), cells_(static_cast<std::size_t>(width_) * height_) {}

void Surface::blank(int x, int y) {
  Cell& c = cells_[index(x, y)];
  c.grapheme = " ";
  c.width = 1;
}

// Returns 0 for a position outside the surface or for a zero-width cluster. Returns 1 when a wide
// cluster would pass right_edge and is replaced by a space. Otherwise returns the cluster width,
// with widths above 2 treated as 2.
int Surface::put(int x, int y, std::string_view grapheme, const richtext::Style& style, int right_edge) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) {
    return 0;
  }
  right_edge = std::min(right_edge, width_);
  int w = std::clamp(richtext::grapheme_width(grapheme), 0, 2);
  if (w == 0) {
    return 0;  // a lone combining mark or control: nothing to place
  }
  bool fits = x + w <= right_edge;
  // Blank the halves of wide clusters that this write breaks.
  auto clear_at = [&](int cx) {
    Cell& c = cells_[index(cx, y)];
    if (c.width == 0 && cx > 0) {
      blank(cx - 1, y);
    }
    if (c.width == 2 && cx + 1 < width_) {
      blank(cx + 1, y);
    }
  };
  // Only the cells actually overwritten are checked: two for a fitting wide cluster, one for the
  // space drawn in place of a wide cluster that does not fit.
  int span = fits ? w : 1;
  for (int i = 0; i < span; ++i) {
    clear_at(x + i);
  }
  Cell& c = cells_[index(x, y)];
  c.style = style;
  if (!fits) {
    c.grapheme = " ";
    c.width = 1;
    return 1;
  }
  // Bytes that do not decode as UTF-8 are stored as the replacement character, so invalid bytes
  // are not kept in a cell.
  c.grapheme = richtext::decode_utf8(grapheme).valid ? std::string(grapheme) : std::string(richtext::REPLACEMENT);
  c.width = static_cast<std::uint8_t>(w);
  // Because fits is true, x + 2 <= right_edge <= width_, so the continuation cell lies inside the
  // row.
  if (w == 2) {
    Cell& cont = cells_[index(x + 1, y)];
    cont.grapheme.clear();
    cont.width = 0;
    cont.style = style;
  }
  return w;
}

void Surface::set_style(int x, int y, const richtext::Style& style) {
  if (x >= 0 && y >= 0 && x < width_ && y < height_) {
    cells_[index(x, y)].style = style;
  }
}

// Continuation cells hold an empty string, so concatenating drops them and a wide cluster appears
// once.
std::string Surface::row_text(int y) const {
  std::string s;
  for (int x = 0; x < width_; ++x) {
    s += at(x, y).grapheme;
  }
  return s;
}

// The clip is cut to the area, so nothing lands outside the widget even when the given clip is
// larger.
Canvas::Canvas(Surface& surface, Rect area, Rect clip, richtext::Style base)
    : surface_(surface), area_(area), clip_(clip.intersect(area)), base_(std::move(base)) {}

// Returns the column after the text even when the row is clipped away, measured with cell_width,
// so put_line can keep chaining spans across a hidden row.
int Canvas::put_text(int row, int col, std::string_view text, const richtext::Style& style) {
  richtext::Style st = base_.combine(style);
  int y = area_.y + row;
  if (y < clip_.y || y >= clip_.y + clip_.height) {
    return col + richtext::cell_width(text);
  }
  int right = clip_.x + clip_.width;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = richtext::grapheme_end(text, pos);
    std::string_view g = text.substr(pos, end - pos);
    pos = end;
    int w = richtext::grapheme_width(g);
    // Columns advance by grapheme width, so a cluster left of the clip is skipped but still moves
    // col. A wide cluster straddling clip_.x leaves its visible half as a blank in the run's
    // style.
    int x = area_.x + col;
    if (x >= right) {
      break;
    }
    if (x >= clip_.x) {
      surface_.put(x, y, g, st, right);
    } else if (x + w > clip_.x) {
      surface_.put(clip_.x, y, " ", st, right);  // a wide cluster cut by the left edge
    }
    col += w;
  }
  return col;
}

int Canvas::put_line(int row, int col, const richtext::Line& line) {
  for (const auto& span : line.spans) {
    col = put_text(row, col, span.text, span.style);
  }
  return col;
}

void Canvas::fill() {
  for (int y = clip_.y; y < clip_.y + clip_.height; ++y) {
    for (int x = clip_.x; x < clip_.x + clip_.width; ++x) {
      surface_.put(x, y, " ", base_, clip_.x + clip_.width);
    }
  }
}

namespace {

// Indices 16–231 form a 6×6×6 cube. For example, 196 gives n 180 and levels 5, 0, 0, which is
// {255, 0, 0}. Indices 232–255 are greys starting at 8 in steps of 10, so 255 gives 238.
Rgb palette(std::uint8_t i) {
  static constexpr Rgb SYSTEM[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                     {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                                     {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                     {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  if (i < 16) {
    return SYSTEM[i];
  }
  if (i < 232) {
    int n = i - 16;
    auto level = [](int v) { return static_cast<std::uint8_t>(v == 0 ? 0 : 55 + v * 40); };
    return {level(n / 36), level((n / 6) % 6), level(n % 6)};
  }
  auto g = static_cast<std::uint8_t>(8 + (i - 232) * 10);
  return {g, g, g};
}

}  // namespace

// A colour of any other kind, such as the terminal default, takes the fallback.
Rgb to_rgb(const richtext::Color& c, Rgb fallback) {
  switch (c.kind) {
    case richtext::Color::Kind::Rgb:
      return {c.r, c.g, c.b};
    case richtext::Color::Kind::Indexed:
      return palette(c.index);
    default:
      return fallback;
  }
}

// Each channel is u + (o − u)·alpha, rounded. For example, under 0, over 200 and alpha 0.25 give
// 50. Alpha outside 0..1 is clamped first.
richtext::Color blend(Rgb under, Rgb over, double alpha) {
  alpha = std::clamp(alpha, 0.0, 1.0);
  auto mix = [alpha](std::uint8_t u, std::uint8_t o) {
    return static_cast<std::uint8_t>(std::lround(u + (o - u) * alpha));
  };
  return richtext::Color::rgb(mix(under.r, over.r), mix(under.g, over.g), mix(under.b, over.b));
}

}  // namespace tui
