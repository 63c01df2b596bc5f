/*
 * Keeps the process-wide Billing entries and calls the balance gate only when one is installed.
 */
#include "quarvo/neighbours.hpp"

#include <set>
#include <stdexcept>

namespace quarvo::neighbours {

Billing& billing() {
  static Billing services;
  return services;
}

aio::Task<bool> ensure_balance() {
  if (auto& f = billing().ensure_balance) co_return co_await f();
  co_return false;
}

}  // namespace quarvo::neighbours
