#include "quarvo/live_context.hpp"

#include <type_traits>

namespace quarvo {

// Every record can be made with no arguments; the session record is never
// copied, so there is only ever the one the launcher registers.
static_assert(std::is_default_constructible_v<ProjectState>);
static_assert(std::is_default_constructible_v<WorkflowState>);
static_assert(std::is_default_constructible_v<LiveContext>);
static_assert(!std::is_copy_constructible_v<LiveContext>);

}  // namespace quarvo
