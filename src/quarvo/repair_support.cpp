/*
 * Helpers shared by the repair steps: trimming command output for prompts, reading run results,
 * extracting and approving a model-written command, and reading the current goal from the workflow
 * state. run_model_command chains command_from_reply, the shell-command authorization and
 * run_shell_command, and returns none at either refusal. Text lengths are counted in code points
 * through pytext, not in bytes.
 */
#include "quarvo/repair_support.hpp"

#include <utility>
#include <vector>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/terminal_unrestricted.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::repair_support {

using Json = nlohmann::ordered_json;

// The cut rounds limit/2 down, so with length 100 and limit 11 the first and last 5 code points
// are kept and the marker reports 90 cut; the marker makes the result longer than limit.
std::string cut_middle(std::string_view text, std::size_t limit) {
  const std::size_t length = pytext::cp_len(text);
  if (length <= limit) return std::string(text);
  // Signed because cp_slice takes a negative start for the last keep code points.
  const auto keep = static_cast<long long>(limit / 2);
  const std::size_t cut = length - 2 * static_cast<std::size_t>(keep);
  return pytext::cp_slice(text, 0, keep) + "\n[... " + std::to_string(cut) + " characters cut from the middle ...]\n" +
         pytext::cp_slice(text, -keep);
}

Json fit_for_prompt(Json run_result, std::size_t limit) {
  // Non-object results and outputs that are not strings pass through unchanged.
  if (!run_result.is_object()) return run_result;
  for (const char* key : {"stdout", "stderr"}) {
    auto it = run_result.find(key);
    if (it != run_result.end() && it->is_string()) *it = cut_middle(it->get_ref<const std::string&>(), limit);
  }
  return run_result;
}

std::string run_result_json(Json run_result) {
  pytext::DumpOptions options;
  options.indent = 2;
  return pytext::json_dumps(fit_for_prompt(std::move(run_result)), options);
}

bool failed_to_run(const Json& run_result) {
  if (!run_result.is_object()) return false;
  auto it = run_result.find("error");
  return it != run_result.end() && pytext::truthy(*it);
}

bool exited_zero(const Json& run_result) {
  if (!run_result.is_object()) return false;
  auto it = run_result.find("returncode");
  // Only an integer 0 counts; 0.0, "0" and null do not, and non-object results are never a zero
  // exit.
  return it != run_result.end() && it->is_number_integer() && it->get<long long>() == 0;
}

std::optional<std::string> command_from_reply(std::string_view reply) {
  std::string text = pytext::strip(reply);
  // A triple fence must also close with ``` and hold at least 6 characters; everything up to the
  // first line feed is dropped as a language tag, so "```\nls\n```" gives "ls" while "```ls```" is
  // rejected.
  if (text.starts_with("```")) {
    if (text.size() < 6 || !text.ends_with("```")) return std::nullopt;
    text = text.substr(3, text.size() - 6);
    // The fence's first line may name a language.
    std::size_t line_end = text.find('\n');
    if (line_end == std::string::npos) return std::nullopt;
    text = pytext::strip(text.substr(line_end + 1));
  } else if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    text = pytext::strip(text.substr(1, text.size() - 2));
  }
  // Empty text or more than one line yields none, so a multi-line script is never run.
  if (text.empty() || pytext::splitlines(text).size() != 1) return std::nullopt;
  return text;
}

aio::Task<std::optional<Json>> run_model_command(std::string reply, std::string reason) {
  std::optional<std::string> command = command_from_reply(reply);
  if (!command) {
    logger::root()->warn("Refused to run a model reply that is not one command line: {}", reply);
    co_return std::nullopt;
  }
  std::optional<std::string> refusal = co_await ai::tools::authorize_shell_command(*command, std::move(reason));
  if (refusal) {
    logger::root()->warn("Command '{}' was not run: {}", *command, *refusal);
    co_return std::nullopt;
  }
  co_return co_await run_shell_command(*command);
}

std::optional<ai::FamilyName> issue_family() { return ai::family_choice(get_workflow_state().issue.llm_family); }

std::string issue_goal_text() {
  const std::string& goal = goal_text(get_workflow_state().issue);
  return goal.empty() ? "No goal" : goal;
}

aio::Task<std::string> folder_tree_text() {
  std::vector<std::string> lines = co_await codebase::build_tree(get_project_state().project_files, true, true);
  std::string joined;
  // Lines are joined without a trailing line feed, and no lines give an empty string.
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  co_return joined;
}

// Strings are returned raw, without JSON quotes; every other value goes through py_str.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : pytext::py_str(value); }

}  // namespace quarvo::repair_support
