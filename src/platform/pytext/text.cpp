/*
 * Implements Python str methods over UTF-8 text, counting by code point: length, index mapping and
 * slicing, white-space and printable tests, strip, split, splitlines, upper and lower. Most
 * functions walk the text with char_at, which gives each character's byte range and its code
 * point, or none for an ill-formed sequence. Such a sequence matches no white-space, strip-set or
 * line-break test, and upper and lower copy it unchanged. skip_front and strip_end are the shared
 * scans behind strip, split and the predicates.
 */
#include "platform/pytext/text.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "platform/pytext/unicode_props.hpp"
#include "platform/pytext/utf8.hpp"

namespace pytext {

namespace {

// A character as the string methods see it: its code point, or none for an
// ill-formed sequence.
struct Char {
  // Byte offsets of the character within the text.
  std::size_t begin, end;
  std::optional<char32_t> cp;
};

Char char_at(std::string_view s, std::size_t pos) {
  auto d = decode_at(s, pos);
  return {pos, pos + d.len, d.valid ? std::optional<char32_t>(d.cp) : std::nullopt};
}

bool is_ws(const Char& c) { return c.cp && isspace(*c.cp); }

bool in_chars(const Char& c, std::u32string_view set) { return c.cp && set.find(*c.cp) != std::u32string_view::npos; }

template <class Pred>
std::size_t skip_front(std::string_view s, std::size_t pos, Pred pred) {
  while (pos < s.size()) {
    Char c = char_at(s, pos);
    if (!pred(c)) break;
    pos = c.end;
  }
  return pos;
}

// The end of the last character from `begin` on that `pred` rejects (`begin`
// when there is none): where a right strip stops.
template <class Pred>
std::size_t strip_end(std::string_view s, std::size_t begin, Pred pred) {
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    Char c = char_at(s, pos);
    // end only moves past rejected characters, so a trailing run of accepted ones is left out: for
    // "ab  " with white space, end stops after 'b'.
    if (!pred(c)) end = c.end;
    pos = c.end;
  }
  return end;
}

template <class Pred>
std::string strip_with(std::string_view s, bool left, bool right, Pred pred) {
  std::size_t b = left ? skip_front(s, 0, pred) : 0;
  // The right scan starts at b, so e >= b, and an all-stripped text gives an empty string.
  std::size_t e = right ? strip_end(s, b, pred) : s.size();
  return std::string(s.substr(b, e - b));
}

// These are Python's splitlines boundaries: \x1c..\x1e are breaks, but \x1f, which isspace
// accepts, is not.
bool is_line_break(char32_t c) {
  switch (c) {
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Python's slice index rule: a negative index counts from the end, then the result is clamped to
// [0, len]. With len 5, -2 gives 3, -9 gives 0 and 7 gives 5.
long long clamp_index(std::optional<long long> i, long long len, long long fallback) {
  if (!i) return fallback;
  long long v = *i;
  if (v < 0) v += len;
  if (v < 0) return 0;
  return v > len ? len : v;
}

}  // namespace

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0;
  // An ill-formed sequence counts as one character of decode_at's length.
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

std::size_t cp_offset(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  // Past the end, this stops at s.size().
  for (; i < s.size() && index > 0; --index) i += decode_at(s, i).len;
  return i;
}

std::size_t cp_index(std::string_view s, std::size_t offset) {
  std::size_t n = 0;
  // An offset inside a multi-byte character counts that character.
  for (std::size_t i = 0; i < s.size() && i < offset; i += decode_at(s, i).len) ++n;
  return n;
}

std::string cp_slice(std::string_view s, std::optional<long long> start, std::optional<long long> stop) {
  // The length is only counted when a negative index or a missing stop needs it. Otherwise len is
  // the maximum, so clamping leaves the indices as they are and cp_offset stops at the end:
  // cp_slice("héllo", 1, 3) gives "él" without counting.
  bool needs_len = (start && *start < 0) || (stop && *stop < 0) || !stop;
  long long len = needs_len ? static_cast<long long>(cp_len(s)) : std::numeric_limits<long long>::max();
  long long b = clamp_index(start, len, 0);
  long long e = clamp_index(stop, len, len);
  if (e <= b) return {};
  std::size_t bo = cp_offset(s, static_cast<std::size_t>(b));
  // The end is found from bo, so the prefix is not walked twice.
  std::size_t eo = bo + cp_offset(s.substr(bo), static_cast<std::size_t>(e - b));
  return std::string(s.substr(bo, eo - bo));
}

bool isspace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000..U+200A are the only range; everything else is listed above.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isspace(std::string_view s) {
  // Empty text is not white space, as in Python.
  if (s.empty()) return false;
  return skip_front(s, 0, is_ws) == s.size();
}

bool isprintable(char32_t c) { return detail::is_printable(c); }

bool isprintable(std::string_view s) {
  // Empty text counts as printable, while an ill-formed sequence makes the result false.
  return skip_front(s, 0, [](const Char& c) { return c.cp && detail::is_printable(*c.cp); }) == s.size();
}

std::string strip(std::string_view s) { return strip_with(s, true, true, is_ws); }
std::string lstrip(std::string_view s) { return strip_with(s, true, false, is_ws); }
std::string rstrip(std::string_view s) { return strip_with(s, false, true, is_ws); }

std::string strip(std::string_view s, std::string_view chars) {
  // chars is decoded, so a multi-byte character in it matches as one character.
  auto set = to_u32(chars);
  return strip_with(s, true, true, [&](const Char& c) { return in_chars(c, set); });
}
std::string lstrip(std::string_view s, std::string_view chars) {
  auto set = to_u32(chars);
  return strip_with(s, true, false, [&](const Char& c) { return in_chars(c, set); });
}
std::string rstrip(std::string_view s, std::string_view chars) {
  auto set = to_u32(chars);
  return strip_with(s, false, true, [&](const Char& c) { return in_chars(c, set); });
}

std::vector<std::string> split(std::string_view s, long long maxsplit) {
  std::vector<std::string> out;
  // Leading white space is always dropped, so all-white text gives no pieces. split("  a b  ", 1)
  // gives "a" and "b  ", and a negative maxsplit means no limit.
  std::size_t pos = skip_front(s, 0, is_ws);
  while (pos < s.size()) {
    if (maxsplit >= 0 && static_cast<long long>(out.size()) == maxsplit) {
      // The rest keeps its inner and trailing white space.
      out.emplace_back(s.substr(pos));
      break;
    }
    std::size_t end = skip_front(s, pos, [](const Char& c) { return !is_ws(c); });
    out.emplace_back(s.substr(pos, end - pos));
    pos = skip_front(s, end, is_ws);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, long long maxsplit) {
  // An empty separator throws, as Python raises ValueError.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t pos = 0;
  // With "a,b,c", "," and maxsplit 1, the result is "a" and "b,c".
  while (maxsplit < 0 || static_cast<long long>(out.size()) < maxsplit) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  // The remainder is always added, so n hits give n + 1 pieces and empty text gives one empty
  // piece.
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> unique_in_order(const std::vector<std::string>& items) {
  // The views point into items' strings, which outlive the set; only the first of equal strings is
  // kept.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t line = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    Char c = char_at(s, pos);
    if (!c.cp || !is_line_break(*c.cp)) {
      pos = c.end;
      continue;
    }
    std::size_t brk_end = c.end;
    // "\r\n" counts as one break, and keepends keeps both characters.
    if (*c.cp == '\r' && brk_end < s.size() && s[brk_end] == '\n') ++brk_end;
    out.emplace_back(s.substr(line, (keepends ? brk_end : pos) - line));
    line = pos = brk_end;
  }
  // No empty piece follows a final break: "a\n" gives "a", and empty text gives nothing.
  if (line < s.size()) out.emplace_back(s.substr(line));
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Char c = char_at(s, pos);
    // A case mapping may change the byte length, so the reserve is only a hint.
    if (c.cp)
      detail::append_upper(out, *c.cp);
    else
      out.append(s.substr(c.begin, c.end - c.begin));
    pos = c.end;
  }
  return out;
}

namespace {

bool case_ignorable(const Char& c) { return c.cp && detail::is_case_ignorable(*c.cp); }
bool cased(const Char& c) { return c.cp && detail::is_cased(*c.cp); }

}  // namespace

// Capital sigma lowers to final sigma when the nearest character before it that
// is not case-ignorable is cased, and the nearest such character after it is
// not (or there is none).
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool cased_before = false;  // of the last character that is not case-ignorable
  for (std::size_t pos = 0; pos < s.size();) {
    Char c = char_at(s, pos);
    if (!c.cp) {
      out.append(s.substr(c.begin, c.end - c.begin));
    } else if (*c.cp == 0x3A3) {
      bool final = false;
      if (cased_before) {
        // Looks past case-ignorable characters to the next character that decides whether the
        // sigma is final.
        std::size_t next = skip_front(s, c.end, case_ignorable);
        final = next == s.size() || !cased(char_at(s, next));
      }
      // U+03C2 is the final form and U+03C3 the ordinary one, so "ΟΔΟΣ" ends in U+03C2.
      append_utf8(out, final ? 0x3C2 : 0x3C3);
    } else {
      detail::append_lower(out, *c.cp);
    }
    // Case-ignorable characters leave cased_before as it was; an ill-formed sequence sets it to
    // false.
    if (!case_ignorable(c)) cased_before = cased(c);
    pos = c.end;
  }
  return out;
}

}  // namespace pytext
