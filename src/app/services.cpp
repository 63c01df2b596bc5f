/*
 * Registers the built-in model tools first, then each slash-command action, and last the chat
 * command that restores a dialogue. main calls it once, after init_state has filled the session
 * record and before QuarvoScreenApp is built, so everything registered here exists before the
 * window starts running.
 */
#include "app/services.hpp"

#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/chat_command_handlers/dialogue_restore_action.hpp"
#include "quarvo/command_handlers/slash_autopay_action.hpp"
#include "quarvo/command_handlers/slash_autosave_vcs_action.hpp"
#include "quarvo/command_handlers/slash_batch_objectives_action.hpp"
#include "quarvo/command_handlers/slash_billing_card_action.hpp"
#include "quarvo/command_handlers/slash_check_suite_action.hpp"
#include "quarvo/command_handlers/slash_compile_step_action.hpp"
#include "quarvo/command_handlers/slash_consumption_action.hpp"
#include "quarvo/command_handlers/slash_dialogue_action.hpp"
#include "quarvo/command_handlers/slash_exit_action.hpp"
#include "quarvo/command_handlers/slash_guide_action.hpp"
#include "quarvo/command_handlers/slash_hourly_cost_action.hpp"
#include "quarvo/command_handlers/slash_journal_action.hpp"
#include "quarvo/command_handlers/slash_objective_action.hpp"
#include "quarvo/command_handlers/slash_onboard_action.hpp"
#include "quarvo/command_handlers/slash_remarks_action.hpp"
#include "quarvo/command_handlers/slash_rescan_action.hpp"
#include "quarvo/command_handlers/slash_saga_action.hpp"
#include "quarvo/command_handlers/slash_selfupdate_action.hpp"
#include "quarvo/command_handlers/slash_signin_action.hpp"
#include "quarvo/command_handlers/slash_signout_action.hpp"
#include "quarvo/command_handlers/slash_style_checker_action.hpp"
#include "quarvo/command_handlers/slash_toolserver_action.hpp"
#include "quarvo/command_handlers/slash_topup_action.hpp"
#include "quarvo/command_handlers/slash_wipe_action.hpp"

namespace quarvo::app {

void register_services() {
  quarvo::ai::tools::register_builtin_tools();
  quarvo::command_handlers::register_slash_signin_action();
  quarvo::command_handlers::register_slash_signout_action();
  quarvo::command_handlers::register_slash_style_checker_action();
  quarvo::command_handlers::register_slash_check_suite_action();
  quarvo::command_handlers::register_slash_compile_step_action();
  quarvo::command_handlers::register_slash_autosave_vcs_action();
  quarvo::command_handlers::register_slash_hourly_cost_action();
  quarvo::command_handlers::register_slash_journal_action();
  quarvo::command_handlers::register_slash_remarks_action();
  quarvo::command_handlers::register_slash_selfupdate_action();
  quarvo::command_handlers::register_slash_topup_action();
  quarvo::command_handlers::register_slash_billing_card_action();
  quarvo::command_handlers::register_slash_autopay_action();
  quarvo::command_handlers::register_slash_consumption_action();
  quarvo::command_handlers::register_slash_toolserver_action();
  quarvo::command_handlers::register_slash_rescan_action();
  quarvo::command_handlers::register_slash_onboard_action();
  quarvo::command_handlers::register_slash_objective_action();
  quarvo::command_handlers::register_slash_saga_action();
  quarvo::command_handlers::register_slash_batch_objectives_action();
  quarvo::command_handlers::register_slash_guide_action();
  quarvo::command_handlers::register_slash_wipe_action();
  quarvo::command_handlers::register_slash_exit_action();
  quarvo::command_handlers::register_slash_dialogue_action();
  quarvo::chat_command_handlers::register_dialogue_restore_action();
}

}  // namespace quarvo::app
