// quarvo-goal-window GOAL: the quarvo window with the product's start-up that,
// once the user is signed in, runs GOAL through the goal driver as a goal
// command would, holding its task in the workflow record. The goal tests
// drive it in tmux; the goal's outcome is printed as "Goal window: goal_status
// STATUS" when its task ends.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "platform/aio/aio.hpp"
#include "platform/tui/terminal.hpp"
#include "quarvo/console.hpp"
#include "quarvo/objective_pipeline.hpp"
#include "quarvo/quarvo_screen_app.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace {

aio::Task<void> start_goal(quarvo::LiveContext& state, std::string goal) {
  using namespace std::chrono_literals;
  while (!state.tui || !state.auth.user_id || state.auth.user_id->empty() || !state.auth.skyvault_id_token) {
    co_await aio::sleep(100ms);
  }
  // The start-up lines and the sign-in finish before the goal's first line.
  co_await aio::sleep(500ms);
  aio::Handle<void> run =
      quarvo::background_task(quarvo::objective_pipeline::objective_pipeline(std::move(goal)), "objective_pipeline");
  state.workflow.current_goal_task = run;
  try {
    co_await run.join();
  } catch (const aio::Cancelled&) {
  }
  quarvo::cout("\nGoal window: goal_status " + state.workflow.goal_status.value_or("none"), "bold");
}

aio::Task<void> run(quarvo::QuarvoScreenApp& app, std::unique_ptr<tui::Terminal> terminal, quarvo::LiveContext& state,
                    std::string goal) {
  aio::Handle<void> starter = aio::spawn(start_goal(state, std::move(goal)), "start_goal");
  co_await app.run(std::move(terminal));
  starter.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarvo-goal-window GOAL\n");
    return 2;
  }
  try {
    std::unique_ptr<tui::Terminal> terminal = std::make_unique<tui::TtyTerminal>();
    aio::Loop loop;
    auto state = std::make_shared<quarvo::LiveContext>();
    state->cli_options = nlohmann::ordered_json::object();
    quarvo::init_state(state);
    quarvo::app::register_services();
    quarvo::QuarvoScreenApp app(*state);
    aio::run(loop, run(app, std::move(terminal), *state, argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarvo-goal-window: %s\n", e.what());
    return 1;
  }
  return 0;
}
