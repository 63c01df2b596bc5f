#pragma once

// Python's repr(), str() and truthiness of JSON-shaped values.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace pytext {

// repr(str): single quotes unless the text holds ' and no "; backslash, the
// quote, \t, \n and \r escaped; other characters that str.isprintable rejects
// as \xNN, \uNNNN or \UNNNNNNNN. Bytes that are not valid UTF-8 appear as
// Python shows surrogate-escaped bytes (\udcNN).
std::string str_repr(std::string_view s);

// repr() of the value as Python holds it: None, True, False, integers, floats
// as float_repr, str_repr for text, "[1, 'a']", "{'a': 1}", bytes as b'...'.
// Throws std::invalid_argument for a discarded value, and JsonDepthError (json.hpp)
// for lists and objects nested deeper than MAX_JSON_DEPTH.
std::string py_repr(const nlohmann::ordered_json& value);

// str(): a text is itself, everything else its repr.
std::string py_str(const nlohmann::ordered_json& value);

// bool(value): None, False, 0, 0.0, "", [], {} and empty bytes are false.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace pytext

QUARVO_EXPORT_END
