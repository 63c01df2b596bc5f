/*
 * Answers the model's web query with up to two backends in turn. internet_lookup first runs the
 * Gemini lookup; if it throws anything other than cancellation, the failure is logged and the
 * OpenAI lookup runs; if that fails too, a fixed text comes back. Each backend builds its request,
 * awaits its relay and turns the reply into "Query: ...\n\n" text followed by the answer. The JSON
 * helpers treat absent and null members alike and throw std::runtime_error on members of an
 * unexpected type, which makes an attempt fail over.
 */
#include "quarvo/ai/tools/internet_lookup.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/gemini_relay.hpp"
#include "quarvo/ai/openai_relay.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

namespace {

// The primary and fallback models; their ids go into the requests and their names into the relay
// calls.
constexpr LlmModel SEARCH_MODEL = LlmModel::GEMINI_3_1_FLASH_LITE;
constexpr LlmModel FALLBACK_MODEL = LlmModel::GPT_6_LUNA_LOW;
// The timeout value passed to both relay calls.
constexpr double RELAY_TIMEOUT = 60.0;

logger::Logger log() { return logger::get("quarvo.ai.tools.internet_lookup"); }

// The answer given for a reply that holds no usable text.
std::string no_results(const std::string& query) { return "Query: " + query + "\n\nNo results found."; }

// A member that may be absent or null; null for both.
const Json& member(const Json& map, const char* key) {
  // A function-local static, so the reference handed back for an absent member stays valid; a map
  // that is not an object, including null, also yields it.
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// A list member; empty when absent or null, std::runtime_error for anything else.
const Json& list_member(const Json& map, const char* key) {
  // Static for the same reason: callers keep the reference.
  static const Json empty = Json::array();
  const Json& value = member(map, key);
  if (value.is_null()) return empty;
  if (!value.is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  return value;
}

// Only a non-empty JSON string counts; numbers, null and "" do not.
bool truthy_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

}  // namespace

namespace detail {

// Returns no_results when there is no candidate or the answer text is empty. Grounding metadata is
// read only from the first candidate's raw members. Without metadata, or when either the supports
// or the chunks list is empty, the bare answer follows the query header. Otherwise each web chunk
// with a non-empty uri adds a source, in chunk order, titled "Untitled Source" when its title is
// missing.
std::string _gemini_result_with_sources(const gemini_types::GenerateContentResponse& response,
                                        const std::string& query) {
  if (!response.candidates || response.candidates->empty()) return no_results(query);
  const gemini_types::Candidate& first = response.candidates->front();
  const std::string answer = response.text().value_or("");
  if (answer.empty()) return no_results(query);
  std::string result = "Query: " + query + "\n\n";
  const Json& metadata = member(first.members, "grounding_metadata");
  if (metadata.is_null()) return result + answer;
  if (!metadata.is_object()) throw std::runtime_error("the grounding metadata is not a map");
  const Json& supports = list_member(metadata, "grounding_supports");
  const Json& chunks = list_member(metadata, "grounding_chunks");
  // The supports list is only tested for emptiness; its entries are never read.
  if (supports.empty() || chunks.empty()) return result + answer;

  std::vector<std::pair<std::string, std::string>> sources;
  std::unordered_set<std::string> listed;
  for (const Json& chunk : chunks) {
    if (!chunk.is_object()) throw std::runtime_error("a grounding chunk is not a map");
    const Json& web = member(chunk, "web");
    if (web.is_null()) continue;
    if (!web.is_object()) throw std::runtime_error("a grounding chunk's web entry is not a map");
    const Json& uri = member(web, "uri");
    if (!truthy_text(uri)) continue;
    // insert() reports a repeated uri, so each uri is listed once, under the title of its first
    // chunk. Chunks with uris A, B, A give sources A and B.
    if (!listed.insert(uri.get<std::string>()).second) continue;
    const Json& title = member(web, "title");
    sources.emplace_back(truthy_text(title) ? title.get<std::string>() : "Untitled Source", uri.get<std::string>());
  }
  result += answer;
  if (sources.empty()) return result;
  result += "\n\nSources:\n";
  // Each source becomes a "- [title](uri)" line, so the result ends with a newline.
  for (const auto& [title, uri] : sources) result += "- [" + title + "](" + uri + ")\n";
  return result;
}

// Finds the first output item of type "message" with status "completed" and reads the "text" of
// its first content part. When no such item exists, or it has no "content", the placeholder [{}]
// is used; its part has no text, so the result is no_results. An empty or absent output list also
// gives no_results. Content that is not a non-empty list of maps throws.
std::string _openai_result_with_sources(const Json& payload, const std::string& query) {
  const Json& output = list_member(payload, "output");
  if (output.empty()) return no_results(query);
  static const Json unset = Json::array({Json::object()});
  const Json* content = &unset;
  for (const Json& item : output) {
    if (!item.is_object()) throw std::runtime_error("an output item is not a map");
    // A missing "type" or "status" is null and compares unequal, so such items are skipped.
    if (member(item, "type") == "message" && member(item, "status") == "completed") {
      content = item.contains("content") ? &item["content"] : &unset;
      break;
    }
  }
  if (!content->is_array() || content->empty() || !content->front().is_object()) {
    throw std::runtime_error("the message's content holds no part");
  }
  const Json& text = member(content->front(), "text");
  if (text.is_null()) return no_results(query);
  if (!text.is_string()) throw std::runtime_error("the message's text is not text");
  return "Query: " + query + "\n\n" + text.get<std::string>();
}

// Sends the query JSON as the contents, with Google Search and URL-context tools enabled. The
// relay reply's first part is the response and its second part is the billing record, passed
// through unchanged. The query is rendered with py_str for the result header.
aio::Task<std::pair<std::string, Json>> _gemini_internet_lookup(Json query) {
  GeminiRequest request;
  request.set("model", Json(id(SEARCH_MODEL)));
  request.set("contents", query);
  request.set(
      "config",
      Json{{"tools", Json::array({Json{{"google_search", Json::object()}}, Json{{"url_context", Json::object()}}})}});
  GeminiRelayReply reply = co_await gemini_relay(std::move(request), RELAY_TIMEOUT, std::string(name(SEARCH_MODEL)));
  co_return std::pair{_gemini_result_with_sources(reply.first, pytext::py_str(query)), std::move(reply.second)};
}

aio::Task<std::pair<std::string, Json>> _openai_internet_lookup(Json query) {
  // The query JSON goes in as "input"; the only tool is web_search.
  Json params = {{"model", id(FALLBACK_MODEL)}, {"input", query}, {"tools", Json::array({{{"type", "web_search"}}})}};
  Json payload = co_await openai_relay(std::move(params), RELAY_TIMEOUT, std::string(name(FALLBACK_MODEL)));
  // A reply without the billing record fails the attempt, and so triggers the fallback.
  if (!payload.is_object() || !payload.contains("quarvo_billing")) {
    throw std::runtime_error("the OpenAI relay's reply has no billing record");
  }
  Json usage = payload["quarvo_billing"];
  co_return std::pair{_openai_result_with_sources(payload, pytext::py_str(query)), std::move(usage)};
}

}  // namespace detail

namespace {

// The result text of one attempt, or none after its failure is logged after `failure_text`.
aio::Task<std::optional<std::string>> attempt(aio::Task<std::pair<std::string, Json>> lookup,
                                              std::string failure_text) {
  // Awaits the lookup and keeps only its text; the billing record is dropped here. An abort is
  // rethrown so cancellation reaches the caller. Any other std::exception is logged after
  // failure_text and gives none.
  std::string failure;
  try {
    co_return (co_await std::move(lookup)).first;
  } catch (const std::exception& e) {
    if (aio::detail::is_abort(std::current_exception())) throw;
    failure = e.what();
  }
  log()->error("{}: {}", failure_text, failure);
  co_return std::nullopt;
}

}  // namespace

// The query is passed on as JSON, not necessarily a string; each attempt gets its own copy. The
// OpenAI lookup starts only after the Gemini attempt has returned none.
aio::Task<Json> internet_lookup(Json args) {
  check_tool_arguments(args, "internet_lookup", {"query"}, {});
  const Json query = args["query"];
  log()->info("[TOOL] internet_lookup('{}')", pytext::py_str(query));
  if (auto text = co_await attempt(detail::_gemini_internet_lookup(query), "Error using Gemini for web search")) {
    co_return *text;
  }
  if (auto text = co_await attempt(detail::_openai_internet_lookup(query), "Error using OpenAI for web search")) {
    co_return *text;
  }
  co_return "Web search failed";
}

}  // namespace quarvo::ai::tools
