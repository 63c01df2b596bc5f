/*
 * Handles "/logging" by reading the words after the command and either showing the "logging" user
 * setting or writing it. print_status reads the setting from the session state. set_logging writes
 * it, saves the whole user settings and then starts or stops the tool-call log, so the saved value
 * and the running log change together.
 */
#include "quarvo/command_handlers/slash_journal_action.hpp"

#include <string>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/command_handlers/project_settings.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::command_handlers {

namespace {

void print_status() {
  const nlohmann::ordered_json& settings = get_state().user_settings;
  auto it = settings.find("logging");
  // A missing key counts as off; otherwise the stored value's truthiness decides.
  const bool on = it != settings.end() && pytext::truthy(*it);
  cout(std::string("\nTool call logging is currently ") + (on ? "enabled" : "disabled") + ".", "bold");
  cout("\nUsage: /logging [on|off|status]", "default");
}

void set_logging(bool on) {
  nlohmann::ordered_json& settings = get_state().user_settings;
  // Settings that are not an object, null for example, are replaced by an empty object so the key
  // can be set, and anything they held is dropped.
  if (!settings.is_object()) settings = nlohmann::ordered_json::object();
  settings["logging"] = on;
  config::save_user_settings(settings);
  if (on) {
    logger::setup_tool_call_logging();
    cout("\nTool call logging enabled.", "green");
  } else {
    logger::stop_tool_call_logging();
    cout("\nTool call logging disabled.", "green");
  }
}

}  // namespace

void slash_journal_action(const HandlerArgument& logging_args) {
  const std::vector<std::string> words = project_settings::stripped_params(logging_args);
  if (words.empty()) {
    print_status();
    return;
  }
  // Only the first word is read, and it is lower-cased, so "/logging ON extra" acts as "on".
  const std::string subcommand = pytext::lower(words[0]);
  if (subcommand == "status") {
    print_status();
  } else if (subcommand == "on" || subcommand == "off") {
    set_logging(subcommand == "on");
  } else {
    cout("\nError: Unknown subcommand '" + subcommand + "'. Usage: /logging [on|off|status]", "red");
  }
}

void register_slash_journal_action() {
  register_handler("slash_journal_action",
                   DirectHandler([](const HandlerArgument& args) { slash_journal_action(args); }));
}

}  // namespace quarvo::command_handlers
