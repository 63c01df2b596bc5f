#pragma once

// The subtask split step: the accepted proposal of the current goal becomes
// an ordered list of subtasks that code writing carries out one at a time.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::split_into_steps {

// The "tasks" list of the validated TaskSequence reply, as the model gave it;
// an empty list when the reply has none. Reads the current issue's goal,
// proposal and files; failures pass through.
aio::Task<nlohmann::ordered_json> split_into_steps();

namespace detail {
aio::Task<std::string> _build_prompt();
}  // namespace detail

}  // namespace quarvo::split_into_steps

QUARVO_EXPORT_END
