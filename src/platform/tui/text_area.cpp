/*
 * Keeps editable multi-line text as a vector of UTF-8 lines, with a cursor addressed by line and
 * code-point column, and draws it with optional soft wrap. Wrapped rows for one width are cached
 * in rows_, and rows_width_ of -1 means no cache. Every edit goes through replace(), which changes
 * lines_ and then lets relayout() patch only the affected rows before changed() refreshes. Row
 * ranges, lengths and byte offsets are found in that cache by binary search, so the cache must
 * match lines_ whenever it exists. Layout picks the scroll offset, render paints the visible rows,
 * and the key and paste handlers turn input into cursor moves and replace() calls.
 */
#include "platform/tui/text_area.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/richtext/width.hpp"

namespace tui {

// The inverse of tab_behavior_from_string: anything but INDENT prints as focus.
std::string_view to_string(TabBehavior b) { return b == TabBehavior::INDENT ? "indent" : "focus"; }

// Matching is exact and case-sensitive. Any other string throws std::invalid_argument that names
// it.
TabBehavior tab_behavior_from_string(std::string_view s) {
  if (s == "indent") {
    return TabBehavior::INDENT;
  }
  if (s == "focus") {
    return TabBehavior::FOCUS;
  }
  throw std::invalid_argument("unknown tab behaviour: \"" + std::string(s) + "\"");
}

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points.
// For example, "é" is two bytes and one code point.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int cp_count(std::string_view s) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

// Byte offset of code point `cp` (the size when past the end).
std::size_t byte_at(std::string_view s, int cp) {
  // For example, in "aéb", code point 2 is at byte 3.
  std::size_t i = 0;
  for (int n = 0; i < s.size(); ++i) {
    if (!continuation(s[i])) {
      if (n == cp) {
        return i;
      }
      ++n;
    }
  }
  return s.size();
}

// One grapheme of a line, read at a byte offset.
struct Grapheme {
  std::size_t end;  // byte offset after it
  int length;       // code points
  int width;        // cells
  bool space;
};

// at must be a grapheme boundary below line.size(), since g[0] is read.
Grapheme grapheme_at(std::string_view line, std::size_t at) {
  auto ascii = [&line](std::size_t i) { return i == line.size() || static_cast<unsigned char>(line[i]) < 0x80; };
  if (ascii(at) && ascii(at + 1)) {
    // Between two ASCII characters there is always a break (lines hold no
    // CR LF), and each takes one cell, controls shown as a replacement.
    return Grapheme{at + 1, 1, 1, line[at] == ' ' || line[at] == '\t'};
  }
  std::size_t end = richtext::grapheme_end(line, at);
  std::string_view g = line.substr(at, end - at);
  // A tab counts as one cell because it is drawn as a single space. A negative width from the
  // library is floored at 0.
  int w = g == "\t" ? 1 : std::max(0, richtext::grapheme_width(g));
  if (static_cast<unsigned char>(g[0]) < 0x20 || g[0] == 0x7F) {
    w = 1;  // shown as a replacement character
  }
  return Grapheme{end, cp_count(g), w, g == " " || g == "\t"};
}

// Always yields at least one line: "" gives {""} and "a\n" gives {"a", ""}. Since lines_ is only
// ever built from these results, it is never empty.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Text shown for a stretch of a line: controls drawn as U+FFFD, tabs as a space.
std::string displayable(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A tab becomes one space, which matches the single cell grapheme_at gives it.
    if (c == '\t') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += richtext::REPLACEMENT;
    } else {
      out += c;
    }
  }
  return richtext::sanitize(out);
}

}  // namespace

TextArea::TextArea(std::string_view text, std::string id) : Widget(std::move(id)) {
  // The widget is focusable by default.
  set_default_focusable(true);
  lines_ = split_lines(text);
}

Styles TextArea::default_styles() const {
  Styles s;
  // Height defaults to the auto unit.
  s.height = Scalar{Scalar::Unit::AUTO, 0};
  return s;
}

std::string TextArea::text() const {
  // The reserve counts one extra byte per line for the newlines, one more than needed.
  std::size_t size = lines_.size();
  for (const auto& l : lines_) {
    size += l.size();
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines_[i];
  }
  return out;
}

