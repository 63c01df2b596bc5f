/*
 * Runs the /chat command. slash_dialogue_action checks the words, prepare_codebase then onboards a
 * project that was never initialised, and only after that does the chat pipeline start, fresh or
 * continued. A std::exception during preparation ends as a logged error and a printed line, so it
 * does not stop the chat.
 */
#include "quarvo/command_handlers/slash_dialogue_action.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/pytext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/dialogue_pipeline.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/project_onboarding.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::command_handlers {

namespace {

// Sets the project up when it never was. Failures are logged and reported, never raised.
aio::Task<void> prepare_codebase() {
  std::optional<std::string> onboarding_failure;
  std::optional<std::string> other_failure;
  try {
    if (is_initialised()) co_return;
    cout("\nQuarvo has not been initialised for this codebase.");
    cout(
        "Initialisation will now begin which might take some time, please be patient, this only needs to be done "
        "once.");
    // Only onboarding sits in this inner try, so its failure gets the red message, while anything
    // else that throws here reaches the outer catch and its yellow message.
    try {
      co_await project_onboarding::project_onboarding();
    } catch (const std::exception& e) {
      onboarding_failure = e.what();
    }
    if (onboarding_failure) {
      logger::root()->error("Error during codebase initialisation triggered by /chat: {}", *onboarding_failure);
      cout("\nError preparing codebase for chat. Continuing to chat without codebase index.", "red");
    }
  } catch (const std::exception& e) {
    other_failure = e.what();
  }
  if (other_failure) {
    logger::root()->error("Unexpected error while preparing codebase for chat: {}", *other_failure);
    cout("\nError indexing codebase for chat. Continuing to chat without index.", "yellow");
  }
}

}  // namespace

aio::Task<void> slash_dialogue_action(WordList command_parts) {
  bool should_continue = false;
  // Exactly one word must be "continue" in any letter case; no words, or an absent list, start a
  // fresh chat.
  if (command_parts && command_parts->size() == 1) {
    if (pytext::lower(command_parts->front()) != "continue") {
      cout("\nError: Unsupported subcommand. Usage: /chat [continue]", "red");
      co_return;
    }
    should_continue = true;
  } else if (command_parts && command_parts->size() > 1) {
    cout("\nError: Invalid command format. Usage: /chat [continue]", "red");
    co_return;
  }
  co_await prepare_codebase();
  co_await dialogue_pipeline::dialogue_pipeline(should_continue);
}

void register_slash_dialogue_action() {
  register_handler("slash_dialogue_action", BackgroundHandler([](HandlerArgument argument) {
                     // Any argument that is not a word list becomes an empty WordList, the same as
                     // giving no words.
                     auto* words = std::get_if<WordList>(&argument);
                     return slash_dialogue_action(words ? std::move(*words) : WordList{});
                   }));
}

}  // namespace quarvo::command_handlers
