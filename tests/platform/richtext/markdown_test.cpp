/*
 * Checks that render_markdown turns Markdown source into rows of styled Lines for a given width,
 * and that renderable_text and renderable_markdown produce the same rows when called later with
 * any width. Most checks flatten the output to plain text with right padding trimmed, through
 * rows, and compare whole row vectors. Style checks find the first span holding a piece of text
 * with style_of. Tables, deep nesting and bare URLs before emphasis are checked for width limits
 * and for text kept, not for exact drawing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/richtext/markdown.hpp"
#include "platform/richtext/renderable.hpp"

namespace richtext {
namespace {

// Only trailing spaces go, so padding a renderer adds to fill the width is ignored while leading
// indentation and inner runs of spaces are still compared.
std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Styles are dropped here; an empty input gives an empty vector, which is what the "empty" case
// expects.
std::vector<std::string> rows(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(rstrip(l.plain()));
  return out;
}

// The style of the first run whose text contains `needle`.
Style style_of(const std::vector<Line>& lines, std::string_view needle) {
  // Rows are searched top to bottom and spans left to right, so the earliest match wins: in the
  // styles test "co" also occurs in the code block's "code", but the inline code span comes first.
  // A needle split across two spans is never found.
  for (const Line& l : lines) {
    for (const Span& s : l.spans) {
      if (s.text.find(needle) != std::string::npos) return s.style;
    }
  }
  // ADD_FAILURE is non-fatal, so the test goes on and compares against a default Style.
  ADD_FAILURE() << "no run contains " << needle;
  return {};
}

TEST(Markdown, RendersBlocksAsPlainRows) {
  // The name only labels failures; width is the column count passed to render_markdown.
  struct Case {
    const char* name;
    std::string md;
    int width;
    std::vector<std::string> expected;
  };
  // Some cases trace a rule: "9. nine" is padded to " 9. nine" to line up with "10."; list bullets
  // change with depth; the fenced code at width 6 is cut every six cells, even inside a word, and
  // keeps its spaces; numeric entities for NUL or a control character show as U+FFFD, while an
  // unknown named entity and entities inside a code span stay as written.
  const std::vector<Case> cases = {
      {"empty", "", 20, {}},
      {"headings and paragraphs", "# Title\n\nSome text\n\n### Small", 20, {"Title", "", "Some text", "", "Small"}},
      {"setext heading", "Big\n===\nafter", 20, {"Big", "", "after"}},
      {"soft and hard breaks, wrapped", "one two\nthree  \nfour five six", 9, {"one two", "three", "four five", "six"}},
      {"inline spans lose their markers", "*a* **b** ~~c~~ `d  e`", 20, {"a b c d  e"}},
      {"entities",
       "&amp; &copy; &#233; &#x1F600; &#0; &#27;[2J &nosuch; `&amp;`",
       40,
       {"& \u00a9 \u00e9 \U0001F600 \uFFFD \uFFFD[2J &nosuch; &amp;"}},
      {"controls in the source are shown, not obeyed", "a\x1b[2Jb \xff", 20, {"a\uFFFD[2Jb \uFFFD"}},
      {"nested, ordered and task lists",
       "3. three\n4. four\n   - sub\n     - [x] done\n     - [ ] todo",
       30,
       {"3. three", "4. four", "   \u25e6 sub", "     \u25aa [x] done", "     \u25aa [ ] todo"}},
      {"numbers aligned", "9. nine\n10. ten", 20, {" 9. nine", "10. ten"}},
      {"ordered with parenthesis", "1) a\n2) b", 20, {"1) a", "2) b"}},
      {"hanging indent when an item wraps", "- alpha beta gamma", 10, {"\u2022 alpha", "  beta", "  gamma"}},
      {"loose list keeps blank rows", "- a\n\n  more\n- b", 20, {"\u2022 a", "", "  more", "", "\u2022 b"}},
      {"code block untouched and folded, not word-wrapped",
       "```py\n  x  =  1\n\nabcdefghij klm\n```",
       6,
       {"  x  =", "  1", "", "abcdef", "ghij k", "lm"}},
      {"indented code block", "para\n\n    int  x;\n", 20, {"para", "", "int  x;"}},
      {"quote with a bar",
       "> quoted words here\n>\n> second\n> > inner",
       12,
       {"\u258c quoted", "\u258c words here", "\u258c", "\u258c second", "\u258c", "\u258c \u258c inner"}},
      {"links show their address when it differs",
       "[docs](https://d.io/a?b=1&amp;c) <https://a.b> [https://x.y](https://x.y) www.w.org [](https://e.f)",
       80,
       {"docs (https://d.io/a?b=1&c) https://a.b https://x.y www.w.org https://e.f"}},
      {"image", "![a cat](cat.png)", 40, {"a cat (cat.png)"}},
      {"rule spans the width", "a\n\n---\n\nb", 5, {"a", "", "\u2500\u2500\u2500\u2500\u2500", "", "b"}},
      {"html block kept", "<details>\n<b>x</b>\n</details>", 40, {"<details>", "<b>x</b>", "</details>"}},
      {"table at its natural width",
       "| Name | Notes |\n|:--|--:|\n| alpha | the first letter |\n| b | 22 |",
       40,
       {"\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510",
        "\u2502 Name  \u2502            Notes \u2502",
        "\u251c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524",
        "\u2502 alpha \u2502 the first letter \u2502", "\u2502 b     \u2502               22 \u2502",
        "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518"}},
      {"table shrunk: words kept whole while they fit",
       "| Name | Notes |\n|---|---|\n| alpha | the first letter |",
       19,
       {"\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
        "\u2510",
        "\u2502 Name  \u2502 Notes   \u2502",
        "\u251c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
        "\u2524",
        "\u2502 alpha \u2502 the     \u2502", "\u2502       \u2502 first   \u2502",
        "\u2502       \u2502 letter  \u2502",
        "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
        "\u2518"}},
  };
  // Whole vectors are compared, so an extra or a missing row fails as well as a wrong one.
  for (const Case& c : cases) EXPECT_EQ(rows(render_markdown(c.md, c.width)), c.expected) << c.name;
}

TEST(Markdown, StylesMarkTheElements) {
  // Width 30 matters at the end, where the code block row must fill it.
  std::vector<Line> out = render_markdown(
      "# One\n\n## Two\n\n### Three\n\n*it* **bo** ~~st~~ `co` [li](https://l.ink)\n\n```\ncode\n```", 30);
  // Only h1 and h2 have required attributes; h3 merely has to differ from both.
  Style h1 = style_of(out, "One"), h2 = style_of(out, "Two"), h3 = style_of(out, "Three");
  EXPECT_TRUE(h1.bold && h1.underline);
  EXPECT_TRUE(h2.bold);
  EXPECT_NE(h1, h2);
  EXPECT_NE(h2, h3);
  EXPECT_NE(h1, h3);

  EXPECT_TRUE(style_of(out, "it").italic);
  EXPECT_TRUE(style_of(out, "bo").bold);
  EXPECT_TRUE(style_of(out, "st").strike);
  Style code_span = style_of(out, "co");
  // No particular colour is required for inline code, only that it is not plain.
  EXPECT_FALSE(code_span.is_plain());

  Style link = style_of(out, "li");
  EXPECT_EQ(link.link, "https://l.ink");
  EXPECT_EQ(link.fg, Color::indexed(4));
  EXPECT_EQ(style_of(out, "(https://l.ink)").link, "https://l.ink");

  // A code block is a box of the full width in its own style.
  const Line& code_row = out.back();
  // The code block's text "code" is padded to the full 30 cells in a single span, so its
  // background forms a box.
  EXPECT_EQ(code_row.width(), 30);
  EXPECT_EQ(code_row.spans.size(), 1u);
  EXPECT_FALSE(code_row.spans[0].style.is_plain());
  EXPECT_NE(code_row.spans[0].style, Style{});
}

// md4c ends an emphasis after a bare URL that it never opened; the spans around stay as they were.
TEST(Markdown, BareUrlsBeforeEmphasis) {
  struct Case {
    std::string md;
    std::vector<std::string> expected;
    std::string plain_after;  // text that must carry no style ("" for none)
  };
  // In the fourth case the URL takes the first asterisk as text and drops the last, while "*bar*"
  // still loses its markers and " after" must come out unstyled.
  const std::vector<Case> cases = {
      {"https://example.com/*foo*", {"https://example.com/*foo"}, ""},
      {"https://x.y/path?a=*b*", {"https://x.y/path?a=*b"}, ""},
      {"www.example.com/~user~", {"www.example.com/~user"}, ""},
      {"https://example.com/*foo* and *bar* after", {"https://example.com/*foo and bar after"}, " after"},
      {"**https://a.b/*x*** z", {"https://a.b/*x z"}, " z"},
      {"> *a https://q.r/_s_ b* c\n\nnext", {"\u258c a https://q.r/_s b c", "", "next"}, "next"},
  };
  for (const Case& c : cases) {
    // Width 80 keeps each case on one row, so only autolinking and emphasis are under test.
    std::vector<Line> out = render_markdown(c.md, 80);
    EXPECT_EQ(rows(out), c.expected) << c.md;
    // An empty plain_after skips the style check.
    if (!c.plain_after.empty()) EXPECT_TRUE(style_of(out, c.plain_after).is_plain()) << c.md;
  }
}

// The ASCII letters and digits of `s`, sorted: what a table shows, whatever its layout.
std::string letters(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Spaces, punctuation and box-drawing characters are skipped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  // Sorting makes the result independent of layout: letters("b a1") gives "1ab" whether the cells
  // were wrapped into one row or several.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Markdown, TablesFitNarrowWidths) {
  const std::string md =
      "| Name | Value | Notes |\n|---|---|---|\n| alpha | 1 | the first letter of the alphabet |\n"
      "| supercalifragilistic | 22 | **x** |\n";
  // The widths run from roomy to narrower than the longest word, so the table must shrink columns
  // and then break words.
  for (int width : {80, 40, 30, 16}) {
    std::vector<Line> out = render_markdown(md, width);
    std::string shown;
    for (const Line& l : out) {
      EXPECT_LE(l.width(), width) << "width " << width;
      shown += l.plain();
    }
    // The sorted letter comparison proves no cell text was lost or duplicated at any width.
    EXPECT_EQ(letters(shown), letters("NameValueNotesalpha1thefirstletterofthealphabetsupercalifragilistic22x"))
        << "width " << width;
    // Bold from "**x**" inside a cell must survive the table layout.
    EXPECT_TRUE(style_of(out, "x").bold);
  }
  // Narrower than the borders allow: one cell per column, the text still all there.
  std::vector<Line> tiny = render_markdown(md, 5);
  std::string shown;
  for (const Line& l : tiny) shown += l.plain();
  EXPECT_EQ(letters(shown), letters("NameValueNotesalpha1thefirstletterofthealphabetsupercalifragilistic22x"));
  EXPECT_EQ(tiny.front().width(), 13);
}

TEST(Markdown, DeepNestingIsBounded) {
  // Two thousand '>' markers give as many nested quotes before the word.
  std::string quotes(2000, '>');
  std::vector<Line> out = render_markdown(quotes + " deep", 200);
  ASSERT_FALSE(out.empty());
  // The last four characters of the last trimmed row must be "deep", so the text survives the
  // nesting.
  EXPECT_EQ(rstrip(out.back().plain()).substr(rstrip(out.back().plain()).size() - 4), "deep");
  EXPECT_LE(out.back().width(), 200);

  std::string items;
  // Each item is indented two more spaces than the one before, so the nominal indent reaches 998
  // columns, yet each of the 500 items must come out as exactly one row no wider than 80.
  for (int i = 0; i < 500; ++i) items += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- item\n";
  out = render_markdown(items, 80);
  EXPECT_EQ(out.size(), 500u);
  for (const Line& l : out) EXPECT_LE(l.width(), 80);
}

TEST(Renderable, RendersForEachWidth) {
  // A Renderable is called with a width and returns the lines for that width, so the same text can
  // be laid out again later.
  Renderable text = renderable_text(Text("hello big world", "green"));
  EXPECT_EQ(rows(text(20)), (std::vector<std::string>{"hello big world"}));
  EXPECT_EQ(rows(text(9)), (std::vector<std::string>{"hello big", "world"}));
  // The wrapped second row keeps the colour given to the whole Text.
  EXPECT_EQ(text(9)[1].spans[0].style, parse_style("green"));

  Renderable md = renderable_markdown("- alpha beta");
  // Called at width 40, the Markdown renderable must match a direct render_markdown call.
  EXPECT_EQ(rows(md(40)), rows(render_markdown("- alpha beta", 40)));
  EXPECT_EQ(rows(md(8)), (std::vector<std::string>{"\u2022 alpha", "  beta"}));
}

}  // namespace
}  // namespace richtext