void TextArea::set_text(std::string_view text) {
  // Every line may change, so the row cache is dropped instead of patched, and the next layout
  // rebuilds it.
  lines_ = split_lines(text);
  rows_.clear();
  rows_width_ = -1;
  cursor_ = document_end();
  changed();
}

Location TextArea::document_end() const {
  int last = static_cast<int>(lines_.size()) - 1;
  return Location{last, line_length(last)};
}

Location TextArea::clamp(Location at) const {
  int row = std::clamp(at.row, 0, static_cast<int>(lines_.size()) - 1);
  // The column limit comes from line_length, which reads the cache when one exists.
  int col = std::clamp(at.column, 0, line_length(row));
  return Location{row, col};
}

void TextArea::set_cursor_location(Location location) {
  cursor_ = clamp(location);
  // An explicit move forgets the column remembered for up and down.
  preferred_x_.reset();
  refresh();
}

void TextArea::set_placeholder(std::string text) {
  placeholder_ = std::move(text);
  refresh();
}

void TextArea::set_soft_wrap(bool on) {
  soft_wrap_ = on;
  rows_.clear();
  rows_width_ = -1;
  refresh();
}

void TextArea::changed() {
  // Every edit also resets the remembered vertical-move column.
  preferred_x_.reset();
  refresh();
}

Location TextArea::replace(std::string_view text, Location start, Location end) {
  // Positions are clamped and ordered first. byte_of reads rows_ built for the old text, so
  // offsets must be taken before lines_ changes, and relayout receives them as old values.
  start = clamp(start);
  end = clamp(end);
  if (end.row < start.row || (end.row == start.row && end.column < start.column)) {
    std::swap(start, end);
  }
  std::size_t from = byte_of(start.row, start.column);
  std::size_t to = byte_of(end.row, end.column);
  Location out;
  // Single-line edit example: in "hello", replacing columns 1..3 with "XYZW" gives "hXYZWlo" with
  // the cursor at column 5. relayout gets shift 4 − 2 = 2 code points for the rows after the edit.
  if (start.row == end.row && text.find('\n') == std::string_view::npos) {
    int added = cp_count(text);
    lines_[static_cast<std::size_t>(start.row)].replace(from, to - from, text);
    out = Location{start.row, start.column + added};
    relayout(start.row, 1, 1, from, to - from, text.size(), added - (end.column - start.column));
  } else {
    const std::string& first = lines_[static_cast<std::size_t>(start.row)];
    const std::string& last = lines_[static_cast<std::size_t>(end.row)];
    // before and after are copied out here because the erase below invalidates the first and last
    // references.
    std::string before = first.substr(0, from);
    std::string after = last.substr(to);
    std::vector<std::string> middle = split_lines(text);
    // For example, inserting "a\nbc" at column 2 of "hello" gives "hea" and "bcllo", with the
    // cursor at {1, 2}. When the text has no newline but the range spans lines, the single piece
    // starts at the old column, so that column is added.
    out = Location{start.row + static_cast<int>(middle.size()) - 1, cp_count(middle.back())};
    if (middle.size() == 1) {
      out.column += start.column;
    }
    middle.front().insert(0, before);
    middle.back() += after;
    lines_.erase(lines_.begin() + start.row, lines_.begin() + end.row + 1);
    lines_.insert(lines_.begin() + start.row, middle.begin(), middle.end());
    // The byte arguments are only used by the single-line path, so zeros are passed here.
    relayout(start.row, end.row - start.row + 1, static_cast<int>(middle.size()), 0, 0, 0, 0);
  }
  cursor_ = out;
  changed();
  return out;
}

void TextArea::insert(std::string_view text) { replace(text, cursor_, cursor_); }

void TextArea::delete_range(Location start, Location end) { replace({}, start, end); }

// ---------------------------------------------------------------------------
// Layout

