/*
 * Finds the failing tests of a run in one pass. collect_broken_checks runs the test command
 * through the repair-support runner and sorts the outcome into not run, passed or failed; only a
 * failed run goes to the model. _build_prompt embeds the run result as JSON together with the
 * section from _build_filter_section, which reads the workflow state's file deltas and the goal
 * text at call time, so both must be current before the call. ask_model sends the prompt with the
 * FailedTestFilesList reply shape and pulls out its test_files list.
 */
#include "quarvo/collect_broken_checks.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/repair_support.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::collect_broken_checks {

using Json = nlohmann::ordered_json;
namespace rs = repair_support;

namespace {

// Handed to run_model_command as the reason for running the command.
const std::string RUN_REASON = "Run the project's test command to find the failing tests.";

aio::Task<Json> ask_model(std::string testing_cmd, Json result, bool filter) {
  // The engines chosen for the failing-test purpose at the default thinking level go to
  // invoke_model as one list.
  auto models = ai::get_engine_catalog(LlmPurpose::FAILING_TESTS, ThinkingLevel::DEFAULT, rs::issue_family());
  std::string prompt = detail::_build_prompt(testing_cmd, result, filter);
  ai::ModelCallParams params;
  params.response_format = &FailedTestFilesList::record_type();
  Json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  // Only the first reply is read. An empty reply list makes at() throw, and collect_broken_checks
  // turns that into its runtime_error like any other failure here.
  const Json& reply = replies.at(0);
  if (!reply.is_object()) throw std::invalid_argument("The reply is not a map.");
  auto files = reply.find("test_files");
  // A map reply without test_files counts as no failing tests and gives an empty array, not an
  // error.
  Json test_files = files == reply.end() ? Json::array() : *files;
  logger::root()->info("Found {} relevant failing tests.", test_files.size());
  co_return test_files;
}

}  // namespace

namespace detail {

std::string _build_filter_section(bool filter) {
  // Unfiltered mode asks for every test file with a failing test and names no goal and no modified
  // files.
  if (!filter) {
    return "No filtering required, return the complete list of all test files with failing tests. Do not include "
           "test files where all the tests in the file pass.";
  }
  const std::vector<FileDelta>& deltas = get_workflow_state().issue.deltas;
  // With no recorded deltas the Modified Files section still appears, holding a fixed sentence
  // instead of an empty block.
  std::string modified = deltas.empty() ? "No files were modified." : collate_deltas(deltas);
  return "\nFilter the list of test files based on the following logic:\n\n  - If the stated goal below doesn't "
         "mention anything about which tests\n    should be run or fixed, then only include test files with tests "
         "that\n    cover the modified files listed below.\n\n  - If the stated goal mentions which tests or test "
         "files should be\n    considered, then use the instructions in the goal to filter the list\n    "
         "accordingly.\n\n  - If test files are in the modified files list, then always include\n    these test files "
         "in the list.\n\n  - Never include test files if all the tests in the file pass.\n\n## Modified Files\n" +
         modified + "\n\n## Goal\n" + rs::issue_goal_text() + "\n";
}

std::string _build_prompt(const std::string& stored_cmd, const Json& result, bool filter) {
  return "\n# Task\nExtract the list of failing test files from the provided test output below; a\nfailing test file "
         "is any file that contains a test that fails. This list\nshould be filtered as per the filtering "
         "instructions provided below.\n\nFor each filtered failing test file, construct a bulleted list in "
         "markdown\nof which tests in the file failed together with a short explanation of\nwhy it "
         "failed.\n\nExecuted Test Command: `" +
         stored_cmd + "`\n\n# Test Output\n```json\n" + rs::run_result_json(result) +
         "\n```\n\n# Filtering Instructions\n" + _build_filter_section(filter) +
         "\n\n# Task Completion\nTo complete your task, you *must* call the `closing_reply` tool and return\nits "
         "output as your final response.\n\nIf there are no failing tests or you are unable to identify any that "
         "meet the\nconditions that may have been mentioned above, set `test_files` to an empty array.\n";
}

}  // namespace detail

aio::Task<std::optional<Json>> collect_broken_checks(std::string testing_cmd, bool filter) {
  if (testing_cmd.empty()) co_return std::nullopt;
  auto log = logger::root();
  log->info("Running test command for failing-test extraction: {}", testing_cmd);
  std::optional<Json> result = co_await rs::run_model_command(testing_cmd, RUN_REASON);
  if (!result) co_return std::nullopt;
  // The checks run in this order: a result that could not run gives none, a zero exit gives an
  // empty list without any model call, and only a non-zero exit reaches the model.
  if (rs::failed_to_run(*result)) {
    log->warn("Failed to run tests");
    co_return std::nullopt;
  }
  if (rs::exited_zero(*result)) {
    log->info("No failing tests");
    co_return Json::array();
  }
  std::optional<std::string> failure;
  try {
    co_return co_await ask_model(testing_cmd, std::move(*result), filter);
  } catch (const std::exception& e) {
    // Every std::exception from the model step, including the not-a-map reply and an empty reply
    // list, is logged here. It is then rethrown below as a std::runtime_error that carries the
    // original message, so callers see one exception type.
    failure = std::string("LLM call failed while extracting failing tests: ") + e.what();
    log->error("{}", *failure);
  }
  throw std::runtime_error(*failure);
}

}  // namespace quarvo::collect_broken_checks
