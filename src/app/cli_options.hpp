#pragma once

// The command line of quarvo and the options map it gives the session record.

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::app {

// What the command line gives, before it becomes the options map.
struct Options {
  std::string goal;
  bool no_index = false;
  bool exit = false;
  std::string usage;
  std::map<std::string, bool> switches;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;
};

// Declares --goal, --no-index, --exit, --usage and one "--name" option per goal directive.
void declare_options(CLI::App& cli, Options& options);

// The options map after parsing: "goal", "no_index", "exit", "usage", then one
// key per goal directive (its issue key), read from the command-line `tokens`
// by split_objective_switches: a boolean for a switch, the member name for
// --thinking and --llm-family, the list of patterns for --focus and --ignore,
// or null when the directive was not given. Throws std::invalid_argument with
// a one-line message for a directive value that is not acceptable.
nlohmann::ordered_json cli_options(const CLI::App& cli, const Options& options, const std::vector<std::string>& tokens);

}  // namespace quarvo::app

QUARVO_EXPORT_END
