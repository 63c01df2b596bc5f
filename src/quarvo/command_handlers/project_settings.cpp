/*
 * Helpers for the commands that edit .quarvorc. Arguments are flattened to word lists, and the
 * configuration is loaded afresh together with whether the file may be written over. save refuses
 * to write when it may not. run_block_command ties these together for one settings block: it
 * loads, repairs the block, applies one subcommand to the loaded map and saves after a change.
 */
#include "quarvo/command_handlers/project_settings.hpp"

#include <variant>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"

namespace quarvo::command_handlers::project_settings {

using nlohmann::ordered_json;

std::vector<std::string> params_of(const HandlerArgument& argument) {
  // A word list wins, a single present word becomes a one-item list, and the empty state or an
  // absent value gives no parameters.
  if (const auto* words = std::get_if<WordList>(&argument); words && *words) {
    return **words;
  }
  if (const auto* word = std::get_if<std::optional<std::string>>(&argument); word && *word) {
    return {**word};
  }
  return {};
}

std::vector<std::string> stripped_params(const HandlerArgument& argument) {
  std::vector<std::string> params = params_of(argument);
  for (std::string& p : params) p = pytext::strip(p);
  return params;
}

Loaded load() {
  Loaded loaded;
  // load_project_config reports through its out-parameter whether the file was usable.
  loaded.config = config::load_project_config(loaded.file_usable);
  return loaded;
}

bool save(const Loaded& loaded) {
  // An unusable file is left alone, and the session's configuration is not replaced either.
  if (!loaded.file_usable) {
    const std::filesystem::path path = get_project_state().project_root / env::PROJECT_RC_FILE;
    cout("\nError: `" + path.string() + "` could not be read or parsed; it was left as it is and nothing was changed.",
         "red");
    return false;
  }
  // The edited map is the session's configuration also when the write fails.
  get_project_state().project_config = loaded.config;
  return config::save_project_config(loaded.config);
}

void ensure_block(ordered_json& config, std::string_view key, const ordered_json& defaults) {
  const std::string name(key);
  auto it = config.find(name);
  // With defaults {enabled: false, command: ""}, a block {command: "pytest"} gains enabled: false
  // and keeps its command. A block that is a string or a list is replaced by the defaults
  // outright.
  if (it == config.end() || !it->is_object()) {
    config[name] = defaults;
    return;
  }
  for (const auto& [k, v] : defaults.items()) {
    if (!it->contains(k)) (*it)[k] = v;
  }
}

std::string shown_command(const ordered_json& block, std::string_view key) {
  auto it = block.find(std::string(key));
  if (it == block.end() || it->is_null()) return "(none)";
  // Non-string values are first turned into text with py_str and then stripped.
  const std::string text = pytext::strip(pytext::py_str(*it));
  return text.empty() ? "(none)" : text;
}

std::string shown_flag(const ordered_json& block, std::string_view key) {
  auto it = block.find(std::string(key));
  return it != block.end() && pytext::truthy(*it) ? "True" : "False";
}

void run_block_command(const BlockCommand& command, const HandlerArgument& argument) {
  Loaded loaded = load();
  ensure_block(loaded.config, command.key, {{"enabled", false}, {"command", ""}});
  // block refers into loaded.config, so every edit below lands in the map that save writes.
  ordered_json& block = loaded.config[std::string(command.key)];
  const std::vector<std::string> params = stripped_params(argument);

  auto print_status = [&] {
    cout(command.heading, "bold");
    cout("  enabled: " + shown_flag(block, "enabled"));
    cout("  command: " + shown_command(block, "command"));
    cout(command.usage, "default");
  };
  if (params.empty()) {
    print_status();
    return;
  }
  const std::string subcommand = pytext::lower(params[0]);
  if (subcommand == "status") {
    print_status();
  } else if (subcommand == "on" || subcommand == "off") {
    block["enabled"] = subcommand == "on";
    if (save(loaded)) cout(subcommand == "on" ? command.enabled : command.disabled, "green");
  } else if (subcommand == "set") {
    if (params.size() < 2) {
      cout(command.set_usage, "red");
      return;
    }
    std::string joined;
    // The parameters were stripped one by one and are joined here with single blanks, so ["set",
    // "npm", "test"] stores "npm test". A lone empty word leaves nothing, and the command is
    // refused.
    for (std::size_t i = 1; i < params.size(); ++i) {
      if (i > 1) joined += " ";
      joined += params[i];
    }
    const std::string text = pytext::strip(joined);
    if (text.empty()) {
      cout(command.empty_command, "red");
      return;
    }
    block["command"] = text;
    // Setting a command also switches the block on.
    block["enabled"] = true;
    if (save(loaded)) cout(std::string(command.saved_command) + text, "green");
  } else if (subcommand == "clear") {
    block["enabled"] = false;
    block["command"] = "";
    if (save(loaded)) cout(command.cleared, "green");
  } else {
    // unknown_usage supplies everything that follows the word on this line.
    cout("\nError: Unknown subcommand '" + subcommand + std::string(command.unknown_usage), "red");
  }
}

}  // namespace quarvo::command_handlers::project_settings
