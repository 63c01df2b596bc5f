/*
 * Declares the command-line options and turns a parsed command line into the session's ordered
 * JSON options map. declare_options binds the four fixed options and one CLI11 option per
 * CLI_DIRECTIVES row into Options, and must run before parsing. cli_options reads only the fixed
 * fields from Options. It gets every directive value by splitting the raw tokens again, and never
 * reads the switches, values or lists maps.
 */
#include "app/cli_options.hpp"

#include "quarvo/env.hpp"
#include "quarvo/split_objective_switches.hpp"

namespace quarvo::app {

using json = nlohmann::ordered_json;

void declare_options(CLI::App& cli, Options& o) {
  cli.add_option("--goal", o.goal, "Goal file to run at start")->type_name("FILE");
  cli.add_flag("--no-index", o.no_index, "Skip indexing the codebase");
  cli.add_flag("--exit", o.exit, "Leave the program when the goal given with --goal ends");
  cli.add_option("--usage", o.usage, "Append the session's usage figures to this JSON Lines file")->type_name("FILE");
  for (const auto& [name, d] : env::CLI_DIRECTIVES) {
    std::string flag = "--" + std::string(name);
    std::string key(d.issue_key);
    // Each directive takes one of three shapes: a bare flag when it takes no value, a repeatable
    // option, or a single-value option. Each is stored under its issue key, not its flag name.
    if (!d.accept_value) {
      cli.add_flag(flag, o.switches[key], std::string(d.desc));
    } else if (d.repeatable) {
      // With TakeAll and no extra arguments, each occurrence gives exactly one value, so "--x a
      // --x b" collects ["a", "b"].
      cli.add_option(flag, o.lists[key], std::string(d.desc))
          ->type_name(std::string(d.value_desc))
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      cli.add_option(flag, o.values[key], std::string(d.desc))->type_name(std::string(d.value_desc));
    }
  }
}

json cli_options(const CLI::App&, const Options& o, const std::vector<std::string>& tokens) {
  const json directives = split_objective_switches::to_json(
      split_objective_switches::split_objective_switches(tokens, env::CLI_DIRECTIVES.rows));
  json out = json::object();
  // An empty string becomes null, so an absent --goal and an empty one look the same.
  out["goal"] = o.goal.empty() ? json(nullptr) : json(o.goal);
  out["no_index"] = o.no_index;
  out["exit"] = o.exit;
  out["usage"] = o.usage.empty() ? json(nullptr) : json(o.usage);
  for (const auto& [name, d] : env::CLI_DIRECTIVES) {
    // Every directive gets a key, in table order, so that it matches what to_json produced.
    // Directives not given get an explicit null rather than being left out.
    std::string key = split_objective_switches::_flag_to_issue_key(name, env::CLI_DIRECTIVES.rows);
    auto given = directives.find(key);
    out[key] = given == directives.end() ? json(nullptr) : *given;
  }
  return out;
}

}  // namespace quarvo::app
