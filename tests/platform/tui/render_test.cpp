#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/richtext/style.hpp"
#include "platform/tui/renderer.hpp"
#include "platform/tui/surface.hpp"
#include "platform/tui/terminal.hpp"

namespace {

using tui::Canvas;
using tui::Rect;
using tui::Renderer;
using tui::Surface;

richtext::Style red() { return richtext::parse_style("red"); }

// Feeds renderer output to a headless terminal and returns its screen.
struct Screen {
  aio::Loop loop;
  tui::HeadlessTerminal term{tui::Size{10, 3}};
  void show(const std::string& bytes) { aio::run(loop, term.write(bytes)); }
};

TEST(Surface, WideClustersAtTheRightEdgeAndOverwrites) {
  struct Case {
    const char* what;
    int x;
    std::string text;
    std::string row;
  };
  // A 6-cell row, clipped at 5 cells by the canvas.
  const std::vector<Case> cases = {
      {"fits", 0,
       "\xe4\xb8\xad"
       "ab",
       "\xe4\xb8\xad"
       "ab "},
      {"wide at the clip edge becomes a space", 4, "\xe4\xb8\xad", "     "},
      {"wide just fits", 3, "\xe4\xb8\xad", "   \xe4\xb8\xad"},
      {"cut at the clip", 2, "abcdef", "  abc"},
      {"emoji and flag are two cells", 0, "\xf0\x9f\x98\x80\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
       "\xf0\x9f\x98\x80\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa "},
  };
  for (const auto& c : cases) {
    Surface s(6, 1);
    Canvas canvas(s, Rect{0, 0, 6, 1}, Rect{0, 0, 5, 1}, {});
    canvas.put_text(0, c.x, c.text);
    std::string row = s.row_text(0);
    EXPECT_EQ(row.substr(0, row.size() - 1), c.row) << c.what;  // the last cell is outside the clip
  }
  // Writing over either half of a wide cluster blanks the other half.
  Surface s(4, 1);
  s.put(0, 0, "\xe4\xb8\xad", {}, 4);
  s.put(1, 0, "x", {}, 4);
  EXPECT_EQ(s.row_text(0), " x  ");
  s.put(2, 0, "\xe4\xb8\xad", {}, 4);
  s.put(2, 0, "y", {}, 4);
  EXPECT_EQ(s.row_text(0), " xy ");
}

TEST(Renderer, WritesOnlyChangedCellsAndTheScreenMatches) {
  Screen screen;
  Renderer r(true);
  Surface a(10, 3);
  Canvas(a, Rect{0, 0, 10, 3}, Rect{0, 0, 10, 3}, {}).put_text(0, 0, "hello");
  Canvas(a, Rect{0, 0, 10, 3}, Rect{0, 0, 10, 3}, {}).put_text(2, 0, "\xe4\xb8\xad\xe6\x96\x87 end");
  std::string first = r.render(a, tui::Point{5, 0});
  EXPECT_EQ(r.cells_written(), 28);  // every cell once, wide clusters as one
  screen.show(first);
  EXPECT_EQ(screen.term.screen_row(0), "hello     ");
  EXPECT_EQ(screen.term.screen_row(2), "\xe4\xb8\xad\xe6\x96\x87 end  ");

  EXPECT_EQ(r.render(a, tui::Point{5, 0}), "");  // nothing changed, nothing sent

  Surface b = a;
  b.put(1, 0, "a", {}, 10);
  b.put(8, 1, "Z", red(), 10);
  std::string second = r.render(b, std::nullopt);
  EXPECT_EQ(r.cells_written(), 2);
  EXPECT_NE(second.find("\x1b[1;2H"), std::string::npos);
  EXPECT_NE(second.find("\x1b[2;9H"), std::string::npos);
  EXPECT_EQ(second.find("hello"), std::string::npos);
  EXPECT_TRUE(second.starts_with("\x1b[?2026h"));
  EXPECT_TRUE(second.ends_with("\x1b[?2026l"));
  screen.show(second);
  EXPECT_EQ(screen.term.screen_row(0), "hallo     ");
  EXPECT_EQ(screen.term.screen_row(1), "        Z ");
  EXPECT_FALSE(screen.term.cursor().has_value());

  r.invalidate();
  r.render(b, std::nullopt);
  EXPECT_EQ(r.cells_written(), 28);
}

TEST(Renderer, ColoursInTrueColourOr256) {
  Surface s(1, 1);
  richtext::Style st;
  st.fg = richtext::Color::rgb(0x2f, 0x2f, 0x2f);
  s.put(0, 0, "x", st, 1);
  Renderer truecolor(true);
  Renderer palette(false);
  EXPECT_NE(truecolor.render(s, std::nullopt).find("38;2;47;47;47"), std::string::npos);
  std::string p = palette.render(s, std::nullopt);
  EXPECT_EQ(p.find("38;2"), std::string::npos);
  EXPECT_NE(p.find("38;5;236"), std::string::npos);
}

TEST(Renderer, RepositionsAfterMultiCodepointClusters) {
  // A terminal that draws a joined emoji wider than we think must not shift
  // the rest of the row: the next cell comes with its own cursor move.
  Surface s(6, 1);
  Canvas c(s, Rect{0, 0, 6, 1}, Rect{0, 0, 6, 1}, {});
  c.put_text(0, 0,
             "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"
             "ab");  // woman technologist, then "ab"
  Renderer r(true);
  std::string out = r.render(s, std::nullopt);
  EXPECT_NE(out.find("\x1b[1;3H"), std::string::npos);
}

}  // namespace
