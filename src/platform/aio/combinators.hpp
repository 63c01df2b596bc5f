#pragma once

// Waiting on several things, time limits, worker threads and task-local values.

#include <algorithm>
#include <atomic>

#include "platform/aio/asio.hpp"

#include "platform/aio/sync.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace aio {

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
}  // namespace detail

// How an awaited body ended: with a value, with a failure (any exception but
// Cancelled) or cancelled. Lets a coroutine look at the outcome outside any
// catch handler, so it can await clean-up before passing the outcome on.
template <class T = void>
class Outcome {
 public:
  bool ok() const { return value_.has_value(); }
  bool failed() const { return error_ != nullptr; }
  bool cancelled() const { return cancelled_; }
  // The failure; null unless failed().
  const std::exception_ptr& error() const { return error_; }

  // The value; raises the failure or Cancelled.
  T get() {
    raise_if_not_ok();
    if constexpr (!std::is_void_v<T>) {
      return std::move(*value_);
    }
  }
  // Raises the failure or Cancelled; nothing when ok().
  void raise_if_not_ok() const {
    if (cancelled_) {
      throw Cancelled{};
    }
    if (error_) {
      std::rethrow_exception(error_);
    }
  }
  // Raises Cancelled when cancelled(), for callers that handle only failures.
  void raise_if_cancelled() const {
    if (cancelled_) {
      throw Cancelled{};
    }
  }

 private:
  template <class U>
  friend Task<Outcome<U>> settle(Task<U> body);
  std::optional<detail::Stored<T>> value_;
  std::exception_ptr error_;
  bool cancelled_ = false;
};

// Awaits `body` in the calling task and returns how it ended, never raising.
// A cancel of the caller that reaches the body shows as cancelled().
template <class T>
Task<Outcome<T>> settle(Task<T> body) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.value_.emplace(true);
    } else {
      out.value_.emplace(co_await std::move(body));
    }
  } catch (const Cancelled&) {
    out.cancelled_ = true;
  } catch (...) {
    out.error_ = std::current_exception();
  }
  co_return out;
}

// Awaits `body`, then awaits `cleanup` whatever the outcome (also after a
// cancel), then returns the body's value or raises its failure or Cancelled.
// A failure or cancel of the clean-up itself replaces the body's outcome.
// `cleanup` is an unstarted task or a callable returning one, called after
// the body has ended.
template <class T, class C>
Task<T> finally(Task<T> body, C cleanup) {
  auto out = co_await settle(std::move(body));
  if constexpr (std::is_invocable_v<C&>) {
    co_await cleanup();
  } else {
    co_await std::move(cleanup);
  }
  co_return out.get();
}

namespace detail {

// settle() for a body that runs as a spawned coroutine of its own.
template <class T>
Task<Outcome<T>> capture(Task<T> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await settle(std::move(body));
}

}  // namespace detail

// Awaits `body` for at most `d`. On time-out the inner work is cancelled and has
// unwound before TimeoutError is raised; its own failures pass through unwrapped;
// a cancel of the caller raises Cancelled.
template <class T>
Task<T> wait_for(Task<T> body, Duration d) {
  co_await checkpoint();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, spawn_error, out, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::capture<T>(std::move(body)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  co_await checkpoint();
  if (spawn_error) {
    std::rethrow_exception(spawn_error);
  }
  if (order[0] == 1 && (out.cancelled() || (out.failed() && detail::is_abort(out.error())))) {
    throw TimeoutError();
  }
  co_return out.get();
}

enum class ReturnWhen { FIRST_COMPLETED, FIRST_EXCEPTION, ALL_COMPLETED };

struct WaitResult {
  std::vector<TaskRef> done;
  std::vector<TaskRef> pending;
};

// asyncio.wait: returns when the condition holds or the time-out passes. Cancels
// nothing, neither on time-out nor when the caller is cancelled.
Task<WaitResult> wait(std::vector<TaskRef> tasks, std::optional<Duration> timeout = std::nullopt,
                      ReturnWhen when = ReturnWhen::ALL_COMPLETED);

// Awaits a task; cancelling the caller raises Cancelled in the caller and leaves the task running.
template <class T>
Task<T> shield(Handle<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await task.shielded();
  } else {
    co_return co_await task.shielded();
  }
}

template <class T>
Task<T> shield(Task<T> body) {
  auto task = spawn(std::move(body), "shield");
  if constexpr (std::is_void_v<T>) {
    co_await task.shielded();
  } else {
    co_return co_await task.shielded();
  }
}

