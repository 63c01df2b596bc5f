#pragma once

// JSON text written exactly as Python's json.dumps writes it, and JSON text
// parsed with a bound on its nesting.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace pytext {

// The deepest nesting of lists and objects that parse_json, json_dumps and
// py_repr accept: a top-level list is at depth 1. Deeper values would exhaust
// the stack of the recursive walks over them (nlohmann's copy among them).
inline constexpr int MAX_JSON_DEPTH = 512;

// A value nested deeper than MAX_JSON_DEPTH.
class JsonDepthError : public std::invalid_argument {
 public:
  JsonDepthError();
};

// Parses `text` with nlohmann's strict grammar (no comments, no NaN). Throws
// nlohmann::json::parse_error for a syntax error and JsonDepthError for lists
// and objects nested deeper than MAX_JSON_DEPTH.
nlohmann::ordered_json parse_json(std::string_view text);

struct DumpOptions {
  // Unset: everything on one line. Set: one item per line, indented by this many
  // spaces per level (zero or less: line breaks without indentation).
  std::optional<int> indent;
  // Non-ASCII characters (and DEL) written as \uXXXX escapes, astral ones as
  // surrogate pairs.
  bool ensure_ascii = true;
  // Object keys in code point order instead of insertion order.
  bool sort_keys = false;
  // Unset: ", " without indent, "," with it.
  std::optional<std::string> item_separator;
  // Unset: ": ".
  std::optional<std::string> key_separator;
  // False: a non-finite float throws std::invalid_argument instead of being
  // written as NaN, Infinity or -Infinity, which strict JSON readers refuse.
  bool allow_nan = true;
};

// Writes `value` as json.dumps(value, indent=..., ensure_ascii=..., sort_keys=...,
// separators=..., allow_nan=...) does: floats in Python's repr, NaN/Infinity/
// -Infinity for the non-finite ones, integers in full. Throws
// std::invalid_argument for text that is not valid UTF-8, for values JSON cannot
// hold (binary, discarded), for non-finite floats without allow_nan, and
// (JsonDepthError) for nesting deeper than MAX_JSON_DEPTH.
std::string json_dumps(const nlohmann::ordered_json& value, const DumpOptions& opts = {});

}  // namespace pytext

QUARVO_EXPORT_END
