#pragma once
// Styled text: runs of text with a style each, split into lines and wrapped to a width.

#include <string>
#include <string_view>
#include <vector>

#include "platform/richtext/style.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace richtext {

struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};

// One terminal row of styled text (no line feeds in it).
struct Line {
  std::vector<Span> spans;

  int width() const;
  std::string plain() const;
  // Appends a run, joined to the last one when the styles are equal; empty text is skipped.
  void append(std::string_view text, const Style& style = {});
  void append(const Line& other);
  friend bool operator==(const Line&, const Line&) = default;
};

// A sequence of styled runs. Text is sanitized when appended (see sanitize); "\n" separates lines.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view text, const Style& style = {});
  Text(std::string_view text, std::string_view style_names);

  Text& append(std::string_view text, const Style& style = {});
  Text& append(const Text& other);
  Text& operator+=(const Text& other) { return append(other); }
  friend Text operator+(Text a, const Text& b) { return a.append(b); }

  // Lays `over` on every run (see Style::combine), e.g. a link over a coloured run.
  Text& stylize(const Style& over);

  const std::vector<Span>& spans() const { return spans_; }
  std::string plain() const;
  bool empty() const { return spans_.empty(); }

  // The lines between the "\n"s (n line feeds give n + 1 lines), tabs expanded to stops of 8.
  std::vector<Line> lines() const;

 private:
  std::vector<Span> spans_;
};

// Wraps a line to `width` cells: breaks at spaces (spaces at a break are dropped), a word wider
// than the width is broken between graphemes. No grapheme is ever split; a single grapheme wider
// than the width stands alone on its row. Styles are kept. A width below 1 counts as 1.
std::vector<Line> wrap(const Line& line, int width);

// The lines of `text`, each wrapped to `width`.
std::vector<Line> wrap(const Text& text, int width);

// Cuts a line into rows of at most `width` cells between graphemes, keeping every character
// (spaces included): for text shown verbatim, such as code. A width below 1 counts as 1.
std::vector<Line> fold(const Line& line, int width);

}  // namespace richtext

QUARVO_EXPORT_END
