/*
 * Wraps a list of tool declarations in the two provider envelopes: generic_shim nests each
 * declaration under "function", while openai_shim copies its keys beside "type". Both pass the
 * input through elements first, which rejects anything but an array.
 */
#include "quarvo/ai/tools/capability_support.hpp"

#include <stdexcept>

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

namespace {

const Json& elements(const Json& tool_schemas) {
  // Without this check a map would be walked by its values and a scalar as a single element.
  if (!tool_schemas.is_array()) throw std::invalid_argument("Tool declarations must be a list.");
  return tool_schemas;
}

}  // namespace

Json generic_shim(const Json& tool_schemas) {
  Json wrapped = Json::array();
  for (const Json& declaration : elements(tool_schemas)) {
    wrapped.push_back(Json{{"type", "function"}, {"function", declaration}});
  }
  return wrapped;
}

Json openai_shim(const Json& tool_schemas) {
  Json flat = Json::array();
  for (const Json& declaration : elements(tool_schemas)) {
    if (!declaration.is_object()) throw std::invalid_argument("A tool declaration must be a map.");
    Json tool{{"type", "function"}};
    for (const auto& [key, value] : declaration.items()) tool[key] = value;
    flat.push_back(std::move(tool));
  }
  return flat;
}

}  // namespace quarvo::ai::tools
