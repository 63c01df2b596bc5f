/*
 * Checks the pytext functions against answers Python gave, stored in a JSON fixture that is read
 * once and shared by every test. Each table-driven test takes one named section of that fixture,
 * turns tagged non-finite floats and hex byte strings back into values, calls the function under
 * test and compares the result with Python's. Other tests pin down edge cases by hand: separators,
 * nesting limits, ill-formed UTF-8, bytes and code point offsets. A parameterised suite runs each
 * listed behaviour over every non-surrogate code point and compares a CRC-32 of all the outputs
 * with the one Python produced.
 */
#include "platform/pytext/pytext.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

using nlohmann::ordered_json;

namespace {

// The answers python3 gave, written by make_golden.py.
const ordered_json& golden() {
  // The static local is parsed on first use only, so the file is read once per test process. If
  // opening or parsing throws, the static is left uninitialised and the next call tries again.
  static const ordered_json data = [] {
    // PYTEXT_GOLDEN must expand to a string literal, because the next line joins it to "cannot
    // open " by literal concatenation.
    std::ifstream in(PYTEXT_GOLDEN);
    if (!in) throw std::runtime_error("cannot open " PYTEXT_GOLDEN);
    return ordered_json::parse(in);
  }();
  return data;
}

const ordered_json& section(const char* name) {
  // at() throws for a missing section, which fails the calling test.
  const auto& s = golden().at(name);
  // An empty section would let a table loop pass without checking anything, so it is reported as a
  // failure instead.
  EXPECT_FALSE(s.empty()) << name;
  return s;
}

// Restores the non-finite floats that the fixture carries as {"$float": "nan"}.
ordered_json untag(const ordered_json& v) {
  // Only an object with exactly one key, "$float", is a tag. "nan" gives NaN, "inf" gives
  // +infinity, and any other text gives -infinity.
  if (v.is_object() && v.size() == 1 && v.contains("$float")) {
    auto t = v["$float"].get<std::string>();
    if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
    return t == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  // Arrays and objects are rebuilt element by element so that tags nested at any depth are
  // restored. ordered_json keeps the keys in fixture order.
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& x : v) out.push_back(untag(x));
    return out;
  }
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = untag(it.value());
    return out;
  }
  return v;
}

std::optional<long long> opt_ll(const ordered_json& v) {
  // A JSON null stands for Python's None, meaning the call was refused.
  if (v.is_null()) return std::nullopt;
  return v.get<long long>();
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes two hex digits per byte, so "c3a9" gives the bytes 0xC3 0xA9. std::stoi throws on
  // non-hex text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> strings(const ordered_json& v) { return v.get<std::vector<std::string>>(); }

// zlib's CRC-32, as make_golden.py computes it.
class Crc32 {
 public:
  void add(std::string_view bytes) {
    // The lookup table is built once, on the first add, and is then shared by every Crc32
    // instance.
    static const auto table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    // The bytes are processed one at a time, so the result does not depend on how the input is
    // split across add calls.
    for (unsigned char b : bytes) crc_ = table[(crc_ ^ b) & 0xFF] ^ (crc_ >> 8);
  }
  // Applies the final inversion to a copy, so value() can be read at any time and add can continue
  // afterwards.
  std::uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }

 private:
  // The register starts with all bits set, and value() inverts it again at the end.
  std::uint32_t crc_ = 0xFFFFFFFFu;
};

// ---------------------------------------------------------------------------
// json_dumps