namespace {

// The row of `line` that starts at byte `first` (code point `start`). One
// column stays free for the cursor behind the last character.
template <class Row>
Row wrap_row(std::string_view line, int li, std::size_t first, int start, int wrap_width) {
  // Adds graphemes greedily until the next one would pass wrap_width, but always takes the first
  // one, so an over-wide grapheme still gets a row. With wrap_width 5, "ab cd efg" stops after "ab
  // cd" and hangs the following space, giving rows "ab cd " and "efg". "ab cdefg" breaks after the
  // space, giving "ab " and "cdefg".
  std::size_t i = first;
  int cp = start;
  int cells = 0;
  std::size_t brk = std::string_view::npos;
  int brk_cp = 0;
  while (i < line.size()) {
    Grapheme g = grapheme_at(line, i);
    if (i != first && cells + g.width > wrap_width) {
      break;
    }
    cells += g.width;
    i = g.end;
    cp += g.length;
    if (g.space) {
      brk = i;
      brk_cp = cp;
    }
  }
  if (i < line.size()) {
    Grapheme g = grapheme_at(line, i);
    if (g.space) {
      while (g.space) {
        i = g.end;  // spaces at a break hang at the end of the row
        cp += g.length;
        if (i == line.size()) {
          break;
        }
        g = grapheme_at(line, i);
      }
    } else if (brk != std::string_view::npos) {
      i = brk;  // break after the last space rather than inside a word
      cp = brk_cp;
    }
  }
  // The fields are the line index, the start and end code points, and the first and last bytes,
  // with the ends exclusive.
  return Row{li, start, cp, first, i};
}

}  // namespace

std::vector<TextArea::Row> TextArea::layout_line(int li, int wrap_width) const {
  const std::string& line = lines_[static_cast<std::size_t>(li)];
  // Without soft wrap, or for an empty line, the whole line is one row, so an empty line still
  // occupies a row.
  if (!soft_wrap_ || line.empty()) {
    return {Row{li, 0, cp_count(line), 0, line.size()}};
  }
  std::vector<Row> rows;
  for (std::size_t at = 0; at < line.size();) {
    // Each row starts where the previous one ended, both in bytes and in code points.
    rows.push_back(wrap_row<Row>(line, li, at, rows.empty() ? 0 : rows.back().end, wrap_width));
    at = rows.back().last;
  }
  return rows;
}

const std::vector<TextArea::Row>& TextArea::layout_rows(int width) const {
  // The cache is rebuilt only when the width differs from the cached one. One cell is kept free
  // for the cursor, and a width of 1 or less still wraps at 1 cell.
  if (width != rows_width_) {
    rows_.clear();
    int wrap_width = std::max(1, width - 1);
    for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
      auto rows = layout_line(li, wrap_width);
      rows_.insert(rows_.end(), rows.begin(), rows.end());
    }
    rows_width_ = width;
  }
  return rows_;
}

std::pair<std::size_t, std::size_t> TextArea::line_rows(int li) const {
  // rows_ is ordered by line, so two binary searches give the half-open range of rows for line li.
  // The result is only valid while the cache exists.
  auto lo = std::partition_point(rows_.begin(), rows_.end(), [li](const Row& r) { return r.line < li; });
  auto hi = std::partition_point(lo, rows_.end(), [li](const Row& r) { return r.line == li; });
  return {static_cast<std::size_t>(lo - rows_.begin()), static_cast<std::size_t>(hi - rows_.begin())};
}

