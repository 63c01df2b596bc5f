/*
 * Keeps the handlers in one name-keyed map: registering a name again replaces its entry, and
 * looking up an unknown name throws std::logic_error.
 */
#include "quarvo/command_handlers.hpp"

#include <map>
#include <stdexcept>
#include <utility>

namespace quarvo::command_handlers {

namespace {

std::map<std::string, Handler, std::less<>>& registry() {
  // A function-local static is built on first use, so registration at start-up does not depend on
  // static initialization order. std::less<> lets string_view names be looked up without building
  // a string.
  static std::map<std::string, Handler, std::less<>> handlers;
  return handlers;
}

}  // namespace

void register_handler(std::string name, Handler handler) { registry()[std::move(name)] = std::move(handler); }

void unregister_handler(std::string_view name) {
  auto& handlers = registry();
  if (auto it = handlers.find(name); it != handlers.end()) {
    handlers.erase(it);
  }
}

const Handler& handler(std::string_view name) {
  auto& handlers = registry();
  if (auto it = handlers.find(name); it != handlers.end()) {
    return it->second;
  }
  throw std::logic_error("No command handler is registered as " + std::string(name) + ".");
}

}  // namespace quarvo::command_handlers
