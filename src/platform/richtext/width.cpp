/*
 * Measures UTF-8 text in terminal cells and splits it into grapheme clusters using utf8proc.
 * decode_utf8 adapts the pytext decoder. grapheme_end walks code points until utf8proc reports a
 * cluster break, and both cell_width and graphemes build on it. grapheme_width widens emoji
 * clusters whose first code point is narrow, and sanitize uses the same decoder to replace invalid
 * bytes and control characters.
 */
#include "platform/richtext/width.hpp"

#include <utf8proc.h>

#include "platform/pytext/utf8.hpp"

namespace richtext {
namespace {

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// C0 controls, DEL and C1 controls.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

Decoded decode_utf8(std::string_view s) {
  auto d = pytext::decode_at(s, 0);
  return {d.cp, static_cast<int>(d.len), d.valid};
}

int char_width(char32_t cp) {
  // Control characters get width 0 before utf8proc is asked.
  if (is_control(cp)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

int grapheme_width(std::string_view cluster) {
  if (cluster.empty()) return 0;
  Decoded first = decode_utf8(cluster);
  if (!first.valid) return 1;
  int width = char_width(first.cp);
  // Only a width-1 first code point in a multi-code-point cluster is examined further. For
  // example, a heart followed by U+FE0F gives 2, and so does a pair of regional indicators.
  if (width != 1 || static_cast<std::size_t>(first.length) == cluster.size()) return width;

  std::size_t pos = static_cast<std::size_t>(first.length);
  while (pos < cluster.size()) {
    Decoded d = decode_utf8(cluster.substr(pos));
    if (d.valid && (d.cp == 0xFE0F || (is_regional_indicator(first.cp) && is_regional_indicator(d.cp)))) {
      return 2;
    }
    pos += static_cast<std::size_t>(d.length);
  }
  return width;
}

std::size_t grapheme_end(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  Decoded d = decode_utf8(s.substr(pos));
  auto prev = static_cast<utf8proc_int32_t>(d.cp);
  std::size_t i = pos + static_cast<std::size_t>(d.length);
  // state carries utf8proc's break state from one code-point pair to the next and starts fresh for
  // each cluster.
  utf8proc_int32_t state = 0;
  while (i < s.size()) {
    Decoded next = decode_utf8(s.substr(i));
    auto cp = static_cast<utf8proc_int32_t>(next.cp);
    if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    prev = cp;
    i += static_cast<std::size_t>(next.length);
  }
  return i;
}

std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t end = grapheme_end(s, pos);
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

int cell_width(std::string_view utf8) {
  int width = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::size_t end = grapheme_end(utf8, pos);
    width += grapheme_width(utf8.substr(pos, end - pos));
    pos = end;
  }
  return width;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_utf8(s.substr(pos));
    std::string_view bytes = s.substr(pos, static_cast<std::size_t>(d.length));
    pos += static_cast<std::size_t>(d.length);
    if (!d.valid) {
      out += REPLACEMENT;
    } else if (d.cp == '\r') {
      out += '\n';
      // A CR LF pair becomes a single LF.
      if (pos < s.size() && s[pos] == '\n') ++pos;
    } else if (d.cp == '\n' || d.cp == '\t') {
      out += bytes;
    } else if (is_control(d.cp)) {
      out += REPLACEMENT;
    } else {
      out += bytes;
    }
  }
  return out;
}

}  // namespace richtext
