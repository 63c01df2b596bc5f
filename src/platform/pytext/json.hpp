#pragma once

// JSON text written exactly as Python's json.dumps writes it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pytext {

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
};

// Writes `value` as json.dumps(value, indent=..., ensure_ascii=..., sort_keys=...,
// separators=...) does: floats in Python's repr, NaN/Infinity/-Infinity for the
// non-finite ones, integers in full. Throws std::invalid_argument for text that
// is not valid UTF-8 and for values JSON cannot hold (binary, discarded).
std::string json_dumps(const nlohmann::ordered_json& value, const DumpOptions& opts = {});

}  // namespace pytext