void TextArea::relayout(int li, int old_lines, int new_lines, std::size_t at, std::size_t removed, std::size_t added,
                        int shift) {
  // Lines li..li+old_lines−1 have been replaced by new_lines lines. at, removed and added describe
  // a single-line edit in bytes, and shift gives its change in code points.
  if (rows_width_ < 0) {
    return;
  }
  int wrap_width = std::max(1, rows_width_ - 1);
  std::size_t a = line_rows(li).first;
  std::size_t b = line_rows(li + old_lines - 1).second;
  const std::string& line = lines_[static_cast<std::size_t>(li)];
  std::vector<Row> fresh;
  std::size_t tail = b;  // old rows from here on are kept, shifted by the edit
  // The fast path covers a single-line edit under soft wrap where the old line was non-empty;
  // rows_[a] is the old line's first row.
  if (old_lines == 1 && new_lines == 1 && soft_wrap_ && !line.empty() && rows_[a].last > 0) {
    // Wrapping a row reads at most the row after it, and an edit can join its
    // first grapheme to the one before: two rows back is safe to start from.
    auto holder = std::partition_point(rows_.begin() + static_cast<std::ptrdiff_t>(a),
                                       rows_.begin() + static_cast<std::ptrdiff_t>(b),
                                       [at](const Row& r) { return r.first <= at; });
    // j is the row holding byte at: the last row whose first byte is at most at, and never before
    // a.
    std::size_t j = std::max(a + 1, static_cast<std::size_t>(holder - rows_.begin())) - 1;
    std::size_t restart = j >= a + 2 ? j - 2 : a;
    std::size_t pos = rows_[restart].first;
    int cp = rows_[restart].start;
    std::size_t k = j;
    while (pos < line.size()) {
      if (pos >= at + added) {
        // Past the edit the text is the old one: where a row starts where an
        // old row started, the rest of the rows are the old ones.
        std::size_t old_pos = pos - added + removed;
        // For example, inserting 3 bytes at 10 maps new offset 20 to old 17. If an old row began
        // at 17, every later old row is reused.
        while (k < b && rows_[k].first < old_pos) {
          ++k;
        }
        if (k < b && rows_[k].first == old_pos) {
          tail = k;
          break;
        }
      }
      fresh.push_back(wrap_row<Row>(line, li, pos, cp, wrap_width));
      pos = fresh.back().last;
      cp = fresh.back().end;
    }
    // Reused rows move by the edit's byte and code-point deltas; their line index is unchanged.
    for (std::size_t r = tail; r < b; ++r) {
      rows_[r].start += shift;
      rows_[r].end += shift;
      rows_[r].first = rows_[r].first + added - removed;
      rows_[r].last = rows_[r].last + added - removed;
    }
    a = restart;
  } else {
    // Any other edit lays out the new lines from scratch and renumbers the rows of the lines
    // below.
    for (int l = li; l < li + new_lines; ++l) {
      auto rows = layout_line(l, wrap_width);
      fresh.insert(fresh.end(), rows.begin(), rows.end());
    }
    if (new_lines != old_lines) {
      for (std::size_t r = b; r < rows_.size(); ++r) {
        rows_[r].line += new_lines - old_lines;
      }
    }
  }
  // Splice: fresh rows overwrite old rows a..tail. Then the surplus old rows are erased, or the
  // remaining fresh rows are inserted before tail.
  auto from = rows_.begin() + static_cast<std::ptrdiff_t>(a);
  std::size_t kept = std::min(fresh.size(), tail - a);
  std::copy(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(kept), from);
  if (kept < tail - a) {
    rows_.erase(from + static_cast<std::ptrdiff_t>(kept), rows_.begin() + static_cast<std::ptrdiff_t>(tail));
  } else {
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(tail), fresh.begin() + static_cast<std::ptrdiff_t>(kept),
                 fresh.end());
  }
}

int TextArea::line_length(int li) const {
  if (rows_width_ < 0) {
    return cp_count(lines_[static_cast<std::size_t>(li)]);
  }
  // With a cache, the end code point of the line's last row is the line length, so the line is not
  // scanned.
  return rows_[line_rows(li).second - 1].end;
}

std::size_t TextArea::byte_of(int li, int column) const {
  const std::string& line = lines_[static_cast<std::size_t>(li)];
  if (rows_width_ < 0) {
    return byte_at(line, column);
  }
  // With a cache, only the row holding the column is scanned. For rows starting at 0, 8 and 15,
  // column 10 picks the row at 8 and walks 2 code points from its first byte. The search starts at
  // a + 1, so the line's first row is the fallback.
  auto [a, b] = line_rows(li);
  auto after = std::partition_point(rows_.begin() + static_cast<std::ptrdiff_t>(a) + 1,
                                    rows_.begin() + static_cast<std::ptrdiff_t>(b),
                                    [column](const Row& r) { return r.start <= column; });
  const Row& row = *(after - 1);
  return row.first + byte_at(std::string_view(line).substr(row.first), column - row.start);
}

