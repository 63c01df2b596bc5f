#pragma once

// Model helpers shared by the model layer: the ordered model list of a request
// and its reordering by family, the thinking-boost model, token counts and
// relay time-outs, prompt cleaning per provider, and the session's usage
// counters.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// ---------------------------------------------------------------------------
// Model lists.

// A family given as a member or by its member name (any letter case,
// surrounding white space ignored).
using FamilyName = std::variant<LlmFamily, std::string>;

// An element of a list that may hold anything, such as one read from JSON: a
// catalogue member, a family member, or any other value (text, number, null).
using ListItem = std::variant<LlmModel, LlmFamily, nlohmann::ordered_json>;
using ItemList = std::vector<ListItem>;

// The models a request for `purpose` tries, in order: the routing list for
// `thinking`, else the purpose's DEFAULT list, else DEFAULT_MODELS (none as
// `thinking` selects the fallback). A given `llm_family` (not an empty name)
// moves that family's models and their OpenRouter replicas to the front.
// The family preference of a request: none, or the given family.
inline std::optional<FamilyName> family_choice(std::optional<LlmFamily> family) {
  if (!family) return std::nullopt;
  return FamilyName(*family);
}

std::vector<LlmModel> get_engine_catalog(LlmPurpose purpose,
                                         std::optional<ThinkingLevel> thinking = ThinkingLevel::DEFAULT,
                                         std::optional<FamilyName> llm_family = std::nullopt);

// The models of `model_list` with those of the families in `priority_list`
// first, each group in input order. With `include_replicas`, an OpenRouter
// model joins the first group when the model it replicates belongs to one of
// the families. No usable family (none, empty, unknown names) keeps the order.
// The ItemList form throws std::invalid_argument at the first element that is
// not a catalogue member.
std::vector<LlmModel> reorder_models_by_family(std::span<const LlmModel> model_list,
                                               const std::optional<ItemList>& priority_list,
                                               bool include_replicas = false);
std::vector<LlmModel> reorder_models_by_family(const ItemList& model_list, const std::optional<ItemList>& priority_list,
                                               bool include_replicas = false);

// The models of `model_list` whose own family is in `filter_list`, in order;
// the whole list for none or an empty filter, none for a filter without a
// usable family. The ItemList form validates as reorder_models_by_family.
std::vector<LlmModel> filter_models_by_family(std::span<const LlmModel> model_list,
                                              const std::optional<ItemList>& filter_list);
std::vector<LlmModel> filter_models_by_family(const ItemList& model_list, const std::optional<ItemList>& filter_list);

// ---------------------------------------------------------------------------
// Thinking boost.

// The stronger model of `model`'s family, or `model` itself when its family has
// none. An OpenRouter model goes through get_openrouter_boost_model.
LlmModel get_boost_model(LlmModel model);

// The OpenRouter twin of the boost model of the family that `model` replicates,
// or `model` itself when it replicates nothing known or that family has none.
LlmModel get_openrouter_boost_model(LlmModel model);

// ---------------------------------------------------------------------------
// Token counts and relay time-outs. The encoding is the tokenizer's for the
// model name; a name it does not know counts as "gpt-4o". Safe to call from any
// thread.

// Tokens of `text` once the encoding's special-token strings are removed.
std::size_t count_tokens(std::string_view text, std::string_view model = "gpt-4o");

// Tokens of a provider request: texts are counted, lists summed at any depth,
// maps counted by their "content", "parts" and "text" values; anything else
// counts 0.
std::size_t count_input_tokens(const nlohmann::ordered_json& input_data, std::string_view model = "gpt-4o");

// Tokens of the file's text, read as UTF-8 with ill-formed bytes dropped and
// CR LF or a lone CR read as LF. A file that does not exist logs a warning and
// counts 0; other failures to read it throw std::filesystem::filesystem_error.
std::size_t count_file_tokens(const std::filesystem::path& filepath, std::string_view model = "gpt-4o");

// The file's text as count_file_tokens reads it, or none when the file does not
// exist; other failures to read it throw std::filesystem::filesystem_error.
std::optional<std::string> read_file_text(const std::filesystem::path& filepath);

// The relay time-out in seconds for a request of `token_count` input tokens:
// 600 below 50000, 900 below 100000, 1200 below 200000, 1500 below 500000,
// 1800 from there on.
int get_timeout_for_tokens(double token_count);

// ---------------------------------------------------------------------------
// Prompt cleaning.

// `text` without the special-token strings of the model's encoding.
std::string sanitise_text_for_openai(std::string_view text, std::string_view model = "gpt-4o");

// `text` without NUL characters.
std::string sanitise_text_for_gemini(std::string_view text);

// `text` without role tags and without any "<...>" span that closes on the same
// line (together with one line feed right before it). Bytes that are not UTF-8
// are kept and never belong to a removed span.
std::string sanitise_text_for_claude(std::string_view text);

// ---------------------------------------------------------------------------
// Session usage counters.

// Adds a usage record to the session's counters; a null record only logs a
// warning. Errors as update_session_usage.
void update_usage_if_available(const nlohmann::ordered_json& usage);

// Adds the record's "input_tokens", "output_tokens" and "cost", in this order,
// to get_state().usage. A missing key throws std::out_of_range and a value that
// is not a number std::invalid_argument; the additions made before stay made.
// Token counts must be whole numbers.
void update_session_usage(const nlohmann::ordered_json& usage);

namespace detail {

// count_input_tokens of a map: the sum over its "content", "parts" and "text"
// values.
std::size_t _count_dict_tokens(const nlohmann::ordered_json& data, std::string_view model);

// The families named by `family_list`: members as they are, texts trimmed and
// upper-cased when they name a member; everything else is skipped.
std::set<LlmFamily> _normalize_family_list(const std::optional<ItemList>& family_list);

// Throws std::invalid_argument "All items in model_list must be LlmModel; found
// <type> at index <i>: <repr>" at the first element that is not a model.
void _validate_model_list(const ItemList& model_list);

}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
