#pragma once

// The slash-command handler registry. Each handler module registers its
// handler function here under the function's name at start-up; the command
// router looks handlers up by that name.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::command_handlers {

using WordList = std::optional<std::vector<std::string>>;

// What a handler receives, as its routing row says: nothing, the first
// parameter (or none), or a word list (the parameter list, or the submitted
// lines for "/login"; none when absent).
using HandlerArgument = std::variant<std::monostate, std::optional<std::string>, WordList>;

// A handler run in place; its result is dropped.
using DirectHandler = std::function<void(const HandlerArgument&)>;
// A handler whose coroutine is started as a background task.
using BackgroundHandler = std::function<aio::Task<void>(HandlerArgument)>;
using Handler = std::variant<DirectHandler, BackgroundHandler>;

// Registers (or replaces) the handler called `name`, e.g. "slash_guide_action".
void register_handler(std::string name, Handler handler);
// Removes the handler called `name`; no error when there is none.
void unregister_handler(std::string_view name);
// The handler called `name`; std::logic_error when no module registered it
// (start-up registers every routed handler).
const Handler& handler(std::string_view name);

}  // namespace quarvo::command_handlers

QUARVO_EXPORT_END
