/*
 * Runs the project's configured lint check, then, only while it still fails, the fix command and
 * finally a model with file tools. The settings come from the "linting" map of project_config:
 * "enabled" must be truthy and "check" non-empty. Every early stop prints a yellow or red note,
 * and a zero exit prints the green pass message. After the model, the check runs once more and
 * alone decides pass or fail. The model's reply is used only to choose what to print on failure.
 */
#include "quarvo/style_check_source.hpp"

#include <optional>
#include <utility>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/repair_support.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::style_check_source {

using Json = nlohmann::ordered_json;
namespace rs = repair_support;

namespace {

const std::string LINTING_PASS_MSG = "\nLinting checks have passed!";
const std::string STILL_FAILING_MSG = "\nThe following files still have linting errors:";
const std::string CHECK_FAILED_MSG = "\nLinting command failed or timed out.";
// Tool names the model may call; the prompt names these same tools, so the two must change
// together.
const std::vector<std::string> LINT_TOOLS = {"open_document", "patch_document", "pattern_substitute",
                                             "terminal_unrestricted"};

// The map under `key` of `map`; an empty map for a missing, null or empty entry.
Json map_entry(const Json& map, const char* key) {
  // A non-map config or entry yields an empty map, so the later "enabled" lookup fails and linting
  // counts as disabled.
  if (!map.is_object()) return Json::object();
  auto it = map.find(key);
  return it != map.end() && it->is_object() ? *it : Json::object();
}

std::string command_entry(const Json& map, const char* key) {
  auto it = map.find(key);
  // Stripped, so a whitespace-only command counts as not specified.
  return it == map.end() || it->is_null() ? std::string() : pytext::strip(rs::text_of(*it));
}

std::vector<std::string> modified_files() { return get_workflow_state().issue.modified_files.paths(); }

// The reply is split on commas, so "a.py,b.py" prints "  a.py" and "  b.py" on separate lines.
// Pieces are not stripped, so "a.py, b.py" keeps the extra space.
void print_failing_files(const std::string& reply) {
  cout(STILL_FAILING_MSG, "red");
  std::string lines;
  bool first = true;
  for (const std::string& piece : pytext::split(reply, ",")) {
    lines += (first ? "  " : "\n  ") + piece;
    first = false;
  }
  cout(lines);
}

}  // namespace

namespace detail {

std::string _build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                          const std::vector<std::string>& modified_files) {
  // Without a fix command the line collapses to a bare newline.
  std::string fix_part = fix_cmd.empty() ? "\n" : "  - Lint fix: `" + fix_cmd + "`\n\n";
  std::string file_part = "\n";
  // An empty list leaves the file section as a single newline; style_check_source itself never
  // calls this with an empty list.
  if (!modified_files.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < modified_files.size(); ++i) lines += (i ? "\n  - " : "  - ") + modified_files[i];
    file_part =
        "\nThe list below covers the files that were modified and **only** these files\nneed to be checked. If one or "
        "more files in the list are not relevant to the\nprovided linting command, then ignore those files. e.g. if "
        "the linting command\nprovided is for python files but a .md file is included in the list, do not\nattempt "
        "to lint the .md file.\n" +
        lines + "\n\n";
  }
  // The retry limit "3" is written out in three places, and they must agree.
  return "\n# Task\nYou are a linting assistant with access to filesystem tools. Your task is\nto run the project's "
         "linter and fix only the issues that remain after\nattempting the standard fixer (if available).\n\nRun the "
         "command(s) below or appropriate variations as required using the\n`terminal_unrestricted` tool:\n  - Lint "
         "check: `" +
         check_cmd + "`\n" + fix_part + "\n" + file_part + "\nFollow this loop strictly a maximum of " + "3" +
         " times or until the\nlint check reports no errors (for the target files if provided):\n  1) Run the lint "
         "check command.\n  2) If errors are reported and a fix command is available, run the fix\n     command if "
         "available.\n  3) Re-run the lint check to verify if issues remain.\n  4) If issues persist, use the "
         "available tools to make precise edits to\n     resolve them:\n       - `open_document` to inspect.\n       "
         "- `patch_document` and `pattern_substitute` to apply fixes.\n  5) Repeat steps 1-4 until the lint check "
         "succeeds or a maximum of\n     " +
         "3" +
         " times.\n\nThe `terminal_unrestricted` tool might require user permission to run a command which\ncould be "
         "denied. If the user provides instructions/reasons with regards\nto why permission was denied, you **must** "
         "adhere to these instructions.\n**Do not** attempt to repeat a command that has been blocked or "
         "denied.\n\n# Output\n  - If all linting errors are fixed, respond with the single word \"SUCCESS\".\n  - If "
         "after " +
         "3" +
         " attempts, linting errors still remain, respond\n    with a single string holding a comma separated list "
         "of the relative\n    filepaths of the files that failed the linting checks.\n";
}

}  // namespace detail

