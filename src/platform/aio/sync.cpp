#include "platform/aio/sync.hpp"

namespace aio {

void Event::set() {
  set_ = true;
  waiters_.notify_all();
}

Task<void> Event::wait() {
  co_await checkpoint();
  while (!set_) {
    co_await waiters_.wait();
  }
}

// Lock and Semaphore hand ownership to the woken waiter: a waiter that is
// notified owns the lock even when a cancel reaches it before it resumes.

Task<Lock::Guard> Lock::acquire() {
  co_await checkpoint();
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  co_await waiters_.wait();
  co_return Guard(this);
}

bool Lock::try_acquire() {
  if (locked_ || !waiters_.empty()) {
    return false;
  }
  locked_ = true;
  return true;
}

void Lock::release() {
  if (!locked_) {
    throw std::logic_error("Lock is not acquired.");
  }
  if (!waiters_.notify_one()) {
    locked_ = false;
  }
}

Task<Semaphore::Permit> Semaphore::acquire() {
  co_await checkpoint();
  if (value_ > 0 && waiters_.empty()) {
    --value_;
    co_return Permit(this);
  }
  co_await waiters_.wait();
  co_return Permit(this);
}

bool Semaphore::try_acquire() {
  if (value_ == 0 || !waiters_.empty()) {
    return false;
  }
  --value_;
  return true;
}

void Semaphore::release() {
  if (!waiters_.notify_one()) {
    ++value_;
  }
}

}  // namespace aio
