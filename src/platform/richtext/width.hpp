#pragma once
// Cell widths and grapheme clusters of UTF-8 text, as terminals show them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace richtext {

// One code point decoded from the start of a non-empty byte sequence. An invalid sequence
// (stray continuation byte, overlong form, surrogate, truncated sequence, value above U+10FFFF)
// gives valid = false, cp = U+FFFD and the length of its maximal invalid subpart (at least 1).
struct Decoded {
  char32_t cp;
  int length;
  bool valid;
};
Decoded decode_utf8(std::string_view bytes);

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Width of one code point: 2 for wide East Asian and emoji, 0 for combining marks, joiners and
// controls, otherwise 1.
int char_width(char32_t cp);

// Width of one grapheme cluster: that of its first code point, but 2 for a flag (two regional
// indicators) and for a cluster with the emoji presentation selector U+FE0F. An invalid byte
// sequence counts as U+FFFD (width 1).
int grapheme_width(std::string_view cluster);

// Sum of the widths of the grapheme clusters of `utf8`.
int cell_width(std::string_view utf8);

// End (byte offset) of the grapheme cluster that starts at `pos`; s.size() when pos is at the end.
std::size_t grapheme_end(std::string_view s, std::size_t pos);

// The grapheme clusters of `s`, in order, as views into it. Every byte belongs to one cluster.
std::vector<std::string_view> graphemes(std::string_view s);

// Text made safe to draw: CR LF and lone CR become LF; invalid UTF-8 and control characters other
// than LF and tab (C0, DEL, C1) become U+FFFD. Nothing is dropped.
std::string sanitize(std::string_view s);

}  // namespace richtext

QUARVO_EXPORT_END
