/*
 * Helpers shared across the program: slash-command parsing, settings defaults, small project
 * files, text formatting, shell commands, terminal output, an HTTP text fetch, and two ways of
 * keeping paths inside the project root. resolve_abs_path checks a path lexically and then follows
 * its symbolic links by name with follow_links. The *_beneath functions instead open every
 * component through file descriptors: by openat2 with RESOLVE_BENEATH while the kernel offers it,
 * and by an openat walk, one component at a time, after the first ENOSYS. The process-wide flag
 * use_openat2 holds that choice. redact_secrets runs text through a fixed, ordered list of
 * compiled PCRE2 replacements.
 */
#include "quarvo/utils.hpp"

// Selects the 8-bit code-unit functions of PCRE2; it must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/http/http.hpp"
#include "platform/proc/process.hpp"
#include "platform/pytext/utf8.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/readme_url.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The six C-locale whitespace characters, tested directly so that the result never depends on the
// current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the whole file as bytes; nullopt when it cannot be opened or the stream reports a hard
// read error.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return ss.str();
}

// Writes below the project root and creates missing parent folders; failures are logged and never
// thrown, so callers cannot tell whether the write succeeded.
void write_project_file(std::string_view relative, std::string_view text) {
  fs::path target = get_project_state().project_root / fs::path(std::string(relative));
  try {
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close so that a failure while flushing is caught as well as one in write.
    if (!out) {
      throw std::runtime_error("write failed");
    }
  } catch (const std::exception& e) {
    logger::root()->error("Failed to write {}: {}", target.string(), e.what());
  }
}

// Whether `inner` equals `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Example: outer "/a/b" and inner "/a/bc" compare "bc" with "b" and give false, while inner
  // "/a/b/c" gives true because only outer's components are walked.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) {
      continue;  // a trailing separator
    }
    if (i == inner.end() || *i != *o) {
      return false;
    }
  }
  return true;
}

// The most symbolic links one path may lead through, as the kernel allows.
constexpr int MAX_SYMLINKS = 40;

// `start` (absolute, without links) joined with `relative`, every symbolic link
// of the result followed, also one whose target does not exist yet; ".." in a
// link target steps out of the folder that the link resolved to. Components
// that do not exist are joined as they are.
fs::path follow_links(const fs::path& start, const fs::path& relative) {
  // Components wait in a queue so that a link's target can be spliced in front of the rest and
  // resolved in turn.
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path resolved = start;
  int links = 0;
  while (!pending.empty()) {
    fs::path name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      // Lexical step up from the part already resolved; since resolved is never a link at this
      // point, this leaves the real folder.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / name;
    struct stat st{};
    // lstat, not stat, so that a link is seen as a link and not as its target.
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        throw fs::filesystem_error("Cannot resolve path", next, std::error_code(errno, std::generic_category()));
      }
      // A missing component or a file used as a folder is kept by name, so a path still to be
      // created resolves too.
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    // Counted over the whole path, not per component.
    if (++links > MAX_SYMLINKS) {
      throw fs::filesystem_error("Cannot resolve path", start / relative,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    fs::path target = fs::read_symlink(next);
    // An absolute target restarts from the filesystem root; for a relative one, resolved stays the
    // link's folder, so its ".." climbs out of that folder.
    if (target.is_absolute()) {
      resolved = target.root_path();
    }
    fs::path inner = target.relative_path();
    pending.insert(pending.begin(), inner.begin(), inner.end());
  }
  return resolved;
}

}  // namespace

// Leading whitespace is skipped; anything not starting with '/' is not a command. The first word,
// including its '/', becomes the command and the rest become params.
std::optional<ParsedCommand> parse_command(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && is_space(line[start])) {
    ++start;
  }
  line.remove_prefix(start);
  if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : line) {
    // Quotes toggle quoting and are dropped, and they mark a word, so "" yields an empty
    // parameter.
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && is_space(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) {
    words.push_back(std::move(word));  // an unclosed quote runs to the end of the line
  }
  ParsedCommand parsed;
  // words is never empty here, because the '/' that the line must start with always goes into the
  // first word.
  parsed.command = std::move(words.front());
  parsed.params.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return parsed;
}

