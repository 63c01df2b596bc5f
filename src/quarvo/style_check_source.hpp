#pragma once

// The lint step of a goal: the configured lint check runs, then the fix
// command and the check again; errors that remain go to a model agent with
// file and shell tools. Success is reported only when a last run of the check
// exits with 0.

#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::style_check_source {

// Lints the goal's modified files with the project's "linting" settings and
// prints the outcome. Failures of the commands, the model and the records pass through.
aio::Task<void> style_check_source();

namespace detail {
std::string _build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                          const std::vector<std::string>& modified_files);
}  // namespace detail

}  // namespace quarvo::style_check_source

QUARVO_EXPORT_END
