#pragma once

// The closing-reply tool: the model ends a request that expects a structured
// reply by calling it with the reply's fields.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Returns the argument map, whatever its keys, as JSON text indented by two
// spaces with non-ASCII characters escaped, members in the order given. Throws
// std::invalid_argument when `args` is not a map (positional arguments, or none).
nlohmann::ordered_json closing_reply(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