TEST(JsonDumps, MatchesPython) {
  for (const auto& c : section("json_dumps")) {
    const auto& o = c["opts"];
    pytext::DumpOptions opts;
    // Options missing from the case keep the DumpOptions defaults. ensure_ascii defaults to true
    // and sort_keys to false here, as in Python.
    if (o.contains("indent")) opts.indent = o["indent"].get<int>();
    opts.ensure_ascii = o.value("ensure_ascii", true);
    opts.sort_keys = o.value("sort_keys", false);
    if (o.contains("separators")) {
      // The fixture stores separators as Python's (item, key) pair, in that order.
      opts.item_separator = o["separators"][0].get<std::string>();
      opts.key_separator = o["separators"][1].get<std::string>();
    }
    EXPECT_EQ(pytext::json_dumps(untag(c["value"]), opts), c["out"].get<std::string>())
        << "value " << c["value"].dump() << " opts " << o.dump();
  }
}

TEST(JsonDumps, OneSeparatorGivenKeepsTheOtherDefault) {
  ordered_json v = {{"a", 1}, {"b", 2}};
  pytext::DumpOptions opts;
  opts.key_separator = "=";
  // Only the key separator was changed, so items are still joined with ", ".
  EXPECT_EQ(pytext::json_dumps(v, opts), "{\"a\"=1, \"b\"=2}");
  opts = {};
  opts.item_separator = ";";
  opts.indent = 1;
  // With indent set, the item separator goes before each newline, and the key separator stays ":
  // ".
  EXPECT_EQ(pytext::json_dumps(v, opts), "{\n \"a\": 1;\n \"b\": 2\n}");
}

TEST(JsonDumps, RefusesWhatPythonCouldNotHold) {
  // Strings and keys that are not valid UTF-8, and binary values, have no Python str counterpart,
  // so all three are refused.
  EXPECT_THROW(pytext::json_dumps(std::string("bad \xff byte")), std::invalid_argument);
  EXPECT_THROW(pytext::json_dumps(ordered_json{{"k\xc3", 1}}), std::invalid_argument);
  EXPECT_THROW(pytext::json_dumps(ordered_json::binary({1, 2})), std::invalid_argument);
}

TEST(JsonDumps, NonFiniteFloatsRefusedWithoutAllowNan) {
  pytext::DumpOptions strict;
  strict.allow_nan = false;
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    SCOPED_TRACE(v);
    try {
      pytext::json_dumps(ordered_json{{"a", {1, v}}}, strict);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");  // Python's ValueError text
    }
  }
  // With allow_nan off, finite values are still written, including -0.0 and the exponent form
  // 1e+308.
  EXPECT_EQ(pytext::json_dumps(ordered_json{1.5, -0.0, 1e308}, strict), "[1.5, -0.0, 1e+308]");
}

// ---------------------------------------------------------------------------
// Nesting depth

// `depth` lists (or objects with the key "k") around 0, as text and as a value
// built by moves, since nlohmann copies recursively.
std::string nested_text(int depth, bool objects) {
  // For example, depth 2 gives "[[0]]" for lists, or {"k": {"k": 0}} for objects. These match
  // json_dumps' default separators, so the text doubles as the expected output.
  std::string open = objects ? "{\"k\": " : "[";
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "0";
  text.append(static_cast<std::size_t>(depth), objects ? '}' : ']');
  return text;
}

ordered_json nested_value(int depth, bool objects) {
  ordered_json v = 0;
  for (int i = 0; i < depth; ++i) {
    ordered_json outer = objects ? ordered_json::object() : ordered_json::array();
    if (objects) {
      outer["k"] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    v = std::move(outer);
  }
  return v;
}

TEST(JsonDepth, NestingUpToTheLimitRoundTrips) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "lists");
    const std::string text = nested_text(pytext::MAX_JSON_DEPTH, objects);
    ordered_json v = pytext::parse_json(text);
    EXPECT_EQ(pytext::json_dumps(v), text);
    EXPECT_EQ(pytext::json_dumps(nested_value(pytext::MAX_JSON_DEPTH, objects)), text);
    std::string repr = text;
    // Python's repr of a dict quotes the keys with single quotes, so swapping the quote marks
    // gives the expected py_repr.
    std::replace(repr.begin(), repr.end(), '"', '\'');
    EXPECT_EQ(pytext::py_repr(v), repr);
    pytext::DumpOptions indented;
    indented.indent = 2;
    // Indented output must parse back to the same value, even at the maximum depth.
    EXPECT_EQ(pytext::parse_json(pytext::json_dumps(v, indented)), v);
  }
  // Order and syntax errors as nlohmann's own parser gives them.
  EXPECT_EQ(pytext::parse_json(R"({"b": 1, "a": [2]})").begin().key(), "b");
  // An incomplete document and the NaN literal both raise nlohmann's parse_error, so parse_json
  // does not accept Python's NaN extension.
  EXPECT_THROW(pytext::parse_json("{\"a\": "), nlohmann::json::parse_error);
  EXPECT_THROW(pytext::parse_json("[NaN]"), nlohmann::json::parse_error);
}

