#pragma once

// Python's text behaviours, byte for byte: JSON output, repr, number grammars
// and formatting, and str methods that count and classify by code point.

#include "platform/pytext/json.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
