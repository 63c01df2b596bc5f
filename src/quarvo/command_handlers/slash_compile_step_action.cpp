/*
 * Binds "/building" to the shared block-command routine: BUILDING_COMMAND supplies the "building"
 * key of .quarvorc and every message the routine prints, and slash_compile_step_action forwards
 * the raw argument unchanged to project_settings::run_block_command.
 */
#include "quarvo/command_handlers/slash_compile_step_action.hpp"

#include "quarvo/command_handlers/project_settings.hpp"

namespace quarvo::command_handlers {

namespace {

constexpr project_settings::BlockCommand BUILDING_COMMAND = {
    .key = "building",
    .heading = "\nBuilding status:",
    .usage = "\nUsage: /building <on|off|set|clear|status> [\"build command\"]",
    .set_usage = "\nError: /building set requires a command. Usage: /building set [\"build command\"]",
    .unknown_usage = "'. Usage: /building <on|off|set|clear|status> [\"build command\"]",
    .enabled = "\nBuilding enabled.",
    .disabled = "\nBuilding disabled.",
    .empty_command = "\nError: The building command cannot be empty.",
    .saved_command = "\nSaved building command: ",
    .cleared = "\nCleared building command and disabled building.",
};

}  // namespace

void slash_compile_step_action(const HandlerArgument& building_args) {
  project_settings::run_block_command(BUILDING_COMMAND, building_args);
}

void register_slash_compile_step_action() {
  register_handler("slash_compile_step_action",
                   DirectHandler([](const HandlerArgument& args) { slash_compile_step_action(args); }));
}

}  // namespace quarvo::command_handlers
