/*
 * Builds the chat command table once and sends a chat line to its command's handler. The
 * dispatcher lower-cases the first word, finds it in CHAT_COMMANDS and then picks the variant
 * alternative by command name. Each table entry must therefore hold the alternative its branch
 * reads; a mismatch makes std::get throw std::bad_variant_access. "/load" looks up the registered
 * handler when it runs, so a handler registered after the table was built is still found.
 */
#include "quarvo/chat_command_handlers/dialogue_action_router.hpp"

#include "platform/pytext/text.hpp"
#include "quarvo/chat_command_handlers/dialogue_finish_action.hpp"
#include "quarvo/chat_command_handlers/dialogue_guide_action.hpp"
#include "quarvo/chat_command_handlers/dialogue_reasoning_action.hpp"
#include "quarvo/chat_command_handlers/dialogue_store_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::chat_command_handlers {

namespace {

OrderedMap<ChatHandler> build_chat_commands() {
  OrderedMap<ChatHandler> commands;
  commands.emplace("/save", FilenameHandler(&dialogue_store_action));
  commands.emplace("/load", RegisteredLoadHandler(&find_load_handler));
  commands.emplace("/thinking", WordsHandler(&dialogue_reasoning_action));
  commands.emplace("/end", PlainHandler(&dialogue_finish_action));
  commands.emplace("/quit", PlainHandler(&dialogue_finish_action));
  commands.emplace("/exit", PlainHandler(&dialogue_finish_action));
  commands.emplace("/help", PlainHandler(&dialogue_guide_action));
  return commands;
}

// Holds the handler while its task runs, so that the task may refer to it.
aio::Task<void> run_load(LoadHandler handler, std::optional<std::string> filename) {
  co_await handler(std::move(filename));
}

std::optional<std::string> first_word(const std::vector<std::string>& params) {
  if (params.empty()) return std::nullopt;
  return params.front();
}

}  // namespace

const OrderedMap<ChatHandler>& CHAT_COMMANDS() {
  // The table is built on first use and then shared by every lookup and by chat_command_words.
  static const OrderedMap<ChatHandler> commands = build_chat_commands();
  return commands;
}

std::vector<std::string> chat_command_words() {
  std::vector<std::string> words;
  for (const auto& [command, handler] : CHAT_COMMANDS()) words.push_back(command);
  return words;
}

bool dispatch_chat_command(const std::string& command_str) {
  std::vector<std::string> words = pytext::split(command_str);
  if (words.empty()) return false;
  const std::string command = pytext::lower(words.front());
  const auto entry = CHAT_COMMANDS().find(command);
  if (entry == CHAT_COMMANDS().end()) return false;
  const ChatHandler& handler = entry->second;
  const std::vector<std::string> params(words.begin() + 1, words.end());
  if (command == "/thinking") {
    std::get<WordsHandler>(handler)(params);
  } else if (command == "/help") {
    std::get<PlainHandler>(handler)();
  } else if (command == "/load") {
    if (std::optional<LoadHandler> load = std::get<RegisteredLoadHandler>(handler)()) {
      // The task owns its own copy of the handler, so it stays valid after dispatch returns. Only
      // the first word after "/load" is passed on.
      background_task(run_load(std::move(*load), first_word(params)));
    }
  } else if (command == "/save") {
    // "/save a b" prints the usage line and counts as handled. "/save" alone passes none as the
    // file name.
    if (params.size() >= 2) {
      cout("\nUsage: /save [filename]", "red");
      return true;
    }
    std::get<FilenameHandler>(handler)(first_word(params));
  } else {
    // "/end", "/quit" and "/exit" reach this branch.
    std::get<PlainHandler>(handler)();
  }
  return true;
}

}  // namespace quarvo::chat_command_handlers
