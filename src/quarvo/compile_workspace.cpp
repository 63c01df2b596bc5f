/*
 * Runs the project's build command. When the command runs but exits non-zero, it hands the failure
 * to a model with file, shell and web tools. build_command reads building.command from the project
 * config. _build_prompt combines that command, the first run's result and the folder tree into the
 * instructions. After the model replies the build runs again, and only that last run decides the
 * printed verdict.
 */
#include "quarvo/compile_workspace.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/repair_support.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::compile_workspace {

using Json = nlohmann::ordered_json;
namespace rs = repair_support;

namespace {

// The tool names the model may call; the prompt text describes the same seven tools.
const std::vector<std::string> BUILD_TOOLS = {"folder_contents",    "open_document",         "patch_document",
                                              "pattern_substitute", "terminal_unrestricted", "page_download",
                                              "internet_lookup"};
// Kept as text because it is only spliced into the prompt.
const std::string MAX_ATTEMPTS = "5";

// Returns empty when the config is not an object, lacks a "building" object, or has no command or
// a null one. Otherwise it returns the command's text with surrounding white space stripped.
std::string build_command() {
  const Json config = get_project_state().project_config.value_or(Json::object());
  if (!config.is_object()) return "";
  auto building = config.find("building");
  if (building == config.end() || !building->is_object()) return "";
  auto command = building->find("command");
  if (command == building->end() || command->is_null()) return "";
  return pytext::strip(rs::text_of(*command));
}

}  // namespace

namespace detail {

// The folder tree is awaited first. The run result is serialized by rs::run_result_json and
// embedded in a json code block of the prompt.
aio::Task<std::string> _build_prompt(std::string build_cmd, Json result) {
  std::string tree = co_await rs::folder_tree_text();
  std::string result_json = rs::run_result_json(std::move(result));
  co_return "\n# Task\nYou are a build assistant with access to filesystem tools. Your task is to\nget the project to "
            "build successfully.\n\nIterate over the following steps strictly a maximum of " +
      MAX_ATTEMPTS +
      " times:\n    1) If the build failed, inspect relevant files using `open_document`.\n    2) Apply precise edits "
      "using `patch_document` or `pattern_substitute` where\n       necessary to fix the build issue. *Do not* modify "
      "files using shell\n       commands.\n    3) You may also have to conduct other operations such as "
      "installing\n       libraries/packages to get the project to build; use `terminal_unrestricted`\n       for such "
      "tasks.\n    4) Re-run the build command using `terminal_unrestricted` to verify if\n       issues remain.\n    "
      "5) Repeat steps 1-4 until the build succeeds or a maximum of\n       " +
      MAX_ATTEMPTS + " times.\n\nBuild command: `" + build_cmd +
      "`\n\nImportant restrictions:\n    - Only modify files necessary to get the build to succeed.\n\nAvailable "
      "tools:\n    - `folder_contents`: To list the contents of a directory.\n    - `open_document`: To read the "
      "contents of files.\n    - `patch_document`: To edit a file.\n    - `pattern_substitute`: To make regex based "
      "replacements in a file.\n    - `terminal_unrestricted`: To execute shell commands.\n    - `page_download`: To "
      "retrieve a web page.\n    - `internet_lookup`: To perform web searches.\n\nThe `terminal_unrestricted` tool "
      "might require user permission to run a command which\ncould be denied. If the user provides "
      "instructions/reasons with regards\nto why permission was denied, you **must** adhere to these "
      "instructions.\n**Do not** attempt to repeat a command that has been blocked or denied.\n\n# Context\nThe "
      "previous build run produced the following output:\n```json\n" +
      result_json + "\n```\n\n# Codebase Folder Structure\n" + tree +
      "\n\n# Output\n    - If the build succeeds, respond with the single word \"SUCCESS\".\n    - If after " +
      MAX_ATTEMPTS +
      " attempts, the build still fails, respond\n      with a short description (<150 chars) of why the build "
      "failed.\n";
}

}  // namespace detail

aio::Task<void> compile_workspace() {
  logger::root()->info("==COMPILE_WORKSPACE==");
  const std::string build_cmd = build_command();
  Json initial_result = co_await run_shell_command(build_cmd);
  // A run that could not complete ends the step with no model call, and so does a zero exit.
  if (rs::failed_to_run(initial_result)) {
    cout("\nProject build failed or timed out.", "red");
    co_return;
  }
  if (rs::exited_zero(initial_result)) {
    cout("\nProject build succeeded!", "green");
    co_return;
  }
  ai::ModelCallParams params;
  params.tools = BUILD_TOOLS;
  // Models are picked for the COMPILE_WORKSPACE purpose at default thinking level, within
  // rs::issue_family().
  auto models = ai::get_engine_catalog(LlmPurpose::COMPILE_WORKSPACE, ThinkingLevel::DEFAULT, rs::issue_family());
  std::string prompt = co_await detail::_build_prompt(build_cmd, std::move(initial_result));
  Json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  // Only the first reply is read; at() throws if the model returned none.
  const std::string reply = rs::text_of(replies.at(0));

  // The model's word is not taken for it: the build runs once more and decides.
  Json last = co_await run_shell_command(build_cmd);
  if (!rs::failed_to_run(last) && rs::exited_zero(last)) {
    cout("\nBuild succeeded!", "green");
    co_return;
  }
  logger::root()->warn("The build still fails after the model's fixes (model reply: {})", reply);
  cout("\nBuild failed.", "red");
  // The reply is echoed only when it is not the bare word SUCCESS, for example the model's short
  // reason for the failure.
  if (reply != "SUCCESS") cout(reply, "white");
}

}  // namespace quarvo::compile_workspace
