#pragma once

// Identifiers of the cloud deployment: the cloud project's web-SDK
// configuration and the region of its functions. Every value is supplied by
// the build; nothing here checks them.

#include <string>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::skyvault_settings {

// Exactly seven entries, in this order: apiKey, authDomain, projectId,
// storageBucket, messagingSenderId, appId, measurementId.
extern const nlohmann::ordered_json SKYVAULT_SETTINGS;

// Each equals its entry of SKYVAULT_SETTINGS.
extern const std::string SKYVAULT_API_KEY;
extern const std::string SKYVAULT_AUTH_DOMAIN;
extern const std::string SKYVAULT_PROJECT_ID;
extern const std::string SKYVAULT_STORAGE_BUCKET;
extern const std::string SKYVAULT_MESSAGING_SENDER_ID;
extern const std::string SKYVAULT_APP_ID;
// The web app's measurement id; separate from quarvo::env::GA_MEASUREMENT_ID.
extern const std::string GA_MEASUREMENT_ID;

// Region of the cloud functions (not part of the map).
extern const std::string SKYVAULT_REGION;

}  // namespace quarvo::skyvault_settings

QUARVO_EXPORT_END
