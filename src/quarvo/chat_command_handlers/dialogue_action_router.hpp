#pragma once

// The chat-mode command router: the table of chat commands and the dispatch
// of a submitted chat line to its command's handler.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/visibility.hpp"
#include "quarvo/chat_command_handlers.hpp"
#include "quarvo/live_context.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::chat_command_handlers {

// A chat command's handler, in the form its command calls it.
using PlainHandler = void (*)();
using WordsHandler = void (*)(const std::vector<std::string>& params);
using FilenameHandler = void (*)(std::optional<std::string> filename);
// The "/load" entry: finds the registered handler when the command runs.
using RegisteredLoadHandler = std::optional<LoadHandler> (*)();
using ChatHandler = std::variant<PlainHandler, WordsHandler, FilenameHandler, RegisteredLoadHandler>;

// The chat commands in their fixed order, each with its handler: "/save",
// "/load", "/thinking", "/end", "/quit", "/exit", "/help".
const OrderedMap<ChatHandler>& CHAT_COMMANDS();

// The keys of CHAT_COMMANDS in order.
std::vector<std::string> chat_command_words();

// Splits the line at white space; when its first word, lower-cased, is a chat
// command, runs that command's handler with the words after it (their case
// kept) and returns true; otherwise returns false and prints nothing. "/load"
// starts the registered handler as a background task and does not wait (no
// handler registered: nothing happens); "/save" with more than one word prints
// its usage line instead. Failures of handlers run in place pass through.
bool dispatch_chat_command(const std::string& command_str);

}  // namespace quarvo::chat_command_handlers

QUARVO_EXPORT_END
