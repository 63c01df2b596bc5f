/*
 * Typed views of Gemini JSON: parts, content records, candidates, responses and generation
 * configs. Each one checks the shape of the members it relies on and keeps the raw members it was
 * given. A response is parsed top-down: its member names are checked against RESPONSE_FIELDS, then
 * each candidate's content is parsed, then each content record's parts. Any shape error throws
 * std::invalid_argument naming the kind found. The dumps write every known field, null when
 * absent, so the relay sees a full map.
 */
#include "quarvo/ai/gemini_types.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quarvo::ai::gemini_types {

namespace {

// The library's kind name, such as "object", "array" or "string", used in error texts.
std::string kind_of(const Json& value) { return value.type_name(); }

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

// Linear search of the fixed field list; lists the size of these stay cheap.
bool is_part_field(std::string_view key) {
  return std::find(std::begin(PART_FIELDS), std::end(PART_FIELDS), key) != std::end(PART_FIELDS);
}

bool is_response_field(std::string_view key) {
  return std::find(std::begin(RESPONSE_FIELDS), std::end(RESPONSE_FIELDS), key) != std::end(RESPONSE_FIELDS);
}

// The name may be absent, null or text; other members of the map are not checked.
void check_call_map(const Json& call, const std::string& what) {
  require(call.is_object(), "Gemini part " + what + " must be a map, not " + kind_of(call) + ".");
  if (auto name = call.find("name"); name != call.end()) {
    require(name->is_string() || name->is_null(), "Gemini part " + what + " name must be text.");
  }
}

}  // namespace

// ---- Part ----

Part Part::from_text(std::string text) { return Part(Json{{"text", std::move(text)}}); }

// A missing name is stored as an explicit null, not left out.
Part Part::from_function_response(std::optional<std::string> name, Json response) {
  Json call = Json::object();
  call["name"] = name ? Json(std::move(*name)) : Json(nullptr);
  call["response"] = std::move(response);
  return Part(Json{{"function_response", std::move(call)}});
}

// Only text, thought, function-call args and the two call maps are checked; any other member is
// kept unchecked. Null is accepted wherever a value is checked.
Part Part::from_json(Json members) {
  require(members.is_object(), "A Gemini part must be a map, not " + kind_of(members) + ".");
  if (auto it = members.find("text"); it != members.end()) {
    require(it->is_string() || it->is_null(), "Gemini part text must be text, not " + kind_of(*it) + ".");
  }
  if (auto it = members.find("thought"); it != members.end()) {
    require(it->is_boolean() || it->is_null(), "Gemini part thought must be a flag, not " + kind_of(*it) + ".");
  }
  if (auto it = members.find("function_call"); it != members.end() && !it->is_null()) {
    check_call_map(*it, "function_call");
    if (auto args = it->find("args"); args != it->end()) {
      require(args->is_object() || args->is_null(),
              "Gemini function call args must be a map, not " + kind_of(*args) + ".");
    }
  }
  if (auto it = members.find("function_response"); it != members.end() && !it->is_null()) {
    check_call_map(*it, "function_response");
  }
  return Part(std::move(members));
}