// Fills in only missing keys and merges nested objects recursively; settings keeps its value
// whenever the key exists. Example: settings {"a":{"x":1}} with defaults {"a":{"x":2,"y":3},"b":4}
// gives {"a":{"x":1,"y":3},"b":4}.
json apply_defaults(json settings, const json& defaults) {
  if (!settings.is_object() || !defaults.is_object()) {
    // A non-object on either side leaves settings as it came.
    return settings;
  }
  for (const auto& [key, value] : defaults.items()) {
    auto it = settings.find(key);
    if (it == settings.end()) {
      // ordered_json appends an added key after the existing ones.
      settings[key] = value;
    } else if (it->is_object() && value.is_object()) {
      *it = apply_defaults(std::move(*it), value);
    }
  }
  return settings;
}

std::optional<std::string> load_last_goal() {
  return read_file(get_project_state().project_root / fs::path(std::string(env::LAST_GOAL_FILE)));
}

void save_last_goal(std::string_view goal) { write_project_file(env::LAST_GOAL_FILE, goal); }

void save_last_proposal(std::string_view proposal) { write_project_file(env::LAST_PROPOSAL_FILE, proposal); }

bool is_initialised() {
  std::error_code ec;
  // The error_code overload makes an unreadable root count as not initialised instead of throwing.
  return fs::is_regular_file(get_project_state().project_root / fs::path(std::string(env::PROJECT_RC_FILE)), ec);
}

// Empty when AGENTS.md is missing, not a regular file, or unreadable.
std::string get_agents_file_contents(const fs::path& project_root) {
  std::error_code ec;
  fs::path p = project_root / "AGENTS.md";
  if (!fs::is_regular_file(p, ec)) {
    return "";
  }
  return read_file(p).value_or("");
}

double get_dev_rate() {
  const auto& config = get_project_state().project_config;
  if (config && config->is_object()) {
    auto it = config->find("dev_rate");
    // Only a finite, positive number is accepted; anything else in dev_rate falls back to
    // env::DEV_RATE.
    if (it != config->end() && it->is_number() && it->get<double>() > 0 && std::isfinite(it->get<double>())) {
      return it->get<double>();
    }
  }
  return env::DEV_RATE;
}

std::string format_dev_rate(double rate) {
  char buffer[512];
  // Whole rates print without decimals, others with two: 120.0 gives "120", 92.5 gives "92.50";
  // infinity and NaN take the two-decimal branch.
  const bool whole = std::isfinite(rate) && rate == std::trunc(rate);
  std::snprintf(buffer, sizeof buffer, whole ? "%.0f" : "%.2f", rate);
  return buffer;
}