TEST(JsonDepth, DeeperNestingIsRefusedNotOverflowed) {
  // Covers one level past the limit and a depth that a recursive walk of the value would struggle
  // with. Parsing, dumping, repr and str must all refuse both.
  for (int depth : {pytext::MAX_JSON_DEPTH + 1, 100000}) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " lists"));
      EXPECT_THROW(pytext::parse_json(nested_text(depth, objects)), pytext::JsonDepthError);
      const ordered_json v = nested_value(depth, objects);
      EXPECT_THROW(pytext::json_dumps(v), pytext::JsonDepthError);
      EXPECT_THROW(pytext::py_repr(v), pytext::JsonDepthError);
      EXPECT_THROW(pytext::py_str(v), pytext::JsonDepthError);
    }
  }
  // An empty list one level too deep counts as well; the message says why.
  ordered_json v = nested_value(pytext::MAX_JSON_DEPTH, false);
  // Walks down to the innermost 0 and replaces it with an empty list. This adds one more container
  // than MAX_JSON_DEPTH, even though that list holds nothing.
  ordered_json* inner = &v;
  while (inner->is_array()) inner = &(*inner)[0];
  *inner = ordered_json::array();
  try {
    pytext::json_dumps(v);
    ADD_FAILURE() << "not refused";
  } catch (const pytext::JsonDepthError& e) {
    EXPECT_STREQ(e.what(), "JSON value nested deeper than 512 levels");
  }
}

// ---------------------------------------------------------------------------
// Numbers

TEST(FloatRepr, MatchesPython) {
  for (const auto& c : section("float_repr")) {
    // Each case is [value, expected repr], and the value may be a tagged non-finite float.
    double x = untag(c[0]).get<double>();
    EXPECT_EQ(pytext::float_repr(x), c[1].get<std::string>()) << c[0].dump();
  }
}

TEST(ParsePyFloat, MatchesPython) {
  for (const auto& c : section("parse_py_float")) {
    auto got = pytext::parse_py_float(c[0].get<std::string>());
    const auto& want = c[1];
    if (want.is_null()) {
      // gtest evaluates the streamed message only when the check fails, so *got is read only when
      // it holds a value.
      EXPECT_FALSE(got) << c[0] << " gave " << *got;
      continue;
    }
    ASSERT_TRUE(got) << c[0];
    double w = untag(want).get<double>();
    // NaN never compares equal to itself, so it is checked with isnan.
    if (std::isnan(w)) {
      EXPECT_TRUE(std::isnan(*got)) << c[0];
    } else {
      EXPECT_EQ(*got, w) << c[0];
      // == treats 0.0 and -0.0 as equal, so the sign bit is compared separately.
      EXPECT_EQ(std::signbit(*got), std::signbit(w)) << c[0];
    }
  }
}

TEST(ParsePyInt, MatchesPython) {
  for (const auto& c : section("parse_py_int"))
    EXPECT_EQ(pytext::parse_py_int(c[0].get<std::string>()), opt_ll(c[1])) << c[0];
}