// A null member counts as absent, so every accessor gives nothing for it.
const Json* Part::member(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> Part::text() const {
  const Json* t = member("text");
  if (!t) return std::nullopt;
  // get<std::string> throws if the member is not text; from_json's check guarantees text for parts
  // built there.
  return t->get<std::string>();
}

bool Part::thought() const {
  const Json* t = member("thought");
  // Missing, null or false all read as false.
  return t && t->get<bool>();
}

const Json* Part::function_call() const { return member("function_call"); }
const Json* Part::function_response() const { return member("function_response"); }

// The known fields come first in PART_FIELDS order, null when unset, then extra members in their
// own order. For example, from_text("hi") dumps "text":"hi" with every other known field null.
Json Part::model_dump() const {
  Json out = Json::object();
  for (std::string_view field : PART_FIELDS) {
    auto it = members_.find(field);
    out[std::string(field)] = it == members_.end() ? Json(nullptr) : *it;
  }
  for (const auto& [key, value] : members_.items()) {
    if (!is_part_field(key)) out[key] = value;
  }
  return out;
}

// ---- Content ----

Content Content::from_json(const Json& value) {
  // A missing or null role or parts leaves that optional empty, which differs from an empty list.
  require(value.is_object(), "A Gemini content record must be a map, not " + kind_of(value) + ".");
  Content content;
  if (auto role = value.find("role"); role != value.end() && !role->is_null()) {
    require(role->is_string(), "Gemini content role must be text, not " + kind_of(*role) + ".");
    content.role = role->get<std::string>();
  }
  if (auto parts = value.find("parts"); parts != value.end() && !parts->is_null()) {
    require(parts->is_array(), "Gemini content parts must be a list, not " + kind_of(*parts) + ".");
    std::vector<Part> list;
    list.reserve(parts->size());
    // The first bad part throws, and the whole record fails.
    for (const auto& part : *parts) list.push_back(Part::from_json(part));
    content.parts = std::move(list);
  }
  return content;
}

// parts is written before role, and either is null when unset.
Json Content::model_dump() const {
  Json out = Json::object();
  if (parts) {
    Json list = Json::array();
    for (const auto& part : *parts) list.push_back(part.model_dump());
    out["parts"] = std::move(list);
  } else {
    out["parts"] = nullptr;
  }
  out["role"] = role ? Json(*role) : Json(nullptr);
  return out;
}

// ---- Candidate ----

Candidate Candidate::from_json(const Json& value) {
  require(value.is_object(), "A Gemini candidate must be a map, not " + kind_of(value) + ".");
  Candidate candidate;
  // The raw map is kept whole beside the parsed content.
  candidate.members = value;
  if (auto content = value.find("content"); content != value.end() && !content->is_null()) {
    candidate.content = Content::from_json(*content);
  }
  return candidate;
}

// ---- GenerateContentResponse ----

GenerateContentResponse GenerateContentResponse::from_json(const Json& payload) {
  require(payload.is_object(), "A Gemini response must be a map, not " + kind_of(payload) + ".");
  GenerateContentResponse response;
  // Every member name is checked before anything is parsed, so one unknown member rejects the
  // whole payload.
  for (const auto& [key, value] : payload.items()) {
    require(is_response_field(key), "GenerateContentResponse does not take the member '" + key + "'.");
  }
  response.members = payload;
  if (auto candidates = payload.find("candidates"); candidates != payload.end() && !candidates->is_null()) {
    require(candidates->is_array(), "Gemini response candidates must be a list, not " + kind_of(*candidates) + ".");
    std::vector<Candidate> list;
    list.reserve(candidates->size());
    for (const auto& candidate : *candidates) list.push_back(Candidate::from_json(candidate));
    response.candidates = std::move(list);
  }
  // Copied even when null; candidates, by contrast, stays empty on null.
  if (auto usage = payload.find("usage_metadata"); usage != payload.end()) {
    response.usage_metadata = *usage;
  }
  return response;
}

// Only the first candidate is read. Its non-thought text parts are joined with no separator:
// [thought "plan", text "A", text "B"] gives "AB". A reply of only function calls gives nothing,
// while a single empty text part gives "".
std::optional<std::string> GenerateContentResponse::text() const {
  if (!candidates || candidates->empty()) return std::nullopt;
  const auto& content = candidates->front().content;
  if (!content || !content->parts || content->parts->empty()) return std::nullopt;
  std::string text;
  bool any = false;
  for (const auto& part : *content->parts) {
    auto t = part.text();
    if (!t || part.thought()) continue;
    any = true;
    text += *t;
  }
  if (!any) return std::nullopt;
  return text;
}

// ---- GenerateContentConfig ----

GenerateContentConfig::GenerateContentConfig(Json fields) : fields_(std::move(fields)) {
  // Any non-map, null included, throws.
  require(fields_.is_object(), "A Gemini generation config must be a map, not " + kind_of(fields_) + ".");
}

Json GenerateContentConfig::to_json() const {
  Json out = Json::object();
  for (const auto& [key, value] : fields_.items()) {
    // Null fields are dropped, so unset options never reach the envelope.
    if (!value.is_null()) out[key] = value;
  }
  return out;
}

}  // namespace quarvo::ai::gemini_types