std::pair<int, int> TextArea::visual(const std::vector<Row>& rows, Location at) const {
  // Returns the global row index and the cell x. A column equal to a row's end belongs to the next
  // row, except on the line's last row, which lies outside the searched range.
  auto [a, b] = line_rows(at.row);
  // The first row of the line that the column is before the end of, else its last.
  auto it = std::partition_point(rows.begin() + static_cast<std::ptrdiff_t>(a),
                                 rows.begin() + static_cast<std::ptrdiff_t>(b) - 1,
                                 [&at](const Row& r) { return r.end <= at.column; });
  const Row& row = *it;
  std::string_view line = lines_[static_cast<std::size_t>(row.line)];
  int x = 0;
  int cp = row.start;
  for (std::size_t i = row.first; i < line.size() && cp < at.column;) {
    Grapheme g = grapheme_at(line, i);
    x += g.width;
    cp += g.length;
    i = g.end;
  }
  return {static_cast<int>(it - rows.begin()), x};
}

// Gives the number of visual rows at that width, building the cache if needed.
int TextArea::content_height(int width) const { return static_cast<int>(layout_rows(width).size()); }

void TextArea::on_layout() {
  Rect area = content_region();
  // width_ is kept for cursor() and move_vertically(), which run outside layout.
  width_ = area.width;
  const auto& rows = layout_rows(width_);
  int height = std::max(1, area.height);
  int row = visual(rows, cursor_).first;
  // Scrolls just enough to show the cursor row. For example, height 5, scroll 0 and cursor row 7
  // give scroll 3. The scroll is then clamped so no empty rows are left below the last row.
  if (row < scroll_y_) {
    scroll_y_ = row;
  } else if (row >= scroll_y_ + height) {
    scroll_y_ = row - height + 1;
  }
  scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, static_cast<int>(rows.size()) - height));
}

void TextArea::render(Canvas& canvas) const {
  // The placeholder shows only when the document is a single empty line, and it wraps to one cell
  // less than the width, like the text.
  if (lines_.size() == 1 && lines_[0].empty()) {
    if (!placeholder_.empty()) {
      richtext::Style dim;
      dim.dim = true;
      auto rows = richtext::wrap(richtext::Text(placeholder_, dim), std::max(1, canvas.width() - 1));
      for (int r = 0; r < canvas.height() && r < static_cast<int>(rows.size()); ++r) {
        canvas.put_line(r, 0, rows[static_cast<std::size_t>(r)]);
      }
    }
    return;
  }
  const auto& rows = layout_rows(canvas.width());
  for (int r = 0; r < canvas.height(); ++r) {
    std::size_t i = static_cast<std::size_t>(scroll_y_ + r);
    if (i >= rows.size()) {
      break;
    }
    const Row& row = rows[i];
    const std::string& line = lines_[static_cast<std::size_t>(row.line)];
    // Each row is redrawn from its byte range, with tabs and controls made displayable.
    canvas.put_text(r, 0, displayable(std::string_view(line).substr(row.first, row.last - row.first)));
  }
}

std::optional<Point> TextArea::cursor() const {
  if (disabled()) {
    return std::nullopt;
  }
  // Gives column x and the row relative to the scroll; there is no cursor while the widget is
  // disabled.
  auto [row, x] = visual(layout_rows(width_), cursor_);
  return Point{x, row - scroll_y_};
}

// ---------------------------------------------------------------------------
// Keys

void TextArea::move_vertically(int delta) {
  // preferred_x_ keeps the cell column from the first of a run of up and down moves, so passing a
  // short row does not lose it.
  const auto& rows = layout_rows(width_);
  auto [row, x] = visual(rows, cursor_);
  int target = row + delta;
  if (target < 0 || target >= static_cast<int>(rows.size())) {
    return;
  }
  int want = preferred_x_.value_or(x);
  const Row& tr = rows[static_cast<std::size_t>(target)];
  bool last_of_line =
      target + 1 == static_cast<int>(rows.size()) || rows[static_cast<std::size_t>(target) + 1].line != tr.line;
  std::string_view line = lines_[static_cast<std::size_t>(tr.line)];
  int column = tr.start;
  int cells = 0;
  // Takes graphemes while they fit within want cells. For example, want 3 on a row "abcdef" puts
  // the cursor 3 code points after the row's start.
  for (std::size_t i = tr.first; i < tr.last;) {
    Grapheme g = grapheme_at(line, i);
    if (cells + g.width > want) {
      break;
    }
    if (!last_of_line && g.end >= tr.last) {
      break;  // the end of a wrapped row belongs to the next row
    }
    cells += g.width;
    column += g.length;
    i = g.end;
  }
  cursor_ = Location{tr.line, column};
  preferred_x_ = want;
  refresh();
}