std::string format_hours_to_h_m(double hours) {
  if (!std::isfinite(hours) || hours < 0) {
    hours = 0;
  }
  // Rounded to the nearest minute before splitting, so 1.999 hours is 119.94 minutes, becomes 120
  // and prints "2h 0m".
  auto minutes = static_cast<long long>(std::llround(hours * 60));
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string print_clarification(const std::vector<Clarification>& clarification) {
  if (clarification.empty()) return "No clarifications.";
  std::string out;
  for (const Clarification& entry : clarification) {
    // Entries are separated by a blank line; the first has nothing before it.
    if (!out.empty()) out += "\n\n";
    out += "Q: " + entry.question + "\nA: " + entry.answer;
  }
  return out;
}

std::string collate_deltas(const std::vector<FileDelta>& deltas) {
  if (deltas.empty()) return "No code changes.";
  std::string out;
  for (const FileDelta& d : deltas) {
    if (!out.empty()) out += "\n\n";
    out += "- " + d.filepath;
    if (d.deleted) out += " (DELETED)";
    out += "\n" + d.explanation;
  }
  return out;
}

bool is_text_mime(std::string_view mime) {
  // The prefix and suffix rules cover whole families; the list below then needs an exact,
  // case-sensitive match of the full string.
  if (mime.substr(0, 5) == "text/") {
    return true;
  }
  auto ends_with = [&](std::string_view suffix) {
    return mime.size() >= suffix.size() && mime.substr(mime.size() - suffix.size()) == suffix;
  };
  if (ends_with("+json") || ends_with("+xml") || ends_with("+yaml")) {
    return true;
  }
  static constexpr std::string_view TEXTUAL[] = {
      "application/json",        "application/xml",    "application/javascript",    "application/x-javascript",
      "application/ecmascript",  "application/x-sh",   "application/x-shellscript", "application/x-yaml",
      "application/yaml",        "application/toml",   "application/x-toml",        "application/sql",
      "application/x-python",    "application/x-perl", "application/x-ruby",        "application/x-php",
      "application/x-httpd-php", "application/x-tex",  "application/x-latex",       "application/graphql",
      "application/x-ndjson",    "application/csv",    "application/x-empty",       "inode/x-empty",
      "image/svg+xml",
  };
  for (auto t : TEXTUAL) {
    if (mime == t) {
      return true;
    }
  }
  return false;
}

std::pair<std::string, std::string> detect_environment() {
  std::string os = "Unknown";
  struct utsname un{};
  // sysname from uname, such as "Linux"; "Unknown" if the call fails.
  if (uname(&un) == 0) {
    os = un.sysname;
  }
  std::string shell = "sh";
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') {
    // Only the program name is kept: "/bin/zsh" gives "zsh"; an unset or empty SHELL gives "sh".
    shell = fs::path(s).filename().string();
  }
  return {os, shell};
}

// Collapses each run of unquoted, unescaped whitespace into one space and drops it at both ends;
// quotes and backslashes are kept. Example: "  ls   -la  'a  b' " gives "ls -la 'a  b'".
std::string canonicalize_command(std::string_view command) {
  std::string out;
  char quote = 0;
  bool pending_space = false;
  bool escaped = false;
  for (char c : command) {
    if (quote == 0 && !escaped && is_space(c)) {
      // A space is only owed when something precedes it, and it is written before the next kept
      // character, so trailing whitespace is never emitted.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    out += c;
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && quote != '\'') {
      escaped = true;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return out;
}

// Resolves a path against the project root, follows its links, and throws PathOutsideProject if
// the path lies outside the root either lexically or after link resolution.
fs::path resolve_abs_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw PathOutsideProject("Path contains a NUL byte");
  }
  const fs::path& project_root = get_project_state().project_root;
  // Links in the root itself are resolved once, so the root can be compared with paths that were
  // already resolved.
  fs::path root = fs::weakly_canonical(project_root);
  fs::path given(std::string{path});
  fs::path candidate = (given.is_absolute() ? given : root / given).lexically_normal();
  fs::path relative;
  // An absolute path may name the root either in its resolved form or as configured. Example: root
  // "/p" linking to "/real/p" accepts "/p/src" and "/real/p/src" alike, both giving "src".
  if (is_within(candidate, root)) {
    relative = candidate.lexically_relative(root);
  } else if (is_within(candidate, project_root.lexically_normal())) {
    relative = candidate.lexically_relative(project_root.lexically_normal());
  } else {
    throw PathOutsideProject("Path is outside the project root: " + std::string(path));
  }
  // Links are followed only after the lexical check, and the final check below catches any link
  // that leads out.
  fs::path resolved = follow_links(root, relative);
  // A lexically normal "dir/" has no filename; the separator is put back only when the result does
  // not exist.
  if (!candidate.has_filename() && ::access(resolved.c_str(), F_OK) != 0) {
    resolved /= "";  // a missing folder keeps its trailing separator
  }
  if (!is_within(resolved, root)) {
    throw PathOutsideProject("Path leads outside the project root: " + std::string(path));
  }
  return resolved;
}

