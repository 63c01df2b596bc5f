#pragma once

// Character properties as Python 3.11's str methods see them (internal).

#include <string>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace pytext::detail {

bool is_printable(char32_t c);
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
// 0..9 for a decimal digit of any script, -1 otherwise.
int decimal_value(char32_t c);
// Append c's full upper- or lower-case mapping (without sigma context).
void append_upper(std::string& out, char32_t c);
void append_lower(std::string& out, char32_t c);

}  // namespace pytext::detail

QUARVO_EXPORT_END
