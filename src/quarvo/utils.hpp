#pragma once

// Small shared services of the product: command-line parsing, defaults, the
// last-goal and last-proposal files, project paths, shell commands, and text
// helpers for prompts. Console output (cout) comes from quarvo/console.hpp.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/console.hpp"

namespace quarvo {

// A command line: the command word with its leading "/" and its parameters
// (a double-quoted phrase is one parameter, without its quotes).
struct ParsedCommand {
  std::string command;
  std::vector<std::string> params;
  bool operator==(const ParsedCommand&) const = default;
};

// Parses a stripped input line. None when it is no command line (empty, or not
// beginning with "/").
std::optional<ParsedCommand> parse_command(std::string_view line);

// `settings` with every key of `defaults` it lacks added (at the end, in the
// defaults' order); nested maps are completed key by key; present values are
// kept, also when their kind differs from the default's.
nlohmann::ordered_json apply_defaults(nlohmann::ordered_json settings, const nlohmann::ordered_json& defaults);

// The last goal typed, from the last-goal file; none when there is none or it cannot be read.
std::optional<std::string> load_last_goal();
// Store the text as the last goal / last accepted proposal. Failures are logged, never raised.
void save_last_goal(std::string_view goal);
void save_last_proposal(std::string_view proposal);

// True once the project in the project root has been set up: its settings file exists.
bool is_initialised();

// The text of the project's AGENTS.md; empty when there is none or it cannot be read.
std::string get_agents_file_contents(const std::filesystem::path& project_root);

// Dollars per developer hour: the project's "dev_rate" when it holds a positive
// number, else the default rate.
double get_dev_rate();

// "2h 30m" for 2.5; minutes rounded to the nearest; negative or invalid values give "0h 0m".
std::string format_hours_to_h_m(double hours);

// The questions and answers of an issue's "clarification" list, for a prompt.
std::string print_clarification(const nlohmann::ordered_json& clarification);

// The file deltas ({filepath, explanation, deleted}) as text for a prompt.
std::string collate_deltas(const nlohmann::ordered_json& deltas);

// Whether a lower-case media type without parameters names text that may be shown.
bool is_text_mime(std::string_view mime);

// The operating system's name ("Linux", "Darwin", ...) and the user's shell ("bash", ...).
std::pair<std::string, std::string> detect_environment();

// The normal form of a shell command, the key of approved commands: surrounding
// white space removed and each run of unquoted white space made one space.
std::string canonicalize_command(std::string_view command);

// A path that resolve_abs_path refuses.
class PathOutsideProject : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The absolute location of a project-relative path under the project root.
// Absolute paths are accepted only inside the root. Refuses (PathOutsideProject)
// a NUL byte and any path that leaves the root, lexically ("..") or through
// symbolic links of its existing part.
std::filesystem::path resolve_abs_path(std::string_view path);

// Runs a command line through /bin/sh in the project root. The result map holds
// "command", "stdout", "stderr", "returncode" (0 = success, -N after signal N,
// -1 when it could not start), "timed_out" and "error" (null, or what went
// wrong). A time-out kills the command's whole process tree. Invalid UTF-8 in
// the output is shown as U+FFFD. Cancellation kills the tree and passes through.
aio::Task<nlohmann::ordered_json> run_shell_command(std::string command, double timeout = 300);

}  // namespace quarvo
