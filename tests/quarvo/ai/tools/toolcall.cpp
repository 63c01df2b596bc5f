// quarvo-toolcall --root DIR: runs model tool calls as a goal's model request
// would, in a session whose project root is DIR, without a window.
//
// Reads JSON Lines on stdin and prints one JSON line per step on stdout:
//   {"tool": NAME, "args": {...}}  ->  {"result": TEXT}
//   {"op": "checkpoint"[, "files": [PATH, ...]]}  ->  {"checkpoint": ID}
//   {"op": "revert"}  ->  {"reverted": ID}, back to the current checkpoint
//   {"op": "check_command", "command": TEXT[, "project_config": {...}]}
//     ->  {"check": {"blocked": BOOL, "message": TEXT or null}}, the shell-command
//     check against the project root, with the given project configuration
//     (the session's when absent)
// A bad line, an unknown tool or a failing tool gives {"error": TEXT}, and the
// run goes on. Console output goes to stderr.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/pytext/json.hpp"
#include "quarvo/ai/tool_call.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/ai/tools/capability_support.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/console.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/state.hpp"

namespace {

using Json = nlohmann::ordered_json;

void emit(std::string_view key, Json value) {
  Json line{{std::string(key), std::move(value)}};
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

aio::Task<Json> run_tool(std::string name, Json args) {
  const std::vector<std::string> enabled{name};
  quarvo::ai::ToolCallResult result = co_await quarvo::ai::run_tool_call(
      name, std::move(args), enabled, nullptr, std::nullopt, quarvo::MCPAccessPolicy::READ_ONLY);
  co_return Json{{result.failed ? "error" : "result", std::move(result.answer)}};
}

// A new current checkpoint of the step's "files" (project-relative paths; none
// when absent).
Json take_checkpoint(const Json& step) {
  std::vector<std::string> files;
  if (auto listed = step.find("files"); listed != step.end()) {
    if (!listed->is_array()) return Json{{"error", "\"files\" must be a list of paths."}};
    for (const Json& path : *listed) {
      if (!path.is_string()) return Json{{"error", "\"files\" must be a list of paths."}};
      files.push_back(path.get<std::string>());
    }
  }
  return Json{{"checkpoint", quarvo::checkpoints::create_new_checkpoint(files)}};
}

// Reverts to the issue's current checkpoint.
Json revert() {
  const std::optional<std::string>& id = quarvo::get_issue().checkpoint_id;
  if (!id || id->empty()) return Json{{"error", "There is no checkpoint to revert to."}};
  const std::string checkpoint = *id;
  quarvo::checkpoints::revert_to_checkpoint(checkpoint);
  return Json{{"reverted", checkpoint}};
}

// The shell-command check's verdict on the step's "command".
Json check_command(const Json& step) {
  auto command = step.find("command");
  if (command == step.end() || !command->is_string()) return Json{{"error", "\"command\" must be a text."}};
  const quarvo::ProjectState& project = quarvo::get_project_state();
  Json config = step.contains("project_config") ? step.at("project_config") : project.project_config.value_or(nullptr);
  quarvo::ai::tools::CommandCheck check =
      quarvo::ai::tools::is_command_blocked(command->get<std::string>(), config, project.project_root);
  Json message = check.message ? Json(*check.message) : Json(nullptr);
  return Json{{"check", {{"blocked", check.blocked}, {"message", std::move(message)}}}};
}

aio::Task<Json> run_step(std::string line) {
  Json step;
  std::optional<std::string> bad_line;
  try {
    step = pytext::parse_json(line);
  } catch (const std::exception& e) {
    bad_line = e.what();
  }
  if (bad_line) co_return Json{{"error", "Bad JSON line: " + *bad_line}};
  if (!step.is_object()) co_return Json{{"error", "A step must be a JSON object."}};
  if (auto tool = step.find("tool"); tool != step.end()) {
    if (!tool->is_string()) co_return Json{{"error", "\"tool\" must be a tool name."}};
    Json args = step.value("args", Json::object());
    co_return co_await run_tool(tool->get<std::string>(), std::move(args));
  }
  if (auto op = step.find("op"); op != step.end()) {
    if (*op == "checkpoint") co_return take_checkpoint(step);
    if (*op == "revert") co_return revert();
    if (*op == "check_command") co_return check_command(step);
    co_return Json{{"error", "Unknown op: " + op->dump(-1, ' ', false, Json::error_handler_t::replace)}};
  }
  co_return Json{{"error", "A step needs \"tool\" or \"op\"."}};
}

aio::Task<int> run_lines() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json answer;
    try {
      answer = co_await run_step(std::move(line));
    } catch (const quarvo::QuarvoAbortChat& e) {
      // spawn_objective ends the chat request this way; its goal needs the window.
      answer = Json{{"error", "The tool ended the chat request" + std::string(*e.what() ? ": " : ".") + e.what()}};
    } catch (const std::exception& e) {
      answer = Json{{"error", e.what()}};
    }
    line.clear();
    auto member = answer.begin();
    emit(member.key(), std::move(member.value()));
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> root;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quarvo-toolcall --root DIR < steps.jsonl\n");
      return 2;
    }
  }
  std::error_code ec;
  if (!root || !std::filesystem::is_directory(*root, ec)) {
    std::fprintf(stderr, "quarvo-toolcall: --root must name a folder\n");
    return 2;
  }

  // Standard output carries only the answer lines.
  quarvo::set_console_sink([](const std::string& text, const std::string&) { std::cerr << text << '\n'; });
  try {
    aio::Loop loop;
    auto state = std::make_shared<quarvo::LiveContext>();
    state->project.project_root = std::filesystem::absolute(*root).lexically_normal();
    quarvo::init_state(state);
    quarvo::ai::tools::register_builtin_tools();
    return aio::run(loop, run_lines());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarvo-toolcall: %s\n", e.what());
    return 1;
  }
}
