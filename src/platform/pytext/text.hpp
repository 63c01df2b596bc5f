#pragma once

// Python's str methods on UTF-8 text: lengths, indices and slices count code
// points, and white space, line breaks and case follow Python 3.11's Unicode
// tables. Ill-formed bytes are kept as they are; each maximal ill-formed
// sequence counts as one character (the U+FFFD that decode_replace would make of
// it) and is neither white space nor cased.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace pytext {

// len(s).
std::size_t cp_len(std::string_view s);

// s[start:stop]: negative indices count from the end, out-of-range ones are
// clamped, an unset bound is the text's start or end.
std::string cp_slice(std::string_view s, std::optional<long long> start, std::optional<long long> stop = std::nullopt);

// Byte offset of the character with code point index `index` (s.size() when the
// text is shorter).
std::size_t cp_offset(std::string_view s, std::size_t index);

// Code point index of byte offset `offset`, e.g. of a std::string::find result
// (cp_len(s) when offset is past the end). An offset inside a character counts
// that character as before it.
std::size_t cp_index(std::string_view s, std::size_t offset);

// str.isspace of one character, and of a text (true when it is not empty and all
// of it is white space).
bool isspace(char32_t c);
bool isspace(std::string_view s);

// str.isprintable of one character, and of a text (true for the empty text).
bool isprintable(char32_t c);
bool isprintable(std::string_view s);

// str.strip() / lstrip() / rstrip(): white space per isspace; with `chars`, the
// characters of `chars` instead.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split(): runs of white space separate; no empty pieces. With maxsplit >= 0
// at most that many splits, the rest (leading white space removed) last.
std::vector<std::string> split(std::string_view s, long long maxsplit = -1);

// str.split(sep, maxsplit). Throws std::invalid_argument for an empty `sep`.
std::vector<std::string> split(std::string_view s, std::string_view sep, long long maxsplit = -1);

// str.splitlines(keepends): breaks at \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e,
// \x85, \u2028 and \u2029; a break at the very end starts no further line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// list(dict.fromkeys(items)): the items without repeats, in first-seen order.
std::vector<std::string> unique_in_order(const std::vector<std::string>& items);

// str.lower() / str.upper(): full case mappings ("ß".upper() == "SS"), with the
// final-sigma rule for capital sigma.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace pytext

QUARVO_EXPORT_END