aio::Task<json> run_shell_command(std::string command, double timeout) {
  // Every key is preset so that a failure to start the command returns the same shape, with
  // returncode -1 and error set.
  json result = json::object();
  result["command"] = command;
  result["stdout"] = "";
  result["stderr"] = "";
  result["returncode"] = -1;
  result["timed_out"] = false;
  result["error"] = nullptr;

  proc::RunOptions options;
  options.cwd = get_project_state().project_root.string();
  // A timeout of zero or less runs the command with no limit.
  if (timeout > 0) {
    options.timeout = std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(timeout));
  }
  std::optional<proc::RunResult> run;
  try {
    run = co_await proc::run_shell(command, std::move(options));
  } catch (const std::exception& e) {
    result["error"] = std::string("Failed to run command: ") + e.what();
    co_return result;
  }
  // Bytes go through pytext::decode_replace, and when output was dropped a note with the dropped
  // byte count is appended.
  auto shown = [](const std::string& bytes, std::size_t dropped) {
    std::string text = pytext::decode_replace(bytes);
    if (dropped > 0) {
      text += "\n[output truncated: " + std::to_string(dropped) + " bytes not shown]";
    }
    return text;
  };
  result["stdout"] = shown(run->out, run->out_dropped);
  result["stderr"] = shown(run->err, run->err_dropped);
  result["returncode"] = run->returncode;
  result["timed_out"] = run->timed_out;
  if (run->timed_out) {
    std::ostringstream msg;
    msg << "Command timed out after " << timeout << " seconds";
    result["error"] = msg.str();
  }
  co_return result;
}

namespace {

// How long the README download may take in all.
constexpr double README_TIMEOUT_SECONDS = 10.0;

}  // namespace

void cout(const richtext::Text& text) {
  if (Window* window = get_state().tui) {
    window->print(text);
  } else {
    // Without a window, this falls back to the plain-text overload.
    cout(text.plain());
  }
}

void print_runs(std::initializer_list<std::pair<std::string_view, std::string_view>> runs) {
  richtext::Text text;
  for (const auto& [piece, style] : runs) text.append(richtext::Text(piece, style));
  cout(text);
}

void receive_command() {
  // The mode is set even without a window, so state stays consistent in plain terminal mode.
  get_workflow_state().input_mode = InputMode::COMMAND;
  if (Window* window = get_state().tui) {
    window->return_to_command_input();
  }
}

namespace detail {

aio::Task<std::optional<std::string>> http_get_text(std::string url, double timeout_seconds) {
  auto log = logger::get("quarvo.utils");
  // The same limit bounds both the whole request and the connection phase; 10.0 seconds becomes
  // 10000 ms.
  auto limit = std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  http::Options opts;
  opts.follow_redirects = true;
  opts.max_redirects = 5;
  opts.timeout = limit;
  opts.connect_timeout = limit;
  std::optional<http::Response> reply;
  std::string failure;
  try {
    http::Client client;
    reply = co_await client.get(url, std::move(opts));
  } catch (const http::Error& e) {
    failure = e.what();
  }
  if (!reply) {
    // The URL is logged through http::redact_url.
    log->warn("GET {} failed: {}", http::redact_url(url), failure);
    co_return std::nullopt;
  }
  if (!reply->ok()) {
    log->warn("GET {} answered HTTP {}", http::redact_url(url), reply->status);
    co_return std::nullopt;
  }
  co_return std::move(reply->body);
}

}  // namespace detail

aio::Task<std::optional<std::string>> download_readme() {
  std::string url = QUARVO_README_URL;
  // An empty build-time README address turns the download into a logged no-op.
  if (url.empty()) {
    logger::get("quarvo.utils")->info("No README address is configured.");
    co_return std::nullopt;
  }
  co_return co_await detail::http_get_text(url, README_TIMEOUT_SECONDS);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before the other one's is taken; the self-check keeps a
    // self-move from closing its own fd.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

// Process-wide; it is cleared for good by the first ENOSYS from openat2, so later opens go
// straight to walk_beneath.
std::atomic<bool> use_openat2{true};

// The components of `path` below `root`, ".." folded lexically.
std::vector<std::string> components_beneath(const fs::path& root, const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    throw PathOutsideProject("Path contains a NUL byte");
  }
  fs::path relative = path.lexically_normal();
  if (relative.is_absolute()) {
    fs::path given_root = root.lexically_normal();
    fs::path resolved_root = fs::weakly_canonical(root);
    // As in resolve_abs_path, an absolute path may use the configured or the resolved form of
    // root.
    if (is_within(relative, given_root)) {
      relative = relative.lexically_relative(given_root);
    } else if (is_within(relative, resolved_root)) {
      relative = relative.lexically_relative(resolved_root);
    } else {
      throw PathOutsideProject("Path is outside the project root: " + path.string());
    }
  }
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part == "..") {
      throw PathOutsideProject("Path is outside the project root: " + path.string());
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part.string());
    }
  }
  return parts;
}

