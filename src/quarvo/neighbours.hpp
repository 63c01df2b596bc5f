#pragma once

// Services that the model request path uses from subsystems built as modules
// of their own (billing). Each such module installs its entries when it loads;
// tests install doubles. While an entry is unset the request path behaves as
// it does when that subsystem has nothing to offer: no automatic top-up.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/enums.hpp"

namespace quarvo::neighbours {

using Json = nlohmann::ordered_json;

struct Billing {
  // The balance gate: true when the user may continue (after an automatic top-up if needed).
  std::function<aio::Task<bool>()> ensure_balance;
};

Billing& billing();

// ---- calls with the behaviour of an unset entry ----

// Unset: false (no automatic top-up can be made).
aio::Task<bool> ensure_balance();

}  // namespace quarvo::neighbours
