#pragma once

// The "/payment-details" command: opens the payment processor's hosted page on
// which the user saves or replaces the card for top-ups.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

aio::Task<void> slash_billing_card_action();

// Registers slash_billing_card_action as the background handler of "/payment-details".
void register_slash_billing_card_action();

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
