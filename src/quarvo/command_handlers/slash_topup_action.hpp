#pragma once

// The "/add-funds <amount>" command: charges the saved card at once, or, when
// no card is saved, opens a hosted checkout page for the amount.

#include <optional>
#include <string>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// `amount_str` is the first word after the command, or none.
aio::Task<void> slash_topup_action(std::optional<std::string> amount_str);

// Charges `amount_cents` to the saved card as a payment the user asked for;
// prints the outcome in one line and sends one analytics event.
aio::Task<void> take_manual_payment(std::string user_id, std::string id_token, long long amount_cents);

// Registers slash_topup_action as the background handler of "/add-funds".
void register_slash_topup_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
