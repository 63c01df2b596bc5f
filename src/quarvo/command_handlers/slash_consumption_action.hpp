#pragma once

// The "/usage" command: the session's tokens, cost, estimated savings and the
// current prepaid balance.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

aio::Task<void> slash_consumption_action();

// Registers slash_consumption_action as the background handler of "/usage".
void register_slash_consumption_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
