/*
 * Keeps the single "/load" handler in a function-local static, so registration and lookup share
 * one slot. Lookup returns a copy of it, or none when it is empty.
 */
#include "quarvo/chat_command_handlers.hpp"

#include <utility>

namespace quarvo::chat_command_handlers {

namespace {

LoadHandler& load_handler() {
  static LoadHandler handler;
  return handler;
}

}  // namespace

void register_load_handler(LoadHandler handler) { load_handler() = std::move(handler); }

std::optional<LoadHandler> find_load_handler() {
  if (const LoadHandler& handler = load_handler()) return handler;
  return std::nullopt;
}

}  // namespace quarvo::chat_command_handlers
