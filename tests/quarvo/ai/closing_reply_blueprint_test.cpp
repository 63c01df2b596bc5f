/*
 * Checks the closing-reply tool declaration built from a response record type, both against a
 * golden JSON file and against targeted expectations. The golden file maps each record name to
 * three forms: OPENAI, GEMINI and none. Every other family is expected to give the none form, and
 * no form may keep a $ref or $defs member at any depth. Further tests look inside the Epic goals
 * and Summaries declarations. The last test drives the two detail helpers directly on hand-written
 * schemas.
 */
#include "quarvo/ai/closing_reply_blueprint.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quarvo::ai {
namespace {

using nlohmann::ordered_json;

// The file is found relative to QUARVO_TEST_SOURCE_DIR. ordered_json keeps member order as read,
// so comparing dumps against it also checks key order.
ordered_json golden() {
  std::ifstream in(std::filesystem::path(QUARVO_TEST_SOURCE_DIR) / "golden" / "closing_reply_blueprints.json");
  return ordered_json::parse(in);
}

// True when some object at any depth has a member named `key`.
bool has_key_anywhere(const ordered_json& j, const std::string& key) {
  // Only objects and arrays are walked; scalars end the search. A "$ref" that appears only as a
  // string value does not count, only a member name does.
  if (j.is_object()) {
    if (j.contains(key)) return true;
    for (const auto& [k, v] : j.items()) {
      if (has_key_anywhere(v, key)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (has_key_anywhere(v, key)) return true;
    }
  }
  return false;
}

TEST(ClosingReplyBlueprint, EveryRecordAndFamilyMatchesTheGoldenDeclaration) {
  ordered_json expected = golden();
  // Pins the number of records, so the test fails if the golden file gains or loses an entry.
  ASSERT_EQ(expected.size(), 21u);
  for (const auto& [name, forms] : expected.items()) {
    const RecordType& record = resolve_response_format(name);
    // Comparing dump(2) text rather than JSON values makes member order part of the check;
    // streaming the name shows which record failed.
    EXPECT_EQ(closing_reply_blueprint(record, LlmFamily::OPENAI).dump(2), forms["OPENAI"].dump(2)) << name;
    EXPECT_EQ(closing_reply_blueprint(record, LlmFamily::GEMINI).dump(2), forms["GEMINI"].dump(2)) << name;
    EXPECT_EQ(closing_reply_blueprint(record).dump(2), forms["none"].dump(2)) << name;
    // A family with no dedicated form, such as ANTHROPIC, must give exactly what the call without
    // a family gives.
    for (LlmFamily other : {LlmFamily::ANTHROPIC, LlmFamily::XAI, LlmFamily::QWEN, LlmFamily::OPENROUTER}) {
      EXPECT_EQ(closing_reply_blueprint(record, other).dump(2), forms["none"].dump(2)) << name;
    }
    // The empty optional stands for "no family", the same case as the one-argument call above.
    for (std::optional<LlmFamily> f :
         {std::optional(LlmFamily::OPENAI), std::optional(LlmFamily::GEMINI), std::optional<LlmFamily>()}) {
      ordered_json decl = closing_reply_blueprint(record, f);
      EXPECT_FALSE(has_key_anywhere(decl, "$ref") || has_key_anywhere(decl, "$defs")) << name;
    }
  }
}

TEST(ClosingReplyBlueprint, EpicGoalsForms) {
  const RecordType& epic = EpicGoals::record_type();
  ordered_json gemini = closing_reply_blueprint(epic, LlmFamily::GEMINI);
  std::vector<std::string> keys;
  for (const auto& [k, v] : gemini.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "parameters"}));
  // Nested item objects are inlined with their title, and additionalProperties false is present at
  // item level too, not only at the root.
  EXPECT_EQ(gemini["parameters"]["properties"]["goals"]["items"]["title"], "Goal");
  EXPECT_EQ(gemini["parameters"]["properties"]["goals"]["items"]["additionalProperties"], false);

