#include "app/cli_options.hpp"

#include "quarvo/env.hpp"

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
    if (!d.accept_value) {
      cli.add_flag(flag, o.switches[key], std::string(d.desc));
    } else if (d.repeatable) {
      cli.add_option(flag, o.lists[key], std::string(d.desc))
          ->type_name(std::string(d.value_desc))
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      cli.add_option(flag, o.values[key], std::string(d.desc))->type_name(std::string(d.value_desc));
    }
  }
}

json cli_options(const CLI::App& cli, const Options& o) {
  json out = json::object();
  out["goal"] = o.goal.empty() ? json(nullptr) : json(o.goal);
  out["no_index"] = o.no_index;
  out["exit"] = o.exit;
  out["usage"] = o.usage.empty() ? json(nullptr) : json(o.usage);
  for (const auto& [name, d] : env::CLI_DIRECTIVES) {
    std::string key(d.issue_key);
    if (cli.count("--" + std::string(name)) == 0) {
      out[key] = nullptr;
    } else if (!d.accept_value) {
      out[key] = true;
    } else if (d.repeatable) {
      out[key] = o.lists.at(key);
    } else {
      out[key] = o.values.at(key);
    }
  }
  return out;
}

}  // namespace quarvo::app
