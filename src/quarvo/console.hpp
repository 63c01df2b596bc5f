#pragma once

// Console output. Every line the user sees goes through cout(); the window
// installs itself as the sink when it starts. Until then lines go to the
// process's standard output, or to whatever sink a test installs.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Style names: "red", "yellow", "green", "blue", "white", "bold", "markdown",
// "default", and space-separated combinations such as "bold red".
void cout(std::string_view text, std::string_view style = "default");

using ConsoleSink = std::function<void(const std::string& text, const std::string& style)>;

// Replaces the sink and returns the previous one; an empty sink restores standard output.
// Safe to call from any thread; the sink itself may be called from any thread.
ConsoleSink set_console_sink(ConsoleSink sink);

// Collects every line printed while it lives (for tests and headless runs).
class ConsoleCapture {
 public:
  struct Line {
    std::string text;
    std::string style;
    bool operator==(const Line&) const = default;
  };

  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<Line> lines() const;
  // The texts joined as they would appear, one after the other.
  std::string text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  ConsoleSink previous_;
};

}  // namespace quarvo

QUARVO_EXPORT_END