TEST(FormatThousands, MatchesPython) {
  for (const auto& c : section("format_thousands")) {
    double x = untag(c[0]).get<double>();
    int decimals = c[1].get<int>();
    EXPECT_EQ(pytext::format_thousands(x, decimals), c[2].get<std::string>()) << c[0] << " " << decimals;
    // format_money is expected to match format_thousands with two decimals.
    if (decimals == 2) EXPECT_EQ(pytext::format_money(x), c[2].get<std::string>());
  }
  EXPECT_THROW(pytext::format_thousands(1.0, -1), std::invalid_argument);
  // A large decimal count pads with zeros rather than showing binary rounding digits.
  EXPECT_EQ(pytext::format_thousands(1.5, 20), "1.50000000000000000000");
}

// ---------------------------------------------------------------------------
// repr, str, truthiness

TEST(Repr, MatchesPython) {
  for (const auto& c : section("py_repr")) EXPECT_EQ(pytext::py_repr(untag(c[0])), c[1].get<std::string>()) << c[0];
  for (const auto& c : section("py_str")) EXPECT_EQ(pytext::py_str(untag(c[0])), c[1].get<std::string>()) << c[0];
}

TEST(Repr, BytesAndIllFormedText) {
  // What Python shows for the same bytes, and for text decoded with surrogateescape.
  auto bin = [](std::vector<std::uint8_t> b) { return ordered_json::binary(std::move(b)); };
  EXPECT_EQ(pytext::py_repr(bin({0x00, 0x7f, 0x80, 0xff, '\t', '\\', 'a', 'b'})), "b'\\x00\\x7f\\x80\\xff\\t\\\\ab'");
  // As in Python, double quotes are used when the bytes contain a single quote but no double
  // quote. When both appear, single quotes are used and \' is escaped, as the next case shows.
  EXPECT_EQ(pytext::py_repr(bin({'i', 't', '\'', 's'})), "b\"it's\"");
  EXPECT_EQ(pytext::py_repr(bin({'\'', ' ', '"'})), "b'\\' \"'");
  EXPECT_EQ(pytext::py_repr(bin({})), "b''");
  EXPECT_EQ(pytext::str_repr("a\xff\xc3"
                             "b"),
            "'a\\udcff\\udcc3b'");
  EXPECT_FALSE(pytext::truthy(bin({})));
  EXPECT_TRUE(pytext::truthy(bin({0})));
}

TEST(Truthy, MatchesPython) {
  for (const auto& c : section("truthy")) EXPECT_EQ(pytext::truthy(untag(c[0])), c[1].get<bool>()) << c[0];
}

// ---------------------------------------------------------------------------
// Code points

TEST(CodePoints, LengthAndSliceMatchPython) {
  for (const auto& c : section("cp_len"))
    EXPECT_EQ(pytext::cp_len(c[0].get<std::string>()), c[1].get<std::size_t>()) << c[0];
  for (const auto& c : section("cp_slice")) {
    auto bound = [](const ordered_json& b) {
      return b.is_null() ? std::nullopt : std::optional<long long>(b.get<long long>());
    };
    EXPECT_EQ(pytext::cp_slice(c[0].get<std::string>(), bound(c[1]), bound(c[2])), c[3].get<std::string>())
        << c[0] << "[" << c[1] << ":" << c[2] << "]";
  }
}

TEST(CodePoints, OffsetsAndIndices) {
  // cp_offset turns a code point index into a byte offset and clamps to the size. cp_index goes
  // the other way and returns the full count past the end.
  std::string s = "a\u00e9\U0001f600b";  // bytes: 1 + 2 + 4 + 1
  EXPECT_EQ(pytext::cp_offset(s, 0), 0u);
  EXPECT_EQ(pytext::cp_offset(s, 2), 3u);
  EXPECT_EQ(pytext::cp_offset(s, 3), 7u);
  EXPECT_EQ(pytext::cp_offset(s, 99), s.size());
  EXPECT_EQ(pytext::cp_index(s, s.find('b')), 3u);
  EXPECT_EQ(pytext::cp_index(s, 4), 3u);  // inside the emoji: counted as before
  EXPECT_EQ(pytext::cp_index(s, 99), 4u);
}

