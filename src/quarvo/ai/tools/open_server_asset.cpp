/*
 * Reads one MCP resource for the model. open_server_asset checks the arguments and requires a
 * non-blank URI. read_contents then opens the configured session for the server, reads the
 * resource within the MCP timeout, and serializes each content item with _serialize_content into
 * one JSON text. Failures other than cancellation collapse into two fixed texts.
 */
#include "quarvo/ai/tools/open_server_asset.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/ai/tools/server_asset_support.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/tool_server_link.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

namespace {

logger::Logger log() { return logger::get("quarvo.ai.tools.open_server_asset"); }

// The session comes from the server's configuration, and wait_for bounds the read by
// env::MCP_TIMEOUT_SECONDS. A reply whose "contents" is not a list gives an error text rather than
// an exception. The dump keeps non-ASCII characters as UTF-8 and does not allow NaN.
aio::Task<std::string> read_contents(Json server, std::string uri) {
  ToolServerSessionPtr session = co_await configured_mcp_session(std::move(server));
  Json reply =
      co_await aio::wait_for(session->read_resource(std::move(uri)), std::chrono::seconds(env::MCP_TIMEOUT_SECONDS));
  Json contents = response_field(reply, {"contents"});
  if (!contents.is_array()) co_return "MCP server returned an invalid resource response.";
  Json items = Json::array();
  for (const Json& content : contents) items.push_back(detail::_serialize_content(content));
  pytext::DumpOptions options;
  options.ensure_ascii = false;
  options.allow_nan = false;
  co_return pytext::json_dumps(Json{{"contents", std::move(items)}}, options);
}

}  // namespace

aio::Task<Json> open_server_asset(Json args) {
  // Both arguments are required and there are no optional ones.
  check_tool_arguments(args, "open_server_asset", {"server", "uri"});
  const Json server = args["server"];
  const Json uri = args["uri"];
  log()->info("[TOOL] open_server_asset('{}')", pytext::py_str(server));
  // A whitespace-only URI counts as empty; the server argument is not checked here.
  if (!uri.is_string() || pytext::strip(uri.get<std::string>()).empty())
    co_return "A non-empty resource URI is required.";
  std::optional<std::string> result;
  int failure = 0;  // 1: not configured, 2: any other failure (cancellation passes)
  // The handlers only set the flag; the texts are returned after the try. A server that is not
  // configured gets its own text, and every other std::exception gets the generic one.
  try {
    result = co_await read_contents(server, uri.get<std::string>());
  } catch (const UnconfiguredMCPServerError&) {
    failure = 1;
  } catch (const std::exception&) {
    failure = 2;
  }
  if (failure == 1) co_return "MCP server is not configured.";
  if (failure == 2) co_return "Unable to read the requested MCP resource.";
  co_return *result;
}

namespace detail {

// Builds keys in a fixed order: uri, then mimeType (accepted under either field name listed), then
// exactly one payload key. Text takes precedence when an item carries both text and blob; an item
// with neither gets an explanatory "content" string.
Json _serialize_content(const Json& content) {
  Json record = Json::object();
  copy_response_field(record, content, "uri", {"uri"});
  copy_response_field(record, content, "mimeType", {"mimeType", "mime_type"});
  const Json text = response_field(content, {"text"});
  const Json blob = response_field(content, {"blob"});
  if (text.is_string()) {
    record["text"] = text;
  } else if (blob.is_string()) {
    // MCP sends binary contents as base64 text already.
    record["blob_base64"] = blob;
  } else {
    record["content"] = "No supported text or binary payload was returned.";
  }
  return record;
}

}  // namespace detail

}  // namespace quarvo::ai::tools
