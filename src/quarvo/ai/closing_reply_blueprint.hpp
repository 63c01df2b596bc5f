#pragma once

// The declaration of the closing-reply tool "closing_reply" for one reply model,
// in the form that a model family's requests take. Its parameters are the
// reply model's JSON Schema with every local reference written out in place.

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/reply_shapes.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// OPENAI: flat function tool with "type" and "strict"; GEMINI: name,
// description and parameters only; any other family or none: the
// chat-completions form {"type": "function", "function": {..., "strict": true}}.
// The strict forms close additional properties on every object with
// "properties". A new object on every call.
nlohmann::ordered_json closing_reply_blueprint(const RecordType& response_format,
                                               std::optional<LlmFamily> llm_family = std::nullopt);

namespace detail {
// A copy of `schema` with every "$ref" replaced by what its "#/..." pointer
// designates in `schema`, and every "$defs" member dropped at any depth.
// Throws when a reference designates nothing.
nlohmann::ordered_json _remove_defs(const nlohmann::ordered_json& schema);

// Sets "additionalProperties": false on every object that has "properties".
void _inject_add_props(nlohmann::ordered_json& data);
}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
