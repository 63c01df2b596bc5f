/*
 * Writes the baseline exclusion patterns into the project ignore file, but only when nothing
 * exists at that path.
 */
#include "quarvo/config/seed_exclusion_list.hpp"

#include <string>

#include "quarvo/config/baseline_exclusions.hpp"
#include "quarvo/config/seed_file.hpp"
#include "quarvo/env.hpp"
#include "quarvo/state.hpp"

namespace quarvo::config {

void seed_exclusion_list() {
  // The baseline already ends with a newline, so the extra one leaves the file ending in a blank
  // line.
  detail::seed_file(get_project_state().project_root / env::PROJECT_IGNORE_FILE,
                    [] { return std::string(BASELINE_EXCLUSIONS) + "\n"; });
}

}  // namespace quarvo::config
