#pragma once

// Scripted model answers of the file summary requests.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/scripted_model.hpp"

namespace quarvo::test_support {

inline constexpr const char* GROUP_REQUEST = "I require summaries for a set of files";
inline constexpr const char* FILE_REQUEST = "The contents of a file from a codebase";

// A turn that answers through the closing tool with `reply` as its arguments.
inline ::test_support::ScriptedTurn closing(nlohmann::ordered_json reply) {
  return {.tool_calls = {{.name = "closing_reply", .arguments = std::move(reply)}}};
}

// A file summary item whose texts name `what`.
inline nlohmann::ordered_json file_summary(const std::string& what) {
  return nlohmann::ordered_json{{"summary", "Summary of " + what},
                                {"short_summary", "short " + what},
                                {"dependencies", nlohmann::ordered_json::array()},
                                {"functions", nlohmann::ordered_json::array()}};
}

// The item of `path` in a group reply.
inline nlohmann::ordered_json group_item(const std::string& path) {
  auto item = file_summary(path);
  item["filepath"] = path;
  return item;
}

}  // namespace quarvo::test_support
