#pragma once

// UI-independent state models for a Quarvo session.
//
// Plain records: other modules read and assign their fields directly; nothing
// here checks a value. Every container, sub-record and the MCP client manager
// is made afresh for each record, so two records share nothing. Creating one
// starts no task and touches no file.
//
// The fields are owned by the event loop. Work running on a worker thread
// reads what it needs (project_root never changes after creation) and posts
// any change, such as a new project_files list or issue entries, to the loop
// instead of writing the fields itself.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/issue_record.hpp"
#include "quarvo/tool_server_link.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

class Window;  // quarvo/window.hpp

// A map with text keys that keeps insertion order.
template <class V>
using OrderedMap = nlohmann::ordered_map<std::string, V>;

// Store runtime values that describe the current project.
struct ProjectState {
  // The working directory when the record was created.
  std::filesystem::path project_root = std::filesystem::current_path();
  // The project configuration; none until the first load.
  std::optional<nlohmann::ordered_json> project_config = std::nullopt;
  // Project-relative paths with forward slashes; replaced as a whole.
  std::vector<std::string> project_files = {};
  // Patterns read from the configured ignore files.
  std::vector<std::string> ignore = {};
};

// Store UI-independent authentication and account values.
struct AuthState {
  std::optional<std::string> skyvault_id_token = std::nullopt;
  std::optional<std::string> skyvault_refresh_token = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  std::optional<std::string> user_email = std::nullopt;
};

// Store usage and billing values for one Quarvo session.
struct UsageState {
  long long input_tokens = 0;
  long long output_tokens = 0;
  double session_cost = 0.0;    // dollars
  double total_dev_time = 0.0;  // developer hours saved
  std::optional<std::chrono::system_clock::time_point> last_auto_charge_time = std::nullopt;
};

// Store UI-independent values for one goal or epic workflow.
struct WorkflowState {
  InputMode input_mode = InputMode::COMMAND;
  std::string workflow_mode = "goal";  // "goal" or "epic"
  // The issue record of the current goal; a fresh record until the first goal
  // is prepared.
  Issue issue = {};
  std::optional<nlohmann::ordered_json> epic = std::nullopt;
  std::optional<std::string> last_goal = std::nullopt;
  // "success", "failure" or "cancelled"; none while a goal runs.
  std::optional<std::string> goal_status = std::nullopt;
  // (server name, tool name, argument signature) triples approved for the goal.
  std::set<std::tuple<std::string, std::string, std::string>> approved_mcp_invocations = {};
  // Shell commands, in canonical form, approved for the goal.
  std::set<std::string> approved_shell_commands = {};
  aio::TaskRef current_goal_task = {};
  aio::TaskRef current_import_objectives_task = {};
  aio::TaskRef current_goals_iteration_task = {};
  // True while /epic owns the return to command input.
  bool epic_input_restoration_owned = false;
};

// Store UI-independent values for one chat session.
struct ChatState {
  // Chat messages sent to the model: {"role": ..., "content": ...}.
  std::vector<nlohmann::ordered_json> dialogue_memory = {};
  // Chat messages as shown to the user.
  std::vector<nlohmann::ordered_json> visible_dialogue_memory = {};
  ThinkingLevel thinking_level = ThinkingLevel::DEFAULT;
  aio::TaskRef current_chat_task = {};
};

// Own asynchronous task references for the running Quarvo application.
struct TaskState {
  aio::TaskRef current_init_task = {};
  aio::TaskRef current_reindex_task = {};
  aio::TaskRef auto_login_task = {};
  aio::TaskRef current_tool_server_settings_task = {};
};

// Own the UI-independent state for one Quarvo session.
struct LiveContext {
  ProjectState project = {};
  AuthState auth = {};
  UsageState usage = {};
  ChatState chat = {};
  WorkflowState workflow = {};
  TaskState tasks = {};
  // Command-line options by name, filled by the launcher.
  nlohmann::ordered_json cli_options = nlohmann::ordered_json::object();
  nlohmann::ordered_json user_settings = nlohmann::ordered_json::object();
  // "/command" -> Markdown text of that command's reference section.
  OrderedMap<std::string> command_ref = {};
  // Server name -> server definition map.
  nlohmann::ordered_json mcp_servers = nlohmann::ordered_json::object();
  // Tool alias -> tool metadata map.
  nlohmann::ordered_json mcp_tool_registry = nlohmann::ordered_json::object();
  // Server name -> list of resource description maps.
  nlohmann::ordered_json mcp_resource_cache = nlohmann::ordered_json::object();
  std::vector<std::string> mcp_diagnostics = {};
  // Server name -> status record ("connection", "discovery", "error").
  OrderedMap<OrderedMap<std::string>> mcp_server_status = {};
  std::set<std::string> mcp_pending_servers = {};
  bool tool_server_settings_loaded = false;
  ToolServerLinkManager tool_server_link_manager = {};
  // The application window; set by the application itself, not owned.
  Window* tui = nullptr;
};

}  // namespace quarvo

QUARVO_EXPORT_END
