/*
 * Carries one goal or epic from typed text to a final goal_status. objective_pipeline sets the
 * mode and clears approvals, then awaits guarded_run. guarded_run checks sign-in and balance,
 * calls prep_system, attaches epic context, picks files and may clarify. It then either suggests
 * epic goals or runs the goal's steps from approach to commit. Every step reads and writes the
 * same issue through get_workflow_state(). objective_pipeline then turns a cancellation or
 * exception into a status and restores input.
 */
#include "quarvo/objective_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/assemble_ticket.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/console.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/make_project_digests.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/pick_documents.hpp"
#include "quarvo/prior_objective_background.hpp"
#include "quarvo/project_onboarding.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::objective_pipeline {

namespace {

logger::Logger log() { return logger::get("quarvo.objective_pipeline"); }

// The window's busy text; nothing without a window.
void show(std::string text) {
  if (Window* window = get_state().tui) window->disable_input(std::move(text));
}

// Puts `separator` only between parts: {"a", "b"} with ", " gives "a, b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// ---- command-line directive merge -------------------------------------------

bool& flag_of(Issue& issue, std::string_view key) {
  // Returns a reference into the issue so the caller can assign to it. An unknown key throws, and
  // merge_cli_directives_into_issue catches that, which ends its loop with earlier directives
  // already applied but never reported.
  if (key == "full_auto") return issue.full_auto;
  if (key == "yolo") return issue.yolo;
  if (key == "commit") return issue.commit;
  if (key == "no_commit") return issue.no_commit;
  if (key == "clarify") return issue.clarify;
  if (key == "no_clarify") return issue.no_clarify;
  if (key == "test") return issue.test;
  if (key == "no_test") return issue.no_test;
  if (key == "build") return issue.build;
  if (key == "no_build") return issue.no_build;
  throw std::invalid_argument("The goal record has no flag '" + std::string(key) + "'.");
}

// Tries the name as typed, then upper-cased, so "more" can still match ThinkingLevel::MORE.
template <class E>
E member_of(const Json& value, std::string_view key) {
  if (!value.is_string()) throw std::invalid_argument("The value of '" + std::string(key) + "' is not a member name.");
  const std::string& name = value.get_ref<const std::string&>();
  std::optional<E> member = enum_from_name<E>(name);
  if (!member) member = enum_from_name<E>(pytext::upper(name));
  if (!member) throw std::invalid_argument("'" + name + "' is no valid value of '" + std::string(key) + "'.");
  return *member;
}

// Sets the single-valued `key`; returns the value as listed.
std::string set_single(Issue& issue, std::string_view key, const Json& value) {
  // The returned lower-cased enum name feeds the "Applied CLI directives" line, so a typed "MORE"
  // is listed as "more".
  if (key == "thinking") {
    issue.thinking = member_of<ThinkingLevel>(value, key);
    return pytext::lower(enum_name(issue.thinking));
  }
  if (key == "llm_family") {
    const LlmFamily family = member_of<LlmFamily>(value, key);
    issue.llm_family = family;
    return pytext::lower(enum_name(family));
  }
  throw std::invalid_argument("The goal record has no single-valued key '" + std::string(key) + "'.");
}

std::vector<std::string> pattern_values(const Json& value) {
  std::vector<std::string> values;
  if (value.is_array()) {
    for (const Json& item : value) values.push_back(item.get<std::string>());
  } else {
    values.push_back(value.get<std::string>());
  }
  return values;
}

// Appends `values` to the list under `key` and to the typed list that file
// selection applies; a typed focus list that is still the match-all default
// is replaced, so the patterns narrow the selection.
void append_patterns(Issue& issue, std::string_view key, const std::vector<std::string>& values) {
  std::vector<std::string>* own = nullptr;
  std::vector<std::string>* typed = nullptr;
  // Only focus has the match-all default dropped; ignore patterns are always appended to whatever
  // is there.
  if (key == "focus") {
    own = &issue.focus;
    typed = &issue.user_lists.focus;
    if (*typed == std::vector<std::string>{"**"}) typed->clear();
  } else if (key == "ignore") {
    own = &issue.ignore;
    typed = &issue.user_lists.ignore;
  } else {
    throw std::invalid_argument("The goal record has no pattern list '" + std::string(key) + "'.");
  }
  // The same values go to both lists, so the issue's own list and the typed selection list stay in
  // step.
  own->insert(own->end(), values.begin(), values.end());
  typed->insert(typed->end(), values.begin(), values.end());
}

// ---- closing lines ------------------------------------------------------------

void print_time_saved(double dev_time) {
  // The hours are added to the session total before printing. The cost is hours times rate: 2.5 h
  // at a rate of 80 gives 200.
  get_state().usage.total_dev_time += dev_time;
  const double rate = get_dev_rate();
  const double cost_saved = dev_time * rate;
  richtext::Text line("\nPS: You saved ~" + format_hours_to_h_m(dev_time) + " of developer time, saving you ~",
                      "white");
  line.append(richtext::Text("$" + pytext::format_thousands(cost_saved, 0), "green"));
  line.append(richtext::Text(" [$" + format_dev_rate(rate) + "/h]"));
  cout(line);
}

// Steps 5 to 29 of a run: the gate, then the goal's or the epic's steps.
aio::Task<void> guarded_run(std::string user_input, bool continue_previous, bool epic,
                            std::optional<std::string> epic_text) {
  ai::claim_checkpoint_for_requests();
  const AuthState& auth = get_state().auth;
  // A missing or empty user id or token ends the run here, before any step. goal_status stays
  // unset because objective_pipeline cleared it.
  if (auth.user_id.value_or("").empty() || auth.skyvault_id_token.value_or("").empty()) {
    cout("\nYou must be logged in to use Quarvo.", "red");
    co_return;
  }
  // A failed balance check also leaves goal_status unset; only the low-balance event is tracked.
  if (!co_await balance::ensure_balance()) {
    cout("\nInsufficient balance, unable to continue.", "red");
    analytics::track_low_balance(get_state().auth.user_id);
    co_return;
  }
  // prep_system replaces the workflow issue with a freshly assembled ticket, so every later step
  // works on that new issue.
  co_await prep_system(std::move(user_input), continue_previous);
  _attach_epic_context(epic_text);
  co_await run_pick_documents();

  const Issue& issue = get_workflow_state().issue;
  const bool full_auto = issue.full_auto;
  const bool clarify = issue.clarify;
  const bool no_clarify = issue.no_clarify;
  // clarify always forces refinement. full_auto skips refinement unless clarify is set. no_clarify
  // skips it only when neither full_auto nor clarify is set, so full_auto with clarify still
  // refines.
  if (full_auto && !clarify) {
    cout("\n#full-auto directive detected. Skipping clarification step.", "yellow");
  } else if (!full_auto && !clarify && no_clarify) {
    cout("\n#no-clarify directive detected. Skipping clarification step.", "yellow");
  } else {
    co_await run_refine_objective(epic);
  }
  // Clarification answers become a section of the file-selection prompt, so files are chosen again
  // once any exist.
  if (!get_workflow_state().issue.clarification.value_or(std::vector<Clarification>{}).empty()) {
    co_await run_pick_documents();
  }

  // An epic stops after its goals are suggested; no code is written, checked or committed.
  if (epic) {
    co_await run_suggest_objectives(full_auto);
    cout("\nEpic goals created and saved. Quarv on! 🤘", "green");
    analytics::track_goal_success(get_state().auth.user_id);
    co_await balance::check_and_warn_low_balance();
    get_workflow_state().goal_status = "success";
    co_return;
  }

  // The approach step comes first because run_split_into_steps returns early without a proposal
  // and dev_time. Explanations are printed and the context file saved before the checks run, so
  // both reflect only the authoring notes.
  co_await run_suggest_approach(full_auto);
  co_await run_split_into_steps();
  co_await run_author_source();
  print_explanations();
  save_context(get_workflow_state().issue);
  co_await run_repair_checks();
  co_await run_style_check_source();
  co_await run_compile_workspace();
  co_await run_auto_commit();
  cout("\nTask completed! Quarv on! 🤘", "green");
  const std::optional<double> dev_time = get_workflow_state().issue.dev_time;
  // The time-saved line appears only for a positive dev_time.
  if (dev_time && *dev_time > 0) print_time_saved(*dev_time);
  analytics::track_goal_success(get_state().auth.user_id);
  co_await balance::check_and_warn_low_balance();
  get_workflow_state().goal_status = "success";
  // The file-list refresh is started in the background and not awaited, so the run returns without
  // waiting for it.
  background_task(aio::to_thread([] { codebase::set_project_files(); }), "refresh_project_files");
}

}  // namespace

