#pragma once

// Test command discovery: a model agent with read-only tools looks through
// the project and names the command that runs its tests, or NONE.

#include <optional>
#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::detect_check_runner {

// The command the model names, taken out of a code fence; none when the reply
// contains "NONE" in any letter case or is not one command line. The command
// is not run here; whoever runs it puts it through the shell tool's approval.
// Model failures pass through.
aio::Task<std::optional<std::string>> detect_check_runner();

// detect_check_runner for the goal's test step: a failure is logged and
// printed in red ("\nTest command discovery failed: " and the message) and
// gives none, so the goal's later steps still run. Cancellation passes through.
aio::Task<std::optional<std::string>> discover_test_command();

namespace detail {
aio::Task<std::string> _build_prompt();
}  // namespace detail

}  // namespace quarvo::detect_check_runner

QUARVO_EXPORT_END
