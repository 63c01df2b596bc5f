#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/visibility.hpp"
#include "quarvo/env.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::logger {

using Logger = std::shared_ptr<spdlog::logger>;
using Level = spdlog::level::level_enum;

inline constexpr const char* ROOT_LOGGER_NAME = "root";

// The process-wide default logger.
Logger root();

// The logger named after a module ("quarvo.db"). Every logger, made before or
// after setup_logging, writes to the same sinks as the root logger.
Logger get(const std::string& name);

// Sends every logger's records at `level` and above to the log file `file`
// (appended; relative names are taken from the working directory). Calling it
// again replaces the file. Throws when the file cannot be opened.
void setup_logging(Level level, const std::filesystem::path& file = std::filesystem::path(env::LOG_FILE));

// Starts copying the records whose message begins with "[TOOL]" to `file`.
// Safe to call when already on; failures are logged, never raised.
void setup_tool_call_logging(const std::filesystem::path& file = std::filesystem::path(env::TOOL_CALL_LOG_FILE));

// Stops the tool-call log. Safe to call when it is off.
void stop_tool_call_logging();

// Whether the tool-call log is on.
bool tool_call_logging_enabled();

}  // namespace quarvo::logger

QUARVO_EXPORT_END
