/*
 * Reproduces Python's float repr, float() and int() parsing, and comma-grouped fixed formatting.
 * float_repr reshapes the shortest round-trip digits that std::to_chars gives. parse_py_float and
 * parse_py_int first run number_text, which decodes UTF-8, trims Python white space, takes the
 * sign and maps digits of any script to ASCII. They then read digit runs with read_digitpart,
 * which drops single underscores between digits, and convert with from_chars or their own
 * accumulator. format_thousands prints fixed digits with to_chars and puts commas into the integer
 * part.
 */
#include "platform/pytext/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/pytext/text.hpp"
#include "platform/pytext/unicode_props.hpp"
#include "platform/pytext/utf8.hpp"

namespace pytext {

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  // Both zeros end here, and the sign taken from signbit gives "-0.0" for negative zero.
  if (value == 0) return out + "0.0";

  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  // With no precision, scientific to_chars gives the shortest digits that round-trip: 1234.5 gives
  // "1.2345e+03", so digits is "12345" and exp is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int n = static_cast<int>(digits.size());

  // The exponent gets at least two digits and a lone digit gets no point, so 1e-5 gives "1e-05"
  // and 1e16 gives "1e+16".
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Traces: 1234.5 has decpt 4 and n 5, giving "1234.5". 0.00012 has decpt -3, giving "0." + "000"
  // + "12". 1e15 has decpt 16, giving "1", fifteen zeros and ".0".
  int decpt = exp + 1;  // digits before the decimal point
  if (decpt <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (decpt >= n) {
    out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

namespace {

// Python's white space around a number: str.isspace, except that the ASCII
// separators \x1c..\x1f stay (Python keeps ASCII as it is and then skips only
// C white space).
bool number_space(char32_t c) { return isspace(c) && (c < 0x1C || c > 0x1F); }

// A number's text without its white space and sign, every decimal digit as its
// ASCII digit; none when a character other than ASCII or a digit remains
// (Python turns those into a character no grammar accepts).
struct NumberText {
  bool negative = false;
  std::string body;
};

std::optional<NumberText> number_text(std::string_view text) {
  std::u32string cps;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    // Bytes that are not valid UTF-8 make the whole text not a number.
    if (!d.valid) return std::nullopt;
    cps += d.cp;
    i += d.len;
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && number_space(cps[b])) ++b;
  while (e > b && number_space(cps[e - 1])) --e;
  NumberText out;
  // Only one sign is taken; a second one stays in the body, where the grammar later refuses it.
  if (b < e && (cps[b] == '+' || cps[b] == '-')) out.negative = cps[b++] == '-';
  for (std::size_t i = b; i < e; ++i) {
    char32_t c = cps[i];
    // ASCII is kept as is, so letters, '.', '_' and signs reach the grammar. Any other character
    // must have a decimal value, and a character of value 7 becomes '7'.
    if (c < 0x80) {
      out.body += static_cast<char>(c);
    } else {
      int v = detail::decimal_value(c);
      if (v < 0) return std::nullopt;
      out.body += static_cast<char>('0' + v);
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digit (["_"] digit)* at `pos`, appended to `out` without the underscores.
bool read_digitpart(std::string_view s, std::size_t& pos, std::string& out) {
  // An underscore is only taken between two digits, so "1_000" gives "1000". In "1__2", "1_" and
  // "_1" the underscore stays unread, and the caller's end check fails.
  if (pos >= s.size() || !is_digit(s[pos])) return false;
  out += s[pos++];
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      out += s[pos++];
    } else if (s[pos] == '_' && pos + 1 < s.size() && is_digit(s[pos + 1])) {
      out += s[pos + 1];
      pos += 2;
    } else {
      break;
    }
  }
  return true;
}

// Only ASCII capitals in a are folded, so b must already be lowercase.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
  auto number = number_text(text);
  if (!number) return std::nullopt;
  std::string_view s = number->body;
  bool negative = number->negative;
  double sign = negative ? -1.0 : 1.0;
  if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  // copysign keeps the sign, so "-nan" gives a negative NaN.
  if (iequals(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::string int_digits, frac_digits, exp_digits;
  std::size_t pos = 0;
  bool has_int = read_digitpart(s, pos, int_digits);
  bool has_frac = false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    has_frac = read_digitpart(s, pos, frac_digits);
  }
  // Both "1." and ".5" pass here, but "." alone and "e5" do not.
  if (!has_int && !has_frac) return std::nullopt;
  bool exp_negative = false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) exp_negative = s[pos++] == '-';
    // An exponent mark needs at least one digit after its optional sign.
    if (!read_digitpart(s, pos, exp_digits)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The text is rebuilt in a form from_chars takes, with a missing part written as "0": ".5" gives
  // "0.5", and "1_0e3" gives "10.0e3".
  std::string clean =
      (negative ? "-" : "") + (int_digits.empty() ? "0" : int_digits) + "." + (frac_digits.empty() ? "0" : frac_digits);
  if (!exp_digits.empty()) clean += (exp_negative ? "e-" : "e") + exp_digits;
  double value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Only a magnitude far beyond the double's range gets here, so the sign of
    // the estimated decimal magnitude tells overflow from underflow.
    long long magnitude;
    // The magnitude estimate is the count of integer digits after leading zeros, or minus the
    // count of leading fraction zeros. For "1e400" that is 1 + 400 > 0, so infinity; for "1e-400"
    // it is 1 - 400, so zero.
    auto lead = int_digits.find_first_not_of('0');
    if (lead != std::string::npos)
      magnitude = static_cast<long long>(int_digits.size() - lead);
    else
      magnitude = -static_cast<long long>(std::min(frac_digits.find_first_not_of('0'), frac_digits.size()));
    long long exponent = 0;
    // Capping at one million keeps a very long exponent from overflowing long long.
    for (char c : exp_digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000LL);
    bool overflow = magnitude + (exp_negative ? -exponent : exponent) > 0;
    return sign * (overflow ? std::numeric_limits<double>::infinity() : 0.0);
  }
  // Any other error, or text left unread, means no value.
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

std::optional<long long> parse_py_int(std::string_view text) {
  auto number = number_text(text);
  if (!number) return std::nullopt;
  std::string_view s = number->body;
  bool negative = number->negative;
  std::string digits;
  std::size_t pos = 0;
  if (!read_digitpart(s, pos, digits) || pos != s.size()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits.
  long long v = 0;
  for (char c : digits) {
    int d = c - '0';
    // This check comes before the step, so v * 10 - d never goes below the minimum.
    // "9223372036854775808" reaches exactly the minimum here.
    if (v < (std::numeric_limits<long long>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum's magnitude exceeds the maximum by one, so that value is only valid when
    // negative.
    if (v == std::numeric_limits<long long>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::string format_thousands(double value, int decimals) {
  if (decimals < 0) throw std::invalid_argument("negative number of decimals");
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The buffer holds decimals plus 330 bytes: room for the up to 309 integer digits of the largest
  // double, a sign and the point.
  std::string buf(static_cast<std::size_t>(decimals) + 330, '\0');
  // Fixed to_chars with a precision rounds the exact binary value, which is why 2.675, stored just
  // below, gives "2.67".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));

  std::size_t digits_begin = buf[0] == '-' ? 1 : 0;
  std::size_t digits_end = buf.find('.');
  if (digits_end == std::string::npos) digits_end = buf.size();
  std::string out = buf.substr(0, digits_begin);
  for (std::size_t i = digits_begin; i < digits_end; ++i) {
    // A comma goes before a digit, other than the first, when the count of digits from it to the
    // end is a multiple of three: "1234567" gives "1,234,567". The sign is copied first, so no
    // comma follows it.
    if (i > digits_begin && (digits_end - i) % 3 == 0) out += ',';
    out += buf[i];
  }
  // The point and the decimals are copied unchanged.
  out += buf.substr(digits_end);
  return out;
}

std::string format_money(double value) { return format_thousands(value, 2); }

}  // namespace pytext