// The target of the symbolic link open as `fd` (O_PATH | O_NOFOLLOW); none on failure, errno set.
std::optional<std::string> link_target(int fd) {
  // readlinkat with an empty path on an O_PATH descriptor reads the link itself. A result that
  // fills the buffer may be cut short, so the buffer doubles (256, 512, ...) until the target fits
  // with room to spare.
  std::string target(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// openat2(2) with RESOLVE_BENEATH: -1 with errno set on failure (ENOSYS when
// the kernel lacks it, EXDEV when the path leaves `rootfd`).
int openat2_beneath(int rootfd, const std::string& relative, int flags, mode_t mode) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // The kernel's openat2 rejects a nonzero mode unless the call creates a file, so the mode is
  // passed only then. O_TMPFILE is compared as a whole because it includes O_DIRECTORY's bits.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, rootfd, relative.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced with a ".." step; the kernel asks for a retry.
    if (fd >= 0 || !(errno == EINTR || (errno == EAGAIN && attempt < 16))) {
      return static_cast<int>(fd);
    }
  }
}

// The resolution of openat2_beneath, walked with openat(2) one component at a
// time from `rootfd`: links are read and followed while they stay beneath, the
// last component only when `flags` lack O_NOFOLLOW. -1 with errno set on failure.
int walk_beneath(int rootfd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  // entered is a stack of open folders, so ".." pops back to the real parent without resolving any
  // name again.
  std::deque<std::string> pending(parts.begin(), parts.end());
  std::vector<UniqueFd> entered;  // the folders below the root, outermost first
  auto current = [&] { return entered.empty() ? rootfd : entered.back().get(); };
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      // ".." at the root would leave it, which is reported the way openat2 reports it.
      if (entered.empty()) {
        errno = EXDEV;
        return -1;
      }
      entered.pop_back();
      continue;
    }
    bool last = pending.empty();
    // With O_NOFOLLOW the last name is opened in one step and the kernel applies the flag, so a
    // link there is not followed.
    if (last && (flags & O_NOFOLLOW) != 0) {
      return ::openat(current(), name.c_str(), flags, mode);
    }
    // Opened with O_PATH and O_NOFOLLOW so the entry can be inspected without following it or
    // needing read permission.
    UniqueFd entry(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!entry || ::fstat(entry.get(), &st) != 0) {
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      std::optional<std::string> target = link_target(entry.get());
      if (!target) {
        return -1;
      }
      if (++links > MAX_SYMLINKS) {
        errno = ELOOP;
        return -1;
      }
      // An absolute target always leaves the root, as under RESOLVE_BENEATH.
      if (target->starts_with('/')) {
        errno = EXDEV;
        return -1;
      }
      fs::path inner(*target);
      std::vector<std::string> spliced;
      for (const auto& part : inner) {
        spliced.push_back(part.string());
      }
      // The target's parts are resolved relative to the link's folder, which is still current().
      pending.insert(pending.begin(), spliced.begin(), spliced.end());
      continue;
    }
    if (last) {
      // O_NOFOLLOW is added so a link that replaced the entry since fstat is not followed here.
      return ::openat(current(), name.c_str(), flags | O_NOFOLLOW, mode);
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    entered.push_back(std::move(entry));
  }
  // Reached when nothing is left to open by name, as for an empty path or one ending in "..": the
  // current folder itself is opened.
  return ::openat(current(), ".", flags, mode);
}

