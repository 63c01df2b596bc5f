#pragma once

// The event loop and tasks: asyncio's model on Boost.Asio and C++20 coroutines.
//
// One io_context runs on the main thread. Coroutines are `aio::Task<T>`; `spawn`
// starts one as a task with a handle. A spawned task takes its first step only
// after its spawner next yields. Cancelling a task makes its current suspension
// point throw `aio::Cancelled`, which is not a std::exception, so ordinary
// failure handlers let it through.

#include <any>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/aio/asio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace aio {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Raised at the suspension point of a cancelled task.
struct Cancelled {};

// A time limit ran out (wait_for). An ordinary failure.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
  using std::runtime_error::runtime_error;
};

// An operation on a task or future in the wrong state (result of a pending task).
class InvalidStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// ---------------------------------------------------------------------------
// Task-local context: an immutable map copied on write. A child task starts
// with its spawner's map; to_thread installs the caller's map in the worker.

using ContextMap = std::map<const void*, std::shared_ptr<const std::any>>;
using Context = std::shared_ptr<const ContextMap>;

namespace detail {
Context& current_context_slot();
}  // namespace detail

// The context of the running task (or of this thread outside any task).
Context current_context();

// Runs `fn` with `ctx` as this thread's context, then restores the previous one.
template <class F>
decltype(auto) run_in_context(Context ctx, F&& fn);

// ---------------------------------------------------------------------------
// The loop.

namespace detail {

// The loop as other threads reach it: what they post runs on the loop, and is
// dropped once the loop is being destroyed.
class LoopInbox {
 public:
  explicit LoopInbox(asio::io_context& io) : io_(&io) {}
  template <class F>
  void post(F fn) {
    std::lock_guard lock(mutex_);
    if (io_ != nullptr) {
      asio::post(*io_, std::move(fn));
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* io_;
};

}  // namespace detail

class Loop {
 public:
  // `workers`: threads of the pool behind to_thread (0: the processor count + 4, at most 32).
  explicit Loop(std::size_t workers = 0);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop constructed last and not yet destroyed. Throws when there is none.
  static Loop& current();

  asio::io_context& context() { return *io_; }
  asio::io_context::executor_type executor() { return io_->get_executor(); }
  asio::thread_pool& pool() { return *pool_; }
  const std::shared_ptr<detail::LoopInbox>& inbox() const { return inbox_; }

 private:
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::shared_ptr<detail::LoopInbox> inbox_;
  Loop* previous_;
};

// Raises Cancelled when the running task has a cancel request pending, and
// consumes the request. Every suspension point of the layer starts with it.
Task<void> checkpoint();

// FIFO list of suspended waiters: the one primitive under Future, Event, Lock,
// Semaphore, Queue and joins. Loop thread only.
class WaitList {
 public:
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Suspends until notified. A cancelled waiter leaves the list and raises
  // Cancelled; one already notified completes normally, and a cancel that
  // follows reaches it at its next suspension point. With `cancellable` false
  // the wait ignores cancel requests (they stay pending).
  Task<void> wait(bool cancellable = true);

  bool notify_one();
  std::size_t notify_all();
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  struct Node;

 private:
  void enqueue(std::shared_ptr<Node> node, asio::cancellation_slot slot);
  static void complete(const std::shared_ptr<Node>& node, bool cancelled);
  std::list<std::shared_ptr<Node>> nodes_;
};

// ---------------------------------------------------------------------------
// Tasks.

namespace detail {

struct TaskCore;

// The executor every task runs on: the loop's executor plus the task it belongs
// to, made current around every handler so that task-local values and
// current_task() follow the coroutine across its suspensions.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskCore> core) : inner_(std::move(inner)), core_(std::move(core)) {}

  template <class F>
  void execute(F&& f) const;

  bool operator==(const TaskExecutor& other) const noexcept { return inner_ == other.inner_ && core_ == other.core_; }
  bool operator!=(const TaskExecutor& other) const noexcept { return !(*this == other); }

  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), core_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), core_};
  }

  const std::shared_ptr<TaskCore>& core() const { return core_; }

 private:
  template <class>
  friend class TaskExecutor;
  Inner inner_;
  std::shared_ptr<TaskCore> core_;
};

