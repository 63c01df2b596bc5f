#pragma once

// The "/auto-charge [on|off|status] [charge_amount trigger_balance]" command:
// shows and changes the automatic top-up settings ("balance" of the user
// settings), which the balance gate reads afresh at every check.

#include <string>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

void slash_autopay_action(const std::vector<std::string>& params);

// Registers slash_autopay_action as the direct handler of "/auto-charge".
void register_slash_autopay_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
