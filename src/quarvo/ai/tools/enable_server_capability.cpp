/*
 * Checks that the call holds exactly "server_name" and "tool_name" and logs them. It then awaits
 * load_selected_mcp_tool and returns the definition it yields, formatted by mcp_json_text.
 */
#include "quarvo/ai/tools/enable_server_capability.hpp"

#include <string>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/ai/tools/server_asset_support.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

aio::Task<Json> enable_server_capability(Json args) {
  check_tool_arguments(args, "enable_server_capability", {"server_name", "tool_name"});
  // The values are copied as they are and need not be text; py_str only renders them for the log
  // line.
  const Json server_name = args["server_name"];
  const Json tool_name = args["tool_name"];
  logger::root()->info("[TOOL] enable_server_capability('{}', '{}')", pytext::py_str(server_name),
                       pytext::py_str(tool_name));
  Json definition = co_await load_selected_mcp_tool(server_name, tool_name);
  co_return mcp_json_text(definition);
}

}  // namespace quarvo::ai::tools
