#pragma once

// What the test, lint and build repair steps share: reading the goal record,
// fitting a command's output into a prompt, and running a command that a
// model wrote only after the same approval as the model's own shell tool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/llm.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::repair_support {

// Code points of one output text that a prompt may hold.
inline constexpr std::size_t PROMPT_OUTPUT_LIMIT = 40000;

// `text` unchanged when it holds at most `limit` code points; otherwise its
// first and last limit/2 code points with a marker line between them,
// "\n[... N characters cut from the middle ...]\n".
std::string cut_middle(std::string_view text, std::size_t limit = PROMPT_OUTPUT_LIMIT);

// The run result with its "stdout" and "stderr" texts cut by cut_middle.
nlohmann::ordered_json fit_for_prompt(nlohmann::ordered_json run_result, std::size_t limit = PROMPT_OUTPUT_LIMIT);

// Whether a run result's "error" is set (the command did not run to completion).
bool failed_to_run(const nlohmann::ordered_json& run_result);

// Whether a run result's "returncode" is the integer 0; a missing or null one is not.
bool exited_zero(const nlohmann::ordered_json& run_result);

// The run result for a prompt, outputs cut as fit_for_prompt does: JSON
// indented by two spaces, non-ASCII characters escaped, entries in its order.
std::string run_result_json(nlohmann::ordered_json run_result);

// The command line in a model's reply: white space around it and a code fence
// (```lang ... ``` or `...`) removed. None when the reply holds no command or
// more than one line.
std::optional<std::string> command_from_reply(std::string_view reply);

// Runs the command line of a model's `reply` like the model's shell tool
// would: taken out of its fence, refused when it is not one line, then
// approved (at once under "yolo", by the shell-command check, or by the user
// with `reason` shown). Returns the run result, or none when the command was
// refused; a refusal is logged as a warning.
aio::Task<std::optional<nlohmann::ordered_json>> run_model_command(std::string reply, std::string reason);

// The current goal's family preference for a model list.
std::optional<ai::FamilyName> issue_family();

// The current goal's text (see goal_text); "No goal" when it is empty.
std::string issue_goal_text();

// The project's folder tree with the stored summaries, for a prompt: the
// lines of codebase::build_tree joined by "\n"; empty without project files.
aio::Task<std::string> folder_tree_text();

// A value in its text form for a prompt: a text as it is, anything else as JSON.
std::string text_of(const nlohmann::ordered_json& value);

}  // namespace quarvo::repair_support

QUARVO_EXPORT_END
