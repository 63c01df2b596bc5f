#pragma once

// The test step of a goal: the failing test files that concern the goal are
// repaired one at a time, each under a fresh checkpoint, by a tool-using
// model agent; the command the agent reports is rerun (after the approval of
// the model's shell tool) and decides the verdict. A file that still fails
// gets a second pass at the thinking level MORE.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/richtext/text.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::repair_checks {

// Repairs the failing test files that `base_testing_cmd` shows; prints one
// verdict per file. Raises what the failing-test finder raises.
aio::Task<void> repair_checks(std::string base_testing_cmd);

// True when the command line of the agent's answer `test_file_cmd` may run and
// exits with 0. An answer that is not one command line, or a command that is
// refused, counts as failing.
aio::Task<bool> check_test_file(std::string test_file_cmd);

// One agent pass on the failing-test record `test_file`: returns the model's
// answer unchanged (a test command, or text holding "DELETED"). Without
// `thinking` the goal's own level applies (DEFAULT when it has none).
aio::Task<std::string> fix_test_file(nlohmann::ordered_json test_file, std::string testing_cmd,
                                     std::optional<ThinkingLevel> thinking = std::nullopt);

// The verdict lines: "  <filepath>: " in white, then the status in its style.
void print_passed(const nlohmann::ordered_json& test_file);
void print_failed(const nlohmann::ordered_json& test_file);
void print_deleted(const nlohmann::ordered_json& test_file);

namespace detail {
std::string _build_prompt(const std::string& failing_test_file, const std::string& testing_cmd);
richtext::Text verdict_line(const nlohmann::ordered_json& test_file, std::string_view status, std::string_view style);
}  // namespace detail

}  // namespace quarvo::repair_checks

QUARVO_EXPORT_END
