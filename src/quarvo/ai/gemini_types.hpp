#pragma once

// The Gemini API's typed request and response objects, in their JSON form with
// lower-case underscore keys: message parts, content records, candidates, the
// generate-content response and the generation config.
//
// A part keeps every member it was received with, the ones this code does not
// know included (thought signatures and the like), because a model's parts go
// back to it unchanged in the next request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::gemini_types {

using Json = nlohmann::ordered_json;

// The fields of a part, in the order a full dump writes them.
inline constexpr std::string_view PART_FIELDS[] = {
    "text",
    "inline_data",
    "file_data",
    "function_call",
    "function_response",
    "executable_code",
    "code_execution_result",
    "thought",
    "thought_signature",
    "video_metadata",
};

// One part of a content record: text, a function call, a function response, or
// any other kind the API sends.
class Part {
 public:
  Part() = default;

  // A part whose only field is `text`.
  static Part from_text(std::string text);
  // A function-response part {"function_response": {"name", "response"}}; a
  // name of none is written as null.
  static Part from_function_response(std::optional<std::string> name, Json response);
  // The part as received. Throws std::invalid_argument when `members` is not a
  // map, or when "text", "thought", "function_call" (its "name" and "args") or
  // "function_response" hold a value of the wrong kind.
  static Part from_json(Json members);

  // The text of a text part; none when the part has no text.
  std::optional<std::string> text() const;
  // Whether the part is marked as the model's thinking.
  bool thought() const;
  // The function call map ({"name", "args", ...}), or null when the part carries none.
  const Json* function_call() const;
  const Json* function_response() const;

  // The members as received or built.
  const Json& members() const { return members_; }

  // Every field of PART_FIELDS (null when not set), then the other members in
  // the order they came.
  Json model_dump() const;

  bool operator==(const Part& other) const { return members_ == other.members_; }

 private:
  explicit Part(Json members) : members_(std::move(members)) {}
  const Json* member(std::string_view key) const;

  Json members_ = Json::object();
};

// A content record: a role ("user" or "model") and its parts.
struct Content {
  std::optional<std::string> role = std::nullopt;
  std::optional<std::vector<Part>> parts = std::nullopt;

  // Throws std::invalid_argument when `value` is not a map, "role" is not text
  // or null, "parts" is not a list or null, or a part is malformed.
  static Content from_json(const Json& value);
  // {"parts": [full dumps] or null, "role": role or null}.
  Json model_dump() const;

  bool operator==(const Content&) const = default;
};

// One candidate answer of a response: its content and the other members as received.
struct Candidate {
  std::optional<Content> content = std::nullopt;
  Json members = Json::object();

  // Throws std::invalid_argument when `value` is not a map or its content is malformed.
  static Candidate from_json(const Json& value);
};

// The members a generate-content response takes.
inline constexpr std::string_view RESPONSE_FIELDS[] = {
    "candidates",
    "prompt_feedback",
    "usage_metadata",
    "model_version",
    "response_id",
    "create_time",
    "automatic_function_calling_history",
};

// The generate-content response.
class GenerateContentResponse {
 public:
  GenerateContentResponse() = default;

  // A response from the members of a reply payload, each becoming the field of
  // the same name. Throws std::invalid_argument when `payload` is not a map,
  // holds a member that is none of RESPONSE_FIELDS, or its candidates are malformed.
  static GenerateContentResponse from_json(const Json& payload);

  std::optional<std::vector<Candidate>> candidates = std::nullopt;
  // Set when the payload carried the member (to whatever value it had).
  std::optional<Json> usage_metadata = std::nullopt;
  // The members as received.
  Json members = Json::object();

  // The texts of the first candidate's parts run together, thinking parts left
  // out; none when there is no candidate, no part, or no part with text.
  std::optional<std::string> text() const;
};

// A typed generation config: a map in the API's config vocabulary.
class GenerateContentConfig {
 public:
  // Throws std::invalid_argument when `fields` is not a map.
  explicit GenerateContentConfig(Json fields);

  const Json& fields() const { return fields_; }
  // The JSON map: the fields in order, those that are null left out.
  Json to_json() const;

 private:
  Json fields_;
};

}  // namespace quarvo::ai::gemini_types

QUARVO_EXPORT_END
