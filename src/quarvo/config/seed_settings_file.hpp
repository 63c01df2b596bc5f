#pragma once

#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config {

// Writes .quarvorc with the default project settings in the project root,
// only when nothing of that name exists there. A write failure is logged as a
// warning, never raised; the registry's error reaches the caller.
void seed_settings_file();

}  // namespace quarvo::config

QUARVO_EXPORT_END
