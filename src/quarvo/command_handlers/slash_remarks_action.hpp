#pragma once

// The "/feedback" command: asks the signed-in user for free text and stores
// it as a new document of the "feedback" collection of the document database.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/command_handlers.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

// Asks for the text (input mode WAITING_FOR_TEXT), trims it, keeps at most
// FEEDBACK_LIMIT characters and writes the document. Every end after the
// prompt returns the window to command input; cancellation and failures are
// told in one line (or logged) and not raised. The argument is not read.
aio::Task<void> slash_remarks_action(HandlerArgument argument);

// Registers slash_remarks_action as the background handler of "/feedback".
void register_slash_remarks_action();

// The most characters (code points) of feedback stored.
inline constexpr std::size_t FEEDBACK_LIMIT = 5000;

namespace detail {

// "2025-03-04T05:06:07.089Z": UTC, milliseconds truncated, always three digits.
std::string feedback_timestamp(std::chrono::system_clock::time_point when);

}  // namespace detail

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
