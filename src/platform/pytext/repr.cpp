/*
 * Gives Python's repr and str of JSON-shaped values, and their truthiness. py_repr calls
 * append_repr, which recurses through arrays and objects with a depth counter checked against
 * MAX_JSON_DEPTH. It formats floats with float_repr, text with str_repr and bytes with bytes_repr.
 * str_repr and bytes_repr share the quote choice of pick_quote and the ASCII escapes of
 * append_common, and differ only above 0x7F.
 */
#include "platform/pytext/repr.hpp"

#include <cstdint>
#include <stdexcept>

#include "platform/pytext/json.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/unicode_props.hpp"
#include "platform/pytext/utf8.hpp"

namespace pytext {

namespace {

using Json = nlohmann::ordered_json;

constexpr char HEX[] = "0123456789abcdef";

// Writes `digits` lowercase hex digits after the prefix: append_hex(out, "\\x", 0x1B, 2) gives
// "\x1b".
void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

// Python's choice: double quotes only for text with ' and without ".
char pick_quote(std::string_view s) {
  // "it's" is quoted with double quotes; text holding both quotes keeps single quotes and has each
  // ' escaped.
  return s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
}

// Escapes shared by str and bytes; false when `c` needs the caller's own form.
bool append_common(std::string& out, std::uint32_t c, char quote) {
  // Only the chosen quote is escaped, and the other appears bare. DEL becomes \x7f, so false is
  // returned only for values of 0x80 and above.
  if (c == static_cast<unsigned char>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c < ' ' || c == 0x7F) {
    append_hex(out, "\\x", c, 2);
  } else if (c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    return false;
  }
  return true;
}

std::string bytes_repr(const Json::binary_t& bytes) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  char quote = pick_quote(view);
  std::string out = "b";
  out += quote;
  for (std::uint8_t b : bytes)
    if (!append_common(out, b, quote)) append_hex(out, "\\x", b, 2);
  out += quote;
  return out;
}

void append_repr(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += float_repr(v.get<double>());
      break;
    case Json::value_t::string:
      out += str_repr(v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += bytes_repr(v.get_binary());
      break;
    case Json::value_t::array: {
      // The same bound as json_dumps: the top-level list is at depth 0, and a list or object at
      // depth 512 throws.
      if (depth >= MAX_JSON_DEPTH) throw JsonDepthError();
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (depth >= MAX_JSON_DEPTH) throw JsonDepthError();
      out += '{';
      bool first = true;
      // Keys keep insertion order and are written with str_repr, as in "{'a': 1}".
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += str_repr(it.key());
        out += ": ";
        append_repr(out, it.value(), depth + 1);
      }
      out += '}';
      break;
    }
    case Json::value_t::discarded:
      throw std::invalid_argument("a discarded value has no repr");
  }
}

}  // namespace

std::string str_repr(std::string_view s) {
  char quote = pick_quote(s);
  std::string out(1, quote);
  // The reserve is only a lower bound, since escapes lengthen the text.
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (!d.valid) {
      for (std::size_t k = 0; k < d.len; ++k) append_hex(out, "\\u", 0xDC00 | static_cast<unsigned char>(s[i + k]), 4);
    } else if (append_common(out, d.cp, quote)) {
    } else if (detail::is_printable(d.cp)) {
      // A printable non-ASCII character keeps its UTF-8 bytes.
      out.append(s, i, d.len);
    } else if (d.cp <= 0xFF) {
      append_hex(out, "\\x", d.cp, 2);
    } else if (d.cp <= 0xFFFF) {
      append_hex(out, "\\u", d.cp, 4);
    } else {
      append_hex(out, "\\U", d.cp, 8);
    }
    i += d.len;
  }
  out += quote;
  return out;
}

std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  append_repr(out, value, 0);
  return out;
}

std::string py_str(const nlohmann::ordered_json& value) {
  // Only text comes back without quotes; null gives "None".
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value counts as false, as null does.
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // Negative zero is false, while NaN compares unequal to zero and so is true, as in Python.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

}  // namespace pytext
