#pragma once

// The model tools by name. Each tool is registered once (the built-in ones by
// register_builtin_tools, quarvo/ai/tools/builtin.hpp); the provider adapters
// look a tool up by the name the model called and hand it to the
// tool-call executor.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// One tool: its own name and exactly one of the two functions. An asynchronous
// tool is awaited on the event loop; a blocking one runs on a worker thread.
// Either takes the call's argument map (parameter name to value) and checks its
// own parameter names. `declaration` is what the models are shown:
// {"name", "description", "parameters"[, "strict"]}; a tool without one is
// never offered to a model.
struct Tool {
  std::string name;
  std::function<aio::Task<nlohmann::ordered_json>(nlohmann::ordered_json args)> async_fn;
  std::function<nlohmann::ordered_json(nlohmann::ordered_json args)> blocking_fn;
  std::optional<nlohmann::ordered_json> declaration = std::nullopt;
};

// The registry. Tools are never removed, so a reference it hands out stays
// valid for the life of the process. Safe to use from any thread.
class ToolMapping {
 public:
  // Adds `tool` under its name and returns the stored tool. Throws
  // std::invalid_argument for an empty name, a name already taken, or a tool
  // with not exactly one of its two functions set.
  const Tool& register_tool(Tool tool);

  // The tool named `name`, or null.
  const Tool* find(std::string_view name) const;
  // The tool named `name`; throws std::out_of_range when there is none.
  const Tool& at(std::string_view name) const;
  bool contains(std::string_view name) const;
  // The names in the order of registration.
  std::vector<std::string> names() const;
  std::size_t size() const;
};

// Holds no data of its own (its storage is made on first use), so it can be
// used from any library's start-up code.
extern ToolMapping TOOL_MAPPING;

// The declarations of the registered tools that have one, in registration
// order; a new list of new maps on every call.
nlohmann::ordered_json tool_schemas();

// The same declarations, each in the chat-completions function-tool form
// {"type": "function", "function": declaration}.
nlohmann::ordered_json generic_tool_schemas();

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
