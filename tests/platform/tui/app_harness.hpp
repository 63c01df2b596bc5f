#pragma once

// Runs an application on a headless terminal and a script against it.

#include <memory>

#include "platform/aio/aio.hpp"
#include "platform/tui/tui.hpp"

namespace tui_test {

template <class A, class Script>
aio::Task<void> session(A* app, std::unique_ptr<tui::HeadlessTerminal> term, Script script) {
  tui::HeadlessTerminal* t = term.get();
  auto run = aio::spawn(
      [app, term = std::move(term)]() mutable -> aio::Task<void> { co_await app->run(std::move(term)); }, "app");
  while (!app->is_mounted() && !run.done()) {
    co_await aio::yield_now();
  }
  if (!run.done()) {
    co_await app->wait_idle();
    co_await script(app, t);
    app->exit();
  }
  co_await run.join();
}

// `script(app, terminal)` is a coroutine; the app exits when it returns.
template <class A, class Script>
void drive(A& app, tui::Size size, Script script) {
  aio::Loop loop(2);
  aio::run(loop, session(&app, std::make_unique<tui::HeadlessTerminal>(size), script));
}

// Types `bytes` and waits until the app has handled them and drawn.
inline aio::Task<void> type(tui::App* app, tui::HeadlessTerminal* t, std::string bytes) {
  t->feed(std::move(bytes));
  co_await app->wait_idle();
}

}  // namespace tui_test
