/*
 * Repairs failing test files one at a time with a tool-using model agent and prints one verdict
 * per file. repair_checks gets the failing files from collect_broken_checks, lists them, then
 * awaits repair_file on each in turn. repair_file makes a checkpoint and runs fix_test_file at the
 * goal's thinking level; if the file is not settled, it runs a second pass at MORE.
 * settled_by_pass reads each answer: text holding "DELETED" settles the file; otherwise the answer
 * is rerun as a command through repair_support::run_model_command, and an exit code of 0 settles
 * it.
 */
#include "quarvo/repair_checks.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/collect_broken_checks.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/repair_support.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::repair_checks {

using Json = nlohmann::ordered_json;
namespace rs = repair_support;

namespace {

// The same ten names are described in the Available Tools section of _build_prompt, so the two
// lists are kept in step by hand.
const std::vector<std::string> REPAIR_TOOLS = {
    "folder_contents", "fetch_document_digests", "open_document",         "patch_document", "store_document",
    "remove_document", "pattern_substitute",     "terminal_unrestricted", "page_download",  "internet_lookup"};
// Shown as the reason when the agent's reported command is put up for approval before it is rerun.
const std::string RERUN_REASON = "Rerun the tests of a repaired test file with the command the agent reported.";

std::string path_of(const Json& test_file) { return rs::text_of(test_file.at("filepath")); }

std::string record_text(const Json& test_file) { return test_file.dump(); }

// Prints the styled verdict line and logs log_prefix followed by the file path; print_passed,
// print_failed and print_deleted only choose the status, style and prefix.
void print_verdict(const Json& test_file, std::string_view status, std::string_view style, const char* log_prefix) {
  cout(detail::verdict_line(test_file, status, style));
  logger::root()->info("{}{}", log_prefix, path_of(test_file));
}

// The verdict of one pass: true when the file is settled (deleted or passing).
aio::Task<bool> settled_by_pass(Json test_file, std::string answer, bool last_pass) {
  // "DELETED" is matched anywhere in the answer, so such an answer settles the file without any
  // command being run.
  if (answer.find("DELETED") != std::string::npos) {
    print_deleted(test_file);
    logger::root()->info("{}: DELETED", record_text(test_file));
    co_return true;
  }
  // A reply that is not one command line, or a command that is refused, makes check_test_file
  // return false, the same as a failing run.
  if (co_await check_test_file(std::move(answer))) {
    print_passed(test_file);
    logger::root()->info("{}: PASSED", record_text(test_file));
    co_return true;
  }
  // A failed first pass prints nothing, so the file gets its single FAILED line only from the
  // second pass.
  if (last_pass) {
    print_failed(test_file);
    logger::root()->info("{}: FAILED", record_text(test_file));
  }
  co_return false;
}

aio::Task<void> repair_file(Json test_file, std::string base_testing_cmd) {
  auto log = logger::root();
  log->info("Fixing test: {}", path_of(test_file));
  std::optional<std::string> failure;
  try {
    // The checkpoint call blocks, so it runs on a worker thread; a failure is only logged and the
    // repair goes on without a checkpoint.
    co_await aio::to_thread([] { return checkpoints::create_new_checkpoint(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log->error("Error creating a checkpoint before running tests in {}: {}", record_text(test_file), *failure);
  }

  // Reset before each stage so that an earlier stage's message is not logged again by a later one.
  failure.reset();
  try {
    std::string answer = co_await fix_test_file(test_file, base_testing_cmd);
    // A settled file ends the repair here; an unsettled answer or an exception falls through to
    // the second pass.
    if (co_await settled_by_pass(test_file, std::move(answer), false)) co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log->error("First pass at fixing test file {} failed. {}", record_text(test_file), *failure);

  failure.reset();
  try {
    // The second pass always uses MORE, whatever the goal's own level is.
    std::string answer = co_await fix_test_file(test_file, base_testing_cmd, ThinkingLevel::MORE);
    co_await settled_by_pass(test_file, std::move(answer), true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An exception in the second pass is the one path that prints FAILED outside settled_by_pass, so
  // the file still gets a verdict line.
  if (failure) {
    log->error("{}: FAILED\n{}", record_text(test_file), *failure);
    print_failed(test_file);
  }
}

}  // namespace

namespace detail {

// The output rules ask for either a bare command or the single word "DELETED", the two forms that
// settled_by_pass and command_from_reply accept; the test file path appears in both the task and
// the output section.
std::string _build_prompt(const std::string& failing_test_file, const std::string& testing_cmd) {
  const std::string test_section =
      "\nExecute the test command below or a modified version of it using the\n`terminal_unrestricted` tool to run "
      "the tests in the provided file and receive its\noutput.\n\nTest command: `" +
      testing_cmd + "`\n";
  const std::string goal = rs::issue_goal_text();
  // Reads the current goal's deltas from the global workflow state, so that state has to be loaded
  // before a prompt is built.
  const std::string modified_section =
      "\n# Modified Files\n" + collate_deltas(get_workflow_state().issue.deltas) + "\n";
  return "\n# Task\nYou are a coding and testing assistant with access to filesystem tools.\nYour task is to ensure "
         "the tests in the following file pass:\n\n" +
         failing_test_file +
         "\n\n**Only** focus on the tests in the above stated test file,\n**do not** concern yourself with any other "
         "failing tests.\n\n" +
         test_section +
         "\n\n==QUA==REPAIR_CHECKS_INSTRUCTIONS==RVO==\n\nIterate over the following steps strictly a maximum of "
         "3"
         " times:\n\n  1) Run the tests in the identified test file using the `terminal_unrestricted` tool.\n\n  2) "
         "Inspect the output and determine what needs to be done\n     to fix the tests using the guidelines provided "
         "above.\n\n  3) Use the available tools to make precise edits to the test file or\n     underlying source "
         "code as required to ensure the test passes.\n\n  4) Re-run the tests in the provided test file to verify if "
         "all tests pass.\n\n  5) Repeat steps 1-4 a maximum of "
         "3"
         " times or until all the tests pass.\n\n## Output\n  - If the test file exists, you **must** return the test "
         "command that was\n    used to run the tests in " +
         failing_test_file +
         ". **Only** return the command,\n    **do not** include any prose, explanations, code fences or other\n    "
         "decorations. Assume your response will be passed directly to the shell\n    for execution.\n\n  - If the "
         "test file was deleted, you **must** respond with the\n    single word \"DELETED\"; **do not** include any "
         "prose, explanations,\n    code fences or other decorations.\n\n# Goal\n" +
         goal + "\n\n" + modified_section +
         "\n\n# Available Tools\n  - `folder_contents`: To list the contents of a directory.\n  - "
         "`fetch_document_digests`: To get summaries of files.\n  - `open_document`: To read the contents of a "
         "file.\n  - `patch_document`: To perform a precise find-and-replace on a file's content.\n  - "
         "`pattern_substitute`: To perform a regex based find-and-replace.\n  - `store_document`: To create a new "
         "file or completely overwrite an existing one.\n  - `remove_document`: To delete a file.\n  - "
         "`terminal_unrestricted`: To execute shell commands.\n  - `page_download`: To retrieve a web page.\n  - "
         "`internet_lookup`: To perform web searches.\n\nAlways use `fetch_document_digests` to study a file's "
         "summary before attempting\nto read a file's contents using `open_document` or a shell command.\n\nThe "
         "`terminal_unrestricted` tool might require user permission to run a command which\ncould be denied. If the "
         "user provides instructions/reasons with regards\nto why permission was denied, you **must** adhere to these "
         "instructions.\n**Do not** attempt to repeat a command that has been blocked or denied.\n\n##MCP Tool "
         "Use\nYou may require the use of an MCP tool to perform the task.\nSearch available MCP capability with "
         "`seek_server_capabilities`. Its result is\na JSON array of registry-verified metadata entries, not schemas. "
         "Use each\nentry's exact `server_name` and `tool_name` with `enable_server_capability`\nto inspect its full "
         "schema; search metadata is descriptive, not a\ncallable schema. Loading only makes the tool available; "
         "invoke it\nin a subsequent tool call. Non-read-only tool invocations are subject\nto user approval and may "
         "be denied. Never guess or alter identifiers.\n\n##MCP Resource Lookup\nUse MCP resource lookup when the "
         "task depends on relevant reference material\navailable through MCP that is not already answered by the "
         "codebase or context.\nFirst call `seek_server_assets`, select only a relevant result, then call\n"
         "`open_server_asset` with that result's exact `server_name` as the reader's\n`server` argument and its exact "
         "`uri`. Never guess or alter identifiers.\nResource searching and reading are read-only operations.\n";
}

richtext::Text verdict_line(const Json& test_file, std::string_view status, std::string_view style) {
  richtext::Text line("  " + path_of(test_file) + ": ", "white");
  line.append(richtext::Text(status, style));
  return line;
}

}  // namespace detail

void print_passed(const Json& test_file) { print_verdict(test_file, "PASSED", "green", "Fixed test: "); }
void print_failed(const Json& test_file) {
  print_verdict(test_file, "FAILED (unable to fix)", "red", "Unable to fix test: ");
}
void print_deleted(const Json& test_file) { print_verdict(test_file, "DELETED", "yellow", "Deleted test: "); }

// None from run_model_command means the command was refused, and it counts as not passing.
aio::Task<bool> check_test_file(std::string test_file_cmd) {
  std::optional<Json> result = co_await rs::run_model_command(std::move(test_file_cmd), RERUN_REASON);
  co_return result&& rs::exited_zero(*result);
}

aio::Task<std::string> fix_test_file(Json test_file, std::string testing_cmd, std::optional<ThinkingLevel> thinking) {
  // An explicit thinking level wins; otherwise the current goal's level applies.
  const ThinkingLevel level = thinking.value_or(get_workflow_state().issue.thinking);
  ai::ModelCallParams params;
  params.tools = REPAIR_TOOLS;
  std::string prompt = detail::_build_prompt(path_of(test_file), testing_cmd);
  auto models = ai::get_engine_catalog(LlmPurpose::REPAIR_CHECKS, level, rs::issue_family());
  Json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params), std::nullopt, false,
                                           true, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  // Only the first reply's text is used; with no replies, at(0) throws, and repair_file catches
  // that as a failed pass.
  co_return rs::text_of(replies.at(0));
}

aio::Task<void> repair_checks(std::string base_testing_cmd) {
  auto log = logger::root();
  log->info("==REPAIR_CHECKS==");
  // None means the tests could not be run at all; an empty array means nothing failed.
  std::optional<Json> failing_tests = co_await collect_broken_checks::collect_broken_checks(base_testing_cmd);
  if (!failing_tests) {
    cout("\nFailed to run tests.", "red");
    co_return;
  }
  if (failing_tests->empty()) {
    cout("\nRelated tests have passed!", "green");
    co_return;
  }
  cout("\nThe following files have failing tests:", "yellow");
  for (const Json& test_file : *failing_tests) {
    cout("  " + path_of(test_file), "white");
    log->info("Failing test file: {}", path_of(test_file));
  }
  cout("\nFixing tests:", "bold");
  // Files are repaired strictly one after another, so the checkpoint and edits of one file never
  // overlap with another's.
  for (const Json& test_file : *failing_tests) co_await repair_file(test_file, base_testing_cmd);
}

}  // namespace quarvo::repair_checks
