#pragma once

// Reply models: the fixed shapes of the structured answers that model steps ask
// for, with their JSON Schemas and validation.
//
// Each reply model is a struct with a RecordType descriptor (record_type()).
// The descriptor generates the JSON Schema and validates a decoded reply
// against it; model_validate<T> validates and then reads the reply into T.
//
// Validation is strict about JSON types: text must be a JSON string, a flag a
// JSON boolean, a whole number a JSON integer (a float with no fractional part,
// such as 5.0, is taken as that integer; the text "5" and true are not integers).
// Every field is required and members that are no field are refused, at every
// depth. Errors are reported as a list of entries
// {"type", "loc", "msg", "input"}, in field order, then the extra members.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

enum class FieldKind { TEXT, INTEGER, FLAG, TEXT_LIST, RECORD_LIST };

class RecordType;

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  std::string_view description;
  const RecordType* record = nullptr;  // the item record of a RECORD_LIST
};

// A failed validation; errors() holds the entries, what() a readable summary.
class ReplyValidationError : public std::invalid_argument {
 public:
  ReplyValidationError(std::string_view title, nlohmann::ordered_json errors);
  const nlohmann::ordered_json& errors() const { return errors_; }

 private:
  nlohmann::ordered_json errors_;
};

// The descriptor of one reply model. Built once; never changes. Records are
// compared by identity.
class RecordType {
 public:
  RecordType(std::string_view name, std::vector<FieldInfo> fields);
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  std::string_view name() const { return name_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }

  // The JSON Schema: "type", "title", "properties" (per field "type", "items"
  // for lists, "description", "title"), "required", "additionalProperties":
  // false, and at the top level "$defs" with every nested record, referred to
  // by {"$ref": "#/$defs/<name>"}. A new object on every call.
  nlohmann::ordered_json model_json_schema() const;

  // Throws ReplyValidationError when `data` does not fit the record.
  void validate(const nlohmann::ordered_json& data) const;

  bool operator==(const RecordType& other) const { return this == &other; }

 private:
  std::string name_;
  std::vector<FieldInfo> fields_;
  nlohmann::ordered_json schema_;
};

struct McpToolSearchCandidate {
  std::string server_name;
  std::string tool_name;
  bool read_only_guess = false;

  static const RecordType& record_type();
};

struct McpToolSearchResponse {
  std::vector<McpToolSearchCandidate> candidates;

  static const RecordType& record_type();
};

struct McpResourceSearchCandidate {
  std::string server_name;
  std::string uri;

  static const RecordType& record_type();
};

struct McpResourceSearchResponse {
  std::vector<McpResourceSearchCandidate> candidates;

  static const RecordType& record_type();
};

struct FunctionModel {
  std::string name;
  std::string summary;

  static const RecordType& record_type();
};

struct FileSummaryModel {
  std::string summary;
  std::string short_summary;
  std::vector<std::string> dependencies;
  std::vector<FunctionModel> functions;

  static const RecordType& record_type();
};

struct ExtendedFileSummaryModel : FileSummaryModel {
  std::string filepath;

  static const RecordType& record_type();
};

struct Summaries {
  std::vector<ExtendedFileSummaryModel> summaries;

  static const RecordType& record_type();
};

struct Selections {
  std::vector<std::string> files;

  static const RecordType& record_type();
};

struct Questions {
  std::vector<std::string> questions;

  static const RecordType& record_type();
};

struct ClarifiedGoal {
  std::string clarified_goal;

  static const RecordType& record_type();
};

struct Proposal {
  std::string text = {};
  long long dev_time = 0;
  std::vector<std::string> modify_files = {};
  std::vector<std::string> context_files = {};
  std::vector<std::string> remove_documents = {};

  static const RecordType& record_type();
};

struct Goal {
  std::string short_desc;
  std::string text;
  long long dev_time = 0;

  static const RecordType& record_type();
};

struct EpicGoals {
  std::string slug;
  std::vector<Goal> goals;

  static const RecordType& record_type();
};

struct SubTask {
  std::string task_id = {};
  std::string short_desc = {};
  std::string instructions = {};
  long long dev_time = 0;
  std::vector<std::string> modify_files = {};
  std::vector<std::string> context_files = {};
  std::vector<std::string> remove_documents = {};

  static const RecordType& record_type();
};

struct TaskSequence {
  std::vector<SubTask> tasks;

  static const RecordType& record_type();
};

struct FileDelta {
  std::string filepath;
  bool deleted = false;
  std::string explanation;

  static const RecordType& record_type();
};

struct GoalDeltas {
  std::vector<FileDelta> deltas;

  static const RecordType& record_type();
};

struct FailedTestFile {
  std::string filepath;
  std::string why_failed;

  static const RecordType& record_type();
};

struct FailedTestFilesList {
  std::vector<FailedTestFile> test_files;

  static const RecordType& record_type();
};

struct CommandDesc {
  std::string command;
  std::string explanation;

  static const RecordType& record_type();
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(McpToolSearchCandidate, server_name, tool_name, read_only_guess)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(McpToolSearchResponse, candidates)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(McpResourceSearchCandidate, server_name, uri)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(McpResourceSearchResponse, candidates)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FunctionModel, name, summary)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FileSummaryModel, summary, short_summary, dependencies, functions)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ExtendedFileSummaryModel, summary, short_summary, dependencies, functions, filepath)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Summaries, summaries)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Selections, files)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Questions, questions)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ClarifiedGoal, clarified_goal)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Proposal, text, dev_time, modify_files, context_files, remove_documents)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Goal, short_desc, text, dev_time)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EpicGoals, slug, goals)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SubTask, task_id, short_desc, instructions, dev_time, modify_files, context_files,
                                   remove_documents)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TaskSequence, tasks)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FileDelta, filepath, deleted, explanation)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(GoalDeltas, deltas)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FailedTestFile, filepath, why_failed)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FailedTestFilesList, test_files)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CommandDesc, command, explanation)

// Validates `data` against T's record and reads it into a T.
template <class T>
T model_validate(const nlohmann::ordered_json& data) {
  T::record_type().validate(data);
  return data.get<T>();
}

// The record whose name is exactly `response_format_name`. Throws
// std::invalid_argument "Response format name must be a non-empty string." for
// an empty name, "Unknown response format: <name>" for a name this module does
// not define, and a record-class error for a name that is no reply model.
const RecordType& resolve_response_format(std::string_view response_format_name);

namespace detail {
// Validates `instance` against `schema` (keywords "$ref" into the document's
// "$defs", "type", "properties", "required", "additionalProperties": false,
// "items"); returns the error entries, empty when valid.
nlohmann::ordered_json validate_against_schema(const nlohmann::ordered_json& schema,
                                               const nlohmann::ordered_json& instance);
}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