aio::Task<void> style_check_source() {
  logger::root()->info("==STYLE_CHECK_SOURCE==");
  // A missing config reads as an empty map, which means linting is disabled.
  const std::optional<Json>& config = get_project_state().project_config;
  const Json linting = map_entry(config.value_or(Json::object()), "linting");
  auto enabled = linting.find("enabled");
  if (enabled == linting.end() || !pytext::truthy(*enabled)) {
    cout("\nLinting not enabled (enable with /linting).", "yellow");
    co_return;
  }
  const std::string check_cmd = command_entry(linting, "check");
  const std::string fix_cmd = command_entry(linting, "fix");
  if (check_cmd.empty()) {
    cout("\nLinting command not specified.", "yellow");
    co_return;
  }
  const std::vector<std::string> files = modified_files();
  // With no modified files the step ends silently: nothing is printed and no command runs.
  if (files.empty()) co_return;

  Json first = co_await run_shell_command(check_cmd);
  // A check that fails to run ends the step at once, with no fix and no model.
  if (rs::failed_to_run(first)) {
    cout(CHECK_FAILED_MSG, "red");
    co_return;
  }
  // A zero exit on the first run needs no fix at all.
  if (rs::exited_zero(first)) {
    cout(LINTING_PASS_MSG, "green");
    co_return;
  }
  // Without a fix command a failing check goes straight to the model.
  if (!fix_cmd.empty()) {
    Json fix = co_await run_shell_command(fix_cmd);
    if (rs::failed_to_run(fix)) {
      cout("\nLinting fix command failed or timed out.", "red");
      co_return;
    }
    Json second = co_await run_shell_command(check_cmd);
    if (rs::failed_to_run(second)) {
      cout(CHECK_FAILED_MSG, "red");
      co_return;
    }
    if (rs::exited_zero(second)) {
      cout(LINTING_PASS_MSG, "green");
      co_return;
    }
  }

  ai::ModelCallParams params;
  params.tools = LINT_TOOLS;
  // Default thinking level, with the model family taken from the current issue.
  auto models = ai::get_engine_catalog(LlmPurpose::STYLE_CHECK_SOURCE, ThinkingLevel::DEFAULT, rs::issue_family());
  std::string prompt = detail::_build_prompt(check_cmd, fix_cmd, files);
  Json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  // Only the first reply's text is kept, for the log and the failure printout.
  const std::string reply = rs::text_of(replies.at(0));

  // The model's word is not taken for it: the check runs once more and decides.
  Json last = co_await run_shell_command(check_cmd);
  // A final check that fails to run counts as still failing.
  if (!rs::failed_to_run(last) && rs::exited_zero(last)) {
    cout(LINTING_PASS_MSG, "green");
    co_return;
  }
  logger::root()->warn("The lint check still fails after the model's fixes (model reply: {})", reply);
  // A "SUCCESS" reply contradicted by the check prints just the heading, since the reply holds no
  // file list.
  if (reply == "SUCCESS") {
    cout(STILL_FAILING_MSG, "red");
  } else {
    print_failing_files(reply);
  }
}

}  // namespace quarvo::style_check_source
