/*
 * Checks at compile time that each integer-valued enumeration table agrees with its enumerators,
 * and gives MCPAccessPolicy and EpicIterationStatus their JSON conversions for both nlohmann::json
 * and ordered_json. Writing stores the member's value text, and reading accepts only a JSON string
 * equal to a value text.
 */
#include "quarvo/enums.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quarvo {
namespace {

// The integer values in the tables are the enumerators' own.
template <class E>
constexpr bool values_match_enumerators() {
  for (const auto& entry : EnumInfo<E>::entries) {
    // For example, InputMode::PICKER follows COMMAND = 1, so its enumerator is 2, and its table
    // row must say 2.
    if (entry.value != static_cast<int>(entry.member)) {
      return false;
    }
  }
  return true;
}
// A mismatched row fails the build here, so enum_value and a static_cast to int always agree for
// these four enumerations.
static_assert(values_match_enumerators<InputMode>());
static_assert(values_match_enumerators<GeminiThinkingBudget>());
static_assert(values_match_enumerators<ThinkingLevel>());
static_assert(values_match_enumerators<LlmPurpose>());

template <class Json, TextEnum E>
void write_text(Json& j, E e) {
  j = std::string(enum_value(e));
}

template <class Json, TextEnum E>
void read_text(const Json& j, E& e, const char* what) {
  // A number, null or object skips straight to the throw.
  if (j.is_string()) {
    // Only the value text matches, so "read_only" gives READ_ONLY while the member name
    // "READ_ONLY" throws.
    if (auto m = enum_from_value<E>(j.template get_ref<const std::string&>())) {
      e = *m;
      return;
    }
  }
  // The dump keeps the JSON quoting, for example: not a valid MCPAccessPolicy: "READ_ONLY".
  throw std::invalid_argument(std::string("not a valid ") + what + ": " + j.dump());
}

}  // namespace

void to_json(nlohmann::json& j, MCPAccessPolicy p) { write_text(j, p); }
void to_json(nlohmann::ordered_json& j, MCPAccessPolicy p) { write_text(j, p); }
void from_json(const nlohmann::json& j, MCPAccessPolicy& p) { read_text(j, p, "MCPAccessPolicy"); }
void from_json(const nlohmann::ordered_json& j, MCPAccessPolicy& p) { read_text(j, p, "MCPAccessPolicy"); }
void to_json(nlohmann::json& j, EpicIterationStatus s) { write_text(j, s); }
void to_json(nlohmann::ordered_json& j, EpicIterationStatus s) { write_text(j, s); }
void from_json(const nlohmann::json& j, EpicIterationStatus& s) { read_text(j, s, "EpicIterationStatus"); }
void from_json(const nlohmann::ordered_json& j, EpicIterationStatus& s) { read_text(j, s, "EpicIterationStatus"); }

}  // namespace quarvo
