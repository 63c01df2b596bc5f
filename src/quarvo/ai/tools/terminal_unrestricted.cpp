/*
 * Runs model-requested shell commands, asking the user in the window when the shell-command check
 * blocks one. terminal_unrestricted trims and checks the command, then authorize_shell_command
 * decides in a fixed order. It tries the issue's yolo flag, the goal's set of approved canonical
 * commands, is_command_blocked, a full-auto refusal and a refusal for CLI goal runs, and finally
 * falls to ask_user. Answers to ask_user can set yolo or extend the approved set for later calls.
 * visible_text escapes the command and reason before they are printed in the prompt.
 */
#include "quarvo/ai/tools/terminal_unrestricted.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/ai/tools/capability_support.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

namespace {

const std::string CLI_GOAL_REFUSAL =
    "Unsafe shell commands are unavailable for unattended CLI goals without YOLO authorization.";
const std::string DENIAL_REASON_PREFIX =
    "PERMISSION DENIED - The user provided the following reason for denying permission:\n\n";

// Throws when no window is attached; inside terminal_unrestricted that error is caught and
// reported as the generic shell error.
Window& window_of(LiveContext& state) {
  if (state.tui == nullptr) throw std::runtime_error("No terminal application is attached.");
  return *state.tui;
}

aio::Task<Json> run(std::string command) {
  Json result = co_await run_shell_command(std::move(command), SHELL_TIMEOUT);
  co_return process_shell_output(result);
}

// Puts the blocked command to the user; returns the refusal message, or none when it may run.
aio::Task<std::optional<std::string>> ask_user(LiveContext& state, std::string command, std::string canonical,
                                               std::string reason, std::string block_msg) {
  cout("\nQuarvo needs your permission to run the following shell command:", "white");
  cout("\n" + visible_text(command), "blue");
  cout("\nReason: " + visible_text(reason), "white");
  cout("\nGrant permission?");
  cout("  (Y) Yolo, allow all commands for this goal.", "green");
  cout("  (G) Grant, just for this goal.", "yellow");
  cout("  (D) Deny, do not run the command.", "red");
  cout("  (R) Deny, and provide a reason.", "red");
  cout("\nCtrl+R to reset.", "white");
  Window& tui = window_of(state);
  // Any answer other than y, g and r, including "d", ends in returning the check's refusal
  // message.
  std::string choice = co_await tui.get_choice(std::vector<std::string>{"y", "g", "d", "r"});
  tui.disable_input("Continuing");
  WorkflowState& workflow = state.workflow;
  if (choice == "y") {
    // Setting yolo on the issue makes every later authorize_shell_command call return at its first
    // test.
    workflow.issue.yolo = true;
    cout("\nYOLO mode enabled for this session. All commands will be allowed.", "yellow");
    co_return std::nullopt;
  }
  if (choice == "g") {
    // Stores the canonical form, so a later command that canonicalizes to the same text skips the
    // check and the prompt.
    workflow.approved_shell_commands.insert(std::move(canonical));
    co_return std::nullopt;
  }
  if (choice == "r") {
    cout("\nPlease provide a reason for the denial:", "default");
    workflow.input_mode = InputMode::WAITING_FOR_TEXT;
    tui.enable_input("Enter your reason here (Ctrl+S/Ctrl+Enter to submit)");
    std::string typed = co_await tui.wait_for_input();
    tui.disable_input("Continuing");
    std::string denial = pytext::strip(typed);
    // A blank reason keeps the check's own message as the refusal.
    if (!denial.empty()) {
      cout("\nDenial reason: " + denial, "blue");
      block_msg = DENIAL_REASON_PREFIX + denial;
    }
  }
  co_return block_msg;
}

}  // namespace

std::string visible_text(std::string_view text) {
  std::string out;
  char buf[16];
  for (std::size_t pos = 0; pos < text.size();) {
    // Decodes one UTF-8 sequence at pos; the d.len bytes it covers are consumed whether it is
    // valid or not.
    pytext::Decoded d = pytext::decode_at(text, pos);
    std::string_view unit = text.substr(pos, d.len);
    pos += d.len;
    if (!d.valid) {
      for (unsigned char byte : unit) {
        // An invalid sequence is written byte by byte, so a lone 0xff byte becomes \xff.
        std::snprintf(buf, sizeof buf, "\\x%02x", byte);
        out += buf;
      }
    } else if (d.cp == ' ' || pytext::isprintable(d.cp)) {
      out.append(unit);
    } else if (d.cp == '\n') {
      out += "\\n";
    } else if (d.cp == '\r') {
      out += "\\r";
    } else if (d.cp == '\t') {
      out += "\\t";
    } else {
      std::snprintf(buf, sizeof buf,
                    d.cp < 0x100     ? "\\x%02x"
                    : d.cp < 0x10000 ? "\\u%04x"
                                     : "\\U%08x",
                    static_cast<unsigned>(d.cp));
      out += buf;
    }
  }
  return out;
}

aio::Task<std::optional<std::string>> authorize_shell_command(std::string command, std::string reason) {
  LiveContext& state = get_state();
  WorkflowState& workflow = state.workflow;
  if (workflow.issue.yolo) co_return std::nullopt;
  // The canonical form is the key of the per-goal approval set.
  std::string canonical = canonicalize_command(command);
  if (workflow.approved_shell_commands.contains(canonical)) co_return std::nullopt;
  const ProjectState& project = state.project;
  CommandCheck check =
      is_command_blocked(command, project.project_config.value_or(Json(nullptr)), project.project_root);
  if (!check.blocked) co_return std::nullopt;
  // Full-auto goals never prompt; the check's message is the refusal.
  if (workflow.issue.full_auto) co_return check.message;
  // A truthy "goal" CLI option marks an unattended run, which is refused rather than prompted.
  if (auto goal = state.cli_options.find("goal"); goal != state.cli_options.end() && pytext::truthy(*goal)) {
    co_return CLI_GOAL_REFUSAL;
  }
  co_return co_await ask_user(state, command, std::move(canonical), std::move(reason), std::move(*check.message));
}

aio::Task<Json> terminal_unrestricted(Json args) {
  check_tool_arguments(args, "terminal_unrestricted", {"command", "reason"});
  Json command = std::move(args["command"]);
  // The reason is turned into text with py_str whatever its JSON type.
  const std::string reason = pytext::py_str(args["reason"]);

  std::optional<std::string> failure;
  try {
    logger::root()->info("[TOOL] terminal_unrestricted({})", pytext::py_str(command));
    // This and any later std::exception end, after logging, in the generic "Error running the
    // command" reply.
    if (!command.is_string()) throw std::invalid_argument("The command is not a text.");
    command = pytext::strip(command.get_ref<const std::string&>());
    const std::string text = command.get<std::string>();
    if (std::optional<std::string> empty = empty_command_message(text)) co_return shell_error(command, *empty);

    std::optional<std::string> refusal = co_await authorize_shell_command(text, reason);
    if (refusal) co_return shell_error(command, *refusal);
    co_return co_await run(text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger::root()->error("Error executing shell command '{}': {}", pytext::py_str(command), *failure);
  co_return shell_error(command, "Error running the command");
}

}  // namespace quarvo::ai::tools
