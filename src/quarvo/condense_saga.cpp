/*
 * Builds a summarizing prompt around an epic, sends it to the models listed for summaries and
 * returns the first reply with surrounding whitespace stripped. The reply must be a non-empty JSON
 * array whose first element is text. Any other shape, or a reply that strips to nothing, raises
 * std::invalid_argument.
 */
#include "quarvo/condense_saga.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/env.hpp"

namespace quarvo::condense_saga {

namespace detail {

// The target length is written into the instruction as a number, and the epic follows inside a
// fenced block.
std::string _build_prompt(const std::string& epic_text) {
  return "Summarize the epic below in about " + std::to_string(env::MAX_EPIC_LENGTH) +
         " characters\nor less if feasible. Preserve its overall intent and the constraints.\n\n# Epic\n```\n" +
         epic_text + "\n```\n";
}

}  // namespace detail

// The epic is taken by value, so the coroutine frame owns its own copy across the suspension at
// the model call.
aio::Task<std::string> condense_saga(std::string epic_text) {
  std::string prompt = detail::_build_prompt(epic_text);
  auto models = ai::get_engine_catalog(LlmPurpose::SUMMARIES);
  // Both the model list and the prompt are moved because nothing below reads them again.
  nlohmann::ordered_json replies = co_await ai::invoke_model(std::move(models), std::move(prompt));
  std::string summary;
  // Only the first element is used; any further replies are ignored.
  if (replies.is_array() && !replies.empty() && replies[0].is_string())
    summary = pytext::strip(replies[0].get<std::string>());
  // A whitespace-only reply strips to empty and fails here, as a missing or non-text reply does.
  if (summary.empty()) throw std::invalid_argument("The epic summarizer returned an empty or invalid summary.");
  co_return summary;
}

}  // namespace quarvo::condense_saga
