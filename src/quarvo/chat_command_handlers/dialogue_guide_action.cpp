/*
 * Prints the chat help listing to the console. A local helper builds each command row by joining a
 * green command and a white description into one rich text before printing it, and the heading,
 * keys line and tip are printed with their own styles.
 */
#include "quarvo/chat_command_handlers/dialogue_guide_action.hpp"

#include <string_view>

#include "platform/richtext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::chat_command_handlers {

namespace {

// Appending puts both colours on one printed line. The leading spaces and the " - " separator come
// from the strings the caller passes.
void row(std::string_view command, std::string_view description) {
  richtext::Text text(command, "green");
  text.append(richtext::Text(description, "white"));
  cout(text);
}

}  // namespace

void dialogue_guide_action() {
  cout("\nAvailable Chat Commands:", "bold");
  row("  /thinking [level]", " - to set thinking level (default, fast, more, max)");
  row("  /save [filename]", " - to save the chat transcript");
  row("  /load <filename>", " - to restore a previously saved chat transcript");
  row("  /end, /quit, /exit", " - to end the chat session");
  row("  /help", " - to list all chat commands");
  cout(richtext::Text("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.", "white"));
  cout("\nTIP: To make changes discussed in the chat, ask Quarvo to launch a goal", "white");
}

}  // namespace quarvo::chat_command_handlers
