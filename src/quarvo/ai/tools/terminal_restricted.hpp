#pragma once

// The model's tool for running one shell command line in the project, only
// when the shell-command check admits it.

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "command" (the command line). Returns the shell result text: the
// run's result map, or the error document with the check's refusal, "Empty
// command received." or "Error running the command". Raises
// std::invalid_argument for a missing or unknown argument; a cancellation
// passes through.
aio::Task<nlohmann::ordered_json> terminal_restricted(nlohmann::ordered_json args);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
