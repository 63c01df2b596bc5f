/*
 * Defines the two default JSON maps, one for the project settings file and one for the user
 * settings file. They are ordered maps, so saved files list the keys in the order written here.
 */
#include "quarvo/config/baseline_settings.hpp"

#include "quarvo/env.hpp"

namespace quarvo::config {

using nlohmann::ordered_json;

// Every feature starts disabled with empty commands, and dev_rate is null. .quarvoignore is listed
// before .gitignore.
const ordered_json DEFAULT_PROJECT_CONFIG = {
    {"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}},
    {"testing", {{"enabled", false}, {"command", ""}}},
    {"building", {{"enabled", false}, {"command", ""}}},
    {"auto_commit", false},
    {"dev_rate", nullptr},
    {"ignore_files", ordered_json::array({".quarvoignore", ".gitignore"})},
};

// The balance numbers come from env constants rather than literals.
const ordered_json DEFAULT_USER_SETTINGS = {
    {"login", {{"auto", true}}},
    {"balance",
     {
         {"auto_charge", true},
         {"charge_amount", env::DEFAULT_CHARGE_AMOUNT},
         {"trigger_balance", env::DEFAULT_TRIGGER_BALANCE},
         {"charge_cooldown", env::AUTO_CHARGE_COOLDOWN_SECONDS},
     }},
};

}  // namespace quarvo::config
