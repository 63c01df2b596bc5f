/*
 * Checks at build time that the private project files sit under QUARVO_DIR, and fixes
 * MAX_AI_WORKERS once, at static initialisation, from the processor count.
 */
#include "quarvo/env.hpp"

#include <thread>

namespace quarvo::env {
namespace {

// A '/' must follow the prefix, so ".quarvo" alone or ".quarvox/a" fails.
constexpr bool derived_from_quarvo_dir(std::string_view path) {
  return path.size() > QUARVO_DIR.size() && path.substr(0, QUARVO_DIR.size()) == QUARVO_DIR &&
         path[QUARVO_DIR.size()] == '/';
}
static_assert(derived_from_quarvo_dir(SUMMARIES_DB));
static_assert(derived_from_quarvo_dir(LAST_GOAL_FILE));
static_assert(derived_from_quarvo_dir(LAST_PROPOSAL_FILE));
static_assert(derived_from_quarvo_dir(PREV_GOAL_CONTEXT_FILE));

std::optional<unsigned> processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when unknown, which max_ai_workers turns into 10.
  return n == 0 ? std::nullopt : std::optional<unsigned>(n);
}

}  // namespace

const int MAX_AI_WORKERS = detail::max_ai_workers(processor_count());

}  // namespace quarvo::env
