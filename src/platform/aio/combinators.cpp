#include "platform/aio/combinators.hpp"

namespace aio {
namespace detail {

Task<void> wait_all_done(std::vector<TaskRef> tasks) {
  for (auto& t : tasks) {
    co_await wait_core_done(t.core(), OnCancel::IGNORE);
  }
}

Task<void> wait_any_done(const std::vector<TaskRef>& tasks) {
  auto woken = std::make_shared<Event>();
  bool any_pending = false;
  for (auto t : tasks) {
    if (!t.done()) {
      any_pending = true;
      t.add_done_callback([woken](const TaskRef&) { woken->set(); });
    }
  }
  if (any_pending) {
    co_await woken->wait();
  }
}

}  // namespace detail

Task<WaitResult> wait(std::vector<TaskRef> tasks, std::optional<Duration> timeout, ReturnWhen when) {
  co_await checkpoint();
  auto satisfied = [&] {
    std::size_t finished = 0;
    for (const auto& t : tasks) {
      if (t.done()) {
        ++finished;
        if (when == ReturnWhen::FIRST_COMPLETED) {
          return true;
        }
        if (when == ReturnWhen::FIRST_EXCEPTION && (t.exception() || t.cancelled())) {
          return true;
        }
      }
    }
    return finished == tasks.size();
  };
  auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  while (!tasks.empty() && !satisfied()) {
    if (!timeout) {
      co_await detail::wait_any_done(tasks);
      continue;
    }
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      break;
    }
    try {
      co_await wait_for(detail::wait_any_done(tasks), left);
    } catch (const TimeoutError&) {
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
