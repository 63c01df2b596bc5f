/*
 * Keeps every registered tool in one process-wide storage behind a reader-writer lock.
 * register_tool checks a tool and inserts it under an exclusive lock, while lookups, listings and
 * the schema export take shared locks. Each tool lives in a heap object owned by a name-keyed map,
 * with a separate vector holding the names in registration order, so references stay put and
 * listings keep that order.
 */
#include "quarvo/ai/tools/registry.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "quarvo/ai/tools/capability_support.hpp"

namespace quarvo::ai::tools {
namespace {

// by_name owns the tools; order holds each key of by_name exactly once; std::less<> lets find take
// a string_view without building a string.
struct Storage {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<const Tool>, std::less<>> by_name;
  std::vector<std::string> order;
};

Storage& storage() {
  // Never destroyed: tools may be looked up during static destruction.
  static auto* s = new Storage();
  return *s;
}

}  // namespace

ToolMapping TOOL_MAPPING;

const Tool& ToolMapping::register_tool(Tool tool) {
  if (tool.name.empty()) {
    throw std::invalid_argument("A tool needs a name.");
  }
  // Comparing the two presence flags rejects both cases at once: no function set, or both set.
  if (static_cast<bool>(tool.async_fn) == static_cast<bool>(tool.blocking_fn)) {
    throw std::invalid_argument("Tool " + tool.name +
                                " must have exactly one of an asynchronous and a blocking function.");
  }
  if (tool.declaration) {
    const auto& decl = *tool.declaration;
    auto name = decl.is_object() ? decl.find("name") : decl.end();
    // The declaration's "name" must equal the tool's name, so an advertised name is always one
    // that find can resolve.
    if (!decl.is_object() || name == decl.end() || *name != tool.name) {
      throw std::invalid_argument("The declaration of tool " + tool.name + " must be a map named " + tool.name + ".");
    }
  }
  auto& s = storage();
  // The checks above run unlocked, but the duplicate test and the insert share one exclusive lock,
  // so two racing registrations of one name cannot both succeed.
  std::unique_lock lock(s.mutex);
  if (s.by_name.contains(tool.name)) {
    throw std::invalid_argument("Tool " + tool.name + " is already registered.");
  }
  // The name is copied before the tool is moved into its heap object.
  std::string name = tool.name;
  auto stored = std::make_unique<const Tool>(std::move(tool));
  // The reference is taken before the pointer moves into the map; the heap object itself never
  // moves, so the reference stays valid.
  const Tool& ref = *stored;
  s.by_name.emplace(name, std::move(stored));
  s.order.push_back(std::move(name));
  return ref;
}

const Tool* ToolMapping::find(std::string_view name) const {
  auto& s = storage();
  std::shared_lock lock(s.mutex);
  auto it = s.by_name.find(name);
  return it == s.by_name.end() ? nullptr : it->second.get();
}

const Tool& ToolMapping::at(std::string_view name) const {
  if (const Tool* tool = find(name)) {
    return *tool;
  }
  throw std::out_of_range("No tool named " + std::string(name) + ".");
}

bool ToolMapping::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> ToolMapping::names() const {
  auto& s = storage();
  std::shared_lock lock(s.mutex);
  // Returns a copy, so the caller can iterate it after the lock is released.
  return s.order;
}

std::size_t ToolMapping::size() const {
  auto& s = storage();
  std::shared_lock lock(s.mutex);
  return s.order.size();
}

nlohmann::ordered_json tool_schemas() {
  auto& s = storage();
  std::shared_lock lock(s.mutex);
  auto schemas = nlohmann::ordered_json::array();
  for (const auto& name : s.order) {
    // Both containers are filled together under one lock and nothing is ever removed, so this find
    // never returns end.
    const Tool& tool = *s.by_name.find(name)->second;
    if (tool.declaration) schemas.push_back(*tool.declaration);
  }
  return schemas;
}

nlohmann::ordered_json generic_tool_schemas() { return generic_shim(tool_schemas()); }

}  // namespace quarvo::ai::tools
