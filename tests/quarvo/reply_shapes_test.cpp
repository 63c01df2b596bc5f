/*
 * Checks the reply record types against golden JSON Schema text and against hand-built replies. A
 * record is either looked up by name through resolve_response_format or taken from its class's
 * record_type(). Its schema's dump(2) text is then compared with the golden file, or validate is
 * made to throw ReplyValidationError and its entries are reduced to "type@loc" strings by
 * problems. Valid input is also parsed with model_validate and its typed fields read back. The
 * schema walker in detail is tried on its own with chained $ref entries. Golden files are read
 * from QUARVO_TEST_SOURCE_DIR/golden.
 */
#include "quarvo/reply_shapes.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quarvo {
namespace {

using nlohmann::ordered_json;

// Parses the whole file as ordered_json so that key order survives into the comparisons; a missing
// file leaves the stream empty, and nlohmann's parse then throws.
ordered_json golden(const char* file) {
  std::ifstream in(std::filesystem::path(QUARVO_TEST_SOURCE_DIR) / "golden" / file);
  return ordered_json::parse(in);
}

// These names must match the top-level keys of reply_schemas.json; the size assertion below ties
// this list's length (21) to the file.
const char* const kRecords[] = {"McpToolSearchCandidate",
                                "McpToolSearchResponse",
                                "McpResourceSearchCandidate",
                                "McpResourceSearchResponse",
                                "FunctionModel",
                                "FileSummaryModel",
                                "ExtendedFileSummaryModel",
                                "Summaries",
                                "Selections",
                                "Questions",
                                "ClarifiedGoal",
                                "Proposal",
                                "Goal",
                                "EpicGoals",
                                "SubTask",
                                "TaskSequence",
                                "FileDelta",
                                "GoalDeltas",
                                "FailedTestFile",
                                "FailedTestFilesList",
                                "CommandDesc"};

TEST(ReplyShapes, EverySchemaMatchesTheGoldenTextIncludingKeyOrder) {
  ordered_json expected = golden("reply_schemas.json");
  // The loop only looks up names from kRecords, so without this count a golden entry with no name
  // in the list would go unchecked.
  ASSERT_EQ(expected.size(), 21u);
  for (const char* name : kRecords) {
    const RecordType& r = resolve_response_format(name);
    EXPECT_EQ(r.name(), name);
    // Comparing indented dumps makes a difference in key order fail as well as a difference in
    // content, and the failure shows as readable text.
    EXPECT_EQ(r.model_json_schema().dump(2), expected.at(name).dump(2)) << name;
  }
  // Lookup by name and the class's own record_type() must give the same RecordType.
  EXPECT_EQ(Proposal::record_type(), resolve_response_format("Proposal"));
  EXPECT_EQ(Goal::record_type(), resolve_response_format("Goal"));
}

TEST(ReplyShapes, ResolveFailures) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Lookup is exact: "proposal" and "Proposal " with its trailing space are unknown. An empty name
  // has its own message. Names of things that are not reply records, such as this function or
  // RecordType itself, get the "record class" message.
  for (const Case& c : {Case{"proposal", "Unknown response format: proposal"},
                        Case{"", "Response format name must be a non-empty string."},
                        Case{"resolve_response_format", "Response format must be a reply model record class."},
                        Case{"RecordType", "Response format must be a reply model record class."},
                        Case{"Proposal ", "Unknown response format: Proposal "}}) {
    try {
      resolve_response_format(c.name);
      // Reached only when the lookup returned normally; an exception of another type escapes the
      // catch and fails the test on its own.
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Entries as "type@loc" for compact comparison.
std::vector<std::string> problems(const RecordType& r, const ordered_json& data) {
  // Stays empty when validate throws nothing. Otherwise each entry becomes its type, "@" and its
  // loc array dumped compactly, e.g. missing@["deltas",1,"deleted"].
  std::vector<std::string> out;
  try {
    r.validate(data);
  } catch (const ReplyValidationError& e) {
    // Entries keep the order in which validate reports them, which the ClarifiedGoal case below
    // depends on.
    for (const auto& entry : e.errors()) {
      out.push_back(entry["type"].get<std::string>() + "@" + entry["loc"].dump());
    }
  }
  return out;
}

using Problems = std::vector<std::string>;

TEST(ReplyShapes, ValidationAtEveryDepth) {
  ordered_json delta = {{"filepath", "a.py"}, {"deleted", false}, {"explanation", "x"}};
  struct Case {
    const RecordType& record;
    ordered_json data;
    Problems expected;
  };
  ordered_json deltas_extra = {{"deltas", {delta, delta}}};
  // Only the second delta gets the extra key, so the reported loc has to carry index 1 and not 0;
  // deltas_missing does the same with a removed key.
  deltas_extra["deltas"][1]["note"] = 1;
  ordered_json deltas_missing = {{"deltas", {delta, delta}}};
  deltas_missing["deltas"][1].erase("deleted");
  ordered_json summary = {{"summary", "s"},
                          {"short_summary", "t"},
                          {"dependencies", ordered_json::array()},
                          {"functions", {{{"name", "f"}, {"summary", "g"}}}}};
  ordered_json extended = summary;
  extended["filepath"] = "a.py";
  ordered_json summary_bad_function = {{"summaries", {extended}}};
  // Puts an unknown key four levels down, at summaries[0].functions[0].description, to show that
  // nested records refuse extra members too.
  summary_bad_function["summaries"][0]["functions"][0]["description"] = "d";
  // A 200-character short_desc is part of a case that expects no problems, so text of this length
  // passes.
  ordered_json subtask = {{"task_id", "ST-1"},
                          {"short_desc", std::string(200, 'x')},
                          {"instructions", "i"},
                          {"dev_time", 3},
                          {"modify_files", ordered_json::array()},
                          {"context_files", ordered_json::array()},
                          {"remove_documents", ordered_json::array()}};
  // Seven identical candidates are given and no problem is expected, so neither the count nor
  // duplicates are refused.
  ordered_json candidate = {{"server_name", "s"}, {"tool_name", "t"}, {"read_only_guess", true}};

  // Any top-level JSON kind other than an object (array, string, number) is reported as model_type
  // at the empty loc [].
  const Case cases[] = {
      {Questions::record_type(), {{"questions", ordered_json::array()}}, {}},
      {Questions::record_type(), ordered_json::object(), {"missing@[\"questions\"]"}},
      {Questions::record_type(), {{"questions", {"a"}}, {"more", 1}}, {"extra_forbidden@[\"more\"]"}},
      {Questions::record_type(), {{"questions", {"a", 2}}}, {"string_type@[\"questions\",1]"}},
      {Questions::record_type(), {{"questions", "a"}}, {"list_type@[\"questions\"]"}},
      {Questions::record_type(), ordered_json::array(), {"model_type@[]"}},
      {Questions::record_type(), "text", {"model_type@[]"}},
      {Questions::record_type(), 5, {"model_type@[]"}},
      {McpToolSearchResponse::record_type(),
       {{"candidates",
         ordered_json::array({candidate, candidate, candidate, candidate, candidate, candidate, candidate})}},
       {}},
      {TaskSequence::record_type(), {{"tasks", {subtask}}}, {}},
      {GoalDeltas::record_type(), {{"deltas", {delta, delta}}}, {}},
      {GoalDeltas::record_type(), deltas_extra, {"extra_forbidden@[\"deltas\",1,\"note\"]"}},
      {GoalDeltas::record_type(), deltas_missing, {"missing@[\"deltas\",1,\"deleted\"]"}},
      {GoalDeltas::record_type(),
       {{"deltas", {{{"filepath", "a"}, {"deleted", "no"}, {"explanation", "x"}}}}},
       {"bool_type@[\"deltas\",0,\"deleted\"]"}},
      {GoalDeltas::record_type(), {{"deltas", {"a.py"}}}, {"model_type@[\"deltas\",0]"}},
      {ExtendedFileSummaryModel::record_type(), extended, {}},
      {ExtendedFileSummaryModel::record_type(), summary, {"missing@[\"filepath\"]"}},
      {Summaries::record_type(), {{"summaries", {extended}}}, {}},
      {Summaries::record_type(),
       summary_bad_function,
       {"extra_forbidden@[\"summaries\",0,\"functions\",0,\"description\"]"}},
      // Field order first, extra members after.
      {ClarifiedGoal::record_type(),
       {{"zz", 1}, {"clarified_goal", 3}},
       {"string_type@[\"clarified_goal\"]", "extra_forbidden@[\"zz\"]"}},
  };
  for (const Case& c : cases) {
    // On failure the message names the record and the input dump.
    EXPECT_EQ(problems(c.record, c.data), c.expected) << c.record.name() << " " << c.data.dump();
  }
}

TEST(ReplyShapes, WholeNumbersAreJsonIntegers) {
  auto goal = [](ordered_json dev_time) {
    return ordered_json{{"short_desc", "s"}, {"text", "t"}, {"dev_time", std::move(dev_time)}};
  };
  const RecordType& g = Goal::record_type();
  EXPECT_EQ(problems(g, goal(5)), Problems{});
  EXPECT_EQ(problems(g, goal(-2)), Problems{});
  // A float with no fractional part is accepted as a whole number; the last line shows that 5.0
  // comes back as 5 from model_validate.
  EXPECT_EQ(problems(g, goal(5.0)), Problems{});
  EXPECT_EQ(problems(g, goal("5")), Problems{"int_type@[\"dev_time\"]"});
  EXPECT_EQ(problems(g, goal(true)), Problems{"int_type@[\"dev_time\"]"});
  EXPECT_EQ(problems(g, goal(5.5)), Problems{"int_from_float@[\"dev_time\"]"});
  // This value is larger than the signed 64-bit maximum, and it is refused as int_type rather than
  // as int_from_float.
  EXPECT_EQ(problems(g, goal(ordered_json::parse("18446744073709551615"))), Problems{"int_type@[\"dev_time\"]"});
  EXPECT_EQ(model_validate<Goal>(goal(5.0)).dev_time, 5);
}

TEST(ReplyShapes, ErrorEntriesAndParsedReply) {
  try {
    // context_files is null and one required field is absent, so two entries come out: list_type
    // first, then "Field required". The missing-field entry carries the whole object as its input,
    // which is why input.text reads "t".
    Proposal::record_type().validate(
        {{"text", "t"}, {"dev_time", 2}, {"modify_files", {"a"}}, {"context_files", nullptr}});
    FAIL();
  } catch (const ReplyValidationError& e) {
    EXPECT_EQ(e.errors().size(), 2u);  // context_files is null, not a list
    EXPECT_EQ(e.errors()[0]["type"], "list_type");
    EXPECT_EQ(e.errors()[1]["msg"], "Field required");
    EXPECT_EQ(e.errors()[1]["input"]["text"], "t");
    // what() begins with the error count and the record name.
    EXPECT_NE(std::string(e.what()).find("2 validation errors for Proposal"), std::string::npos);
  }

  // Nested lists come back as their record types, so goals[0] is a typed Goal with its dev_time
  // read as an integer.
  auto epic = model_validate<EpicGoals>(
      ordered_json::parse(R"({"slug": "s", "goals": [{"short_desc": "a", "text": "b", "dev_time": 4}]})"));
  ASSERT_EQ(epic.goals.size(), 1u);
  EXPECT_EQ(epic.slug, "s");
  EXPECT_EQ(epic.goals[0].dev_time, 4);
  auto sums = model_validate<Summaries>(ordered_json::parse(
      R"({"summaries": [{"summary": "s", "short_summary": "t", "dependencies": ["os"],
          "functions": [{"name": "f", "summary": "g"}], "filepath": "a.py"}]})"));
  EXPECT_EQ(sums.summaries[0].filepath, "a.py");
  EXPECT_EQ(sums.summaries[0].functions[0].name, "f");
  // An empty object throws rather than yielding a FileDelta with default fields.
  EXPECT_THROW(model_validate<FileDelta>(ordered_json::object()), ReplyValidationError);
}

TEST(ReplyShapes, SchemaValidatorFollowsLocalReferences) {
  // A $ref that points at another $ref (A to B) is followed through #/$defs. The schema has no
  // rule against other keys, so the extra "b" passes.
  ordered_json schema = ordered_json::parse(R"({
    "type": "object", "properties": {"a": {"$ref": "#/$defs/A"}}, "required": ["a"],
    "$defs": {"A": {"$ref": "#/$defs/B"}, "B": {"type": "array", "items": {"type": "boolean"}}}})");
  EXPECT_TRUE(detail::validate_against_schema(schema, {{"a", {true}}, {"b", 1}}).empty());
  // The loc of an error inside the referenced array is the full path, key then index.
  EXPECT_EQ(detail::validate_against_schema(schema, {{"a", {1}}})[0]["loc"], ordered_json::parse(R"(["a", 0])"));
  EXPECT_EQ(detail::validate_against_schema(schema, ordered_json::array())[0]["type"], "dict_type");
  ordered_json dangling = {{"$ref", "#/$defs/None"}};
  // A reference to a name missing from $defs throws instead of returning error entries.
  EXPECT_ANY_THROW(detail::validate_against_schema(dangling, 1));
}

}  // namespace
}  // namespace quarvo
