#include "quarvo/ai/tools/capability_declarations.hpp"

namespace quarvo::ai::tools {

const std::map<std::string, std::string, std::less<>> TOOL_ACTION_MAP = {
    {"remove_document", "deleting {file}"},
    {"patch_document", "editing {file}"},
    {"pattern_substitute", "editing {file}"},
    {"fetch_document_digests", "scanning codebase index"},
    {"folder_contents", "listing {folder}"},
    {"open_document", "reading {file}"},
    {"terminal_unrestricted", "executing `{cmd}`"},
    {"terminal_restricted", "executing `{cmd}`"},
    {"page_download", "fetching {url}"},
    {"internet_lookup", "googling \"{query}\""},
    {"seek_server_capabilities", "searching MCP tools for \"{query}\""},
    {"seek_server_assets", "searching MCP resources for \"{query}\""},
    {"enable_server_capability", "loading {tool_name} from {server_name}"},
    {"open_server_asset", "reading resource from {server}"},
    {"store_document", "writing {file}"},
};

}  // namespace quarvo::ai::tools
