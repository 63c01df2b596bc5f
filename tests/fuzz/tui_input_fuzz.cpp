// The terminal input decoder on arbitrary bytes. The first byte says how they arrive:
//   bits 0-3  chunk size (0: all at once)
//   bits 4-5  how many times the rest is sent, less one
//   bit 6     the caller's time-outs fire after every chunk (flush, end_paste)
// Whatever comes, the decoder holds a bounded number of bytes, every key has a name and no
// paste exceeds the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/tui/input.hpp"

namespace {

constexpr std::size_t PASTE_LIMIT = 256;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void check_events(const std::vector<tui::InputEvent>& events, const tui::InputDecoder& decoder) {
  for (const tui::InputEvent& ev : events) {
    if (const auto* key = std::get_if<tui::KeyInput>(&ev)) {
      check(!key->key.empty());
    } else if (const auto* paste = std::get_if<tui::PasteInput>(&ev)) {
      check(paste->text.size() <= PASTE_LIMIT);
    }
  }
  check(decoder.buffered() <= PASTE_LIMIT + tui::InputDecoder::SEQUENCE_LIMIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::size_t chunk = data[0] & 0x0F;
  int repeats = ((data[0] >> 4) & 0x03) + 1;
  bool time_outs = (data[0] & 0x40) != 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (chunk == 0) {
    chunk = bytes.size() + 1;
  }

  tui::InputDecoder decoder(PASTE_LIMIT);
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
      check_events(decoder.feed(bytes.substr(pos, chunk)), decoder);
      if (time_outs) {
        if (decoder.in_paste()) {
          check_events(decoder.end_paste(), decoder);
        } else if (decoder.pending()) {
          check_events(decoder.flush(), decoder);
        }
      }
    }
  }
  check_events(decoder.flush(), decoder);
  check_events(decoder.end_paste(), decoder);
  check(decoder.buffered() == 0);
  return 0;
}