void TextArea::key_default(KeyEvent& event) {
  if (disabled()) {
    return;
  }
  std::string_view line = lines_[static_cast<std::size_t>(cursor_.row)];
  int length = line_length(cursor_.row);
  // Grapheme boundaries around the cursor, in code points, read from a
  // grapheme boundary at least one grapheme before it.
  std::size_t at = 0;
  int cp = 0;
  if (rows_width_ >= 0) {
    auto [a, b] = line_rows(cursor_.row);
    auto it = std::partition_point(rows_.begin() + static_cast<std::ptrdiff_t>(a) + 1,
                                   rows_.begin() + static_cast<std::ptrdiff_t>(b),
                                   [this](const Row& r) { return r.start < cursor_.column; });
    at = (it - 1)->first;
    cp = (it - 1)->start;
  }
  // before is the start of the grapheme ending at the cursor, and after is the end of the one
  // starting there, both in code points. In "aéb" with the cursor at 2, they are 1 and 3. At the
  // end of the line, after stays at length.
  int before = 0;
  int after = length;
  while (at < line.size()) {
    Grapheme g = grapheme_at(line, at);
    if (cp < cursor_.column) {
      before = cp;
    }
    if (cp >= cursor_.column) {
      after = cp + g.length;
      break;
    }
    cp += g.length;
    at = g.end;
  }
  const std::string& k = event.key;
  bool used = true;
  if (event.is_printable()) {
    insert(event.character);
  } else if (k == "enter") {
    insert("\n");
  } else if (k == "tab" && tab_behavior_ == TabBehavior::INDENT) {
    // Pads to the next multiple of indent_width_. With width 4, column 6 inserts 2 spaces and
    // column 8 inserts 4.
    int n = indent_width_ - cursor_.column % indent_width_;
    insert(std::string(static_cast<std::size_t>(n), ' '));
  } else if (k == "backspace") {
    // Backspace at column 0 joins the line to the one above. Delete at the line end likewise joins
    // the next line.
    if (cursor_.column > 0) {
      delete_range(Location{cursor_.row, before}, cursor_);
    } else if (cursor_.row > 0) {
      delete_range(Location{cursor_.row - 1, line_length(cursor_.row - 1)}, cursor_);
    }
  } else if (k == "delete") {
    if (cursor_.column < length) {
      Location here = cursor_;
      delete_range(here, Location{here.row, after});
    } else if (cursor_.row + 1 < static_cast<int>(lines_.size())) {
      Location here = cursor_;
      delete_range(here, Location{here.row + 1, 0});
    }
  } else if (k == "left") {
    if (cursor_.column > 0) {
      set_cursor_location(Location{cursor_.row, before});
    } else if (cursor_.row > 0) {
      set_cursor_location(Location{cursor_.row - 1, line_length(cursor_.row - 1)});
    }
  } else if (k == "right") {
    if (cursor_.column < length) {
      set_cursor_location(Location{cursor_.row, after});
    } else if (cursor_.row + 1 < static_cast<int>(lines_.size())) {
      set_cursor_location(Location{cursor_.row + 1, 0});
    }
  } else if (k == "up") {
    move_vertically(-1);
  } else if (k == "down") {
    move_vertically(1);
  } else if (k == "home") {
    set_cursor_location(Location{cursor_.row, 0});
  } else if (k == "end") {
    set_cursor_location(Location{cursor_.row, length});
  } else {
    used = false;
  }
  // Recognised keys mark the event even when they change nothing, such as backspace at the start
  // of the document.
  if (used) {
    event.prevent_default();
    event.stop();
  }
}

void TextArea::paste_default(PasteEvent& event) {
  if (disabled()) {
    return;
  }
  // Pasted text goes in as-is, newlines included. The event is stopped but prevent_default is not
  // called.
  insert(event.text);
  event.stop();
}

}  // namespace tui
