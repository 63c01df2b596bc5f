#pragma once

// The model's web lookup: the query goes to a small Gemini model with Google
// Search grounding and URL context through the Gemini relay; when that fails
// in any way, to an OpenAI model with the Responses API's web search through
// the OpenAI relay. The answer comes back as "Query: ..." text, a Gemini one
// with its web sources listed once each.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/gemini_types.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Argument: "query". Returns the result text; a failed lookup gives "Web
// search failed", never an exception. Raises std::invalid_argument for a
// missing or unknown argument. Cancellation passes through.
aio::Task<nlohmann::ordered_json> internet_lookup(nlohmann::ordered_json args);

namespace detail {

// (result text, billing record) of one attempt; failures raise.
aio::Task<std::pair<std::string, nlohmann::ordered_json>> _gemini_internet_lookup(nlohmann::ordered_json query);
aio::Task<std::pair<std::string, nlohmann::ordered_json>> _openai_internet_lookup(nlohmann::ordered_json query);

// The result texts of a reply; std::runtime_error (or a JSON type error) for a
// reply of an unexpected shape.
std::string _gemini_result_with_sources(const gemini_types::GenerateContentResponse& response,
                                        const std::string& query);
std::string _openai_result_with_sources(const nlohmann::ordered_json& payload, const std::string& query);

}  // namespace detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
