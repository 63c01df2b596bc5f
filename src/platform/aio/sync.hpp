#pragma once

// Synchronisation between tasks on the loop: Future, Event, Lock, Semaphore, Queue.
// All are loop-thread only; from another thread, post to the loop first.

#include <deque>

#include "platform/aio/core.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace aio {

// A result set later by a handler: asyncio.Future.
template <class T = void>
class Future {
  struct State {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool cancelled = false;
    WaitList waiters;
    bool done() const { return value.has_value() || error || cancelled; }
  };

 public:
  Future() : s_(std::make_shared<State>()) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  bool set_result(U v) {
    if (s_->done()) {
      return false;
    }
    s_->value.emplace(std::move(v));
    s_->waiters.notify_all();
    return true;
  }

  template <class U = T>
    requires std::is_void_v<U>
  bool set_result() {
    if (s_->done()) {
      return false;
    }
    s_->value.emplace(true);
    s_->waiters.notify_all();
    return true;
  }

  bool set_exception(std::exception_ptr e) {
    if (s_->done()) {
      return false;
    }
    s_->error = std::move(e);
    s_->waiters.notify_all();
    return true;
  }

  // Cancels the future: its awaiters raise Cancelled. False when already done.
  bool cancel() {
    if (s_->done()) {
      return false;
    }
    s_->cancelled = true;
    s_->waiters.notify_all();
    return true;
  }

  bool done() const { return s_->done(); }
  bool cancelled() const { return s_->cancelled; }
  // Copies share one state; equal when they are the same future.
  bool operator==(const Future& other) const { return s_ == other.s_; }

  // The result; raises the failure, Cancelled, or InvalidStateError while pending.
  T result() const { return take(*s_); }

  // Awaits the result. When the awaiter is cancelled, the future is cancelled too.
  Task<T> wait() const { return wait_impl(s_, true); }
  // Awaits the result; cancelling the awaiter leaves the future pending.
  Task<T> wait_shielded() const { return wait_impl(s_, false); }

 private:
  static T take(const State& s) {
    if (s.cancelled) {
      throw Cancelled{};
    }
    if (s.error) {
      std::rethrow_exception(s.error);
    }
    if (!s.value) {
      throw InvalidStateError("Result is not set.");
    }
    if constexpr (!std::is_void_v<T>) {
      return *s.value;
    }
  }

  static Task<T> wait_impl(std::shared_ptr<State> s, bool cancel_with_awaiter) {
    while (!s->done()) {
      try {
        co_await s->waiters.wait();
      } catch (const Cancelled&) {
        if (cancel_with_awaiter && !s->done()) {
          s->cancelled = true;
          s->waiters.notify_all();
        }
        throw;
      }
    }
    co_return take(*s);
  }

  std::shared_ptr<State> s_;
};

// asyncio.Event.
class Event {
 public:
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  Task<void> wait();

 private:
  bool set_ = false;
  WaitList waiters_;
};

// A FIFO mutual-exclusion lock. `co_await lock.acquire()` gives a guard that
// releases on destruction; ownership is handed straight to the next waiter.
class Lock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Lock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_ != nullptr) {
        std::exchange(lock_, nullptr)->release();
      }
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    Lock* lock_ = nullptr;
  };

  Task<Guard> acquire();
  bool try_acquire();
  void release();
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  WaitList waiters_;
};

// A counting semaphore; `co_await sem.acquire()` gives a permit that releases on destruction.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : sem_(s) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_ != nullptr) {
        std::exchange(sem_, nullptr)->release();
      }
    }

   private:
    Semaphore* sem_ = nullptr;
  };

  explicit Semaphore(std::size_t value = 1) : value_(value) {}
  Task<Permit> acquire();
  bool try_acquire();
  void release();
  std::size_t value() const { return value_; }
  bool locked() const { return value_ == 0; }

 private:
  std::size_t value_;
  WaitList waiters_;
};

class QueueFull : public std::runtime_error {
 public:
  QueueFull() : std::runtime_error("queue is full") {}
};

// asyncio.Queue: FIFO, bounded when `maxsize` > 0.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t maxsize = 0) : maxsize_(maxsize) {}

  Task<void> put(T item) {
    while (full()) {
      co_await putters_.wait();
    }
    push(std::move(item));
  }

  Task<T> get() {
    while (items_.empty()) {
      co_await getters_.wait();
    }
    co_return pop();
  }

  bool try_put(T item) {
    if (full()) {
      return false;
    }
    push(std::move(item));
    return true;
  }

  std::optional<T> try_get() {
    if (items_.empty()) {
      return std::nullopt;
    }
    return pop();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return maxsize_ > 0 && items_.size() >= maxsize_; }
  std::size_t maxsize() const { return maxsize_; }

 private:
  void push(T item) {
    items_.push_back(std::move(item));
    getters_.notify_one();
  }
  T pop() {
    T item = std::move(items_.front());
    items_.pop_front();
    putters_.notify_one();
    return item;
  }

  std::size_t maxsize_;
  std::deque<T> items_;
  WaitList getters_;
  WaitList putters_;
};

}  // namespace aio

QUARVO_EXPORT_END
