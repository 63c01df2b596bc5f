#pragma once

// Support for the tool declarations: the two provider envelopes a list of
// declarations is wrapped in.

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Nested form: for each declaration {"type": "function", "function": copy of the
// declaration}, in the input's order. Any element is wrapped, a null one too.
nlohmann::ordered_json generic_shim(const nlohmann::ordered_json& tool_schemas);

// Flat form: for each declaration "type": "function" first, then every key of
// the declaration in its own order; a "type" of the declaration's own takes the
// value and keeps the first place. Throws std::invalid_argument when an element
// is not a map (and returns nothing).
nlohmann::ordered_json openai_shim(const nlohmann::ordered_json& tool_schemas);

}  // namespace quarvo::ai::tools

// ---------------------------------------------------------------------------
// Shell commands: the allow-lists, the check that decides whether a command
// may run without the user's consent, and the result texts of the shell tools.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo::ai::tools {

// Command names accepted whatever their arguments (compared exactly).
extern const std::vector<std::string> ALLOWED_SHELL_COMMANDS;
// Patterns searched for, ignoring case, in a simple command's words joined by
// single spaces; the first found accepts the command.
extern const std::vector<std::string> ALLOWED_SHELL_PATTERNS;

// Building blocks of some patterns.
extern const std::string SAFE_GLOBALS;
extern const std::string SAFE_PATH;
extern const std::string PYTHON_EXECUTABLE;
extern const std::string PYTHON_SOURCE;
extern const std::string JAVASCRIPT_SOURCE;
extern const std::string TYPESCRIPT_SOURCE;
extern const std::string JAVA_SOURCE;
extern const std::string C_SOURCE;
extern const std::string RUST_SOURCE;
extern const std::string SWIFT_SOURCE;
extern const std::string HASKELL_SOURCE;
extern const std::string PHP_SOURCE;
extern const std::string RUBY_SOURCE;
extern const std::string PERL_SOURCE;
extern const std::string LUA_SOURCE;
extern const std::string SHELL_SOURCE;
extern const std::string DART_SOURCE;
extern const std::string DENO_SOURCE;

// An unclosed quote or a backslash at the very end.
class CommandSplitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One word after quote and escape removal, with what the shell would still do
// to it: `expands` when it holds a parameter expansion ($NAME, ${...}, $1, $?,
// ... outside single quotes), `globs` when it holds an unquoted *, ? or [.
struct ShellWord {
  std::string text;
  bool expands = false;
  bool globs = false;
  bool operator==(const ShellWord&) const = default;
};

// One simple command. `substitution` marks a command substitution ($( or a
// backquote outside single quotes) or, outside any quotes, $' or <( in its stretch.
struct ShellPart {
  std::vector<ShellWord> words;
  bool substitution = false;
};

// The command line read by POSIX quoting rules into simple commands. Runs of
// ;, & and | outside quotes, line feeds, and words equal to |, ||, &&, & or ;
// separate them; # starts no comment; parts without words are dropped.
// Throws CommandSplitError.
std::vector<ShellPart> split_command_parts(std::string_view command);

// The words of the command line by POSIX quoting rules, separators being
// ordinary characters. Throws CommandSplitError.
std::vector<std::string> split_shell_words(std::string_view command);

// The check's verdict: `message` is set exactly when `blocked` is.
struct CommandCheck {
  bool blocked = false;
  std::optional<std::string> message;
  bool operator==(const CommandCheck&) const = default;
};

// Whether `command` needs the user's consent. `project_config` (a map or null)
// supplies the configured lint ("linting": "check", "fix"), test ("testing":
// "command") and build ("building": "command") commands, which are admitted.
// Every operand is judged against `project_root`: one naming a place outside
// it (an absolute path elsewhere, ~, .. or a symbolic link leading out, an expansion) blocks the
// command; without a root every absolute path counts as outside. Throws
// std::invalid_argument for a configuration of the wrong shape.
CommandCheck is_command_blocked(std::string_view command, const nlohmann::ordered_json& project_config = nullptr,
                                const std::optional<std::filesystem::path>& project_root = std::nullopt);

// The result text for a command that was not run: {"command" (as given, text or
// not), "stdout": "",
// "stderr": err_msg, "returncode": null, "error": true} as JSON indented by two
// spaces, non-ASCII characters escaped.
std::string shell_error(const nlohmann::ordered_json& command, std::string_view err_msg);

// The result map of run_shell_command written the same way, entries in its own order.
std::string process_shell_output(const nlohmann::ordered_json& output);

}  // namespace quarvo::ai::tools

namespace quarvo::ai::tools {

// The answer to a trimmed command with nothing to run: "Empty command
// received." for an empty text or one without words; none otherwise. Throws
// CommandSplitError for a command that cannot be split.
std::optional<std::string> empty_command_message(std::string_view trimmed);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
