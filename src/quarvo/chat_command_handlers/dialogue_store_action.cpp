/*
 * Implements the save chat command and the file-name rule that the load command reuses. The
 * handler normalises an empty name to none and rejects names that fail the rule. It then copies
 * the visible history and hands the copy, with the name, to the transcript writer, which runs as a
 * background task.
 */
#include "quarvo/chat_command_handlers/dialogue_store_action.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/store_dialogue_record.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::chat_command_handlers {

namespace detail {

bool is_valid_filename(std::string_view filename) {
  // "." and ".." would pass the character check below, so they are refused explicitly. Because '/'
  // is not an allowed character, a name can never reach another folder.
  if (filename.empty() || filename == "." || filename == "..") return false;
  return std::all_of(filename.begin(), filename.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

}  // namespace detail

void dialogue_store_action(std::optional<std::string> filename) {
  // An empty name is treated like no name, so the writer picks its default name instead of the
  // name being rejected as invalid.
  if (filename && filename->empty()) filename.reset();
  if (filename && !detail::is_valid_filename(*filename)) {
    cout("\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red");
    return;
  }
  const ChatState& chat = get_chat_state();
  if (chat.visible_dialogue_memory.empty()) {
    cout("\nNo chat history to save.", "yellow");
    return;
  }
  try {
    // The writer gets its own copy, so messages added to the chat after this call do not change
    // what is saved. The catch covers only failures while copying or scheduling.
    std::vector<nlohmann::ordered_json> snapshot = chat.visible_dialogue_memory;
    background_task(store_dialogue_record(std::move(snapshot), std::move(filename)));
  } catch (const std::exception& e) {
    logger::root()->error("Error scheduling chat transcript save: {}", e.what());
    cout("\nFailed to schedule chat transcript save.", "red");
  }
}

}  // namespace quarvo::chat_command_handlers
