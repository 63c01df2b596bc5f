#pragma once

// Runs `task` in a task of its own, cancels it after `delay`, and tells
// whether awaiting it then raised the cancellation.

#include <chrono>
#include <string>
#include <utility>

#include "platform/aio/aio.hpp"

namespace test_support {

template <class T>
aio::Task<bool> cancelled_after(aio::Task<T> task, std::chrono::milliseconds delay) {
  auto handle = aio::spawn(std::move(task), "cancelled_after");
  co_await aio::sleep(delay);
  handle.cancel();
  try {
    co_await handle.join();
  } catch (const aio::Cancelled&) {
    co_return true;
  }
  co_return false;
}

}  // namespace test_support
