/*
 * Fills the shared tool registry with the built-in tools, once. register_all builds each Tool from
 * a name and two handler slots, one of which is filled per tool, and passes it to add. add
 * attaches the matching declaration from TOOL_SCHEMAS, if any, and registers the tool in
 * TOOL_MAPPING. register_builtin_tools guards the whole sequence with std::call_once, so repeated
 * or concurrent calls register the tools only once.
 */
#include "quarvo/ai/tools/builtin.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "quarvo/ai/tool_names.hpp"
#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/ai/tools/closing_reply.hpp"
#include "quarvo/ai/tools/enable_server_capability.hpp"
#include "quarvo/ai/tools/fetch_document_digests.hpp"
#include "quarvo/ai/tools/folder_contents.hpp"
#include "quarvo/ai/tools/internet_lookup.hpp"
#include "quarvo/ai/tools/open_document.hpp"
#include "quarvo/ai/tools/open_server_asset.hpp"
#include "quarvo/ai/tools/page_download.hpp"
#include "quarvo/ai/tools/patch_document.hpp"
#include "quarvo/ai/tools/pattern_substitute.hpp"
#include "quarvo/ai/tools/record_saved_hours.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/ai/tools/remove_document.hpp"
#include "quarvo/ai/tools/seek_server_assets.hpp"
#include "quarvo/ai/tools/seek_server_capabilities.hpp"
#include "quarvo/ai/tools/spawn_objective.hpp"
#include "quarvo/ai/tools/store_document.hpp"
#include "quarvo/ai/tools/terminal_restricted.hpp"
#include "quarvo/ai/tools/terminal_unrestricted.hpp"

namespace quarvo::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

// Registers `tool` with its declaration from TOOL_SCHEMAS, when it has one.
void add(Tool tool) {
  // Scans the whole list without stopping early, so if two declarations shared a name the last one
  // would win. A tool with no matching declaration keeps the declaration it was built with.
  for (const Json& declaration : TOOL_SCHEMAS) {
    if (declaration.at("name") == tool.name) tool.declaration = declaration;
  }
  TOOL_MAPPING.register_tool(std::move(tool));
}

void register_all() {
  // One line per tool, in the order of TOOL_SCHEMAS; the undeclared ones last.
  add({"fetch_document_digests", fetch_document_digests, {}});
  add({"open_document", {}, open_document});
  add({"store_document", {}, store_document});
  add({"remove_document", {}, remove_document});
  add({"pattern_substitute", {}, pattern_substitute});
  add({"patch_document", {}, patch_document});
  add({"terminal_restricted", terminal_restricted, {}});
  add({"terminal_unrestricted", terminal_unrestricted, {}});
  add({"page_download", {}, page_download});
  add({"internet_lookup", internet_lookup, {}});
  add({"folder_contents", folder_contents, {}});
  add({"record_saved_hours", {}, record_saved_hours});
  add({"spawn_objective", spawn_objective, {}});
  add({"seek_server_capabilities", seek_server_capabilities, {}});
  add({"enable_server_capability", enable_server_capability, {}});
  add({"seek_server_assets", seek_server_assets, {}});
  add({"open_server_asset", open_server_asset, {}});
  // TOOL_SCHEMAS has no entry for this name, so the tool is registered without a declaration from
  // that list.
  add({std::string(CLOSING_REPLY_TOOL), {}, closing_reply});
}

}  // namespace

void register_builtin_tools() {
  // If register_all throws, call_once leaves the flag unset, so the next call runs the
  // registration again.
  static std::once_flag once;
  std::call_once(once, register_all);
}

}  // namespace quarvo::ai::tools
