/*
 * Builds styled runs and lays them out into terminal rows. Text sanitizes what is appended and
 * merges adjacent runs of equal style. lines() splits text at line feeds and expands tabs, and
 * wrap and fold then cut each Line into rows. Both cutting functions first break a line into
 * per-grapheme cells that remember their span index, decide the breaks from cell widths, and
 * rebuild the rows with build_line, which takes each cell's style from the source line.
 */
#include "platform/richtext/text.hpp"

#include <cstdint>

#include "platform/richtext/width.hpp"

namespace richtext {
namespace {

constexpr int TAB_SIZE = 8;

// Adjacent runs of equal style are merged, so no two neighbouring spans share a style.
void append_span(std::vector<Span>& spans, std::string_view text, const Style& style) {
  if (text.empty()) return;
  if (!spans.empty() && spans.back().style == style) {
    spans.back().text += text;
  } else {
    spans.push_back(Span{std::string(text), style});
  }
}

// One grapheme of a line. text is a view into the source span, so cells are valid only while that
// Line lives, and span indexes source.spans to recover the style.
struct Cell {
  std::string_view text;
  int width;
  std::uint32_t span;
  // Only a single ASCII space is a break point; any other grapheme is part of a word.
  bool space() const { return text == " "; }
};

Line build_line(const std::vector<Cell>& cells, std::size_t begin, std::size_t end, const Line& source) {
  Line out;
  for (std::size_t i = begin; i < end; ++i) {
    const Cell& c = cells[i];
    out.append(c.text, source.spans[c.span].style);
  }
  return out;
}

std::vector<Cell> cells_of(const Line& line) {
  std::vector<Cell> cells;
  for (std::uint32_t si = 0; si < line.spans.size(); ++si) {
    std::string_view text = line.spans[si].text;
    for (std::string_view g : graphemes(text)) cells.push_back(Cell{g, grapheme_width(g), si});
  }
  return cells;
}

}  // namespace

int Line::width() const {
  int w = 0;
  for (const Span& s : spans) w += cell_width(s.text);
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const Span& s : spans) out += s.text;
  return out;
}

// Line::append does not sanitize, unlike Text::append.
void Line::append(std::string_view text, const Style& style) { append_span(spans, text, style); }

void Line::append(const Line& other) {
  for (const Span& s : other.spans) append_span(spans, s.text, s.style);
}

Text::Text(std::string_view text, const Style& style) { append(text, style); }

Text::Text(std::string_view text, std::string_view style_names) { append(text, parse_style(style_names)); }

Text& Text::append(std::string_view text, const Style& style) {
  // Sanitizing here means spans hold no control characters other than LF and tab, which lines()
  // then consumes.
  append_span(spans_, sanitize(text), style);
  return *this;
}

Text& Text::append(const Text& other) {
  for (const Span& s : other.spans_) append_span(spans_, s.text, s.style);
  return *this;
}

Text& Text::stylize(const Style& over) {
  std::vector<Span> spans;
  // Each run is appended again because combining can make neighbouring runs equal, and those then
  // merge.
  for (const Span& s : spans_) append_span(spans, s.text, s.style.combine(over));
  spans_ = std::move(spans);
  return *this;
}

std::string Text::plain() const {
  std::string out;
  for (const Span& s : spans_) out += s.text;
  return out;
}

std::vector<Line> Text::lines() const {
  // Starts with one empty line, so empty text gives a single empty line. column counts cells since
  // the last line feed, across spans, for tab stops: at column 3 a tab adds 5 spaces to reach 8.
  std::vector<Line> out(1);
  int column = 0;
  for (const Span& span : spans_) {
    std::string_view rest = span.text;
    while (!rest.empty()) {
      std::size_t stop = rest.find_first_of("\n\t");
      std::string_view piece = rest.substr(0, stop);
      out.back().append(piece, span.style);
      column += cell_width(piece);
      if (stop == std::string_view::npos) break;
      if (rest[stop] == '\n') {
        out.emplace_back();
        column = 0;
      } else {
        int spaces = TAB_SIZE - column % TAB_SIZE;
        out.back().append(std::string(static_cast<std::size_t>(spaces), ' '), span.style);
        column += spaces;
      }
      rest.remove_prefix(stop + 1);
    }
  }
  return out;
}

std::vector<Line> wrap(const Line& line, int width) {
  if (width < 1) width = 1;
  // A line that already fits is returned as is, without being split into cells.
  if (line.width() <= width) return {line};

  std::vector<Cell> cells = cells_of(line);
  std::vector<Line> out;
  std::size_t n = cells.size();
  std::size_t start = 0;  // first cell of the row being filled
  int used = 0;           // its width so far
  // True while the row holds no word yet; a word too long for such a row is broken in place
  // instead of ending an empty row.
  bool only_spaces = true;

  auto end_row = [&](std::size_t end) {
    std::size_t e = end;
    while (e > start && cells[e - 1].space()) --e;
    out.push_back(build_line(cells, start, e, line));
  };

  std::size_t i = 0;
  while (i < n) {
    if (cells[i].space()) {
      // A space that fits is kept for now; end_row trims the spaces at the end of a row.
      if (used + 1 <= width) {
        used += 1;
        ++i;
        continue;
      }
      // A space that overflows ends the row, and the spaces that follow are skipped so the next
      // row does not begin with them.
      end_row(i);
      while (i < n && cells[i].space()) ++i;
      start = i;
      used = 0;
      only_spaces = true;
      continue;
    }

    std::size_t j = i;
    int word = 0;
    while (j < n && !cells[j].space()) word += cells[j++].width;

    if (used + word <= width) {
      used += word;
      only_spaces = false;
      i = j;
      continue;
    }
    // For example, at width 5 with "ab cdefg", "ab " uses 3 cells and "cdefg" (5) does not fit. So
    // "ab" is emitted and "cdefg" starts the next row.
    if (!only_spaces) {
      end_row(i);
      start = i;
      used = 0;
      only_spaces = true;
      if (word <= width) {
        used = word;
        only_spaces = false;
        i = j;
        continue;
      }
    }
    // The word does not fit on a row of its own: break it between graphemes.
    for (; i < j; ++i) {
      // The used > 0 test lets a grapheme wider than the width take a row alone instead of
      // producing empty rows.
      if (used > 0 && used + cells[i].width > width) {
        out.push_back(build_line(cells, start, i, line));
        start = i;
        used = 0;
      }
      used += cells[i].width;
    }
    only_spaces = false;
  }
  // Emits the last row; the out.empty() test guarantees at least one row.
  if (start < n || out.empty()) out.push_back(build_line(cells, start, n, line));
  return out;
}

std::vector<Line> wrap(const Text& text, int width) {
  std::vector<Line> out;
  for (const Line& line : text.lines()) {
    for (Line& row : wrap(line, width)) out.push_back(std::move(row));
  }
  return out;
}

// Uses the same greedy cut as the word-breaking loop of wrap, but over every cell, with no special
// handling of spaces.
std::vector<Line> fold(const Line& line, int width) {
  if (width < 1) width = 1;
  if (line.width() <= width) return {line};

  std::vector<Cell> cells = cells_of(line);
  std::vector<Line> out;
  std::size_t start = 0;
  int used = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (used > 0 && used + cells[i].width > width) {
      out.push_back(build_line(cells, start, i, line));
      start = i;
      used = 0;
    }
    used += cells[i].width;
  }
  out.push_back(build_line(cells, start, cells.size(), line));
  return out;
}

}  // namespace richtext
