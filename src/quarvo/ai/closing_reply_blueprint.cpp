/*
 * Builds the tool declaration that a model calls to hand in its final structured reply. The reply
 * model's JSON Schema is copied with every local reference inlined and every "$defs" dropped, then
 * shaped for the model family. The strict shapes also close every object that lists properties.
 */
#include "quarvo/ai/closing_reply_blueprint.hpp"

#include <stdexcept>
#include <string>

#include "quarvo/ai/tool_names.hpp"

namespace quarvo::ai {

using nlohmann::ordered_json;

namespace {

constexpr const char* kDescription =
    "Use this tool to construct the final response to the user. Its output should be returned to the user as the "
    "final answer.";

const ordered_json& dereference(const ordered_json& root, const ordered_json& ref) {
  // Only same-document references are accepted: "#/$defs/Step" becomes the JSON pointer
  // "/$defs/Step" into the root schema.
  if (!ref.is_string() || ref.get_ref<const std::string&>().rfind('#', 0) != 0) {
    throw std::invalid_argument("Unsupported schema reference: " + ref.dump());
  }
  return root.at(ordered_json::json_pointer(ref.get<std::string>().substr(1)));
}

ordered_json resolved_copy(const ordered_json& root, const ordered_json& node) {
  if (node.is_object()) {
    if (node.contains("$ref")) {
      // The whole object is replaced by its target, so keys beside "$ref" are lost, and the target
      // is resolved in turn so chained references end up inlined.
      return resolved_copy(root, dereference(root, node["$ref"]));
    }
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : node.items()) {
      // Definitions are dropped at every depth because every reference to them has been written
      // out in place.
      if (key != "$defs") {
        out[key] = resolved_copy(root, value);
      }
    }
    return out;
  }
  if (node.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& value : node) {
      out.push_back(resolved_copy(root, value));
    }
    return out;
  }
  return node;
}

}  // namespace

namespace detail {

ordered_json _remove_defs(const ordered_json& schema) { return resolved_copy(schema, schema); }

void _inject_add_props(ordered_json& data) {
  if (data.is_object()) {
    if (data.contains("properties")) {
      data["additionalProperties"] = false;
    }
    for (auto& [key, value] : data.items()) {
      _inject_add_props(value);
    }
  } else if (data.is_array()) {
    for (auto& value : data) {
      _inject_add_props(value);
    }
  }
}

}  // namespace detail

ordered_json closing_reply_blueprint(const RecordType& response_format, std::optional<LlmFamily> llm_family) {
  ordered_json core = ordered_json::object();
  core["name"] = std::string(CLOSING_REPLY_TOOL);
  core["description"] = kDescription;
  core["parameters"] = detail::_remove_defs(response_format.model_json_schema());
  // An empty optional compares unequal to both families, so it takes the nested default shape
  // below.
  if (llm_family == LlmFamily::OPENAI) {
    core["type"] = "function";
    core["strict"] = true;
    detail::_inject_add_props(core);
    return core;
  }
  if (llm_family == LlmFamily::GEMINI) {
    return core;
  }
  core["strict"] = true;
  detail::_inject_add_props(core);
  ordered_json tool = ordered_json::object();
  tool["type"] = "function";
  tool["function"] = std::move(core);
  return tool;
}

}  // namespace quarvo::ai
