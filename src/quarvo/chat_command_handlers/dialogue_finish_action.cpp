/*
 * Leaves chat mode for command mode only when chat mode is active, resets the chat thinking level
 * to DEFAULT and hands control back through receive_command. Outside chat mode it does nothing.
 */
#include "quarvo/chat_command_handlers/dialogue_finish_action.hpp"

#include "quarvo/enums.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::chat_command_handlers {

void dialogue_finish_action() {
  WorkflowState& workflow = get_workflow_state();
  if (workflow.input_mode != InputMode::CHAT) return;
  workflow.input_mode = InputMode::COMMAND;
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  cout("\nChat session ended.", "yellow");
  receive_command();
}

}  // namespace quarvo::chat_command_handlers
