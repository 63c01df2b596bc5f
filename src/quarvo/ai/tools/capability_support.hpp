#pragma once

// Support for the tool declarations: the two provider envelopes a list of
// declarations is wrapped in.

#include <nlohmann/json.hpp>

namespace quarvo::ai::tools {

// Nested form: for each declaration {"type": "function", "function": copy of the
// declaration}, in the input's order. Any element is wrapped, a null one too.
nlohmann::ordered_json generic_shim(const nlohmann::ordered_json& tool_schemas);

// Flat form: for each declaration "type": "function" first, then every key of
// the declaration in its own order; a "type" of the declaration's own takes the
// value and keeps the first place. Throws std::invalid_argument when an element
// is not a map (and returns nothing).
nlohmann::ordered_json openai_shim(const nlohmann::ordered_json& tool_schemas);

}  // namespace quarvo::ai::tools
