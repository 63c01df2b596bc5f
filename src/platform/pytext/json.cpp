/*
 * Writes an nlohmann ordered JSON value as text the way Python's json.dumps does, and parses text
 * with a bound on nesting. json_dumps builds a Writer holding the options, the two separators and
 * the output string. Writer::write then walks the value recursively, handing arrays and objects to
 * write_array and write_object. Those pass level + 1 down and throw JsonDepthError once a
 * container sits at level MAX_JSON_DEPTH. Every string, keys included, goes through write_string,
 * which decodes UTF-8 as it escapes, and every float goes through float_text. parse_json applies
 * the same depth bound through nlohmann's parser callback.
 */
#include "platform/pytext/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/pytext/number.hpp"
#include "platform/pytext/utf8.hpp"

namespace pytext {

namespace {

using Json = nlohmann::ordered_json;

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (!d.valid) throw std::invalid_argument("JSON text is not valid UTF-8");
    char32_t c = d.cp;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || (ensure_ascii && c >= 0x7F && c < 0x10000)) {
          append_u_escape(out, c);
        } else if (ensure_ascii && c >= 0x10000) {
          // An astral code point becomes a UTF-16 surrogate pair: for U+1F600, v = 0xF600, so the
          // high half is 0xD800 | 0x3D = 0xD83D and the low half is 0xDC00 | 0x200 = 0xDE00.
          char32_t v = c - 0x10000;
          append_u_escape(out, 0xD800 | (v >> 10));
          append_u_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
          // The character's own UTF-8 bytes are copied unchanged.
          out.append(s, i, d.len);
        }
    }
    i += d.len;
  }
  out += '"';
}

std::string float_text(double v, bool allow_nan) {
  // The check runs before the literals below, so with allow_nan false NaN and both infinities
  // throw instead of being written; v != v holds only for NaN.
  if (!allow_nan && !std::isfinite(v)) throw std::invalid_argument("Out of range float values are not JSON compliant");
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "Infinity";
  if (v == -std::numeric_limits<double>::infinity()) return "-Infinity";
  return float_repr(v);
}

// opts is a reference, so the DumpOptions must outlive the Writer; out collects the whole text.
struct Writer {
  const DumpOptions& opts;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  void newline(int level) {
    out += '\n';
    // Only called when indent is set: indent 2 at level 3 gives six spaces, while zero or a
    // negative indent gives a bare line break.
    int width = *opts.indent * level;
    if (width > 0) out.append(static_cast<std::size_t>(width), ' ');
  }

  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        // Signed and unsigned storage are printed separately, so integers beyond the signed 64-bit
        // range keep all their digits.
        out += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        out += float_text(v.get<double>(), opts.allow_nan);
        break;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), opts.ensure_ascii);
        break;
      case Json::value_t::array:
        write_array(v, level);
        break;
      case Json::value_t::object:
        write_object(v, level);
        break;
      case Json::value_t::binary:
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw std::invalid_argument("A discarded value is not JSON serializable");
    }
  }

  void write_array(const Json& v, int level) {
    // level counts the enclosing containers, so the top-level array is at 0, level 511 is still
    // accepted, and level 512 (the 513th nesting) throws.
    if (level >= MAX_JSON_DEPTH) throw JsonDepthError();
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      // The separator goes before the line break, so with indent the comma ends the previous line;
      // an empty container stays "[]" with no break.
      if (!first) out += item_sep;
      first = false;
      if (opts.indent) newline(level + 1);
      write(item, level + 1);
    }
    // The closing bracket goes on its own line at the parent's indentation.
    if (opts.indent) newline(level);
    out += ']';
  }

  void write_object(const Json& v, int level) {
    if (level >= MAX_JSON_DEPTH) throw JsonDepthError();
    if (v.empty()) {
      out += "{}";
      return;
    }
    // Keys of one object are unique, so an unstable sort orders them fully.
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    // These pointers point into v and stay valid only while v is unchanged during this call.
    for (auto it = v.cbegin(); it != v.cend(); ++it) items.emplace_back(&it.key(), &it.value());
    // std::string compares bytes, and for valid UTF-8 byte order is code point order.
    if (opts.sort_keys)
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    bool first = true;
    for (const auto& [key, item] : items) {
      if (!first) out += item_sep;
      first = false;
      if (opts.indent) newline(level + 1);
      write_string(out, *key, opts.ensure_ascii);
      out += key_sep;
      write(*item, level + 1);
    }
    if (opts.indent) newline(level);
    out += '}';
  }
};

}  // namespace

JsonDepthError::JsonDepthError()
    : std::invalid_argument("JSON value nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels") {}

nlohmann::ordered_json parse_json(std::string_view text) {
  // The callback is given the number of lists and objects already open.
  return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
    // Opening a container at depth 512 would make it the 513th; throwing aborts the parse, and
    // returning true keeps every value.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH) {
      throw JsonDepthError();
    }
    return true;
  });
}

std::string json_dumps(const nlohmann::ordered_json& value, const DumpOptions& opts) {
  // The item separator defaults to "," with indent, since a line break follows it, and to ", "
  // without; the key separator defaults to ": ".
  Writer w{opts, opts.item_separator.value_or(opts.indent ? "," : ", "), opts.key_separator.value_or(": "), {}};
  w.write(value, 0);
  return std::move(w.out);
}

}  // namespace pytext
