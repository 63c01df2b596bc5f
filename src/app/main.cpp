// The quarvo command: parses the command line into the session record's
// options, registers the record and runs the window on the terminal.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli_options.hpp"
#include "app/version.hpp"
#include "platform/aio/aio.hpp"
#include "platform/tui/terminal.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/command_handlers/slash_signin_action.hpp"
#include "quarvo/command_handlers/slash_autopay_action.hpp"
#include "quarvo/command_handlers/slash_billing_card_action.hpp"
#include "quarvo/command_handlers/slash_consumption_action.hpp"
#include "quarvo/command_handlers/slash_toolserver_action.hpp"
#include "quarvo/command_handlers/slash_signout_action.hpp"
#include "quarvo/command_handlers/slash_style_checker_action.hpp"
#include "quarvo/command_handlers/slash_check_suite_action.hpp"
#include "quarvo/command_handlers/slash_compile_step_action.hpp"
#include "quarvo/command_handlers/slash_autosave_vcs_action.hpp"
#include "quarvo/command_handlers/slash_hourly_cost_action.hpp"
#include "quarvo/command_handlers/slash_onboard_action.hpp"
#include "quarvo/command_handlers/slash_journal_action.hpp"
#include "quarvo/command_handlers/slash_remarks_action.hpp"
#include "quarvo/command_handlers/slash_selfupdate_action.hpp"
#include "quarvo/command_handlers/slash_topup_action.hpp"
#include "quarvo/command_handlers/slash_rescan_action.hpp"
#include "quarvo/login.hpp"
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
      cli_options = quarvo::app::cli_options(cli, options, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
      throw CLI::ValidationError(e.what());
    }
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
    state->cli_options = std::move(cli_options);
    quarvo::init_state(state);
    quarvo::ai::tools::register_builtin_tools();
    quarvo::analytics::register_command_tracker();
    quarvo::login::register_login_check();
    quarvo::command_handlers::register_slash_signin_action();
    quarvo::command_handlers::register_slash_signout_action();
    quarvo::command_handlers::register_slash_style_checker_action();
    quarvo::command_handlers::register_slash_check_suite_action();
    quarvo::command_handlers::register_slash_compile_step_action();
    quarvo::command_handlers::register_slash_autosave_vcs_action();
    quarvo::command_handlers::register_slash_hourly_cost_action();
    quarvo::command_handlers::register_slash_journal_action();
    quarvo::command_handlers::register_slash_remarks_action();
    quarvo::command_handlers::register_slash_selfupdate_action();
    quarvo::command_handlers::register_slash_topup_action();
    quarvo::command_handlers::register_slash_billing_card_action();
    quarvo::command_handlers::register_slash_autopay_action();
    quarvo::command_handlers::register_slash_consumption_action();
    quarvo::command_handlers::register_slash_toolserver_action();
    quarvo::command_handlers::register_slash_rescan_action();
    quarvo::command_handlers::register_slash_onboard_action();
    quarvo::QuarvoScreenApp app(*state);
    aio::run(loop, app.run(std::move(terminal)));
    if (!options.usage.empty()) {
      const quarvo::UsageState& usage = state->usage;
      aio::run(loop, quarvo::record_consumption_log(options.usage, usage.input_tokens, usage.output_tokens,
                                                    usage.session_cost, usage.total_dev_time));
    }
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