namespace detail {
// Waits until every task has finished, whatever cancels arrive meanwhile.
Task<void> wait_all_done(std::vector<TaskRef> tasks);

// Watches a list of tasks with one done callback each, registered once, so a
// waiter woken by one finishing task never registers again on the others
// (waiting on n tasks costs O(n), not O(n^2) callbacks).
class DoneWatch {
 public:
  explicit DoneWatch(const std::vector<TaskRef>& tasks);
  // Positions of the tasks that finished since the last call; the first call
  // also gives those that were done when the watch began.
  std::vector<std::size_t> take_finished();
  // Waits until take_finished() has something to give (at once when it has).
  Task<void> changed();

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace detail

// asyncio.gather: results in input order. The first failure (a cancelled child
// counts as one) is raised at once while the other tasks keep running. Cancelling
// the caller cancels every task and raises Cancelled once they have unwound.
template <class T>
auto gather(std::vector<Handle<T>> tasks) -> Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
  std::vector<TaskRef> refs(tasks.begin(), tasks.end());
  detail::DoneWatch watch(refs);
  std::size_t finished = 0;
  bool cancelled = false;
  for (;;) {
    // In input order among those that just finished: earlier ones had no failure.
    auto batch = watch.take_finished();
    std::sort(batch.begin(), batch.end());
    for (std::size_t i : batch) {
      ++finished;
      if (tasks[i].cancelled()) {
        throw Cancelled{};
      }
      if (tasks[i].exception()) {
        std::rethrow_exception(tasks[i].exception());
      }
    }
    if (finished == tasks.size()) {
      break;
    }
    try {
      co_await watch.changed();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    if (cancelled) {
      for (auto& t : refs) {
        t.cancel();
      }
      co_await detail::wait_all_done(refs);
      throw Cancelled{};
    }
  }
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> results;
    results.reserve(tasks.size());
    for (auto& t : tasks) {
      results.push_back(t.result());
    }
    co_return results;
  }
}

template <class T>
auto gather(std::vector<Task<T>> bodies) -> Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
  std::vector<Handle<T>> tasks;
  tasks.reserve(bodies.size());
  for (auto& b : bodies) {
    tasks.push_back(spawn(std::move(b), "gather"));
  }
  if constexpr (std::is_void_v<T>) {
    co_await gather(std::move(tasks));
  } else {
    co_return co_await gather(std::move(tasks));
  }
}

namespace detail {

// Runs `fn` through `ex` (a thread other than the loop's) and awaits its result
// on the loop, as to_thread does. A result that comes after the loop is gone is dropped.
template <class Executor, class F>
auto run_via(Executor ex, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Op {
    WaitList waiters;
    bool finished = false;
    std::optional<Stored<R>> value;
    std::exception_ptr error;
  };
  co_await checkpoint();
  auto op = std::make_shared<Op>();
  asio::post(ex, [op, ctx = current_context(), fn = std::move(fn), inbox = Loop::current().inbox()]() mutable {
    try {
      run_in_context(ctx, [&] {
        if constexpr (std::is_void_v<R>) {
          fn();
          op->value.emplace(true);
        } else {
          op->value.emplace(fn());
        }
      });
    } catch (...) {
      op->error = std::current_exception();
    }
    inbox->post([op] {
      op->finished = true;
      op->waiters.notify_one();
    });
  });
  while (!op->finished) {
    co_await op->waiters.wait();
  }
  if (op->error) {
    std::rethrow_exception(op->error);
  }
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*op->value);
  }
}

}  // namespace detail

// Runs the blocking callable `fn` on the worker pool and awaits its result. The
// caller's task-local values are visible in the worker. A cancel ends the wait at
// once; the worker runs on and its result is dropped.
template <class F>
auto to_thread(F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::run_via(Loop::current().pool().get_executor(), std::move(fn));
}

// A thread of its own that runs the callables given to run() one after another,
// in the order given. Awaiting run() behaves as to_thread (task-local values,
// failures, cancel). join() lets what was given run, then ends the thread;
// run() after join() raises std::logic_error. The destructor joins.
class Worker {
 public:
  Worker() = default;
  ~Worker() { join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  template <class F>
  auto run(F fn) -> Task<std::invoke_result_t<F&>> {
    if (joined_.load()) {
      throw std::logic_error("worker thread already joined");
    }
    return detail::run_via(thread_.get_executor(), std::move(fn));
  }

  // Blocks until the callables given so far have run and the thread has ended. Idempotent.
  void join() {
    joined_.store(true);
    thread_.join();
  }
  bool joined() const { return joined_.load(); }

 private:
  asio::thread_pool thread_{1};
  std::atomic<bool> joined_{false};
};

// A task-local value (Python's contextvars.ContextVar). A task starts with the
// values of its spawner at spawn time; set() changes only the running task's own.
template <class T>
class TaskLocal {
 public:
  explicit TaskLocal(T initial = T{}) : initial_(std::move(initial)) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  T get() const {
    const Context& ctx = detail::current_context_slot();
    if (ctx) {
      auto it = ctx->find(this);
      if (it != ctx->end()) {
        return std::any_cast<const T&>(*it->second);
      }
    }
    return initial_;
  }

  // Sets the value for the running task (or thread); returns the previous value.
  T set(T value) const {
    T previous = get();
    Context& slot = detail::current_context_slot();
    auto next = slot ? std::make_shared<ContextMap>(*slot) : std::make_shared<ContextMap>();
    (*next)[this] = std::make_shared<const std::any>(std::move(value));
    slot = std::move(next);
    return previous;
  }

  // Returns to the initial value for the running task.
  void reset() const {
    Context& slot = detail::current_context_slot();
    if (slot && slot->count(this) != 0) {
      auto next = std::make_shared<ContextMap>(*slot);
      next->erase(this);
      slot = std::move(next);
    }
  }

 private:
  T initial_;
};

}  // namespace aio

QUARVO_EXPORT_END
