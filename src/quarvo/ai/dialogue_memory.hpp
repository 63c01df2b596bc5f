#pragma once

// The chat history a model request may carry: a list of text messages with
// the roles "system", "user" and "assistant". The provider adapters take a
// checked copy of it that ends with the request's prompt.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// A new list with one new {"role", "content"} map per message, in order; other
// keys of a message are left out. None (nullopt or JSON null) gives an empty
// list. Throws std::invalid_argument when `messages` is not a list or one of
// its elements is not a map, and std::domain_error when a message's role is
// not "system", "user" or "assistant" or its content is not text.
nlohmann::ordered_json copy_canonical_history(const std::optional<nlohmann::ordered_json>& messages);

// The canonical copy of `messages` with {"role": "user", "content": prompt}
// appended, unless the copy already ends with exactly that message. Errors as
// copy_canonical_history.
nlohmann::ordered_json build_provider_history(const std::optional<nlohmann::ordered_json>& messages,
                                              std::string_view prompt);

}  // namespace quarvo::ai

QUARVO_EXPORT_END
