/*
 * Runs a model-requested shell command only when is_command_blocked admits it under the project
 * configuration; the user is never asked. The trimmed command is checked for emptiness, then for
 * blocking, then run with SHELL_TIMEOUT. Every refusal or caught error comes back as a shell_error
 * reply rather than an exception.
 */
#include "quarvo/ai/tools/terminal_restricted.hpp"

#include <exception>
#include <optional>
#include <string>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/ai/tools/capability_support.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

aio::Task<Json> terminal_restricted(Json args) {
  check_tool_arguments(args, "terminal_restricted", {"command"});
  Json command = std::move(args["command"]);
  const ProjectState& project = get_project_state();
  const Json config = project.project_config.value_or(Json(nullptr));
  // Logged before validation, so a non-string command is logged too.
  logger::root()->info("[TOOL] terminal_restricted('{}')", pytext::py_str(command));

  std::optional<std::string> failure;
  try {
    if (!command.is_string()) throw std::invalid_argument("The command is not a text.");
    command = pytext::strip(command.get_ref<const std::string&>());
    const std::string& text = command.get_ref<const std::string&>();
    if (std::optional<std::string> empty = empty_command_message(text)) co_return shell_error(command, *empty);
    CommandCheck check = is_command_blocked(text, config, project.project_root);
    if (check.blocked) co_return shell_error(command, *check.message);
    Json result = co_await run_shell_command(text, SHELL_TIMEOUT);
    co_return process_shell_output(result);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Every path through the try returns, so reaching this line means the handler ran and failure
  // holds its message.
  logger::root()->error("Error executing shell command '{}': {}", pytext::py_str(command), *failure);
  co_return shell_error(command, "Error running the command");
}

}  // namespace quarvo::ai::tools
