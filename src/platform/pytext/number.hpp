#pragma once

// Numbers written and read as Python writes and reads them.

#include <optional>
#include <string>
#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace pytext {

// repr(float): the shortest text that reads back to the same double, in fixed
// notation for exponents -4..15 ("1000000000000000.0", "0.0001") and in
// exponent notation otherwise ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string float_repr(double value);

// float(text): white space around the number is dropped (str.isspace, but not
// the ASCII separators \x1c..\x1f, which Python refuses there); then a
// sign, "inf", "infinity" or "nan" in any case, or decimal digits of any script
// with single underscores between digits, an optional fraction and exponent.
// Too large magnitudes give infinity, too small ones zero. Hex floats and other
// strtod extensions are refused. None when Python would raise ValueError.
std::optional<double> parse_py_float(std::string_view text);

// int(text) in base 10: white space around (as for parse_py_float), a sign, digits of any script with
// single underscores between them; leading zeros allowed. None when Python would
// raise ValueError, and for values outside long long.
std::optional<long long> parse_py_int(std::string_view text);

// format(value, ",.<decimals>f"): comma thousands separators, rounded half to
// even on the double's exact value ("1,234.50"; 2.675 gives "2.67"); "nan",
// "inf", "-inf". Throws std::invalid_argument for negative `decimals`.
std::string format_thousands(double value, int decimals);

// format(value, ",.2f").
std::string format_money(double value);

}  // namespace pytext

QUARVO_EXPORT_END
