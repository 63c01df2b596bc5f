#include "quarvo/tool_server_link.hpp"

namespace quarvo {

ToolServerLinkManager::ToolServerLinkManager() = default;
ToolServerLinkManager::~ToolServerLinkManager() = default;

}  // namespace quarvo
