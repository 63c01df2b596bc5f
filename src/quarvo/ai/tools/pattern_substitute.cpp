/*
 * Implements the pattern_substitute tool. The arguments are checked, the path is resolved and
 * added to the checkpoint, and then the pattern and replacement template are compiled with pyre
 * and every match is substituted. The file is written and the change recorded only when at least
 * one substitution happened. An invalid pattern, a missing file or no match yields an ordinary
 * result text logged at info; other exceptions become error texts logged at error level.
 */
#include "quarvo/ai/tools/pattern_substitute.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/pytext/repr.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/ai/tools/pyre.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The outcome text, and whether the tool's own guard caught an error.
struct Outcome {
  std::string text;
  // Set only by pattern_substitute's catch; the error texts returned from substitute leave it
  // false, so they are logged at info.
  bool error = false;
};

Outcome substitute(const json& args, const std::string& filepath) {
  // Refused paths never reach the checkpoint.
  fs::path resolved = resolve_tool_path(filepath, true);
  checkpoints::add_file_to_checkpoint(checkpoint_path(filepath, resolved));
  std::error_code ec;
  // Passing ec keeps a failed status query from throwing; such a failure reads as file not found.
  if (!fs::is_regular_file(resolved, ec)) return {"Error: File not found at '" + filepath + "'"};
  std::string old_text = read_project_text(resolved);
  // get_ref requires a string; pattern_substitute checks all three types before calling
  // substitute.
  const auto& pattern = args.at("regex_pattern").get_ref<const std::string&>();
  const auto& replacement = args.at("replace_string").get_ref<const std::string&>();
  pyre::SubResult result;
  try {
    pyre::Regex regex(pattern);
    pyre::Template tmpl = pyre::parse_template(regex, replacement);
    result = pyre::subn(regex, tmpl, old_text);
  } catch (const pyre::PatternError& e) {
    return {std::string("Error: Invalid regular expression pattern: ") + e.what()};
  }
  // Nothing matched, so the file is neither written nor recorded as changed.
  if (result.count == 0) {
    return {"No occurrences of the pattern were found in '" + filepath + "'. No changes made."};
  }
  write_project_text(resolved, result.text);
  checkpoints::record_file_change(checkpoint_path(filepath, resolved), old_text, result.text);
  return {"Successfully performed " + std::to_string(result.count) + " replacements in '" + filepath + "'."};
}

}  // namespace

json pattern_substitute(json args) {
  check_tool_arguments(args, "pattern_substitute", {"filepath", "regex_pattern", "replace_string"});
  // py_str lets the log line show values of any type, since the type check comes only at 381.
  std::string filepath = pytext::py_str(args["filepath"]);
  logger::root()->info("[TOOL] pattern_substitute('{}', '{}', '{}')", filepath, pytext::py_str(args["regex_pattern"]),
                       pytext::py_str(args["replace_string"]));
  Outcome outcome;
  try {
    // Throwing inside the try turns a non-text argument into an error result with the error flag,
    // instead of letting it escape the tool.
    if (!args["filepath"].is_string() || !args["regex_pattern"].is_string() || !args["replace_string"].is_string()) {
      throw std::invalid_argument("filepath, regex_pattern and replace_string must be texts");
    }
    outcome = substitute(args, filepath);
  } catch (const std::exception& e) {
    outcome = {"An error occurred during find and replace in '" + filepath + "': " + e.what(), true};
  }
  logger::root()->log(outcome.error ? spdlog::level::err : spdlog::level::info, "[TOOL] pattern_substitute : {}",
                      outcome.text);
  return outcome.text;
}

}  // namespace quarvo::ai::tools
