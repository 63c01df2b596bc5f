/*
 * Handles /linting. It loads the project settings, makes sure a "linting" block exists, then
 * dispatches on the first stripped parameter after lower-casing it. Each change edits the loaded
 * config in place and is persisted with project_settings::save. A confirmation prints only when
 * save reports success. With no parameters, or with "status", it only prints the block.
 */
#include "quarvo/command_handlers/slash_style_checker_action.hpp"

#include <string>
#include <vector>

#include "platform/pytext/text.hpp"
#include "quarvo/command_handlers/project_settings.hpp"
#include "quarvo/console.hpp"

namespace quarvo::command_handlers {

namespace {

using nlohmann::ordered_json;

// Shows the three settings through project_settings' display helpers, then the usage line.
void print_status(const ordered_json& block) {
  cout("\nLinting status:", "bold");
  cout("  enabled: " + project_settings::shown_flag(block, "enabled"));
  cout("  check  : " + project_settings::shown_command(block, "check"));
  cout("  fix    : " + project_settings::shown_command(block, "fix"));
  cout("\nUsage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]", "default");
}

// `args` are the parameters after "set": one or two are allowed. The first is the check command
// and the optional second is the fix command. A successful set also turns linting on.
void set_commands(project_settings::Loaded& loaded, const std::vector<std::string>& args) {
  if (args.empty()) {
    cout("\nError: /linting set requires a check command. Usage: /linting set [\"check command\"] [\"fix command\"]",
         "red");
    return;
  }
  if (args.size() > 2) {
    cout("\nError: Too many parameters. Usage: /linting set [\"check command\"] [\"fix command\"]", "red");
    return;
  }
  const std::string check = pytext::strip(args[0]);
  if (check.empty()) {
    cout("\nError: The check command cannot be empty.", "red");
    return;
  }
  // A missing fix argument stores an empty fix command, which replaces any earlier one.
  const std::string fix = args.size() == 2 ? pytext::strip(args[1]) : "";
  ordered_json& block = loaded.config["linting"];
  block["check"] = check;
  block["fix"] = fix;
  block["enabled"] = true;
  // When the save fails the confirmation is skipped, although the in-memory block has already
  // changed.
  if (!project_settings::save(loaded)) return;
  cout("\nSaved linting commands and enabled linting.", "green");
  cout("\n  Check: `" + check + "`");
  if (!fix.empty()) cout("  Fix  : `" + fix + "`");
}

}  // namespace

void slash_style_checker_action(const HandlerArgument& linting_args) {
  project_settings::Loaded loaded = project_settings::load();
  // The defaults for a missing block are disabled, with empty check and fix commands.
  project_settings::ensure_block(loaded.config, "linting", {{"enabled", false}, {"check", ""}, {"fix", ""}});
  ordered_json& block = loaded.config["linting"];
  const std::vector<std::string> params = project_settings::stripped_params(linting_args);
  if (params.empty()) {
    print_status(block);
    return;
  }
  // Only the subcommand is lower-cased; the command strings after "set" keep their case.
  const std::string subcommand = pytext::lower(params[0]);
  if (subcommand == "status") {
    print_status(block);
  } else if (subcommand == "on" || subcommand == "off") {
    block["enabled"] = subcommand == "on";
    if (project_settings::save(loaded)) {
      cout(subcommand == "on" ? "\nLinting enabled." : "\nLinting disabled.", "green");
    }
  } else if (subcommand == "set") {
    set_commands(loaded, std::vector<std::string>(params.begin() + 1, params.end()));
  } else if (subcommand == "clear") {
    block["enabled"] = false;
    block["check"] = "";
    block["fix"] = "";
    if (project_settings::save(loaded)) cout("\nCleared linting commands and disabled linting.", "green");
  } else {
    cout("\nError: Unknown subcommand '" + subcommand +
             "'. Usage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]",
         "red");
  }
}

void register_slash_style_checker_action() {
  register_handler("slash_style_checker_action",
                   DirectHandler([](const HandlerArgument& args) { slash_style_checker_action(args); }));
}

}  // namespace quarvo::command_handlers
