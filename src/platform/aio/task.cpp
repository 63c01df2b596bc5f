/*
 * Keeps, per thread, which task is running and whose context is current, holds the registry of
 * live tasks, and gives the cancellation points that tasks await. A TaskScope installs a task's
 * core and context in the thread-locals and restores the previous ones when destroyed. A finishing
 * task wakes its joiners, posts its done-callbacks to the loop and leaves the registry.
 * checkpoint, sleep and yield_now turn a pending asio cancellation into Cancelled, and TaskRef
 * reads and signals a shared core.
 */
#include <unordered_map>
#include "platform/aio/asio.hpp"

#include "platform/aio/core.hpp"

namespace aio {
namespace detail {
namespace {

// Null when no task runs on this thread; tl_slot then stays null and the context falls back to
// tl_ambient.
thread_local TaskCore* tl_task = nullptr;
thread_local Context tl_ambient;
thread_local Context* tl_slot = nullptr;

// The live tasks, keyed by their core so that a finishing task is found at once.
std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>>& registry() {
  // Allocated once and never deleted, so it is still usable while static objects are destroyed.
  static auto* tasks = new std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>>();
  return *tasks;
}

}  // namespace

Context& current_context_slot() { return tl_slot != nullptr ? *tl_slot : tl_ambient; }

TaskCore*& current_task_slot() { return tl_task; }

// Scopes nest: each saves the outer task and slot and its destructor restores them, so scopes must
// end in reverse order.
TaskScope::TaskScope(TaskCore* core) : prev_task_(tl_task), prev_slot_(tl_slot) {
  tl_task = core;
  tl_slot = core != nullptr ? &core->context : nullptr;
}

TaskScope::~TaskScope() {
  tl_task = prev_task_;
  tl_slot = prev_slot_;
}

TaskCore::~TaskCore() = default;

// finished is set before joiners are woken so that their wait loops see it and stop; callbacks are
// posted, never run inside this call.
void TaskCore::finish() {
  finished = true;
  joiners.notify_all();
  auto callbacks = std::move(done_callbacks);
  done_callbacks.clear();
  for (auto& cb : callbacks) {
    post_to_loop(std::move(cb));
  }
  unregister_task(this);
}

// True for asio's operation_aborted, for operation_canceled, and for any error in the
// "asio.channel" category; false for every other exception.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted ||
           err.code() == boost::system::errc::make_error_code(boost::system::errc::operation_canceled) ||
           std::string_view(err.code().category().name()) == "asio.channel";
  } catch (...) {
    return false;
  }
}

void register_task(const std::shared_ptr<TaskCore>& core) { registry().emplace(core.get(), core); }

void unregister_task(TaskCore* core) { registry().erase(core); }

void forget_tasks() { registry().clear(); }

// A copy, so callers may cancel tasks, and so change the registry, while walking it.
std::vector<std::shared_ptr<TaskCore>> live_tasks() {
  std::vector<std::shared_ptr<TaskCore>> out;
  out.reserve(registry().size());
  for (const auto& [core, task] : registry()) out.push_back(task);
  return out;
}

// RAISE rethrows the first Cancelled at once. Otherwise the task is cancelled and the wait goes on
// uncancellable until it finishes, then Cancelled is thrown. IGNORE waits uncancellably
// throughout.
Task<void> wait_core_done(std::shared_ptr<TaskCore> core, OnCancel mode) {
  bool cancelled = false;
  while (!core->finished) {
    try {
      co_await core->joiners.wait(mode != OnCancel::IGNORE && !cancelled);
    } catch (const Cancelled&) {
      if (mode == OnCancel::RAISE) {
        throw;
      }
      cancelled = true;
      TaskRef(core).cancel();
    }
  }
  if (cancelled) {
    throw Cancelled{};
  }
}

}  // namespace detail

Context current_context() { return detail::current_context_slot(); }

Task<void> checkpoint() {
  // Resetting the state keeps later awaits in the same coroutine from seeing the same cancel
  // again.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state();
    throw Cancelled{};
  }
}

Task<void> sleep(Duration d) {
  co_await checkpoint();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec, so a cancel that aborted the timer raises Cancelled rather than
  // system_error.
  co_await checkpoint();
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

Task<void> yield_now() {
  co_await checkpoint();
  // Requeues the coroutine behind handlers already queued, so they run first.
  co_await asio::post(asio::use_awaitable);
  co_await checkpoint();
}

bool TaskRef::cancel() {
  if (!core_ || core_->finished) {
    return false;
  }
  core_->cancel_requested = true;
  core_->signal.emit(asio::cancellation_type::terminal);
  return true;
}

bool TaskRef::done() const { return core_ && core_->finished; }

bool TaskRef::cancelled() const { return core_ && core_->finished && core_->was_cancelled; }

const std::string& TaskRef::name() const {
  static const std::string empty;
  return core_ ? core_->name : empty;
}

std::exception_ptr TaskRef::exception() const { return core_ ? core_->error : nullptr; }

// core_ must not be null here. The callback is posted even when the task is already finished.
void TaskRef::add_done_callback(std::function<void(TaskRef)> fn) {
  auto call = [fn = std::move(fn), self = *this]() {
    // A failing callback must not stop the loop; as in asyncio it is dropped.
    try {
      fn(self);
    } catch (const std::exception&) {
      // Dropped on purpose, as asyncio drops a failing done-callback.
    }
  };
  if (core_->finished) {
    detail::post_to_loop(std::move(call));
  } else {
    core_->done_callbacks.emplace_back(std::move(call));
  }
}

Task<void> TaskRef::wait_done() const { return detail::wait_core_done(core_, detail::OnCancel::RAISE); }

TaskRef current_task() {
  auto* core = detail::current_task_slot();
  if (core == nullptr) {
    return {};
  }
  // Needs the core to be owned by a shared_ptr.
  return TaskRef(core->shared_from_this());
}

}  // namespace aio
