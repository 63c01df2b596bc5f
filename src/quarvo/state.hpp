#pragma once

// The process-wide registry of the session record. The launcher registers the
// record once with init_state; every module then reaches it, or one of its
// sub-records, through the getters. The getters hand out the registered record
// itself, never a copy.

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/live_context.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Registers `state`. Throws std::runtime_error "Session state has already been
// initialized." when a record is registered already (which stays registered).
// A null `state` leaves the registry unset.
void init_state(std::shared_ptr<LiveContext> state);

// Each throws std::runtime_error "Session state has not been initialized."
// while no record is registered.
LiveContext& get_state();
ProjectState& get_project_state();
ChatState& get_chat_state();
WorkflowState& get_workflow_state();
Issue& get_issue();

namespace detail {
// Unregisters the record. For tests only.
void reset_state_for_tests();
}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
