#include "quarvo/command_handlers.hpp"

#include <map>
#include <utility>

#include "quarvo/state.hpp"

namespace quarvo::command_handlers {

namespace {

std::map<std::string, Handler, std::less<>>& registry() {
  static std::map<std::string, Handler, std::less<>> handlers;
  return handlers;
}

LoginCheck& login_check() {
  static LoginCheck check;
  return check;
}

CommandTracker& command_tracker() {
  static CommandTracker tracker;
  return tracker;
}

}  // namespace

void register_handler(std::string name, Handler handler) { registry()[std::move(name)] = std::move(handler); }

void unregister_handler(std::string_view name) {
  auto& handlers = registry();
  if (auto it = handlers.find(name); it != handlers.end()) {
    handlers.erase(it);
  }
}

std::optional<Handler> find_handler(std::string_view name) {
  auto& handlers = registry();
  if (auto it = handlers.find(name); it != handlers.end()) {
    return it->second;
  }
  return std::nullopt;
}

LoginCheck set_login_check(LoginCheck check) { return std::exchange(login_check(), std::move(check)); }

bool is_logged_in() {
  if (const LoginCheck& check = login_check()) {
    return check();
  }
  return get_state().auth.user_id.has_value();
}

CommandTracker set_command_tracker(CommandTracker tracker) {
  return std::exchange(command_tracker(), std::move(tracker));
}

void track_command(const std::string& command, const std::optional<std::string>& user_id) {
  if (const CommandTracker& tracker = command_tracker()) {
    tracker(command, user_id);
  }
}

}  // namespace quarvo::command_handlers
