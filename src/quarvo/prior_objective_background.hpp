#pragma once

// The previous goal context step: the goal-context file that the previous
// goal left behind, summarised by a model as context for the goal that
// continues it.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/issue_record.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::prior_objective_background {

// The model's summary of the project's goal-context file, as given; none when
// there is no readable file or the reply is empty or not text. Model failures
// pass through.
aio::Task<std::optional<std::string>> prior_objective_background(Issue issue);

namespace detail {
// The file's text (strict UTF-8, CRLF and CR as LF); none, after a warning, when it cannot be read.
std::optional<std::string> _load_prev_goal_context(const std::filesystem::path& file_path);
std::string _build_prompt(const std::string& context);
}  // namespace detail

}  // namespace quarvo::prior_objective_background

QUARVO_EXPORT_END
