#pragma once

// The product's start-up registrations: the model tools, the command
// tracker, the sign-in check and every command handler.

namespace quarvo::app {

// Registers them all; call once, after the session record is set.
void register_services();

}  // namespace quarvo::app
