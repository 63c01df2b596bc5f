#include "platform/tui/text_area.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/richtext/width.hpp"

namespace tui {

std::string_view to_string(TabBehavior b) { return b == TabBehavior::INDENT ? "indent" : "focus"; }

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

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int cp_count(std::string_view s) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

// Byte offset of code point `cp` (the size when past the end).
std::size_t byte_at(std::string_view s, int cp) {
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

struct Grapheme {
  int start;  // code point offset in the line
  int length;
  int width;
  bool space;
};

std::vector<Grapheme> graphemes_of(std::string_view line) {
  std::vector<Grapheme> out;
  int cp = 0;
  for (auto g : richtext::graphemes(line)) {
    int n = cp_count(g);
    int w = g == "\t" ? 1 : std::max(0, richtext::grapheme_width(g));
    if (static_cast<unsigned char>(g[0]) < 0x20 || g[0] == 0x7F) {
      w = 1;  // shown as a replacement character
    }
    out.push_back(Grapheme{cp, n, w, g == " " || g == "\t"});
    cp += n;
  }
  return out;
}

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
  set_default_focusable(true);
  lines_ = split_lines(text);
}

Styles TextArea::default_styles() const {
  Styles s;
  s.height = Scalar{Scalar::Unit::AUTO, 0};
  return s;
}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines_[i];
  }
  return out;
}

void TextArea::set_text(std::string_view text) {
  lines_ = split_lines(text);
  cursor_ = document_end();
  changed();
}

Location TextArea::document_end() const {
  return Location{static_cast<int>(lines_.size()) - 1, cp_count(lines_.back())};
}

Location TextArea::clamp(Location at) const {
  int row = std::clamp(at.row, 0, static_cast<int>(lines_.size()) - 1);
  int col = std::clamp(at.column, 0, cp_count(lines_[static_cast<std::size_t>(row)]));
  return Location{row, col};
}

void TextArea::set_cursor_location(Location location) {
  cursor_ = clamp(location);
  preferred_x_.reset();
  refresh();
}

void TextArea::set_placeholder(std::string text) {
  placeholder_ = std::move(text);
  refresh();
}

void TextArea::set_soft_wrap(bool on) {
  soft_wrap_ = on;
  refresh();
}

void TextArea::changed() {
  preferred_x_.reset();
  refresh();
}

Location TextArea::replace(std::string_view text, Location start, Location end) {
  start = clamp(start);
  end = clamp(end);
  if (end.row < start.row || (end.row == start.row && end.column < start.column)) {
    std::swap(start, end);
  }
  const std::string& first = lines_[static_cast<std::size_t>(start.row)];
  const std::string& last = lines_[static_cast<std::size_t>(end.row)];
  std::string before = first.substr(0, byte_at(first, start.column));
  std::string after = last.substr(byte_at(last, end.column));
  std::vector<std::string> middle = split_lines(text);
  Location out{start.row + static_cast<int>(middle.size()) - 1, cp_count(middle.back())};
  if (middle.size() == 1) {
    out.column += cp_count(before);
  }
  middle.front().insert(0, before);
  middle.back() += after;
  lines_.erase(lines_.begin() + start.row, lines_.begin() + end.row + 1);
  lines_.insert(lines_.begin() + start.row, middle.begin(), middle.end());
  cursor_ = out;
  changed();
  return out;
}

void TextArea::insert(std::string_view text) { replace(text, cursor_, cursor_); }

void TextArea::delete_range(Location start, Location end) { replace({}, start, end); }

// ---------------------------------------------------------------------------
// Layout

std::vector<TextArea::Row> TextArea::layout_rows(int width) const {
  // One column stays free for the cursor behind the last character.
  int wrap_width = std::max(1, width - 1);
  std::vector<Row> rows;
  for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
    const std::string& line = lines_[static_cast<std::size_t>(li)];
    int length = cp_count(line);
    if (!soft_wrap_ || length == 0) {
      rows.push_back(Row{li, 0, length});
      continue;
    }
    auto gs = graphemes_of(line);
    std::size_t i = 0;
    while (i < gs.size()) {
      std::size_t start = i;
      int cells = 0;
      std::size_t brk = 0;
      while (i < gs.size() && (i == start || cells + gs[i].width <= wrap_width)) {
        cells += gs[i].width;
        if (gs[i].space) {
          brk = i + 1;
        }
        ++i;
      }
      if (i < gs.size() && gs[i].space) {
        while (i < gs.size() && gs[i].space) {
          ++i;  // spaces at a break hang at the end of the row
        }
      } else if (i < gs.size() && brk > start) {
        i = brk;  // break after the last space rather than inside a word
      }
      rows.push_back(Row{li, gs[start].start, i < gs.size() ? gs[i].start : length});
    }
  }
  return rows;
}

