/*
 * Compares each frame with the copy of the last one it emitted and writes escape sequences only
 * for changed cells. It tracks the terminal cursor, the current style and the open hyperlink to
 * skip redundant moves and attribute changes. shown_ and cursor_ are replaced on every call, so
 * each output assumes all bytes from the previous call were written.
 */
#include "platform/tui/renderer.hpp"

#include "platform/richtext/width.hpp"

namespace tui {
namespace {

// CSI row;col H, with 0-based coordinates turned into the terminal's 1-based ones.
void move_to(std::string& out, int x, int y) {
  out += "\x1b[";
  out += std::to_string(y + 1);
  out += ';';
  out += std::to_string(x + 1);
  out += 'H';
}

bool multi_codepoint(const std::string& g) {
  // True when the first decoded code point takes fewer bytes than the cluster, so the cluster
  // holds more than one code point.
  return !g.empty() && static_cast<std::size_t>(richtext::decode_utf8(g).length) < g.size();
}

}  // namespace

std::string Renderer::render(const Surface& next, std::optional<Point> cursor) {
  bool full = !valid_ || shown_.width() != next.width() || shown_.height() != next.height();
  std::string body;
  cells_written_ = 0;
  std::optional<Point> at;  // where the terminal's cursor is, when known
  std::optional<richtext::Style> pen;
  std::string link;

  if (full) {
    // Resets attributes and clears the screen, so every cell is drawn onto a blank one.
    body += "\x1b[0m\x1b[2J";
  }
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.width == 0) {
        continue;  // drawn with the cluster to its left
      }
      // A wide cell is also redrawn when the cell it covers to its right changed.
      if (!full && cell == shown_.at(x, y) && (cell.width < 2 || next.at(x + 1, y) == shown_.at(x + 1, y))) {
        continue;
      }
      if (!at || at->x != x || at->y != y) {
        move_to(body, x, y);
      }
      // The link is left out of this comparison; OSC 8 handles it below.
      if (!pen ||
          !(pen->fg == cell.style.fg && pen->bg == cell.style.bg && pen->bold == cell.style.bold &&
            pen->dim == cell.style.dim && pen->italic == cell.style.italic && pen->underline == cell.style.underline &&
            pen->strike == cell.style.strike && pen->reverse == cell.style.reverse)) {
        body += richtext::sgr(cell.style, truecolor_);
        pen = cell.style;
      }
      if (cell.style.link != link) {
        if (!link.empty()) {
          body += richtext::osc8_close();
        }
        link = cell.style.link;
        if (!link.empty()) {
          body += richtext::osc8_open(link);
        }
      }
      body += cell.grapheme;
      ++cells_written_;
      int nx = x + cell.width;
      // Terminals disagree on the width of some clusters, and the cursor does
      // not move past the last column: position afresh in both cases.
      if (nx >= next.width() || multi_codepoint(cell.grapheme)) {
        at.reset();
      } else {
        at = Point{nx, y};
      }
    }
  }
  // Closes the link and resets attributes so that neither carries past the frame.
  if (!link.empty()) {
    body += richtext::osc8_close();
  }
  if (pen) {
    body += "\x1b[0m";
  }
  bool cursor_changed = full || cursor != cursor_;
  // shown_ is replaced even when nothing is emitted, so the next comparison starts from this
  // frame.
  shown_ = next;
  valid_ = true;
  if (body.empty() && !cursor_changed) {
    return {};
  }
  // The frame is wrapped in private mode 2026 with the cursor hidden; the cursor is shown again
  // only when a position is given.
  std::string out = "\x1b[?2026h\x1b[?25l";
  out += body;
  if (cursor) {
    move_to(out, cursor->x, cursor->y);
    out += "\x1b[?25h";
  }
  out += "\x1b[?2026l";
  cursor_ = cursor;
  return out;
}

}  // namespace tui