// Runs at the start of each run, in prep_system and again at the end. Yolo mode and approved MCP
// and shell commands therefore never carry from one goal into the next.
void _reset_goal_authorizations() {
  WorkflowState& workflow = get_workflow_state();
  workflow.issue.yolo = false;
  workflow.approved_mcp_invocations.clear();
  workflow.approved_shell_commands.clear();
}

void _restore_objective_pipeline_input() {
  // When epic_input_restoration_owned is set, receive_command is not called here.
  if (!get_workflow_state().epic_input_restoration_owned) receive_command();
}

// Acts only when the CLI options hold a truthy "goal". A row's option key is its issue_key, or its
// name with '-' replaced by '_': a row named "no-commit" reads "no_commit". A directive typed in
// the goal text beats the CLI value.
void merge_cli_directives_into_issue() {
  try {
    const Json& options = get_state().cli_options;
    const auto goal = options.find("goal");
    if (options.empty() || goal == options.end() || !pytext::truthy(*goal)) return;
    Issue& issue = get_workflow_state().issue;
    std::vector<std::string> typed;
    // Typed directives are lower-cased before the prefix test; the marker built from the row name
    // is not.
    for (const std::string& directive : issue.directives) typed.push_back(pytext::lower(directive));
    std::vector<std::string> applied;
    for (const auto& [name, row] : env::CLI_DIRECTIVES) {
      std::string key(row.issue_key);
      if (key.empty()) {
        key = std::string(name);
        std::replace(key.begin(), key.end(), '-', '_');
      }
      const auto entry = options.find(key);
      if (entry == options.end()) continue;
      const std::string marker = "#" + std::string(name);
      // This is a prefix test, so typing "#no-commit" or "#no-commit=..." causes the CLI value for
      // that row to be ignored.
      if (std::any_of(typed.begin(), typed.end(), [&](const std::string& d) { return d.starts_with(marker); })) {
        continue;
      }
      const Json& value = *entry;
      if (value.is_null()) continue;
      // Rows fall into three kinds: repeatable valued rows append patterns, other valued rows set
      // one enum, and the rest are boolean flags.
      if (row.accept_value && row.repeatable) {
        const std::vector<std::string> values = pattern_values(value);
        if (values.empty()) continue;
        append_patterns(issue, key, values);
        applied.push_back(key + " appended: " + join(values, ", "));
      } else if (row.accept_value) {
        applied.push_back(key + "=" + set_single(issue, key, value));
      } else {
        const bool on = pytext::truthy(value);
        flag_of(issue, key) = on;
        applied.push_back("--" + std::string(name) + (on ? "" : "=false"));
      }
    }
    if (!applied.empty()) cout("\nApplied CLI directives: " + join(applied, ", "), "yellow");
  } catch (const std::exception& e) {
    log()->error("Error merging CLI directives: {}", e.what());
  }
}

