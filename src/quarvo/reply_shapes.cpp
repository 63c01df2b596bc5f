/*
 * Builds JSON Schemas for the reply records from their field lists and checks decoded JSON against
 * those schemas. The RecordType constructor builds its schema once: an object schema for itself,
 * plus one under "$defs" for every record reachable through its record lists. validate walks that
 * schema with check, which resolves "$ref" against the root, collects every error entry instead of
 * stopping at the first, and throws ReplyValidationError when any entry exists. Each record_type()
 * holds a function-local static, and records it nests are built first inside its initializer;
 * resolve_response_format finds one of these records by name.
 */
#include "quarvo/reply_shapes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

namespace quarvo {

using nlohmann::ordered_json;

namespace {

// "read_only_guess" -> "Read Only Guess".
std::string field_title(std::string_view field) {
  std::string out;
  bool start = true;
  // Each underscore becomes exactly one space and capitalises the next character; all other
  // characters are copied unchanged, so "a__b" gives "A  B" and "dev_Time" keeps its inner
  // capital.
  for (char c : field) {
    if (c == '_') {
      out += ' ';
      start = true;
      continue;
    }
    // toupper is given an unsigned char value, because passing a negative char other than EOF is
    // undefined behaviour.
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

// Depth-first, in first-seen order. The list is checked before recursing, so each record is
// visited once, even if a record lists itself. The starting record is added only if one of the
// fields reaches it.
void collect_nested(const RecordType& record, std::vector<const RecordType*>& out) {
  for (const FieldInfo& f : record.fields()) {
    if (f.kind == FieldKind::RECORD_LIST && std::find(out.begin(), out.end(), f.record) == out.end()) {
      out.push_back(f.record);
      collect_nested(*f.record, out);
    }
  }
}

// Record-list items become a "$ref" by name rather than an inline schema, so validation needs the
// referenced definitions under "$defs" of the document being checked.
ordered_json object_schema(const RecordType& record) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const FieldInfo& f : record.fields()) {
    ordered_json p = ordered_json::object();
    // There is no default case. A field kind with no case here would get a property with no
    // "type", and check would then throw "Unsupported schema type".
    switch (f.kind) {
      case FieldKind::TEXT:
        p["type"] = "string";
        break;
      case FieldKind::INTEGER:
        p["type"] = "integer";
        break;
      case FieldKind::FLAG:
        p["type"] = "boolean";
        break;
      case FieldKind::TEXT_LIST:
        p["type"] = "array";
        p["items"] = {{"type", "string"}};
        break;
      case FieldKind::RECORD_LIST:
        p["type"] = "array";
        p["items"] = {{"$ref", "#/$defs/" + std::string(f.record->name())}};
        break;
    }
    // These are set after "type" and "items", so each property keeps the key order type, items,
    // description, title.
    p["description"] = f.description;
    p["title"] = field_title(f.name);
    properties[std::string(f.name)] = std::move(p);
    // Every field is listed as required, so each absent field is reported as "missing".
    required.push_back(f.name);
  }
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["title"] = record.name();
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  // With this set to false, check reports every member of the input that is not a listed field as
  // "extra_forbidden".
  schema["additionalProperties"] = false;
  return schema;
}

// ---------------------------------------------------------------------------
// Validation against a schema document.

void add_error(ordered_json& errors, const char* type, const ordered_json& loc, std::string msg,
               const ordered_json& input) {
  // ordered_json keeps insertion order, so every entry reads type, loc, msg, input.
  ordered_json e = ordered_json::object();
  e["type"] = type;
  e["loc"] = loc;
  e["msg"] = std::move(msg);
  e["input"] = input;
  errors.push_back(std::move(e));
}

// Works on a copy, so sibling calls never share or grow the caller's path; ["tasks"] plus 2 gives
// ["tasks", 2].
ordered_json with(const ordered_json& loc, ordered_json step) {
  ordered_json out = loc;
  out.push_back(std::move(step));
  return out;
}

// Follows chained local references until it reaches a node without "$ref". For "#/$defs/Goal", the
// text after '#' ("/$defs/Goal") is used as a JSON Pointer into root, and at() throws if it names
// nothing.
const ordered_json& follow_refs(const ordered_json& root, const ordered_json* schema) {
  for (int hops = 0; schema->is_object() && schema->contains("$ref"); ++hops) {
    const auto& ref = (*schema)["$ref"];
    // rfind with position 0 tests whether the reference starts with '#'. The hop count stops a
    // reference cycle with an exception once it passes 64.
    if (!ref.is_string() || ref.get_ref<const std::string&>().rfind('#', 0) != 0 || hops > 64) {
      throw std::invalid_argument("Unsupported schema reference: " + ref.dump());
    }
    schema = &root.at(ordered_json::json_pointer(ref.get<std::string>().substr(1)));
  }
  return *schema;
}

// Returns true for a JSON number that fits in long long. When the result is false because of a
// fractional part, it sets *fractional so the caller can choose the error. Examples: 5.0 returns
// true, 5.5 sets fractional, and "5" and true return false without setting it.
bool fits_integer(const ordered_json& v, bool* fractional) {
  *fractional = false;
  if (v.is_number_unsigned()) {
    // Unsigned values above the long long maximum fail here and are reported as int_type.
    return v.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  }
  if (v.is_number_integer()) {
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // An infinite value passes this test because trunc returns it unchanged, and the range check
    // below rejects it.
    if (std::trunc(d) != d) {
      *fractional = true;
      return false;
    }
    // The lower bound is inclusive and the upper bound exclusive.
    return d >= -9.2233720368547758e18 && d < 9.2233720368547758e18;
  }
  return false;
}

// Checks inst against node and appends every problem to errors, so one pass reports them all; loc
// is the path from the root to inst. Errors are appended and never thrown, but an unsupported
// schema throws.
void check(const ordered_json& root, const ordered_json& node, const ordered_json& inst, const ordered_json& loc,
           ordered_json& errors) {
  const ordered_json& schema = follow_refs(root, &node);
  // A schema that is not an object, or has no "type", yields "", and that falls through to the
  // throw at the end.
  std::string type = schema.is_object() ? schema.value("type", "") : "";
  if (type == "object") {
    if (!inst.is_object()) {
      // Record schemas always carry a title, so a non-object input in place of a record gets
      // model_type and names the record.
      if (schema.contains("title")) {
        add_error(errors, "model_type", loc,
                  "Input should be a valid dictionary or instance of " + schema["title"].get<std::string>(), inst);
      } else {
        add_error(errors, "dict_type", loc, "Input should be a valid dictionary", inst);
      }
      return;
    }
    // The static empty object gives the reference below something to bind to when the schema has
    // no "properties".
    static const ordered_json no_properties = ordered_json::object();
    const ordered_json& properties = schema.contains("properties") ? schema["properties"] : no_properties;
    const ordered_json required = schema.value("required", ordered_json::array());
    // The loop runs over the schema's properties rather than the input, so field errors come in
    // field order. A "missing" entry has the field's path but the whole parent object as its
    // input.
    for (const auto& [key, sub] : properties.items()) {
      if (inst.contains(key)) {
        check(root, sub, inst[key], with(loc, key), errors);
      } else if (std::find(required.begin(), required.end(), key) != required.end()) {
        add_error(errors, "missing", with(loc, key), "Field required", inst);
      }
    }
    // Extras are rejected only when the keyword is explicitly false, and they are reported after
    // all field errors, in input order.
    if (schema.value("additionalProperties", true) == false) {
      for (const auto& [key, value] : inst.items()) {
        if (!properties.contains(key)) {
          add_error(errors, "extra_forbidden", with(loc, key), "Extra inputs are not permitted", value);
        }
      }
    }
  } else if (type == "array") {
    if (!inst.is_array()) {
      add_error(errors, "list_type", loc, "Input should be a valid list", inst);
      return;
    }
    // Without "items", any elements are accepted. Each element's path ends with its numeric index.
    if (schema.contains("items")) {
      for (std::size_t i = 0; i < inst.size(); ++i) {
        check(root, schema["items"], inst[i], with(loc, i), errors);
      }
    }
  } else if (type == "string") {
    if (!inst.is_string()) {
      add_error(errors, "string_type", loc, "Input should be a valid string", inst);
    }
  } else if (type == "boolean") {
    if (!inst.is_boolean()) {
      add_error(errors, "bool_type", loc, "Input should be a valid boolean", inst);
    }
  } else if (type == "integer") {
    bool fractional = false;
    if (!fits_integer(inst, &fractional)) {
      if (fractional) {
        add_error(errors, "int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                  inst);
      } else {
        add_error(errors, "int_type", loc, "Input should be a valid integer", inst);
      }
    }
  } else {
    // This aborts validation of the whole instance with an exception instead of adding an entry.
    throw std::invalid_argument("Unsupported schema type: " + type);
  }
}

// Example: one error at ["goals", 0, "dev_time"] for Goal gives "1 validation error for Goal",
// then "goals.0.dev_time", then the message indented by two spaces. String steps are used as-is
// and index steps via dump().
std::string summary(std::string_view title, const ordered_json& errors) {
  std::string out =
      std::to_string(errors.size()) + (errors.size() == 1 ? " validation error for " : " validation errors for ");
  out += title;
  for (const auto& e : errors) {
    std::string where;
    for (const auto& step : e["loc"]) {
      if (!where.empty()) where += '.';
      where += step.is_string() ? step.get<std::string>() : step.dump();
    }
    out += "\n" + where + "\n  " + e["msg"].get<std::string>();
  }
  return out;
}

}  // namespace

// The base class is initialised before errors_, so summary reads errors before it is moved into
// the member.
ReplyValidationError::ReplyValidationError(std::string_view title, ordered_json errors)
    : std::invalid_argument(summary(title, errors)), errors_(std::move(errors)) {}

// FieldInfo holds string_views and record pointers, so the names, descriptions and nested records
// must outlive this object. name_ and fields_ are already initialised when object_schema reads
// *this.
RecordType::RecordType(std::string_view name, std::vector<FieldInfo> fields) : name_(name), fields_(std::move(fields)) {
  schema_ = object_schema(*this);
  std::vector<const RecordType*> nested;
  collect_nested(*this, nested);
  // Records at every depth are flattened into this one top-level "$defs", because every "$ref"
  // resolves against the root. A record without record lists gets no "$defs" key.
  if (!nested.empty()) {
    ordered_json defs = ordered_json::object();
    for (const RecordType* r : nested) {
      defs[std::string(r->name())] = object_schema(*r);
    }
    schema_["$defs"] = std::move(defs);
  }
}

// Returns a copy, so callers may change the result without touching the stored schema.
ordered_json RecordType::model_json_schema() const { return schema_; }

void RecordType::validate(const ordered_json& data) const {
  ordered_json errors = detail::validate_against_schema(schema_, data);
  if (!errors.empty()) {
    throw ReplyValidationError(name_, std::move(errors));
  }
}

namespace detail {
// The same schema is passed both as the root for references and as the starting node, and the path
// starts empty.
ordered_json validate_against_schema(const ordered_json& schema, const ordered_json& instance) {
  ordered_json errors = ordered_json::array();
  check(schema, schema, instance, ordered_json::array(), errors);
  return errors;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// The records.

const RecordType& McpToolSearchCandidate::record_type() {
  // A function-local static is initialised once, thread-safely, and then returned by reference on
  // every call; operator== compares by address and relies on that.
  static const RecordType type(
      "McpToolSearchCandidate",
      {
          {"server_name", FieldKind::TEXT, "Registered MCP server name."},
          {"tool_name", FieldKind::TEXT, "Registered MCP tool name."},
          {"read_only_guess", FieldKind::FLAG, "Best-effort guess whether the tool is read-only."},
      });
  return type;
}

const RecordType& McpToolSearchResponse::record_type() {
  // Calling the candidate getter here builds that record before this one. The stored pointer stays
  // valid because the static lives until the program exits.
  static const RecordType type("McpToolSearchResponse", {
                                                            {"candidates", FieldKind::RECORD_LIST,
                                                             "Up to five relevant registered server/tool pairs.",
                                                             &McpToolSearchCandidate::record_type()},
                                                        });
  return type;
}

const RecordType& McpResourceSearchCandidate::record_type() {
  static const RecordType type("McpResourceSearchCandidate",
                               {
                                   {"server_name", FieldKind::TEXT, "Exact configured MCP server name."},
                                   {"uri", FieldKind::TEXT, "Exact URI of a registered resource."},
                               });
  return type;
}

const RecordType& McpResourceSearchResponse::record_type() {
  static const RecordType type(
      "McpResourceSearchResponse",
      {
          {"candidates", FieldKind::RECORD_LIST, "Up to five relevant registered server/resource identifiers.",
           &McpResourceSearchCandidate::record_type()},
      });
  return type;
}

const RecordType& FunctionModel::record_type() {
  static const RecordType type("FunctionModel",
                               {
                                   {"name", FieldKind::TEXT, "The name of the function"},
                                   {"summary", FieldKind::TEXT, "A brief description of what the function does"},
                               });
  return type;
}

const RecordType& FileSummaryModel::record_type() {
  static const RecordType type(
      "FileSummaryModel",
      {
          {"summary", FieldKind::TEXT, "A full summary of the file"},
          {"short_summary", FieldKind::TEXT, "A brief summary of the file"},
          {"dependencies", FieldKind::TEXT_LIST, "List of dependencies extracted from the file"},
          {"functions", FieldKind::RECORD_LIST, "List of functions defined in the file", &FunctionModel::record_type()},
      });
  return type;
}

// The base fields are repeated because the schema is built only from this list, not from the
// struct's base class.
const RecordType& ExtendedFileSummaryModel::record_type() {
  static const RecordType type(
      "ExtendedFileSummaryModel",
      {
          {"summary", FieldKind::TEXT, "A full summary of the file"},
          {"short_summary", FieldKind::TEXT, "A brief summary of the file"},
          {"dependencies", FieldKind::TEXT_LIST, "List of dependencies extracted from the file"},
          {"functions", FieldKind::RECORD_LIST, "List of functions defined in the file", &FunctionModel::record_type()},
          {"filepath", FieldKind::TEXT, "The relative file path"},
      });
  return type;
}

const RecordType& Summaries::record_type() {
  // The nested record itself nests FunctionModel, and collect_nested places both definitions in
  // this record's "$defs".
  static const RecordType type("Summaries", {
                                                {"summaries", FieldKind::RECORD_LIST, "List of extended summaries.",
                                                 &ExtendedFileSummaryModel::record_type()},
                                            });
  return type;
}

const RecordType& Selections::record_type() {
  static const RecordType type(
      "Selections", {
                        {"files", FieldKind::TEXT_LIST, "List of relative file paths of files relevant to the goal."},
                    });
  return type;
}

const RecordType& Questions::record_type() {
  static const RecordType type(
      "Questions", {
                       {"questions", FieldKind::TEXT_LIST, "List of clarifying questions regarding the goal."},
                   });
  return type;
}

const RecordType& ClarifiedGoal::record_type() {
  static const RecordType type(
      "ClarifiedGoal", {
                           {"clarified_goal", FieldKind::TEXT,
                            "A clear and comprehensive rewritten goal based on the original goal and clarifications."},
                       });
  return type;
}

const RecordType& Proposal::record_type() {
  static const RecordType type(
      "Proposal",
      {
          {"text", FieldKind::TEXT, "The proposal in markdown format."},
          {"dev_time", FieldKind::INTEGER,
           "The time it would take a competent developer to complete the changes in hours."},
          {"modify_files", FieldKind::TEXT_LIST, "Files to create or modify to implement the proposal."},
          {"context_files", FieldKind::TEXT_LIST, "Files needed for reference that are not planned for modification."},
          {"remove_documents", FieldKind::TEXT_LIST, "Files the proposal explicitly authorizes for deletion."},
      });
  return type;
}

const RecordType& Goal::record_type() {
  static const RecordType type(
      "Goal", {
                  {"short_desc", FieldKind::TEXT, "A concise, single-line description of the goal."},
                  {"text", FieldKind::TEXT, "The goal body, including key acceptance criteria."},
                  {"dev_time", FieldKind::INTEGER, "Whole developer hours required to complete the goal."},
              });
  return type;
}

const RecordType& EpicGoals::record_type() {
  static const RecordType type(
      "EpicGoals",
      {
          {"slug", FieldKind::TEXT, "A filename friendly identifier for the epic, derived from the epic's text."},
          {"goals", FieldKind::RECORD_LIST, "Actionable epic goals in logical dependency order.", &Goal::record_type()},
      });
  return type;
}

const RecordType& SubTask::record_type() {
  static const RecordType type(
      "SubTask",
      {
          {"task_id", FieldKind::TEXT,
           "A unique identifier for this subtask, e.g. 'ST-1'. Each subtask within a workflow must have a distinct ID "
           "so it can be referenced, tracked, and logged individually."},
          {"short_desc", FieldKind::TEXT, "A short (<80 chars) one-line description of the subtask."},
          {"instructions", FieldKind::TEXT,
           "Instructions in clearly specifying what the developer or LLM need to do to complete this subtask."},
          {"dev_time", FieldKind::INTEGER,
           "The time it would take a competent developer to complete this subtask in hours."},
          {"modify_files", FieldKind::TEXT_LIST, "Files to create or modify during this subtask."},
          {"context_files", FieldKind::TEXT_LIST, "Files needed for reference during this subtask."},
          {"remove_documents", FieldKind::TEXT_LIST, "Files this subtask explicitly authorizes for deletion."},
      });
  return type;
}

const RecordType& TaskSequence::record_type() {
  static const RecordType type(
      "TaskSequence", {
                          {"tasks", FieldKind::RECORD_LIST, "A list of subtasks in the order they must be executed.",
                           &SubTask::record_type()},
                      });
  return type;
}

const RecordType& FileDelta::record_type() {
  static const RecordType type("FileDelta",
                               {
                                   {"filepath", FieldKind::TEXT, "Relative path to the new, modified or deleted file."},
                                   {"deleted", FieldKind::FLAG, "True if the file was deleted, false otherwise."},
                                   {"explanation", FieldKind::TEXT, "Explanation of the changes made."},
                               });
  return type;
}

const RecordType& GoalDeltas::record_type() {
  static const RecordType type(
      "GoalDeltas", {
                        {"deltas", FieldKind::RECORD_LIST, "List of new, modified or deleted files with explanations.",
                         &FileDelta::record_type()},
                    });
  return type;
}

const RecordType& FailedTestFile::record_type() {
  static const RecordType type(
      "FailedTestFile",
      {
          {"filepath", FieldKind::TEXT, "The relative filepath of the test file containing one or more failing tests."},
          {"why_failed", FieldKind::TEXT,
           "A bulleted list of which tests in the test file failed together with a short description of why each test "
           "failed; formatted as Markdown."},
      });
  return type;
}

const RecordType& FailedTestFilesList::record_type() {
  static const RecordType type("FailedTestFilesList",
                               {
                                   {"test_files", FieldKind::RECORD_LIST, "List of test files with failing tests",
                                    &FailedTestFile::record_type()},
                               });
  return type;
}

const RecordType& CommandDesc::record_type() {
  static const RecordType type(
      "CommandDesc", {
                         {"command", FieldKind::TEXT, "The shell command"},
                         {"explanation", FieldKind::TEXT, "A brief explanation for why this command needs to be run"},
                     });
  return type;
}

// ---------------------------------------------------------------------------

const RecordType& resolve_response_format(std::string_view response_format_name) {
  using Getter = const RecordType& (*)();
  // The search follows this order, and calling each getter builds every record up to the match. A
  // new reply record must be added here to be found by name.
  static constexpr std::array<Getter, 21> records = {
      &McpToolSearchCandidate::record_type,
      &McpToolSearchResponse::record_type,
      &McpResourceSearchCandidate::record_type,
      &McpResourceSearchResponse::record_type,
      &FunctionModel::record_type,
      &FileSummaryModel::record_type,
      &ExtendedFileSummaryModel::record_type,
      &Summaries::record_type,
      &Selections::record_type,
      &Questions::record_type,
      &ClarifiedGoal::record_type,
      &Proposal::record_type,
      &Goal::record_type,
      &EpicGoals::record_type,
      &SubTask::record_type,
      &TaskSequence::record_type,
      &FileDelta::record_type,
      &GoalDeltas::record_type,
      &FailedTestFile::record_type,
      &FailedTestFilesList::record_type,
      &CommandDesc::record_type,
  };
  // The module's other public names: they exist, but are no reply model.
  static constexpr std::array<std::string_view, 6> other_names = {
      "RecordType", "FieldInfo", "FieldKind", "ReplyValidationError", "model_validate", "resolve_response_format",
  };
  // The empty name is rejected before any record is built.
  if (response_format_name.empty()) {
    throw std::invalid_argument("Response format name must be a non-empty string.");
  }
  // Names are compared exactly, so case matters.
  for (Getter get : records) {
    const RecordType& r = get();
    if (r.name() == response_format_name) {
      return r;
    }
  }
  // A known public name that is not a reply record gets its own message instead of "Unknown
  // response format".
  if (std::find(other_names.begin(), other_names.end(), response_format_name) != other_names.end()) {
    throw std::invalid_argument("Response format must be a reply model record class.");
  }
  throw std::invalid_argument("Unknown response format: " + std::string(response_format_name));
}

}  // namespace quarvo
