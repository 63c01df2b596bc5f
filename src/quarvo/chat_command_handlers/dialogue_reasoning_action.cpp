/*
 * Handles the thinking-level chat command by reading or writing the level stored in the shared
 * chat state. The typed word is matched against the name of every member of the level enum, with
 * both sides lowered.
 */
#include "quarvo/chat_command_handlers/dialogue_reasoning_action.hpp"

#include <optional>
#include <string>

#include "platform/pytext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/state.hpp"

namespace quarvo::chat_command_handlers {

void dialogue_reasoning_action(const std::vector<std::string>& params) {
  ChatState& chat = get_chat_state();
  if (params.empty()) {
    cout("\nCurrent thinking level: " + std::string(enum_name(chat.thinking_level)), "green");
    return;
  }
  // Lowering both the word and each member name means letter case never decides the match. The red
  // error line below echoes this lowered word, not the raw input.
  const std::string word = pytext::lower(params.front());
  for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
    if (pytext::lower(enum_name(level)) == word) {
      chat.thinking_level = level;
      cout("\nThinking level set to: " + std::string(enum_name(level)), "green");
      return;
    }
  }
  // This is reached only when no member matched. The result lists every member as a quoted lowered
  // name, separated by ", ".
  std::string available;
  for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
    if (!available.empty()) available += ", ";
    available += "'" + pytext::lower(enum_name(level)) + "'";
  }
  cout("\nInvalid thinking level: " + word + ". Available: [" + available + "]", "red");
}

}  // namespace quarvo::chat_command_handlers
