/*
 * Answers Python's character-property questions with utf8proc's general categories, adjusted by
 * the included tables. Code points in UNKNOWN_TO_PYTHON, and those past U+10FFFF, count as
 * unassigned (category Cn) and map to themselves. EXTRA_CASED and EXTRA_CASE_IGNORABLE add members
 * beyond the categories. FULL_UPPER and FULL_LOWER hold multi-character mappings, and utf8proc's
 * simple mapping is the fallback. ASCII takes fast paths that skip the tables.
 */
#include "platform/pytext/unicode_props.hpp"

#include <algorithm>
#include <iterator>

#include <utf8proc.h>

#include "platform/pytext/utf8.hpp"

namespace pytext::detail {

namespace {

struct CodeRange {
  char32_t first, last;
};

struct FullCase {
  char32_t cp;
  int len;
  char32_t to[3];
};

#include "platform/pytext/unicode_tables.inc"

// The table must be sorted by first, with no overlaps. upper_bound finds the first range starting
// after c, so only the range before it can hold c. For example, with {10,20},{30,40} and c = 25,
// the candidate is {10,20} and 25 > 20 gives false.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

// The table must be sorted by cp; returns null when c has no full mapping.
template <std::size_t N>
const FullCase* find_case(const FullCase (&table)[N], char32_t c) {
  auto it =
      std::lower_bound(std::begin(table), std::end(table), c, [](const FullCase& f, char32_t v) { return f.cp < v; });
  return it != std::end(table) && it->cp == c ? &*it : nullptr;
}

bool known(char32_t c) { return c <= 0x10FFFF && !in_ranges(UNKNOWN_TO_PYTHON, c); }

// The general category in Python's Unicode version.
utf8proc_category_t category(char32_t c) {
  if (!known(c)) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// The full-mapping entry wins. Otherwise a known code point takes utf8proc's simple mapping, and
// an unknown one is copied unchanged.
void append_mapped(std::string& out, char32_t c, const FullCase* full, utf8proc_int32_t (*simple)(utf8proc_int32_t)) {
  if (full) {
    for (int i = 0; i < full->len; ++i) append_utf8(out, full->to[i]);
  } else if (known(c)) {
    append_utf8(out, static_cast<char32_t>(simple(static_cast<utf8proc_int32_t>(c))));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

bool is_printable(char32_t c) {
  // Space is the only separator (Zs) that counts as printable.
  if (c == ' ') return true;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return in_ranges(EXTRA_CASED, c);
  }
}

bool is_case_ignorable(char32_t c) {
  if (c < 0x80) return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return in_ranges(EXTRA_CASE_IGNORABLE, c);
  }
}

int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80 || category(c) != UTF8PROC_CATEGORY_ND) return -1;
  // Every script's decimal digits form runs of ten, zero first.
  char32_t first = c;
  while (first > 0 && category(first - 1) == UTF8PROC_CATEGORY_ND) --first;
  // If two digit runs adjoined, the walk back would reach the earlier run's zero. % 10 still gives
  // c's offset in its own run: 13 past that zero gives 3.
  return static_cast<int>((c - first) % 10);
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return;
  }
  append_mapped(out, c, find_case(FULL_UPPER, c), utf8proc_toupper);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  append_mapped(out, c, find_case(FULL_LOWER, c), utf8proc_tolower);
}

}  // namespace pytext::detail
