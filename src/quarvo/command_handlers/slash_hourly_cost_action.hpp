#pragma once

// The "/dev-rate" command: shows the developer hourly rate, or sets dev_rate
// of .quarvorc.

#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// /dev-rate [rate]. Without a rate it shows the current one; a rate must be a
// finite decimal number above zero and is stored as typed, unrounded. Prints
// its lines; a .quarvorc that could not be read is never written over.
void slash_hourly_cost_action(const HandlerArgument& params);

// Registers slash_hourly_cost_action as the direct handler of "/dev-rate".
void register_slash_hourly_cost_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
