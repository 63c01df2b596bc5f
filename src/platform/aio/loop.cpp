#include <algorithm>
#include <thread>

#include "platform/aio/core.hpp"

namespace aio {
namespace {

Loop*& current_loop() {
  static Loop* loop = nullptr;
  return loop;
}

std::size_t pool_size(std::size_t workers) {
  if (workers != 0) {
    return workers;
  }
  // As Python's default executor: the processor count + 4, at most 32.
  std::size_t cpus = std::max(1U, std::thread::hardware_concurrency());
  return std::min<std::size_t>(32, cpus + 4);
}

}  // namespace

Loop::Loop(std::size_t workers)
    : io_(std::make_unique<asio::io_context>()),
      pool_(std::make_unique<asio::thread_pool>(pool_size(workers))),
      inbox_(std::make_shared<detail::LoopInbox>(*io_)),
      previous_(current_loop()) {
  current_loop() = this;
}

Loop::~Loop() {
  pool_->join();
  // Work still running on threads of its own finds the loop gone.
  inbox_->close();
  // Destroying the context destroys the frames of tasks that never finished.
  io_.reset();
  detail::forget_tasks();
  current_loop() = previous_;
}

Loop& Loop::current() {
  Loop* loop = current_loop();
  if (loop == nullptr) {
    throw std::logic_error("no event loop");
  }
  return *loop;
}

namespace detail {

void post_to_loop(std::function<void()> fn) { asio::post(Loop::current().executor(), std::move(fn)); }

void run_loop_until(Loop& loop, const std::shared_ptr<TaskCore>& core) {
  auto& io = loop.context();
  auto guard = asio::make_work_guard(io);
  io.restart();
  while (!core->finished) {
    if (io.run_one() == 0) {
      break;
    }
  }
}

void drain_loop(Loop& loop) {
  auto& io = loop.context();
  for (auto& task : live_tasks()) {
    TaskRef(task).cancel();
  }
  io.restart();
  // Runs until the cancelled tasks have unwound and nothing else is queued.
  while (!live_tasks().empty() || io.poll() != 0) {
    if (io.run_one() == 0) {
      break;
    }
  }
}

}  // namespace detail
}  // namespace aio
