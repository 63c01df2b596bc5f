#pragma once

// The failing-test finder: runs the test command once and, when it fails,
// asks a model which test files hold failing tests (by default only those
// that concern the current goal), each with a Markdown account of why.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::collect_broken_checks {

// None when `testing_cmd` is empty, was not one command line, was refused, or
// could not run; an empty list when it passed or the model found nothing;
// else the failing-test records {"filepath", "why_failed"} in the model's
// order. The command runs only after the approval of the model's shell tool
// (a configured test command is admitted at once). A failed model step raises
// std::runtime_error "LLM call failed while extracting failing tests: ...".
aio::Task<std::optional<nlohmann::ordered_json>> collect_broken_checks(std::string testing_cmd, bool filter = true);

namespace detail {
// The model's prompt for the run `result` of `stored_cmd`; long outputs are cut in the middle.
std::string _build_prompt(const std::string& stored_cmd, const nlohmann::ordered_json& result, bool filter);
std::string _build_filter_section(bool filter);
}  // namespace detail

}  // namespace quarvo::collect_broken_checks

QUARVO_EXPORT_END
