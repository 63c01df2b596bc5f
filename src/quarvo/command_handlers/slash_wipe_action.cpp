/*
 * Handles /clear by casting the session's window to tui::App and clearing the log widget
 * "#output-area". A null window, or one that is not an App, makes the cast yield null and throws
 * logic_error.
 */
#include "quarvo/command_handlers/slash_wipe_action.hpp"

#include <stdexcept>

#include "platform/tui/tui.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

void slash_wipe_action() {
  auto* app = dynamic_cast<tui::App*>(get_state().tui);
  if (app == nullptr) throw std::logic_error("No application window is running.");
  app->query_one<tui::RichLog>("#output-area").clear();
}

void register_slash_wipe_action() {
  register_handler("slash_wipe_action", DirectHandler([](const HandlerArgument&) { slash_wipe_action(); }));
}

}  // namespace quarvo::command_handlers