std::pair<int, int> TextArea::visual(const std::vector<Row>& rows, Location at) const {
  int found = 0;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const Row& row = rows[static_cast<std::size_t>(r)];
    if (row.line != at.row) {
      continue;
    }
    found = r;
    bool last_of_line = r + 1 == static_cast<int>(rows.size()) || rows[static_cast<std::size_t>(r) + 1].line != at.row;
    if (at.column < row.end || last_of_line) {
      break;
    }
  }
  const Row& row = rows[static_cast<std::size_t>(found)];
  int x = 0;
  for (const auto& g : graphemes_of(lines_[static_cast<std::size_t>(row.line)])) {
    if (g.start >= row.start && g.start < at.column) {
      x += g.width;
    }
  }
  return {found, x};
}

int TextArea::content_height(int width) const { return static_cast<int>(layout_rows(width).size()); }

void TextArea::on_layout() {
  Rect area = content_region();
  width_ = area.width;
  auto rows = layout_rows(width_);
  int height = std::max(1, area.height);
  int row = visual(rows, cursor_).first;
  if (row < scroll_y_) {
    scroll_y_ = row;
  } else if (row >= scroll_y_ + height) {
    scroll_y_ = row - height + 1;
  }
  scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, static_cast<int>(rows.size()) - height));
}

void TextArea::render(Canvas& canvas) const {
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
  auto rows = layout_rows(canvas.width());
  for (int r = 0; r < canvas.height(); ++r) {
    std::size_t i = static_cast<std::size_t>(scroll_y_ + r);
    if (i >= rows.size()) {
      break;
    }
    const Row& row = rows[i];
    const std::string& line = lines_[static_cast<std::size_t>(row.line)];
    std::size_t b = byte_at(line, row.start);
    std::size_t e = byte_at(line, row.end);
    canvas.put_text(r, 0, displayable(std::string_view(line).substr(b, e - b)));
  }
}

std::optional<Point> TextArea::cursor() const {
  if (disabled()) {
    return std::nullopt;
  }
  auto rows = layout_rows(width_);
  auto [row, x] = visual(rows, cursor_);
  return Point{x, row - scroll_y_};
}

// ---------------------------------------------------------------------------
// Keys

void TextArea::move_vertically(int delta) {
  auto rows = layout_rows(width_);
  auto [row, x] = visual(rows, cursor_);
  int target = row + delta;
  if (target < 0 || target >= static_cast<int>(rows.size())) {
    return;
  }
  int want = preferred_x_.value_or(x);
  const Row& tr = rows[static_cast<std::size_t>(target)];
  bool last_of_line =
      target + 1 == static_cast<int>(rows.size()) || rows[static_cast<std::size_t>(target) + 1].line != tr.line;
  int column = tr.start;
  int cells = 0;
  for (const auto& g : graphemes_of(lines_[static_cast<std::size_t>(tr.line)])) {
    if (g.start < tr.start) {
      continue;
    }
    if (g.start >= tr.end || cells + g.width > want) {
      break;
    }
    if (!last_of_line && g.start + g.length >= tr.end) {
      break;  // the end of a wrapped row belongs to the next row
    }
    cells += g.width;
    column = g.start + g.length;
  }
  cursor_ = Location{tr.line, column};
  preferred_x_ = want;
  refresh();
}

void TextArea::key_default(KeyEvent& event) {
  if (disabled()) {
    return;
  }
  const std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
  // Grapheme boundaries around the cursor, in code points.
  auto gs = graphemes_of(line);
  int before = 0;
  int after = cp_count(line);
  for (const auto& g : gs) {
    if (g.start < cursor_.column) {
      before = g.start;
    }
    if (g.start >= cursor_.column) {
      after = g.start + g.length;
      break;
    }
  }
  const std::string& k = event.key;
  bool used = true;
  if (event.is_printable()) {
    insert(event.character);
  } else if (k == "enter") {
    insert("\n");
  } else if (k == "tab" && tab_behavior_ == TabBehavior::INDENT) {
    int n = indent_width_ - cursor_.column % indent_width_;
    insert(std::string(static_cast<std::size_t>(n), ' '));
  } else if (k == "backspace") {
    if (cursor_.column > 0) {
      delete_range(Location{cursor_.row, before}, cursor_);
    } else if (cursor_.row > 0) {
      int prev = cp_count(lines_[static_cast<std::size_t>(cursor_.row) - 1]);
      delete_range(Location{cursor_.row - 1, prev}, cursor_);
    }
  } else if (k == "delete") {
    if (cursor_.column < cp_count(line)) {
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
      set_cursor_location(Location{cursor_.row - 1, cp_count(lines_[static_cast<std::size_t>(cursor_.row) - 1])});
    }
  } else if (k == "right") {
    if (cursor_.column < cp_count(line)) {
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
    set_cursor_location(Location{cursor_.row, cp_count(line)});
  } else {
    used = false;
  }
  if (used) {
    event.prevent_default();
    event.stop();
  }
}

void TextArea::paste_default(PasteEvent& event) {
  if (disabled()) {
    return;
  }
  insert(event.text);
  event.stop();
}

}  // namespace tui