struct TaskCore : std::enable_shared_from_this<TaskCore> {
  explicit TaskCore(std::string n, Context ctx) : name(std::move(n)), context(std::move(ctx)) {}
  virtual ~TaskCore();

  std::string name;
  Context context;
  asio::cancellation_signal signal;
  bool started = false;
  bool finished = false;
  bool was_cancelled = false;
  bool cancel_requested = false;
  std::exception_ptr error;
  std::vector<std::function<void()>> done_callbacks;
  WaitList joiners;

  void finish();  // marks done, wakes joiners, schedules done-callbacks
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskCore {
  using TaskCore::TaskCore;
};

// The task whose handler is running on this thread, or null.
TaskCore*& current_task_slot();

// Restores the previous current task and context when it leaves scope.
class TaskScope {
 public:
  explicit TaskScope(TaskCore* core);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskCore* prev_task_;
  Context* prev_slot_;
};

template <class Inner>
template <class F>
void TaskExecutor<Inner>::execute(F&& f) const {
  inner_.execute([core = core_, fn = std::forward<F>(f)]() mutable {
    TaskScope scope(core.get());
    std::move(fn)();
  });
}

// Whether the error is asio's way of saying that an operation was cancelled.
bool is_abort(const std::exception_ptr& e);

// Task-wide registry of unfinished tasks, so that run() can cancel what is left.
void register_task(const std::shared_ptr<TaskCore>& core);
void unregister_task(TaskCore* core);
std::vector<std::shared_ptr<TaskCore>> live_tasks();
void forget_tasks();

// Posts `fn` to the loop (no current task).
void post_to_loop(std::function<void()> fn);

// Completion handler of a spawned task: owns nothing but the slot's signal.
struct SpawnCompletion {
  std::shared_ptr<TaskCore> core;
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return core->signal.slot(); }
  void operator()(std::exception_ptr) const {}
};

}  // namespace detail

// A handle on a spawned task, of any result type.
class TaskRef {
 public:
  TaskRef() = default;
  explicit TaskRef(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  // Requests cancellation. False when the task has already finished.
  bool cancel();
  bool done() const;
  bool cancelled() const;
  const std::string& name() const;
  // The failure the task ended with (null when it succeeded, was cancelled or runs).
  std::exception_ptr exception() const;
  // `fn` runs on the loop soon after the task finishes (at once-scheduled when it has).
  void add_done_callback(std::function<void(TaskRef)> fn);
  // Waits for the task to finish without cancelling it and without its outcome.
  Task<void> wait_done() const;

  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const TaskRef& other) const { return core_ == other.core_; }
  const std::shared_ptr<detail::TaskCore>& core() const { return core_; }

 protected:
  std::shared_ptr<detail::TaskCore> core_;
};

// The running task, or an empty handle outside tasks.
TaskRef current_task();

template <class T = void>
class Handle : public TaskRef {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::TaskState<T>> st) : TaskRef(st) {}

  // The result: throws the task's failure, Cancelled, or InvalidStateError while it runs.
  T result() const;

  // Awaits the task. Cancelling the awaiter cancels the task, waits for it to
  // unwind, then raises Cancelled in the awaiter.
  Task<T> join() const;
  // Awaits the task; cancelling the awaiter leaves the task running.
  Task<T> shielded() const;

 private:
  detail::TaskState<T>& state() const { return static_cast<detail::TaskState<T>&>(*core_); }
};

namespace detail {

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::post(asio::use_awaitable);
  st->started = true;
  try {
    co_await checkpoint();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      st->value.emplace(co_await std::move(body));
    }
  } catch (const Cancelled&) {
    st->was_cancelled = true;
  } catch (...) {
    auto e = std::current_exception();
    if (st->cancel_requested && is_abort(e)) {
      st->was_cancelled = true;
    } else {
      st->error = e;
    }
  }
  st->finish();
}

template <class F>
Task<void> run_callable(F fn) {
  co_await fn();
}