// The first `count` of `parts` opened beneath `rootfd`; -1 with errno set on failure.
int open_parts(int rootfd, const std::vector<std::string>& parts, std::size_t count, int flags, mode_t mode) {
  // Only a prefix is taken so create_parent_dirs_beneath can open the path one folder deeper each
  // step.
  std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
  if (use_openat2.load()) {
    std::string joined;
    for (const auto& part : prefix) {
      joined += (joined.empty() ? "" : "/") + part;
    }
    // The empty prefix opens the root itself as ".".
    int fd = openat2_beneath(rootfd, joined.empty() ? "." : joined, flags, mode);
    // Any result but ENOSYS is final, and an error here is not retried by the walk.
    if (fd >= 0 || errno != ENOSYS) {
      return fd;
    }
    use_openat2 = false;
  }
  return walk_beneath(rootfd, prefix, flags, mode);
}

// EXDEV and ELOOP become PathOutsideProject; any other errno becomes a filesystem_error carrying
// that code.
[[noreturn]] void fail_beneath(int error, const fs::path& path) {
  if (error == EXDEV) {
    throw PathOutsideProject("Path leads outside the project root: " + path.string());
  }
  if (error == ELOOP) {
    throw PathOutsideProject("Path leads through a symbolic link that is not followed: " + path.string());
  }
  throw fs::filesystem_error("Cannot open beneath the project root", path,
                             std::error_code(error, std::generic_category()));
}

UniqueFd open_root(const fs::path& root) {
  // An O_PATH descriptor suffices as the base for openat and openat2, and O_DIRECTORY makes a
  // non-folder root fail here.
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw fs::filesystem_error("Cannot open the project root", root, std::error_code(errno, std::generic_category()));
  }
  return fd;
}

}  // namespace

