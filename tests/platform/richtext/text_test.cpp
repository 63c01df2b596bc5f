/*
 * Tests the lower layers of richtext: cell widths and grapheme clusters of UTF-8 text, replacement
 * of control and malformed bytes, parsing of style names into Style values and their SGR and
 * hyperlink escape sequences, and Text runs split into lines and wrapped to a width. plain_rows
 * and fg are small helpers shared by the tests. Most tests are tables of cases run through one
 * call each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/richtext/style.hpp"
#include "platform/richtext/text.hpp"
#include "platform/richtext/width.hpp"

namespace richtext {
namespace {

// Unlike the Markdown test, trailing spaces are kept, so the spaces from tab expansion are
// compared exactly.
std::vector<std::string> plain_rows(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.plain());
  return out;
}

Style fg(int index) {
  // Every other field stays at its default, so comparing a parsed style against this also checks
  // that nothing else was set.
  Style s;
  s.fg = Color::indexed(static_cast<std::uint8_t>(index));
  return s;
}

TEST(Width, CellWidthsAndClusters) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::size_t clusters;
  };
  // Malformed input still gives clusters: a truncated sequence is one cluster one cell wide, but
  // the three surrogate bytes and the two overlong bytes are each their own cluster and cell. A
  // lone regional indicator is one cell and a pair is two; the variation selector widens the heart
  // from one cell to two.
  const std::vector<Case> cases = {
      {"empty", "", 0, 0},
      {"ascii", "abc", 3, 3},
      {"e acute composed", "\u00e9", 1, 1},
      {"e acute decomposed", "e\u0301", 1, 1},
      {"lone combining mark", "\u0301", 0, 1},
      {"cjk", "\u4e2d\u6587", 4, 2},
      {"fullwidth A", "\uff21", 2, 1},
      {"emoji", "\U0001F600", 2, 1},
      {"zwj sequence", "\U0001F469\u200D\U0001F4BB", 2, 1},
      {"flag", "\U0001F1E9\U0001F1EA", 2, 1},
      {"lone regional indicator", "\U0001F1E9", 1, 1},
      {"heart text presentation", "\u2764", 1, 1},
      {"heart emoji presentation", "\u2764\uFE0F", 2, 1},
      {"skin tone modifier", "\U0001F44D\U0001F3FB", 2, 1},
      {"invalid byte", "\xff", 1, 1},
      {"invalid inside ascii",
       "a\xff"
       "b",
       3, 3},
      {"truncated sequence", "\xe4\xb8", 1, 1},
      {"surrogate bytes", "\xed\xa0\x80", 3, 3},
      {"overlong slash", "\xc0\xaf", 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_width(c.text), c.width) << c.name;
    std::vector<std::string_view> gs = graphemes(c.text);
    EXPECT_EQ(gs.size(), c.clusters) << c.name;
    std::string joined;
    for (std::string_view g : gs) joined += g;
    // Joining the clusters back must rebuild the input, so the views cover every byte with no gap
    // or overlap.
    EXPECT_EQ(joined, c.text) << c.name << ": every byte belongs to a cluster";
  }
}

TEST(Width, GraphemeEndStepsOverWholeClusters) {
  std::string s =
      "a\U0001F469\u200D\U0001F4BB"
      "e\u0301";
  // grapheme_end gives the byte offset just past the cluster starting at the given offset.
  EXPECT_EQ(grapheme_end(s, 0), 1u);
  // The woman, the zero-width joiner and the laptop take 4 + 3 + 4 = 11 bytes and form one
  // cluster, so from offset 1 the end is 12.
  EXPECT_EQ(grapheme_end(s, 1), 1u + 11u);
  EXPECT_EQ(grapheme_end(s, 12), s.size());
  // At the end of the string the offset stays at the end.
  EXPECT_EQ(grapheme_end(s, s.size()), s.size());
}

TEST(Width, SanitizeReplacesWithoutDropping) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in, out;
  };
  // CR LF and a lone CR both become LF and tab is kept; ESC, BEL, DEL and the two-byte C1
  // character each become one U+FFFD with the following text left in place. Each stray byte gets
  // its own replacement, but the cut-off four-byte sequence gets just one.
  const std::vector<Case> cases = {
      {"plain \u4e2d", "plain \u4e2d"}, {"a\r\nb\rc\n", "a\nb\nc\n"},     {"tab\tkept", "tab\tkept"},
      {"\x1b[31mred", R + "[31mred"},   {"bell\x07", "bell" + R},         {"c1 \xc2\x9b", "c1 " + R},
      {"del\x7f", "del" + R},           {"bad \xff\xfe", "bad " + R + R}, {"cut \xf0\x9f\x98", "cut " + R},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(Style, ParseNamesAndCombinations) {
  Style bold_red = fg(1);
  bold_red.bold = true;
  Style bold_underline;
  bold_underline.bold = bold_underline.underline = true;
  Style white_on_grey = fg(7);
  white_on_grey.bg = Color::rgb(0x2f, 0x2f, 0x2f);
  Style link;
  link.link = "https://Example.com/A?b=1";
  Style blue_link = fg(4);
  blue_link.link = "https://x.org";
  Style palette;
  palette.fg = Color::indexed(196);
  palette.bg = Color::rgb(1, 2, 3);

  struct Case {
    const char* names;
    Style expected;
  };
  // Names are matched case-insensitively with extra spaces ignored; unknown words are skipped,
  // "not" clears the attribute after it, "on" introduces the background, and the link address
  // keeps its case. Malformed colour specs are ignored, giving a default Style.
  const std::vector<Case> cases = {
      {"bold red", bold_red},
      {"Bold RED", bold_red},
      {"  red   bold ", bold_red},
      {"blue", fg(4)},
      {"green", fg(2)},
      {"yellow", fg(3)},
      {"white", fg(7)},
      {"bright_green", fg(10)},
      {"bold underline", bold_underline},
      {"default", Style{}},
      {"", Style{}},
      {"frobnicate", Style{}},
      {"sparkly bold red", bold_red},
      {"bold not bold", Style{}},
      {"white on #2f2f2f", white_on_grey},
      {"link https://Example.com/A?b=1", link},
      {"blue link https://x.org", blue_link},
      {"color(196) on rgb(1,2,3)", palette},
      {"#zzzzzz color(300) bright_nothing", Style{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_style(c.names), c.expected) << c.names;
}

TEST(Style, CombineLaysOverOnTop) {
  // Background blue here must survive the combine below, since the overlay sets no background.
  Style base = parse_style("bold red on blue");
  Style out = base.combine(parse_style("green link https://u"));
  // Fields the overlay sets replace the base; bold and the blue background come from the base.
  EXPECT_EQ(out.fg, Color::indexed(2));
  EXPECT_EQ(out.bg, Color::indexed(4));
  EXPECT_TRUE(out.bold);
  EXPECT_EQ(out.link, "https://u");
  // Combining with an empty Style leaves the base unchanged.
  EXPECT_EQ(base.combine(Style{}), base);
}

TEST(Style, SgrSequences) {
  struct Case {
    const char* names;
    bool truecolor;
    const char* expected;
  };
  // Each sequence starts with reset 0, then attributes, then foreground, then background. Without
  // truecolor an RGB colour goes out as the nearest 256-palette index; a link adds nothing to SGR.
  const std::vector<Case> cases = {
      {"default", true, "\x1b[0m"},
      {"bold red", true, "\x1b[0;1;31m"},
      {"dim italic underline reverse strike", true, "\x1b[0;2;3;4;7;9m"},
      {"bright_white on color(236)", true, "\x1b[0;97;48;5;236m"},
      {"black on bright_black", true, "\x1b[0;30;100m"},
      {"#ff0000", true, "\x1b[0;38;2;255;0;0m"},
      {"#ff0000", false, "\x1b[0;38;5;196m"},
      {"white on #2f2f2f", false, "\x1b[0;37;48;5;236m"},
      {"link https://x", true, "\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(sgr(parse_style(c.names), c.truecolor), c.expected) << c.names;
}

TEST(Style, NearestPaletteColour) {
  // Black and white map to the two corners of the colour cube, while mid greys land on the grey
  // ramp instead.
  EXPECT_EQ(rgb_to_256(0, 0, 0), 16);
  EXPECT_EQ(rgb_to_256(255, 255, 255), 231);
  EXPECT_EQ(rgb_to_256(95, 135, 175), 67);
  EXPECT_EQ(rgb_to_256(128, 128, 128), 244);
  EXPECT_EQ(rgb_to_256(0x40, 0x40, 0x40), 238);
}

TEST(Style, HyperlinkSequencesCannotBeBrokenOutOf) {
  EXPECT_EQ(osc8_open("https://a.b/c?d=1"), "\x1b]8;;https://a.b/c?d=1\x1b\\");
  // Space, control bytes and non-ASCII bytes in the URL are percent-encoded, so nothing in it can
  // end the OSC 8 sequence early or start another.
  EXPECT_EQ(osc8_open("https://a.b/x y\x1b]0;t\x07\xc3\xa9"), "\x1b]8;;https://a.b/x%20y%1B]0;t%07%C3%A9\x1b\\");
  EXPECT_EQ(osc8_close(), "\x1b]8;;\x1b\\");
}

TEST(Text, RunsKeepTheirStyles) {
  // Adjacent runs with equal styles merge: "FAILED" and "!" are both red, so two spans remain.
  Text t = Text("path: ", "white") + Text("FAILED", "red") + Text("!", "red");
  ASSERT_EQ(t.spans().size(), 2u);
  EXPECT_EQ(t.spans()[0], (Span{"path: ", fg(7)}));
  EXPECT_EQ(t.spans()[1], (Span{"FAILED!", fg(1)}));
  EXPECT_EQ(t.plain(), "path: FAILED!");

  Text url("https://u", "blue");
  // stylize lays the link over the existing blue, keeping the foreground.
  url.stylize(parse_style("link https://u"));
  EXPECT_EQ(url.spans()[0].style.fg, Color::indexed(4));
  EXPECT_EQ(url.spans()[0].style.link, "https://u");

  EXPECT_TRUE(Text("").empty());
  // The Text constructor replaces control bytes just as sanitize does.
  EXPECT_EQ(Text("a\x1b").plain(), "a\uFFFD");
}

TEST(Text, LinesSplitAtLineFeedsAndExpandTabs) {
  // A leading LF gives an empty first line, a trailing LF an empty last line, and empty text one
  // empty line.
  EXPECT_EQ(plain_rows(Text("\nWelcome").lines()), (std::vector<std::string>{"", "Welcome"}));
  EXPECT_EQ(plain_rows(Text("a\nb\n").lines()), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(plain_rows(Text("").lines()), (std::vector<std::string>{""}));
  // Tabs stop every eight cells by cell width: the CJK character takes two cells, so its tab adds
  // six spaces, and the tab after "c" in column 9 pads to column 16 with seven.
  EXPECT_EQ(plain_rows(Text("a\tb\n\u4e2d\tc\t").lines()),
            (std::vector<std::string>{"a       b", "\u4e2d      c       "}));

  // The middle line is built from both Texts, so it keeps two spans, "tw" bold and "o" red.
  Text t = Text("one\ntw", "bold") + Text("o\nthree", "red");
  std::vector<Line> lines = t.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].spans.size(), 2u);
  EXPECT_EQ(lines[1].spans[0].text, "tw");
  EXPECT_EQ(lines[1].spans[1].text, "o");
  EXPECT_EQ(lines[2].spans, (std::vector<Span>{{"three", fg(1)}}));
}

TEST(Wrap, BreaksAtSpacesAndBetweenGraphemes) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::vector<std::string> rows;
  };
  // Indentation is kept on the first row only; a wide character wider than the width goes alone on
  // its row; width 0 breaks as if it were 1.
  const std::vector<Case> cases = {
      {"fits", "hello world", 20, {"hello world"}},
      {"exact fit", "hello world", 11, {"hello world"}},
      {"at a space", "hello world", 5, {"hello", "world"}},
      {"runs of spaces dropped at a break", "hello   world", 7, {"hello", "world"}},
      {"greedy", "aa bb cc dd", 5, {"aa bb", "cc dd"}},
      {"long word broken", "a verylongword", 4, {"a", "very", "long", "word"}},
      {"indent kept", "  indented text", 10, {"  indented", "text"}},
      {"cjk without spaces", "\u4e2d\u6587\u5b57\u7b26", 5, {"\u4e2d\u6587", "\u5b57\u7b26"}},
      {"wide char at the edge", "ab\u4e2d", 3, {"ab", "\u4e2d"}},
      {"wide char wider than the width", "\u4e2d", 1, {"\u4e2d"}},
      {"combining kept with base", "e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
      {"zwj cluster kept whole",
       "\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB",
       3,
       {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"}},
      {"zero width counts as one", "ab", 0, {"a", "b"}},
      {"empty line kept", "", 10, {""}},
      {"blank lines kept", "\na\n\nb", 10, {"", "a", "", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_rows(wrap(Text(c.text), c.width)), c.rows) << c.name;
    for (const Line& row : wrap(Text(c.text), c.width)) {
      // Rows of a single grapheme are exempt because one wide character may exceed the width;
      // width 0 is checked as 1.
      if (graphemes(row.plain()).size() > 1) EXPECT_LE(row.width(), std::max(c.width, 1)) << c.name;
    }
  }
}

TEST(Wrap, StylesSurviveBreaks) {
  Style bold = parse_style("bold");
  Style red = parse_style("red");

  // The space at each break is dropped, and each piece keeps the style of the Text it came from.
  std::vector<Line> rows = wrap(Text("hello ", bold) + Text("big world", red), 7);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].spans, (std::vector<Span>{{"hello", bold}}));
  EXPECT_EQ(rows[1].spans, (std::vector<Span>{{"big", red}}));
  EXPECT_EQ(rows[2].spans, (std::vector<Span>{{"world", red}}));

  // A break inside a row that spans two runs keeps two spans on that row.
  rows = wrap(Text("ab", bold) + Text("cd", red), 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].spans, (std::vector<Span>{{"ab", bold}, {"c", red}}));
  EXPECT_EQ(rows[1].spans, (std::vector<Span>{{"d", red}}));
}

}  // namespace
}  // namespace richtext