  ordered_json openai = closing_reply_blueprint(epic, LlmFamily::OPENAI);
  keys.clear();
  for (const auto& [k, v] : openai.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "parameters", "type", "strict"}));
  EXPECT_EQ(openai["type"], "function");
  EXPECT_EQ(openai["strict"], true);

  ordered_json generic = closing_reply_blueprint(epic);
  // The generic form has exactly two top-level members, type and function; strict sits inside
  // function, which has no type of its own.
  EXPECT_EQ(generic.size(), 2u);
  EXPECT_EQ(generic["type"], "function");
  EXPECT_EQ(generic["function"]["strict"], true);
  EXPECT_FALSE(generic["function"].contains("type"));

  // Equal but independent results.
  ordered_json first = closing_reply_blueprint(epic, LlmFamily::OPENAI);
  // Editing one result must not change a later call's result, so each call returns its own value
  // rather than a shared one.
  first["parameters"]["properties"].erase("slug");
  EXPECT_EQ(closing_reply_blueprint(epic, LlmFamily::OPENAI), openai);
}

TEST(ClosingReplyBlueprint, SummariesInlinesTwoLevels) {
  ordered_json decl = closing_reply_blueprint(Summaries::record_type(), LlmFamily::GEMINI);
  // Two levels of inlining: the items of summaries, and within them the items of functions, each
  // keeping its title and required list.
  const auto& ext = decl["parameters"]["properties"]["summaries"]["items"];
  EXPECT_EQ(ext["title"], "ExtendedFileSummaryModel");
  EXPECT_EQ(ext["properties"]["functions"]["items"]["title"], "FunctionModel");
  EXPECT_EQ(ext["properties"]["functions"]["items"]["required"], ordered_json::parse(R"(["name", "summary"])"));
}

TEST(ClosingReplyBlueprint, RemoveDefsAndInjectAddProps) {
  ordered_json schema = ordered_json::parse(R"({
    "type": "object",
    "properties": {"a": {"$ref": "#/$defs/A", "description": "ignored"},
                   "b": {"type": "object", "$defs": {"X": {}}, "properties": {}}},
    "$defs": {"A": {"type": "array", "items": {"$ref": "#/$defs/B"}}, "B": {"type": "string"}}})");
  // The sample shows three rules. The referenced definition replaces the whole $ref node, so the
  // sibling description on a is lost. The $ref inside A's items is resolved in turn to B. A nested
  // $defs under b is dropped as well as the root one.
  ordered_json out = detail::_remove_defs(schema);
  EXPECT_EQ(out, ordered_json::parse(R"({
    "type": "object",
    "properties": {"a": {"type": "array", "items": {"type": "string"}},
                   "b": {"type": "object", "properties": {}}}})"));
  // _remove_defs builds a new value and leaves its argument as it was.
  EXPECT_TRUE(schema.contains("$defs"));  // the input is left alone

  ordered_json data = ordered_json::parse(R"({"x": [{"properties": {}, "additionalProperties": true}],
                                              "y": {"type": "string"}, "properties": 3})");
  // _inject_add_props works in place. Each object with a "properties" member gets
  // additionalProperties false, overwriting true. This includes the root even though its
  // properties is the number 3. The y object has no properties member, so it is left untouched.
  detail::_inject_add_props(data);
  EXPECT_EQ(data, ordered_json::parse(R"({"x": [{"properties": {}, "additionalProperties": false}],
                                          "y": {"type": "string"}, "properties": 3, "additionalProperties": false})"));

  // A $ref naming an absent definition throws rather than leaving the reference in place.
  EXPECT_ANY_THROW(detail::_remove_defs(ordered_json::parse(R"({"items": {"$ref": "#/$defs/Missing"}})")));
}

}  // namespace
}  // namespace quarvo::ai
