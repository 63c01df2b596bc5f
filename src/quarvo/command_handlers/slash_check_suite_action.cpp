/*
 * Binds "/testing" to the shared block-command routine: TESTING_COMMAND supplies the "testing" key
 * of .quarvorc and every message the routine prints, and slash_check_suite_action forwards the raw
 * argument unchanged to project_settings::run_block_command.
 */
#include "quarvo/command_handlers/slash_check_suite_action.hpp"

#include "quarvo/command_handlers/project_settings.hpp"

namespace quarvo::command_handlers {

namespace {

constexpr project_settings::BlockCommand TESTING_COMMAND = {
    .key = "testing",
    .heading = "\nTesting status:",
    .usage = "\nUsage: /testing <on|off|set|clear|status> [\"test command\"]",
    .set_usage = "\nError: /testing set requires a command. Usage: /testing set [\"test command\"]",
    .unknown_usage = "'. Usage: /testing <on|off|set|clear|status> [\"test command\"]",
    .enabled = "\nTesting enabled.",
    .disabled = "\nTesting disabled.",
    .empty_command = "\nError: The testing command cannot be empty.",
    .saved_command = "\nSaved testing command: ",
    .cleared = "\nCleared testing command and disabled testing.",
};

}  // namespace

void slash_check_suite_action(const HandlerArgument& testing_args) {
  project_settings::run_block_command(TESTING_COMMAND, testing_args);
}

void register_slash_check_suite_action() {
  register_handler("slash_check_suite_action",
                   DirectHandler([](const HandlerArgument& args) { slash_check_suite_action(args); }));
}

}  // namespace quarvo::command_handlers
