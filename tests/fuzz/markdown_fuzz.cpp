// Markdown rendering: the first byte is the width, the rest the document.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/richtext/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  int width = data[0];
  std::string_view markdown(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const richtext::Line& line : richtext::render_markdown(markdown, width)) {
    (void)line.width();
  }
  return 0;
}
