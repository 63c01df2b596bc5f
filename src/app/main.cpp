// The quarvo command: parses the command line into the session record's
// options, registers the record and runs the window on the terminal.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli_options.hpp"
#include "app/services.hpp"
#include "app/version.hpp"
#include "platform/aio/aio.hpp"
#include "platform/tui/terminal.hpp"
#include "quarvo/headless_objective.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/record_consumption_log.hpp"
#include "quarvo/state.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"Quarvo: an AI coding assistant for the terminal. Run it in a project's root directory.", "quarvo"};
  cli.set_version_flag("-V,--version", std::string("quarvo ") + quarvo::app::VERSION);
  quarvo::app::Options options;
  quarvo::app::declare_options(cli, options);
  nlohmann::ordered_json cli_options;
  try {
    cli.parse(argc, argv);
    try {
      // argv + 1 skips the program name. The raw tokens are passed so that
      // split_objective_switches can read the directive values again after CLI11 has accepted
      // them.
      cli_options = quarvo::app::cli_options(cli, options, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
      // A rejected directive value is wrapped as a CLI11 validation error. The outer handler then
      // prints it and picks the exit code through cli.exit, as for any other parse error.
      throw CLI::ValidationError(e.what());
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version as ParseError, and cli.exit prints those and returns
    // their status.
    return cli.exit(e);
  }

  std::unique_ptr<tui::Terminal> terminal;
  try {
    // The terminal is made before the loop and the state, so a missing terminal ends with status 1
    // before any session is set up.
    terminal = std::make_unique<tui::TtyTerminal>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarvo: a terminal is needed: %s\n", e.what());
    return 1;
  }

  std::exception_ptr failure;
  try {
    aio::Loop loop;
    auto state = std::make_shared<quarvo::LiveContext>();
    // The options must be in the record before init_state and register_services run, since the
    // services expect the session record to be set.
    state->cli_options = std::move(cli_options);
    quarvo::init_state(state);
    quarvo::app::register_services();
    quarvo::QuarvoScreenApp app(*state);
    // The run returns once the app's task has finished and every other task has been cancelled and
    // unwound.
    aio::run(loop, app.run(std::move(terminal)));
    // The unattended goal's report, now that the window no longer covers the terminal.
    for (const std::string& line : quarvo::headless_objective::take_report_lines()) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Usage is recorded on the same loop, after the app has ended, and only when --usage named a
    // file.
    if (!options.usage.empty()) {
      const quarvo::UsageState& usage = state->usage;
      aio::run(loop, quarvo::record_consumption_log(options.usage, usage.input_tokens, usage.output_tokens,
                                                    usage.session_cost, usage.total_dev_time));
    }
  } catch (const std::exception&) {
    // The failure is kept and reported outside this block, so the message is printed after the
    // loop and state have been destroyed.
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quarvo: %s\n", e.what());
    }
    // An unattended goal tells an internal error apart from its own failure.
    return options.goal.empty() ? 1 : quarvo::headless_objective::EXIT_INTERNAL_ERROR_STATUS;
  }
  // On success the exit status comes from the unattended goal, or is 0 when it sets none.
  return quarvo::headless_objective::exit_status().value_or(0);
}
