#pragma once

// Turns frames into terminal output, writing only the cells that changed
// since the previous frame.

#include <optional>
#include <string>

#include "platform/tui/surface.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

class Renderer {
 public:
  // `truecolor`: RGB colours as 38;2/48;2, otherwise their nearest of 256.
  explicit Renderer(bool truecolor = true) : truecolor_(truecolor) {}

  // The bytes that turn the last frame into `next`, with the cursor shown at
  // `cursor` (hidden when none). Empty when nothing changed. The first frame,
  // and every frame after a size change or invalidate(), redraws everything.
  std::string render(const Surface& next, std::optional<Point> cursor);

  // Forgets what the terminal shows (after a resize or anything that drew on it).
  void invalidate() { valid_ = false; }

  // Cells written by the last render (for inspection).
  int cells_written() const { return cells_written_; }

 private:
  bool truecolor_;
  bool valid_ = false;
  Surface shown_;
  std::optional<Point> cursor_;
  int cells_written_ = 0;
};

}  // namespace tui

QUARVO_EXPORT_END
