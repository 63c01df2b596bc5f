#include "platform/pytext/pytext.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

using nlohmann::ordered_json;

namespace {

// The answers python3 gave, written by make_golden.py.
const ordered_json& golden() {
  static const ordered_json data = [] {
    std::ifstream in(PYTEXT_GOLDEN);
    if (!in) throw std::runtime_error("cannot open " PYTEXT_GOLDEN);
    return ordered_json::parse(in);
  }();
  return data;
}

const ordered_json& section(const char* name) {
  const auto& s = golden().at(name);
  EXPECT_FALSE(s.empty()) << name;
  return s;
}

// Restores the non-finite floats that the fixture carries as {"$float": "nan"}.
ordered_json untag(const ordered_json& v) {
  if (v.is_object() && v.size() == 1 && v.contains("$float")) {
    auto t = v["$float"].get<std::string>();
    if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
    return t == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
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

// ---------------------------------------------------------------------------
// json_dumps

TEST(JsonDumps, MatchesPython) {
  for (const auto& c : section("json_dumps")) {
    const auto& o = c["opts"];
    pytext::DumpOptions opts;
    if (o.contains("indent")) opts.indent = o["indent"].get<int>();
    opts.ensure_ascii = o.value("ensure_ascii", true);
    opts.sort_keys = o.value("sort_keys", false);
    if (o.contains("separators")) {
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
  EXPECT_EQ(pytext::json_dumps(v, opts), "{\"a\"=1, \"b\"=2}");
  opts = {};
  opts.item_separator = ";";
  opts.indent = 1;
  EXPECT_EQ(pytext::json_dumps(v, opts), "{\n \"a\": 1;\n \"b\": 2\n}");
}

TEST(JsonDumps, RefusesWhatPythonCouldNotHold) {
  EXPECT_THROW(pytext::json_dumps(std::string("bad \xff byte")), std::invalid_argument);
  EXPECT_THROW(pytext::json_dumps(ordered_json{{"k\xc3", 1}}), std::invalid_argument);
  EXPECT_THROW(pytext::json_dumps(ordered_json::binary({1, 2})), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Numbers

TEST(FloatRepr, MatchesPython) {
  for (const auto& c : section("float_repr")) {
    double x = untag(c[0]).get<double>();
    EXPECT_EQ(pytext::float_repr(x), c[1].get<std::string>()) << c[0].dump();
  }
}

}  // namespace
