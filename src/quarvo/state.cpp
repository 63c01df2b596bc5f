#include "quarvo/state.hpp"

#include <stdexcept>
#include <utility>

namespace quarvo {
namespace {

// Set once at start-up, before the loop and any worker thread run; read only
// after. Never destroyed: the record lives as long as the process, and no
// static destructor can tear it down while something still uses it.
std::shared_ptr<LiveContext>& live_context() {
  static auto* registered = new std::shared_ptr<LiveContext>();
  return *registered;
}

LiveContext& registered_or_throw() {
  auto& ctx = live_context();
  if (!ctx) {
    throw std::runtime_error("Session state has not been initialized.");
  }
  return *ctx;
}

}  // namespace

void init_state(std::shared_ptr<LiveContext> state) {
  auto& ctx = live_context();
  if (ctx) {
    throw std::runtime_error("Session state has already been initialized.");
  }
  ctx = std::move(state);
}

LiveContext& get_state() { return registered_or_throw(); }
ProjectState& get_project_state() { return registered_or_throw().project; }
ChatState& get_chat_state() { return registered_or_throw().chat; }
WorkflowState& get_workflow_state() { return registered_or_throw().workflow; }
Issue& get_issue() { return registered_or_throw().workflow.issue; }

namespace detail {
void reset_state_for_tests() { live_context().reset(); }
}  // namespace detail

}  // namespace quarvo
