#pragma once

// The build step of a goal: the configured build command runs once; a failed
// build goes to a model agent with file, shell and web tools. Success is
// reported only when a last run of the build exits with 0.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::compile_workspace {

// Builds the project with its "building" command and prints the outcome.
// Failures of the command runner, the model and the records pass through.
aio::Task<void> compile_workspace();

namespace detail {
// The model's prompt for the failed run `result` of `build_cmd`; long outputs are cut in the middle.
aio::Task<std::string> _build_prompt(std::string build_cmd, nlohmann::ordered_json result);
}  // namespace detail

}  // namespace quarvo::compile_workspace

QUARVO_EXPORT_END
