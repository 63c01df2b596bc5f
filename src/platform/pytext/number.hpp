#pragma once

// Numbers written and read as Python writes and reads them.

#include <optional>
#include <string>
#include <string_view>

namespace pytext {

// repr(float): the shortest text that reads back to the same double, in fixed
// notation for exponents -4..15 ("1000000000000000.0", "0.0001") and in
// exponent notation otherwise ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string float_repr(double value);

}  // namespace pytext
