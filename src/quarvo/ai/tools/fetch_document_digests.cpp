/*
 * Checks the argument map, logs the filepaths and walks them into entries. It asks
 * fetch_project_digests for the summaries of the text entries and builds an ordered map from each
 * entry to its summary or NO_SUMMARY_TEXT. An exception from walking, fetching or dumping is
 * logged and answered with DIGESTS_ERROR_TEXT.
 */
#include "quarvo/ai/tools/fetch_document_digests.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/fetch_project_digests.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

using json = nlohmann::ordered_json;

namespace {

// The entries of `filepaths` walked as Python walks an iterable: a list's items,
// a text's characters, an object's keys. Anything else cannot be walked.
std::vector<json> walk(const json& filepaths) {
  std::vector<json> out;
  if (filepaths.is_array()) {
    out.assign(filepaths.begin(), filepaths.end());
  } else if (filepaths.is_string()) {
    // A text is split into code points, each re-encoded as its own UTF-8 string, so "ab" yields
    // the two entries "a" and "b".
    for (char32_t cp : pytext::to_u32(filepaths.get_ref<const std::string&>())) {
      std::string one;
      pytext::append_utf8(one, cp);
      out.emplace_back(one);
    }
  } else if (filepaths.is_object()) {
    // Only the keys become entries; the values are ignored.
    for (const auto& [key, value] : filepaths.items()) out.emplace_back(key);
  } else {
    throw std::invalid_argument("filepaths is not iterable");
  }
  return out;
}

}  // namespace

aio::Task<json> fetch_document_digests(json args) {
  check_tool_arguments(args, "fetch_document_digests", {"filepaths"});
  json filepaths = std::move(args["filepaths"]);
  std::string shown;
  try {
    // If py_repr throws on a value it cannot render, the plain dump is logged instead, so logging
    // never aborts the call.
    shown = pytext::py_repr(filepaths);
  } catch (const std::exception&) {
    shown = filepaths.dump();
  }
  logger::root()->info("[TOOL] fetch_document_digests({})", shown);

  std::optional<std::string> failure;
  json result = json::object();
  try {
    std::vector<json> entries = walk(filepaths);
    std::vector<std::string> texts;
    for (const auto& entry : entries) {
      if (entry.is_string()) {
        texts.push_back(entry.get<std::string>());
      } else if (!entry.is_null()) {
        throw std::invalid_argument("file path is not a text: " + entry.dump());
      }
    }
    json stored = co_await fetch_project_digests::fetch_project_digests(std::move(texts));
    for (const auto& entry : entries) {
      // A null entry is looked up like any path and shown under the key "null".
      std::string key = entry.is_string() ? entry.get<std::string>() : "null";
      auto it = entry.is_string() ? stored.find(key) : stored.end();
      // A repeated path writes the same key again, so the map keeps one entry at its first
      // position: ["a","b","a"] gives the keys a and b.
      result[key] = it != stored.end() ? *it : json(NO_SUMMARY_TEXT);
    }
    pytext::DumpOptions compact;
    // With ensure_ascii off, non-ASCII summaries stay readable in the single-line reply.
    compact.ensure_ascii = false;
    co_return pytext::json_dumps(result, compact);
  } catch (const std::exception& e) {
    // The message is kept so that the error is logged once, after the try block, with its cause
    // appended.
    failure = e.what();
  }
  logger::root()->error("[TOOL]: fetch_document_digests : {} ({})", DIGESTS_ERROR_TEXT, *failure);
  co_return DIGESTS_ERROR_TEXT;
}

}  // namespace quarvo::ai::tools
