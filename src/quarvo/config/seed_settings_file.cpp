/*
 * Writes the default project settings as indented JSON to the project root's settings file, only
 * when nothing exists there.
 */
#include "quarvo/config/seed_settings_file.hpp"

#include "platform/pytext/json.hpp"
#include "quarvo/config/baseline_settings.hpp"
#include "quarvo/config/seed_file.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"

namespace quarvo::config {

void seed_settings_file() {
  // The lambda runs inside seed_file's try block, so a serialization failure is logged as a
  // warning instead of propagating.
  detail::seed_file(get_project_state().project_root / env::PROJECT_RC_FILE, [] {
    pytext::DumpOptions opts;
    // This matches the two-space indent the settings store uses when it saves this file.
    opts.indent = 2;
    return pytext::json_dumps(DEFAULT_PROJECT_CONFIG, opts);
  });
}

}  // namespace quarvo::config
