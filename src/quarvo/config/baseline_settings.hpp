#pragma once

// The default maps of the project settings file and the user settings file.
// Never changed; every user takes a copy.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

// linting, testing, building, auto_commit, dev_rate, ignore_files.
extern const nlohmann::ordered_json DEFAULT_PROJECT_CONFIG;

// login, balance. No "logging" and no "token".
extern const nlohmann::ordered_json DEFAULT_USER_SETTINGS;

}  // namespace quarvo::config

QUARVO_EXPORT_END