UniqueFd open_beneath(const fs::path& root, const fs::path& path, int flags, mode_t mode) {
  std::vector<std::string> parts = components_beneath(root, path);
  UniqueFd rootfd = open_root(root);
  // O_NOFOLLOW is always added, so a link as the last component is refused rather than followed.
  int fd = open_parts(rootfd.get(), parts, parts.size(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    fail_beneath(errno, path);
  }
  return UniqueFd(fd);
}

void create_parent_dirs_beneath(const fs::path& root, const fs::path& path) {
  std::vector<std::string> parts = components_beneath(root, path);
  UniqueFd rootfd = open_root(root);
  UniqueFd parent;  // the folder made or found in the previous step; the root while empty
  // Every component except the last: for parts [a, b, f.txt] count 1 opens "a" and count 2 opens
  // "a/b".
  for (std::size_t count = 1; count < parts.size(); ++count) {
    // No O_NOFOLLOW, so links among the parent folders are followed while they stay beneath.
    constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
    UniqueFd folder(open_parts(rootfd.get(), parts, count, DIR_FLAGS, 0));
    if (!folder) {
      if (errno != ENOENT) {
        fail_beneath(errno, path);
      }
      // The folder is made inside the descriptor found in the previous step, so it lands in the
      // already checked parent. EEXIST is accepted in case another process created it first; umask
      // still applies to 0777.
      if (::mkdirat(parent ? parent.get() : rootfd.get(), parts[count - 1].c_str(), 0777) != 0 && errno != EEXIST) {
        fail_beneath(errno, path);
      }
      // It is reopened through open_parts so the new or raced-in entry is checked beneath the root
      // like any other.
      folder = UniqueFd(open_parts(rootfd.get(), parts, count, DIR_FLAGS, 0));
      if (!folder) {
        fail_beneath(errno, path);
      }
    }
    parent = std::move(folder);
  }
}

void write_file_beneath(const fs::path& root, const fs::path& path, std::string_view data) {
  UniqueFd fd = open_beneath(root, path, O_WRONLY | O_CREAT | O_TRUNC);
  // write may take only part of the buffer, so the loop resumes from what is left, and EINTR
  // retries the same remainder.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw fs::filesystem_error("Cannot write", path, std::error_code(errno, std::generic_category()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // release() hands the descriptor over so close errors can be reported and the destructor does
  // not close it again.
  if (::close(fd.release()) != 0) {
    throw fs::filesystem_error("Cannot write", path, std::error_code(errno, std::generic_category()));
  }
}

namespace detail {

// Returns the previous setting so a caller can restore it.
bool set_openat2_enabled(bool enabled) { return use_openat2.exchange(enabled); }

bool openat2_enabled() { return use_openat2.load(); }

}  // namespace detail

namespace {

// One pattern and its replacement, compiled once with Unicode classes.
class Redaction {
 public:
  Redaction(const char* pattern, const char* replacement) : replacement_(replacement) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF with PCRE2_UCP makes \s, \b and the classes Unicode-aware; a pattern that fails to
    // compile is a programming error.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("redaction pattern does not compile");
    match_context_ = pcre2_match_context_create(nullptr);
    // These limits bound the work of a single match, so input that backtracks heavily ends in an
    // error instead of running on.
    pcre2_set_match_limit(match_context_, 1'000'000);
    pcre2_set_depth_limit(match_context_, 10'000);
  }
  ~Redaction() {
    pcre2_match_context_free(match_context_);
    pcre2_code_free(code_);
  }
  Redaction(const Redaction&) = delete;
  Redaction& operator=(const Redaction&) = delete;

  // Every match replaced; on an engine failure the whole text is withheld.
  std::string apply(const std::string& text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    // Starts with 64 bytes of headroom. With PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, a too-small buffer
    // returns PCRE2_ERROR_NOMEMORY and sets length to the size needed, so the second attempt uses
    // exactly that size.
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data.get(), match_context_,
                                reinterpret_cast<PCRE2_SPTR>(replacement_), PCRE2_ZERO_TERMINATED,
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.assign(length, '\0');
    }
    // Any other error, including a hit match limit, replaces the whole text instead of returning
    // it with matches left in.
    return "[REDACTED]";
  }

 private:
  const char* replacement_;
  pcre2_code* code_ = nullptr;
  pcre2_match_context* match_context_ = nullptr;
};

const std::array<std::unique_ptr<Redaction>, 7>& redactions() {
  // Built once on first use and applied in this order, each to the output of the one before.
  // Example: "Authorization: Bearer abc" first becomes "Authorization: Bearer [REDACTED]", then
  // the key-value rule turns it into "Authorization: [REDACTED] [REDACTED]".
  static const std::array<std::unique_ptr<Redaction>, 7> all = {
      std::make_unique<Redaction>(R"((?i)bearer\s+[a-z0-9._~+/-]+=*)", "Bearer [REDACTED]"),
      std::make_unique<Redaction>(R"((?i)basic\s+[a-z0-9+/]+=*)", "Basic [REDACTED]"),
      std::make_unique<Redaction>(R"((?i)(https?://)[^/@\s]+:[^/@\s]+@)", "$1[REDACTED]@"),
      std::make_unique<Redaction>(
          R"((?i)(\b(?:access[_-]?token|api[_-]?key|client[_-]?secret|password|secret|token|authorization)\s*[:=]\s*["']?)[^&\s,;"']+)",
          "$1[REDACTED]"),
      std::make_unique<Redaction>(
          R"((?i)([?&](?:token|access_token|api_key|apikey|password|secret|client_secret|key)=)[^&#\s]+)",
          "$1[REDACTED]"),
      std::make_unique<Redaction>(R"(\b(?:[a-z]{2}-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,})"
                                  R"(|github_pat_[A-Za-z0-9_]{8,}|xox[abprs]-[A-Za-z0-9-]{8,})"
                                  R"(|ya29\.[A-Za-z0-9_-]{8,}|AKIA[A-Z0-9]{16})\b)",
                                  "[REDACTED]"),
      std::make_unique<Redaction>(R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", "[REDACTED]"),
  };
  return all;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  // The text is passed through pytext::decode_replace before the patterns, which are compiled for
  // UTF-8 input.
  std::string out = pytext::decode_replace(text);
  for (const auto& redaction : redactions()) out = redaction->apply(out);
  return out;
}

}  // namespace quarvo
