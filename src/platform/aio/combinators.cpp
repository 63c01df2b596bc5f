#include "platform/aio/combinators.hpp"

namespace aio {
namespace detail {

// Shared waiting machinery for the combinators. DoneWatch attaches one done callback per
// unfinished task. Each callback appends the task's position to a shared list and sets an Event.
// wait drains that list each round to count finished and failed tasks, and sleeps on changed()
// between rounds, bounded by wait_for when a timeout is given.
Task<void> wait_all_done(std::vector<TaskRef> tasks) {
  for (auto& t : tasks) {
    // IGNORE keeps cancels to the caller pending, so this returns only after every task has
    // finished.
    co_await wait_core_done(t.core(), OnCancel::IGNORE);
  }
}

struct DoneWatch::State {
  Event changed;
  std::vector<std::size_t> finished;
};

DoneWatch::DoneWatch(const std::vector<TaskRef>& tasks) : state_(std::make_shared<State>()) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    TaskRef task = tasks[i];
    if (task.done()) {
      state_->finished.push_back(i);
    } else {
      // The callback holds the shared state rather than the watch, so it stays valid if it fires
      // after the DoneWatch is gone.
      task.add_done_callback([state = state_, i](const TaskRef&) {
        state->finished.push_back(i);
        state->changed.set();
      });
    }
  }
}

std::vector<std::size_t> DoneWatch::take_finished() { return std::exchange(state_->finished, {}); }

Task<void> DoneWatch::changed() {
  auto state = state_;
  if (!state->finished.empty()) {
    co_return;
  }
  // The event is cleared only after finding the list empty. An earlier set() therefore cannot wake
  // the wait at once, and no finish is missed, since nothing runs between the check and the clear.
  state->changed.clear();
  co_await state->changed.wait();
}

}  // namespace detail

Task<WaitResult> wait(std::vector<TaskRef> tasks, std::optional<Duration> timeout, ReturnWhen when) {
  co_await checkpoint();
  detail::DoneWatch watch(tasks);
  std::size_t finished = 0;
  bool failed = false;
  auto satisfied = [&] {
    for (std::size_t i : watch.take_finished()) {
      ++finished;
      // A cancelled task counts as failed, so FIRST_EXCEPTION also returns on a cancel.
      failed = failed || tasks[i].exception() || tasks[i].cancelled();
    }
    switch (when) {
      case ReturnWhen::FIRST_COMPLETED:
        return finished > 0;
      case ReturnWhen::FIRST_EXCEPTION:
        return failed || finished == tasks.size();
      case ReturnWhen::ALL_COMPLETED:
        break;
    }
    return finished == tasks.size();
  };
  // The deadline is fixed once, so each round waits only for what is left. For example, with a 5 s
  // timeout and 2 s spent, the next wait_for gets 3 s.
  auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  // An empty list returns at once with both lists empty.
  while (!tasks.empty() && !satisfied()) {
    if (!timeout) {
      co_await watch.changed();
      continue;
    }
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      break;
    }
    try {
      co_await wait_for(watch.changed(), left);
    } catch (const TimeoutError&) {
      // A timeout only ends the waiting; tasks still running are listed as pending and none are
      // cancelled.
      break;
    }
  }
  WaitResult result;
  for (auto& t : tasks) {
    (t.done() ? result.done : result.pending).push_back(t);
  }
  co_return result;
}

}  // namespace aio