aio::Task<void> prep_system(std::string user_input, bool continue_previous) {
  log()->info("==PREP_SYSTEM==");
  _reset_goal_authorizations();
  // The whole issue is replaced, so nothing set on the previous issue survives except what
  // assembly and the CLI merge put back.
  get_workflow_state().issue = assemble_ticket::assemble_ticket(user_input);
  try {
    merge_cli_directives_into_issue();
  } catch (const std::exception& e) {
    log()->error("Error applying CLI directives during prep_system: {}", e.what());
  }
  // Onboarding runs inside the goal and is awaited before any indexing.
  if (!is_initialised()) {
    cout("\nQuarvo has not been initialised for this codebase.");
    cout(
        "Initialisation will now begin which might take some time, please be patient, this only needs to be done "
        "once.");
    co_await project_onboarding::project_onboarding();
  }
  if (continue_previous) {
    show("Summarising previous goal context");
    Issue& issue = get_workflow_state().issue;
    // The summary, possibly empty, is stored on the issue. pick_documents and save_context later
    // read it as the previous goal's context.
    std::optional<std::string> summary = co_await prior_objective_background::prior_objective_background(issue);
    issue.prev_goal_context = std::move(summary);
  }
  cout("\nWorking on the following " + get_workflow_state().workflow_mode + ":\n", "green");
  cout("---\n\n" + pytext::strip(user_input) + "\n\n---", "markdown");
  show("Updating codebase index");
  // The file list refresh is awaited here, unlike the one at the end of a run, so digests are made
  // from the current files.
  co_await aio::to_thread([] { codebase::set_project_files(); });
  const Json& options = get_state().cli_options;
  const auto no_index = options.find("no_index");
  if (no_index != options.end() && pytext::truthy(*no_index)) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    co_await make_project_digests::make_project_digests();
  }
}

aio::Task<void> run_pick_documents() {
  // The busy text tells the first selection apart from the reselection after clarification by
  // whether issue.files already has entries.
  show(get_workflow_state().issue.files.empty() ? "Identifying relevant files" : "Recompiling list of relevant files");
  std::vector<std::string> selection = co_await pick_documents::pick_documents(get_workflow_state().issue);
  // An empty selection is retried once. The second result is stored even if it is also empty,
  // replacing any earlier files.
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

// goal_status is cleared first, so a run that stops at the sign-in or balance check ends with no
// status. Errors thrown before the try reach the caller directly.
aio::Task<void> objective_pipeline(std::string user_input, bool continue_previous, bool epic,
                                   std::optional<std::string> epic_text) {
  _reset_goal_authorizations();
  WorkflowState& workflow = get_workflow_state();
  if (epic) {
    show("Starting epic decomposition");
    workflow.workflow_mode = "epic";
    // Each epic run starts from an empty epic object.
    workflow.epic = Json::object();
  } else {
    show("Starting goal execution");
    workflow.workflow_mode = "goal";
  }
  workflow.goal_status = std::nullopt;
  save_last_goal(user_input);

  bool cancelled = false;
  std::optional<std::string> failure;
  try {
    co_await guarded_run(std::move(user_input), continue_previous, epic, std::move(epic_text));
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // A cancellation is recorded, then rethrown only after approvals are reset and input is
  // restored.
  if (cancelled) get_workflow_state().goal_status = "cancelled";
  if (failure) {
    get_workflow_state().goal_status = "failure";
    log()->error("\nFailed to complete goal.\n{}", *failure);
    cout("\nFailed to complete goal.", "red");
    analytics::track_goal_failure(get_state().auth.user_id, *failure);
  }
  _reset_goal_authorizations();
  _restore_objective_pipeline_input();
  if (cancelled) throw aio::Cancelled{};
}

}  // namespace quarvo::objective_pipeline
