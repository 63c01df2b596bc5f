/*
 * Queues suspended coroutines in FIFO order, each as a node holding its completion handler and
 * that handler's executor. notify_one and notify_all complete the oldest nodes with false; a
 * cancellation slot removes its own node and completes it with true, which wait turns into
 * Cancelled. Every completion is posted to the waiter's executor.
 */
#include "platform/aio/asio.hpp"

#include "platform/aio/core.hpp"

namespace aio {

using Handler = asio::any_completion_handler<void(bool)>;

struct WaitList::Node {
  // Only ever move-constructed: any_completion_handler's move assignment
  // recurses forever in Boost 1.81.
  std::optional<Handler> handler;
  asio::any_io_executor executor;
  // Null once the node has left the list, which tells the cancellation handler not to erase it
  // again.
  WaitList* owner = nullptr;
  // Lets a cancelled node be erased in constant time.
  std::list<std::shared_ptr<Node>>::iterator pos;
};

WaitList::WaitList() = default;

WaitList::~WaitList() {
  // Waiters still pending are abandoned: their coroutines are destroyed
  // without resuming, as at loop shutdown.
  auto nodes = std::move(nodes_);
  for (auto& n : nodes) {
    n->owner = nullptr;
  }
  nodes.clear();
}

void WaitList::complete(const std::shared_ptr<Node>& node, bool cancelled) {
  Handler h(std::move(*node->handler));
  node->handler.reset();
  node->owner = nullptr;
  asio::post(node->executor, [h = std::move(h), cancelled]() mutable { std::move(h)(cancelled); });
}

void WaitList::enqueue(std::shared_ptr<Node> node, asio::cancellation_slot slot) {
  node->owner = this;
  nodes_.push_back(node);
  node->pos = std::prev(nodes_.end());
  if (slot.is_connected()) {
    // asio may leave a stale handler in the slot, so it holds the node weakly.
    slot.assign([weak = std::weak_ptr<Node>(node)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) {
        return;
      }
      auto n = weak.lock();
      // Already completed, or its list already destroyed: nothing to do.
      if (!n || !n->handler || !n->owner) {
        return;
      }
      n->owner->nodes_.erase(n->pos);
      complete(n, true);
    });
  }
}

// With cancellable false there is no checkpoint and an empty slot, so cancellation cannot remove
// the waiter.
Task<void> WaitList::wait(bool cancellable) {
  if (cancellable) {
    co_await checkpoint();
  }
  auto initiation = [this, cancellable](auto handler) {
    auto node = std::make_shared<Node>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    node->executor = asio::get_associated_executor(handler);
    node->handler.emplace(std::move(handler));
    enqueue(std::move(node), cancellable ? slot : asio::cancellation_slot());
  };
  bool cancelled =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiation, asio::use_awaitable);
  if (cancelled) {
    co_await asio::this_coro::reset_cancellation_state();
    throw Cancelled{};
  }
}

// The return value tells Lock and Semaphore whether ownership passed to a waiter.
bool WaitList::notify_one() {
  if (nodes_.empty()) {
    return false;
  }
  auto node = std::move(nodes_.front());
  nodes_.pop_front();
  complete(node, false);
  return true;
}

std::size_t WaitList::notify_all() {
  std::size_t n = 0;
  while (notify_one()) {
    ++n;
  }
  return n;
}

}  // namespace aio