template <class T>
Handle<T> start(Task<T> body, std::string name) {
  auto st = std::make_shared<TaskState<T>>(std::move(name), current_context());
  register_task(st);
  TaskExecutor<asio::io_context::executor_type> ex(Loop::current().executor(), st);
  asio::co_spawn(asio::any_io_executor(ex), run_task<T>(st, std::move(body)), SpawnCompletion{st});
  return Handle<T>(st);
}

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T, asio::any_io_executor>> {
  using type = T;
};

}  // namespace detail

// Starts `body` as a task. Its first step runs after the caller next yields.
template <class T>
Handle<T> spawn(Task<T> body, std::string name = "Task") {
  return detail::start<T>(std::move(body), std::move(name));
}

// Starts the coroutine `fn()` as a task. The callable is kept alive in the
// task's frame, so a capturing lambda is safe here.
template <class F>
  requires std::is_invocable_v<F&>
auto spawn(F fn, std::string name = "Task") {
  using Aw = std::invoke_result_t<F&>;
  using T = typename detail::AwaitableValue<Aw>::type;
  if constexpr (std::is_void_v<T>) {
    return detail::start<void>(detail::run_callable(std::move(fn)), std::move(name));
  } else {
    auto wrap = [](F f) -> Task<T> { co_return co_await f(); };
    return detail::start<T>(wrap(std::move(fn)), std::move(name));
  }
}

// Sleeps; cancellable.
Task<void> sleep(Duration d);

// Lets every other ready handler run once (asyncio.sleep(0)); cancellable.
Task<void> yield_now();

// Runs `main` as the first task until it finishes, then cancels every task
// still running and lets them unwind; returns main's result or raises its failure.
template <class T>
T run(Loop& loop, Task<T> main);

// The same on a loop of its own, made for this call and gone after it (asyncio.run).
template <class T>
T run(Task<T> main);

// ---------------------------------------------------------------------------
// Implementation of the templates above.

template <class F>
decltype(auto) run_in_context(Context ctx, F&& fn) {
  Context& slot = detail::current_context_slot();
  struct Restore {
    Context& slot;
    Context saved;
    ~Restore() { slot = std::move(saved); }
  } restore{slot, std::exchange(slot, std::move(ctx))};
  return std::forward<F>(fn)();
}

namespace detail {
// What a wait for a task does when the waiter is cancelled.
enum class OnCancel {
  CANCEL_TASK,  // cancel the task, wait for it to unwind, raise Cancelled
  RAISE,        // raise Cancelled at once; the task runs on
  IGNORE,       // keep waiting; the cancel stays pending
};
Task<void> wait_core_done(std::shared_ptr<TaskCore> core, OnCancel mode);

template <class T>
T take_result(const TaskState<T>& st) {
  if (!st.finished) {
    throw InvalidStateError("Result is not set.");
  }
  if (st.was_cancelled) {
    throw Cancelled{};
  }
  if (st.error) {
    std::rethrow_exception(st.error);
  }
  if constexpr (!std::is_void_v<T>) {
    return *st.value;
  }
}

template <class T>
Task<T> join_task(std::shared_ptr<TaskState<T>> st, OnCancel mode) {
  co_await wait_core_done(st, mode);
  co_return take_result<T>(*st);
}
}  // namespace detail

template <class T>
T Handle<T>::result() const {
  return detail::take_result<T>(state());
}

template <class T>
Task<T> Handle<T>::join() const {
  return detail::join_task<T>(std::static_pointer_cast<detail::TaskState<T>>(core_), detail::OnCancel::CANCEL_TASK);
}

template <class T>
Task<T> Handle<T>::shielded() const {
  return detail::join_task<T>(std::static_pointer_cast<detail::TaskState<T>>(core_), detail::OnCancel::RAISE);
}

namespace detail {
void run_loop_until(Loop& loop, const std::shared_ptr<TaskCore>& core);
void drain_loop(Loop& loop);
}  // namespace detail

template <class T>
T run(Loop& loop, Task<T> main) {
  auto h = spawn(std::move(main), "main");
  detail::run_loop_until(loop, h.core());
  detail::drain_loop(loop);
  return h.result();
}

template <class T>
T run(Task<T> main) {
  Loop loop;
  return run(loop, std::move(main));
}

}  // namespace aio

QUARVO_EXPORT_END
