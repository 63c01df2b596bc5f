/*
 * Implements /auto-commit over the auto_commit key of a freshly loaded .quarvorc. It either prints
 * the status or switches the key and saves through project_settings::save.
 */
#include "quarvo/command_handlers/slash_autosave_vcs_action.hpp"

#include <string>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/command_handlers/project_settings.hpp"
#include "quarvo/console.hpp"

namespace quarvo::command_handlers {

namespace {

constexpr const char* USAGE = "Usage: /auto-commit <on|off|status>";

void display_status(const std::string& status) { cout("\nAuto-commit is currently " + status); }

}  // namespace

void slash_autosave_vcs_action(const HandlerArgument& params) {
  project_settings::Loaded loaded = project_settings::load();
  // A configuration that is not a map is replaced by an empty one so that the lookup and
  // assignment below work. save still refuses when the file itself was unusable.
  if (!loaded.config.is_object()) loaded.config = nlohmann::ordered_json::object();
  auto it = loaded.config.find("auto_commit");
  // The status is taken before any change, and any truthy value reads as ON.
  const std::string status = it != loaded.config.end() && pytext::truthy(*it) ? "ON" : "OFF";

  const std::vector<std::string> words = project_settings::params_of(params);
  if (words.empty()) {
    display_status(status);
    cout(USAGE);
    return;
  }
  const std::string subcommand = pytext::lower(words[0]);
  if (subcommand == "status") {
    display_status(status);
  } else if (subcommand == "on" || subcommand == "off") {
    loaded.config["auto_commit"] = subcommand == "on";
    // The confirmation is printed only when the file was written.
    if (project_settings::save(loaded)) {
      cout(std::string("\nAuto-commit setting updated to ") + (subcommand == "on" ? "ON" : "OFF"), "green");
    }
  } else {
    cout("\nError: Invalid subcommand '" + subcommand + "'. " + USAGE, "red");
  }
}

void register_slash_autosave_vcs_action() {
  register_handler("slash_autosave_vcs_action",
                   DirectHandler([](const HandlerArgument& args) { slash_autosave_vcs_action(args); }));
}

}  // namespace quarvo::command_handlers
