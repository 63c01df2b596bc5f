/*
 * Reads the goal-context file in the project root, places its text in a fixed summarising prompt,
 * and asks a summaries model for a digest. The coroutine first checks for a regular file. The
 * loader turns any open, read or decoding error into a logged warning and none. A missing file and
 * an unreadable one both end the step with none and no model call. Only a first reply that is
 * non-empty text is returned; exceptions from the model call itself are not caught here.
 */
#include "quarvo/prior_objective_background.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/state.hpp"

namespace quarvo::prior_objective_background {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace detail {

std::optional<std::string> _load_prev_goal_context(const fs::path& file_path) {
  try {
    // Binary mode passes the bytes to decode_text unchanged, so the decoder alone handles encoding
    // and line endings.
    std::ifstream in(file_path, std::ios::binary);
    // A failed open becomes an exception, so the single handler below logs it the same way as read
    // and decoding errors.
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open the file");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is expected; only badbit marks a real read failure.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read the file");
    return ai::tools::decode_text(bytes);
  } catch (const std::exception& e) {
    logger::root()->warn("Unable to read previous goal context from {}: {}", file_path.string(), e.what());
    return std::nullopt;
  }
}

std::string _build_prompt(const std::string& context) {
  // The context is inserted as it is inside a markdown fence that follows the fixed task
  // description.
  return "\n# Task\nA task was previously completed and the details of the task provide useful\ncontext for any new "
         "related tasks. The details of the previous task are\nprovided in the following sections:\n\n  - Goal: The "
         "previous goal.\n  - Implementation Plan: The implementation plan that was created to achieve\n    the "
         "goal.\n  - Code Changes: A brief summary of the code changes that were made. Full\n    code changes are "
         "not provided and it is not known if the changes were\n    successful in achieving the goal.\n  - Previous "
         "Goal Context: If the previous task was itself a continuation of an\n    earlier task, a summary of that "
         "earlier goal and implementation.\n\nYour task is to summarise the key points of the previous task "
         "appropriately\nfor a developer to read as context for new related tasks.\n\n# Previous Task "
         "Details\n```markdown\n" +
         context + "\n```\n";
}

}  // namespace detail

aio::Task<std::optional<std::string>> prior_objective_background(Issue issue) {
  auto log = logger::root();
  log->info("==PRIOR_OBJECTIVE_BACKGROUND==");
  fs::path path = get_project_state().project_root / env::PREV_GOAL_CONTEXT_FILE;
  std::error_code ec;
  // The error_code overload makes a failed status check count as "no file" instead of throwing; a
  // directory at this path is skipped the same way.
  if (!fs::is_regular_file(path, ec)) {
    log->info("No last goal context file found; skipping summarisation.");
    co_return std::nullopt;
  }
  std::optional<std::string> context = detail::_load_prev_goal_context(path);
  if (!context) {
    log->info("Previous goal context file could not be read; skipping summarisation.");
    co_return std::nullopt;
  }
  std::string prompt = detail::_build_prompt(*context);
  log->debug("{}", prompt);
  auto models =
      ai::get_engine_catalog(LlmPurpose::SUMMARIES, ThinkingLevel::DEFAULT, ai::family_choice(issue.llm_family));
  json replies = co_await ai::invoke_model(std::move(models), std::move(prompt));
  // Each condition is tested in turn, so a non-array, empty, non-text or empty-text reply gives
  // none rather than throwing.
  if (replies.is_array() && !replies.empty() && replies[0].is_string() &&
      !replies[0].get_ref<const std::string&>().empty()) {
    co_return replies[0].get<std::string>();
  }
  co_return std::nullopt;
}

}  // namespace quarvo::prior_objective_background
