// The quarvo command: parses the command line into the session record's
// options, registers the record and runs the window on the terminal.

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "platform/aio/aio.hpp"
#include "platform/tui/terminal.hpp"
#include "quarvo/env.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/state.hpp"

namespace {

using json = nlohmann::ordered_json;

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

void declare(CLI::App& cli, Options& o) {
  cli.add_option("--goal", o.goal, "Goal file to run at start")->type_name("FILE");
  cli.add_flag("--no-index", o.no_index, "Skip indexing the codebase");
  cli.add_flag("--exit", o.exit, "Leave the program when the goal given with --goal ends");
  cli.add_option("--usage", o.usage, "Append the session's usage figures to this JSON Lines file")->type_name("FILE");
  for (const auto& [name, d] : quarvo::env::CLI_DIRECTIVES) {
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

// The options map: the launcher's own keys, then one key per goal directive
// (null when the directive was not given).
json cli_options(const CLI::App& cli, const Options& o) {
  json out = json::object();
  out["goal"] = o.goal.empty() ? json(nullptr) : json(o.goal);
  out["no_index"] = o.no_index;
  out["exit"] = o.exit;
  out["usage"] = o.usage.empty() ? json(nullptr) : json(o.usage);
  for (const auto& [name, d] : quarvo::env::CLI_DIRECTIVES) {
    std::string key(d.issue_key);
    bool given = cli.count("--" + std::string(name)) > 0;
    if (!given) {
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Quarvo: an AI coding assistant for the terminal. Run it in a project's root directory.", "quarvo"};
  cli.set_version_flag("-V,--version", std::string("quarvo ") + quarvo::app::VERSION);
  Options options;
  declare(cli, options);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  std::unique_ptr<tui::Terminal> terminal;
  try {
    terminal = std::make_unique<tui::TtyTerminal>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarvo: a terminal is needed: %s\n", e.what());
    return 1;
  }

  std::exception_ptr failure;
  try {
    aio::Loop loop;
    auto state = std::make_shared<quarvo::LiveContext>();
    state->cli_options = cli_options(cli, options);
    quarvo::init_state(state);
    quarvo::QuarvoScreenApp app(*state);
    aio::run(loop, app.run(std::move(terminal)));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quarvo: %s\n", e.what());
    }
    return 1;
  }
  return 0;
}
