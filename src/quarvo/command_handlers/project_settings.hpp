#pragma once

// What the commands that change the project settings file (.quarvorc) share:
// their parameters, the load that tells whether the file may be written over,
// the save, the repair of a settings block, and the command-block commands
// (/testing and /building), which differ only in their key and texts.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers::project_settings {

// The parameters of a word-list argument, in order; none gives an empty list.
std::vector<std::string> params_of(const HandlerArgument& argument);
// The same, each stripped of surrounding white space (empty ones are kept).
std::vector<std::string> stripped_params(const HandlerArgument& argument);

// The project configuration as loaded afresh (it is then the session's), and
// whether .quarvorc could be used, so that a change may be written over it.
struct Loaded {
  nlohmann::ordered_json config;
  bool file_usable = true;
};
Loaded load();

// Saves `loaded.config`, which becomes the session's configuration. When the
// file could not be used, prints one red line saying so and saves nothing, so
// the file keeps what the user wrote in it. True when the file was written.
bool save(const Loaded& loaded);

// Makes `config[key]` a map holding every key of `defaults` (in the defaults'
// order): a value that is not a map is replaced by `defaults`; a map gains the
// keys it lacks, present values are kept whatever their kind.
void ensure_block(nlohmann::ordered_json& config, std::string_view key, const nlohmann::ordered_json& defaults);

// A command text of a block for the status report: the block's `key` stripped,
// or "(none)" when it is missing, null or empty.
std::string shown_command(const nlohmann::ordered_json& block, std::string_view key);

// "True" or "False": the truth value of the block's `key` (missing is false).
std::string shown_flag(const nlohmann::ordered_json& block, std::string_view key);

// The texts of one command-block command.
struct BlockCommand {
  std::string_view key;            // "testing"
  std::string_view heading;        // "\nTesting status:"
  std::string_view usage;          // the status report's usage line
  std::string_view set_usage;      // "set" without a command
  std::string_view unknown_usage;  // what follows the word in the unknown-subcommand line
  std::string_view enabled;        // after "on"
  std::string_view disabled;       // after "off"
  std::string_view empty_command;  // "set" with an empty command
  std::string_view saved_command;  // before the command after "set"
  std::string_view cleared;        // after "clear"
};

// Runs the command: status (also without parameters), on, off, set <words>
// (joined with one blank) and clear on the block `command.key`.
void run_block_command(const BlockCommand& command, const HandlerArgument& argument);

}  // namespace quarvo::command_handlers::project_settings

QUARVO_EXPORT_END