TEST(CodePoints, IllFormedBytesCountOnceAndSurvive) {
  // The truncated three-byte lead \xe2\x82 counts as one code point and \xff as another, giving
  // four code points in all. The literal split keeps "b" out of the hex escape.
  std::string s =
      "a\xe2\x82\xff"
      "b";  // truncated sequence, stray byte
  EXPECT_EQ(pytext::cp_len(s), 4u);
  EXPECT_EQ(pytext::cp_slice(s, 1, 3), "\xe2\x82\xff");
  EXPECT_EQ(pytext::cp_slice(s, -1), "b");
  EXPECT_EQ(pytext::strip(" \xff "), "\xff");
  EXPECT_EQ(pytext::upper("a\xff"
                          "b"),
            "A\xff"
            "B");
  // The stray byte before Σ is not a cased letter, so Σ lowers to σ rather than to the final form.
  EXPECT_EQ(pytext::lower("A\xff\u03a3"), "a\xff\u03c3");
  EXPECT_FALSE(pytext::is_valid_utf8(s));
  EXPECT_TRUE(pytext::is_valid_utf8("\u00e9\U0001f600"));
  // to_u32 turns each ill-formed unit into one U+FFFD, giving two replacements here.
  EXPECT_EQ(pytext::to_utf8(pytext::to_u32(s)), "a\ufffd\ufffdb");
}

TEST(DecodeReplace, MatchesPython) {
  for (const auto& c : section("decode_replace"))
    EXPECT_EQ(pytext::decode_replace(from_hex(c[0].get<std::string>())), c[1].get<std::string>()) << c[0];
}

// ---------------------------------------------------------------------------
// str methods

TEST(StrMethods, StripMatchesPython) {
  for (const auto& c : section("strip")) {
    auto text = c[0].get<std::string>();
    // A null chars column means the default whitespace strip. Columns 2 to 4 hold the expected
    // strip, lstrip and rstrip results.
    if (c[1].is_null()) {
      EXPECT_EQ(pytext::strip(text), c[2].get<std::string>()) << c[0];
      EXPECT_EQ(pytext::lstrip(text), c[3].get<std::string>()) << c[0];
      EXPECT_EQ(pytext::rstrip(text), c[4].get<std::string>()) << c[0];
    } else {
      auto chars = c[1].get<std::string>();
      EXPECT_EQ(pytext::strip(text, chars), c[2].get<std::string>()) << c[0] << " " << c[1];
      EXPECT_EQ(pytext::lstrip(text, chars), c[3].get<std::string>()) << c[0] << " " << c[1];
      EXPECT_EQ(pytext::rstrip(text, chars), c[4].get<std::string>()) << c[0] << " " << c[1];
    }
  }
}

TEST(StrMethods, SplitMatchesPython) {
  for (const auto& c : section("split")) {
    auto text = c[0].get<std::string>();
    long long n = c[2].get<long long>();
    // A null separator selects whitespace splitting. c[2] is maxsplit, passed through as given.
    auto got = c[1].is_null() ? pytext::split(text, n) : pytext::split(text, c[1].get<std::string>(), n);
    EXPECT_EQ(got, strings(c[3])) << c[0] << " sep " << c[1] << " maxsplit " << n;
  }
  // An empty separator is refused, as Python refuses it with ValueError.
  EXPECT_THROW(pytext::split("abc", ""), std::invalid_argument);
}

TEST(StrMethods, SplitlinesMatchesPython) {
  for (const auto& c : section("splitlines")) {
    auto text = c[0].get<std::string>();
    EXPECT_EQ(pytext::splitlines(text), strings(c[1])) << c[0];
    // The third column holds the results with keepends set.
    EXPECT_EQ(pytext::splitlines(text, true), strings(c[2])) << c[0];
  }
}

