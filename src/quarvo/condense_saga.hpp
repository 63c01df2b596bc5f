#pragma once

// The epic condensing step: one plain-text model request that shortens an
// epic text to about MAX_EPIC_LENGTH characters, keeping its intent and
// constraints.

#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::condense_saga {

// The condensed epic, trimmed; its length is not enforced. Throws
// std::invalid_argument "The epic summarizer returned an empty or invalid
// summary." for an empty, blank or non-text reply; model failures pass through.
aio::Task<std::string> condense_saga(std::string epic_text);

namespace detail {
// The request's prompt: the instruction and the epic text in a fenced block.
std::string _build_prompt(const std::string& epic_text);
}  // namespace detail

}  // namespace quarvo::condense_saga

QUARVO_EXPORT_END
