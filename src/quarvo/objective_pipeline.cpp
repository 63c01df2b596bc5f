#include "quarvo/objective_pipeline.hpp"

#include <utility>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/pick_documents.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::objective_pipeline {

namespace {

logger::Logger log() { return logger::get("quarvo.objective_pipeline"); }

}  // namespace

void _reset_goal_authorizations() {
  WorkflowState& workflow = get_workflow_state();
  workflow.issue.yolo = false;
  workflow.approved_mcp_invocations.clear();
  workflow.approved_shell_commands.clear();
}

void _restore_objective_pipeline_input() {
  if (!get_workflow_state().epic_input_restoration_owned) receive_command();
}

aio::Task<void> run_pick_documents() {
  get_state().tui->disable_input(get_workflow_state().issue.files.empty() ? "Identifying relevant files"
                                                                          : "Recompiling list of relevant files");
  std::vector<std::string> selection = co_await pick_documents::pick_documents(get_workflow_state().issue);
  if (selection.empty()) {
    log()->info("No files selected in first attempt. Retrying file selection.");
    selection = co_await pick_documents::pick_documents(get_workflow_state().issue);
  }
  get_workflow_state().issue.files = selection;
  log()->info("Relevant files: {}", pytext::py_repr(nlohmann::ordered_json(selection)));
  if (selection.empty()) {
    cout("\nNo relevant files identified.", "yellow");
    co_return;
  }
  cout("\nRelevant files:", "bold");
  for (const std::string& path : selection) cout("  - " + path, "blue");
}

}  // namespace quarvo::objective_pipeline
