#pragma once

// UTF-8 decoding and encoding with Python's rules for ill-formed input.

#include <cstddef>
#include <string>
#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace pytext {

// One step of decoding at byte offset `pos` (which must be < s.size()).
// For an ill-formed sequence, `valid` is false and `len` covers its maximal
// subpart (at least one byte): the unit Python's errors="replace" turns into one
// U+FFFD.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Decoded decode_at(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

// bytes.decode("utf-8", errors="replace").
std::string decode_replace(std::string_view s);

// Appends the UTF-8 form of `cp`; U+FFFD for values that are not scalar values.
void append_utf8(std::string& out, char32_t cp);

// Code points of `s`, ill-formed units as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

}  // namespace pytext

QUARVO_EXPORT_END
