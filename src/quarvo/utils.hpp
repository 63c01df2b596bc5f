#pragma once

// Small shared services of the product: command-line parsing, defaults, the
// last-goal and last-proposal files, project paths, shell commands, text
// helpers for prompts, the hand-back to command input, background tasks and
// the README download. Console output (cout) comes from quarvo/console.hpp;
// the window connects it to its log while it runs.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/console.hpp"
#include "quarvo/issue_record.hpp"

namespace richtext {
class Text;
}

QUARVO_EXPORT_BEGIN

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

// A dollar rate as shown beside a saving: a whole number without decimals
// ("50"), any other with two ("62.50").
std::string format_dev_rate(double rate);

// "2h 30m" for 2.5; minutes rounded to the nearest; negative or invalid values give "0h 0m".
std::string format_hours_to_h_m(double hours);

// The questions and answers of an issue's clarification list, for a prompt.
std::string print_clarification(const std::vector<Clarification>& clarification);

// The file deltas as text for a prompt.
std::string collate_deltas(const std::vector<FileDelta>& deltas);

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
// Absolute paths are accepted only inside the root. ".." is folded lexically,
// then every symbolic link on the way is followed (at most 40), also one whose
// target does not exist yet; the result holds no link in its existing part.
// Refuses (PathOutsideProject) a NUL byte and any path that leaves the root,
// lexically or through links; more links (a loop) raise
// std::filesystem::filesystem_error. The check and a later open are two steps: to
// write, open the result with open_beneath.
std::filesystem::path resolve_abs_path(std::string_view path);

// An open file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opening beneath a folder: the path is resolved and opened in one step, so a
// folder swapped for a symbolic link after resolve_abs_path cannot redirect the
// write. `path` is relative to `root` or absolute inside it (under the root as
// given or as resolved); ".." is folded lexically first and may not climb above
// the root. Symbolic links on the way are followed only while they stay beneath
// the root (an absolute link target counts as leaving); the last component is
// never followed. Raises PathOutsideProject for a path that leaves the root, a
// link as the last component and a NUL byte; other failures raise
// std::filesystem::filesystem_error with the system's error code.

// Opens `path` beneath `root` with the open(2) `flags` (O_NOFOLLOW and
// O_CLOEXEC are added) and, for a file it creates, `mode`.
UniqueFd open_beneath(const std::filesystem::path& root, const std::filesystem::path& path, int flags,
                      mode_t mode = 0666);

// Creates the missing folders above `path` beneath `root`, as mkdir -p does.
void create_parent_dirs_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Replaces the content of the file `path` beneath `root` with `data`; creates
// the file, not its folders, when it is missing.
void write_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view data);

namespace detail {
// Whether opening beneath uses openat2(2) or walks the path with openat(2).
// On by default; turned off for good when the kernel lacks openat2. Returns
// the previous setting.
bool set_openat2_enabled(bool enabled);
bool openat2_enabled();
}  // namespace detail

// Runs a command line through /bin/sh in the project root. The result map holds
// "command", "stdout", "stderr", "returncode" (0 = success, -N after signal N,
// -1 when it could not start), "timed_out" and "error" (null, or what went
// wrong). A time-out kills the command's whole process tree. Invalid UTF-8 in
// the output is shown as U+FFFD. Each stream keeps its first proc::CAPTURE_LIMIT
// bytes; one that was cut ends with "\n[output truncated: N bytes not shown]".
// Cancellation kills the tree and passes through.
aio::Task<nlohmann::ordered_json> run_shell_command(std::string command, double timeout = 300);

// Prints one styled text (its runs keep their own styles) as one entry of the
// session's window; without a window its plain text goes through cout.
void cout(const richtext::Text& text);

// One entry made of pieces of text, each in its own style, printed as cout(Text) does.
void print_runs(std::initializer_list<std::pair<std::string_view, std::string_view>> runs);

// Slash-command input again: the workflow's input mode becomes COMMAND and the
// session's window, when there is one, takes command input again. Loop thread only.
void receive_command();

// Starts `coroutine` as a task on the running loop and returns its handle;
// `name` becomes the task's name when given.
template <class T>
aio::Handle<T> background_task(aio::Task<T> coroutine, std::optional<std::string> name = std::nullopt) {
  return aio::spawn(std::move(coroutine), name ? std::move(*name) : std::string("Task"));
}

// The product README's Markdown text, or none when the address is not set or
// the download fails or times out. Raises nothing but cancellation.
aio::Task<std::optional<std::string>> download_readme();

// `text` with bearer and basic credentials, user information in URLs,
// name=value credentials, secret query parameters, vendor API keys and tokens,
// and JSON Web Tokens replaced by "[REDACTED]". Invalid UTF-8 becomes U+FFFD.
std::string redact_secrets(std::string_view text);

namespace detail {
// The body of a successful (2xx) GET of `url`, or none; failures are logged.
aio::Task<std::optional<std::string>> http_get_text(std::string url, double timeout_seconds);
}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
