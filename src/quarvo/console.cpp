/*
 * Routes console lines through one process-wide sink that can be replaced and is guarded by a
 * mutex, falling back to standard output. ConsoleCapture installs itself as the sink and puts back
 * the previous one when destroyed.
 */
#include "quarvo/console.hpp"

#include <cstdio>
#include <utility>

namespace quarvo {
namespace {

struct SinkHolder {
  std::mutex mutex;
  ConsoleSink sink;
};

SinkHolder& holder() {
  // Allocated once and never destroyed, so cout still works during static destruction.
  static auto* h = new SinkHolder();
  return *h;
}

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void cout(std::string_view text, std::string_view style) {
  ConsoleSink sink;
  {
    std::lock_guard lock(holder().mutex);
    // Copied under the lock and called outside it, so a sink may replace the sink without
    // deadlock.
    sink = holder().sink;
  }
  if (sink) {
    sink(std::string(text), std::string(style));
  } else {
    // Without a sink the style is dropped.
    write_stdout(std::string(text));
  }
}

ConsoleSink set_console_sink(ConsoleSink sink) {
  std::lock_guard lock(holder().mutex);
  return std::exchange(holder().sink, std::move(sink));
}

ConsoleCapture::ConsoleCapture() {
  previous_ = set_console_sink([this](const std::string& text, const std::string& style) {
    std::lock_guard lock(mutex_);
    lines_.push_back({text, style});
  });
}

ConsoleCapture::~ConsoleCapture() { set_console_sink(std::move(previous_)); }

std::vector<ConsoleCapture::Line> ConsoleCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ConsoleCapture::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) {
    out += l.text;
  }
  return out;
}

void ConsoleCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace quarvo
