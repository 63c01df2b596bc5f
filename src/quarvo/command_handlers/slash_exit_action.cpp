/*
 * Ends the program by telling the session's tui::App to exit; when the session has no window, or
 * its window is not a tui::App, std::logic_error is thrown instead.
 */
#include "quarvo/command_handlers/slash_exit_action.hpp"

#include <stdexcept>

#include "platform/tui/tui.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

void slash_exit_action() {
  auto* app = dynamic_cast<tui::App*>(get_state().tui);
  if (app == nullptr) throw std::logic_error("No application window is running.");
  app->exit();
}

void register_slash_exit_action() {
  register_handler("slash_exit_action", DirectHandler([](const HandlerArgument&) { slash_exit_action(); }));
}

}  // namespace quarvo::command_handlers