TEST(StrMethods, ClassesMatchPython) {
  for (const auto& c : section("isspace")) {
    auto text = c[0].get<std::string>();
    // The isspace section also carries the expected isprintable result in its third column.
    EXPECT_EQ(pytext::isspace(text), c[1].get<bool>()) << c[0];
    EXPECT_EQ(pytext::isprintable(text), c[2].get<bool>()) << c[0];
  }
}

TEST(StrMethods, CaseMatchesPython) {
  for (const auto& c : section("case")) {
    auto text = c[0].get<std::string>();
    EXPECT_EQ(pytext::lower(text), c[1].get<std::string>()) << c[0];
    EXPECT_EQ(pytext::upper(text), c[2].get<std::string>()) << c[0];
  }
}

// Every code point through each behaviour, checked against a checksum of what
// python3 answered for the same code points.
std::string one(char32_t cp) { return pytext::to_utf8(std::u32string(1, cp)); }
std::string flag(bool b) { return b ? "1" : "0"; }

// Maps each behaviour name to a function that turns one code point into a string. Any difference
// from Python's result for any code point changes the checksum.
const std::map<std::string, std::function<std::string(char32_t)>> EVERY_CODE_POINT = {
    {"repr", [](char32_t cp) { return pytext::str_repr(one(cp)); }},
    {"upper", [](char32_t cp) { return pytext::upper(one(cp)); }},
    {"lower", [](char32_t cp) { return pytext::lower(one(cp)); }},
    {"isspace", [](char32_t cp) { return flag(pytext::isspace(cp)); }},
    {"isprintable", [](char32_t cp) { return flag(pytext::isprintable(cp)); }},
    {"sigma",
     [](char32_t cp) {
       std::string c = one(cp), sigma = "\u03a3";
       // Lowers Σ once with a cased letter after cp and once at the end of the text, so the result
       // shows how cp affects the choice of sigma form.
       return pytext::lower("A" + sigma + c + "B") + "|" + pytext::lower("A" + sigma + c);
     }},
    {"splitlines", [](char32_t cp) { return std::to_string(pytext::splitlines("a" + one(cp) + "b").size()); }},
    {"int",
     [](char32_t cp) {
       auto v = pytext::parse_py_int(one(cp));
       // "E" marks a code point that parse_py_int rejected.
       return v ? std::to_string(*v) : std::string("E");
     }},
    {"json_ascii", [](char32_t cp) { return pytext::json_dumps(one(cp)); }},
    {"json_utf8",
     [](char32_t cp) {
       pytext::DumpOptions o;
       o.ensure_ascii = false;
       return pytext::json_dumps(one(cp), o);
     }},
};

// The test parameter is a key into EVERY_CODE_POINT and into the fixture's every_code_point
// object.
class EveryCodePoint : public testing::TestWithParam<std::string> {};

TEST_P(EveryCodePoint, MatchesPython) {
  const auto& fn = EVERY_CODE_POINT.at(GetParam());
  Crc32 crc;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates cannot be encoded as UTF-8 code points, so they are skipped.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    crc.add(fn(cp));
    // A NUL after each output marks the boundary between them, so outputs "ab","c" and "a","bc"
    // give different checksums.
    crc.add(std::string_view("\0", 1));
  }
  EXPECT_EQ(crc.value(), golden().at("every_code_point").at(GetParam()).get<std::uint32_t>());
}

// The name generator uses the behaviour name as the test name, for example
// EveryCodePoint.MatchesPython/sigma.
INSTANTIATE_TEST_SUITE_P(Behaviours, EveryCodePoint,
                         testing::Values("repr", "upper", "lower", "isspace", "isprintable", "sigma", "splitlines",
                                         "int", "json_ascii", "json_utf8"),
                         [](const auto& info) { return info.param; });

}  // namespace
