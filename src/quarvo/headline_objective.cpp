/*
 * Builds a one-line commit headline for the current issue's goal. headline_objective strips every
 * goal directive from the goal text with _strip_all_directives, which does one PCRE2 pass per
 * pattern in env::GOAL_DIRECTIVE_REGEX. It then builds the summary prompt and sends it to the
 * engines chosen for the ONE_LINE_GOAL purpose. The result falls back in order: the trimmed reply,
 * then the goal without directives, then the stored goal.
 */
#include "quarvo/headline_objective.hpp"

// PCRE2 needs the code unit width defined before its header is included; 8 selects the
// byte-oriented functions used with UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/planning_step.hpp"
#include "quarvo/state.hpp"

namespace quarvo::headline_objective {

using json = nlohmann::ordered_json;

namespace {

// Every match of `pattern` (Python syntax that PCRE2 reads alike) removed, ignoring letter case.
std::string remove_matches(std::string_view pattern, const std::string& text) {
  // The pattern is compiled again on every call.
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr),
      &pcre2_code_free);
  // A pattern that does not compile throws logic_error, which headline_objective catches while it
  // builds the prompt.
  if (!code) throw std::logic_error("Goal directive pattern does not compile: " + std::string(pattern));
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The whole subject is passed together with a start offset, so anchors and lookbehinds still
    // see the text before start.
    int rc =
        pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    // Any negative code other than no-match, such as a limit being hit or bad UTF-8, throws.
    if (rc < 0) throw std::runtime_error("Goal directive match failed");
    PCRE2_SIZE* bounds = pcre2_get_ovector_pointer(match.get());
    // Copies the text between the previous match end and this match start. For "ab#x cd" with a
    // match of "#x" at [2,4), it appends "ab", resumes at 4, and the final append adds " cd",
    // giving "ab cd".
    out.append(text, start, bounds[0] - start);
    // Every directive pattern starts with "#", so no match is empty.
    start = bounds[1];
  }
  out.append(text, start);
  return out;
}

}  // namespace

namespace detail {

std::string _strip_all_directives(const std::string& text) {
  std::string stripped = text;
  // Each pattern runs over the previous pattern's output, in the map's order, so a later pattern
  // sees the text with earlier directives already gone.
  for (const auto& [name, pattern] : env::GOAL_DIRECTIVE_REGEX) stripped = remove_matches(pattern, stripped);
  return pytext::strip(stripped);
}

}  // namespace detail

std::string build_one_line_goal_prompt(const std::string& processed_goal) {
  return "\nYou are an AI assistant tasked with generating very concise, single-line summaries\nof user goals for "
         "commit messages. The summary should capture the essence of the goal\nin a human-readable format, suitable "
         "for the first line of a commit message.\n\nConstraints:\n\n  - The summary should be 80 characters or "
         "less.\n\n  - The summary should be a continuous single line.\n\nHere is the goal to summarize:\n\n```\n" +
         processed_goal + "\n```\n\nPlease provide only the single-line summary, nothing else.\n";
}

aio::Task<std::string> headline_objective() {
  auto log = logger::root();
  log->info("==HEADLINE_OBJECTIVE==");
  std::optional<std::string> goal;
  std::string processed;
  std::string prompt;
  try {
    const Issue& issue = get_workflow_state().issue;
    goal = issue.goal;
    // The prompt uses goal_text(issue), while every fallback returns issue.goal, which may differ
    // from it.
    processed = detail::_strip_all_directives(goal_text(issue));
    // If nothing is left after directives are removed, the model is not called.
    if (processed.empty()) {
      log->warn("Processed goal is empty. Using original goal.");
      co_return *goal;
    }
    prompt = build_one_line_goal_prompt(processed);
  } catch (const std::exception& e) {
    log->error("Error building prompt for one-line goal summary: {}", e.what());
    // Without a goal there is nothing to fall back on.
    if (!goal) throw;
  }
  // The prompt always contains fixed text, so it is empty only when building it threw while a goal
  // was present.
  if (prompt.empty()) co_return *goal;
  std::string error;
  try {
    auto models = ai::get_engine_catalog(LlmPurpose::ONE_LINE_GOAL, ThinkingLevel::DEFAULT,
                                         ai::family_choice(get_workflow_state().issue.llm_family));
    json replies = co_await ai::invoke_model(std::move(models), std::move(prompt));
    // A non-array reply, an empty array, a null first element or an empty string falls back to the
    // goal without directives. A first element of another type makes get_ref throw, which ends in
    // the stored-goal fallback.
    if (!replies.is_array() || replies.empty() || replies[0].is_null() ||
        (replies[0].is_string() && replies[0].get_ref<const std::string&>().empty())) {
      log->warn("LLM did not return a valid summary. Using processed goal.");
      co_return processed;
    }
    const std::string& reply = replies[0].get_ref<const std::string&>();
    log->info("Generated one-line goal: {}", reply);
    // A reply made only of whitespace trims to empty and also falls back to the goal without
    // directives.
    std::string summary = pytext::strip(reply);
    if (!summary.empty()) co_return summary;
    log->warn("LLM returned an empty or invalid summary after optimization. Using processed goal.");
    co_return processed;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Reached only when the model call or the reading of its reply threw.
  log->error("Error calling LLM for one-line goal summary: {}", error);
  co_return *goal;
}

}  // namespace quarvo::headline_objective
