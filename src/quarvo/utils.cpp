#include "quarvo/utils.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/http/http.hpp"
#include "platform/proc/process.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/env.hpp"
#include "quarvo/readme_url.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

void write_project_file(std::string_view relative, std::string_view text) {
  fs::path target = get_project_state().project_root / fs::path(std::string(relative));
  try {
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      throw std::runtime_error("write failed");
    }
  } catch (const std::exception& e) {
    logger::root()->error("Failed to write {}: {}", target.string(), e.what());
  }
}

std::string text_of(const json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  if (v.is_null()) {
    return "";
  }
  return v.dump();
}

// Whether `inner` equals `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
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

}  // namespace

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
  parsed.command = std::move(words.front());
  parsed.params.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return parsed;
}

json apply_defaults(json settings, const json& defaults) {
  if (!settings.is_object() || !defaults.is_object()) {
    return settings;
  }
  for (const auto& [key, value] : defaults.items()) {
    auto it = settings.find(key);
    if (it == settings.end()) {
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
  return fs::is_regular_file(get_project_state().project_root / fs::path(std::string(env::PROJECT_RC_FILE)), ec);
}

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
    if (it != config->end() && it->is_number() && it->get<double>() > 0 && std::isfinite(it->get<double>())) {
      return it->get<double>();
    }
  }
  return env::DEV_RATE;
}

std::string format_hours_to_h_m(double hours) {
  if (!std::isfinite(hours) || hours < 0) {
    hours = 0;
  }
  auto minutes = static_cast<long long>(std::llround(hours * 60));
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string print_clarification(const json& clarification) {
  if (!clarification.is_array() || clarification.empty()) {
    return "No clarifications.";
  }
  std::string out;
  for (const auto& entry : clarification) {
    if (!out.empty()) {
      out += "\n\n";
    }
    std::string question = entry.is_object() && entry.contains("question") ? text_of(entry["question"]) : "";
    std::string answer = entry.is_object() && entry.contains("answer") ? text_of(entry["answer"]) : "";
    out += "Q: " + question + "\nA: " + answer;
  }
  return out;
}

std::string collate_deltas(const json& deltas) {
  if (!deltas.is_array() || deltas.empty()) {
    return "No code changes.";
  }
  std::string out;
  for (const auto& d : deltas) {
    if (!d.is_object()) {
      continue;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out += "- " + (d.contains("filepath") ? text_of(d["filepath"]) : std::string());
    if (d.value("deleted", false) == true) {
      out += " (DELETED)";
    }
    out += "\n" + (d.contains("explanation") ? text_of(d["explanation"]) : std::string());
  }
  return out;
}

bool is_text_mime(std::string_view mime) {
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
      "application/json",       "application/xml",        "application/javascript", "application/x-javascript",
      "application/ecmascript", "application/x-sh",       "application/x-shellscript", "application/x-yaml",
      "application/yaml",       "application/toml",       "application/x-toml",     "application/sql",
      "application/x-python",   "application/x-perl",     "application/x-ruby",     "application/x-php",
      "application/x-httpd-php", "application/x-tex",     "application/x-latex",    "application/graphql",
      "application/x-ndjson",   "application/csv",        "application/x-empty",    "inode/x-empty",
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
  struct utsname un {};
  if (uname(&un) == 0) {
    os = un.sysname;
  }
  std::string shell = "sh";
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') {
    shell = fs::path(s).filename().string();
  }
  return {os, shell};
}

std::string canonicalize_command(std::string_view command) {
  std::string out;
  char quote = 0;
  bool pending_space = false;
  bool escaped = false;
  for (char c : command) {
    if (quote == 0 && !escaped && is_space(c)) {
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

fs::path resolve_abs_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw PathOutsideProject("Path contains a NUL byte");
  }
  const fs::path& project_root = get_project_state().project_root;
  fs::path root = fs::weakly_canonical(project_root);
  fs::path given(std::string{path});
  fs::path candidate = (given.is_absolute() ? given : root / given).lexically_normal();
  if (!is_within(candidate, root) && !is_within(candidate, project_root.lexically_normal())) {
    throw PathOutsideProject("Path is outside the project root: " + std::string(path));
  }
  fs::path resolved = fs::weakly_canonical(candidate);
  if (!is_within(resolved, root)) {
    throw PathOutsideProject("Path leads outside the project root: " + std::string(path));
  }
  return resolved;
}

aio::Task<json> run_shell_command(std::string command, double timeout) {
  json result = json::object();
  result["command"] = command;
  result["stdout"] = "";
  result["stderr"] = "";
  result["returncode"] = -1;
  result["timed_out"] = false;
  result["error"] = nullptr;

  proc::RunOptions options;
  options.cwd = get_project_state().project_root.string();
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

CommandInputHandler& command_input_handler() {
  static CommandInputHandler handler;
  return handler;
}

// How long the README download may take in all.
constexpr double README_TIMEOUT_SECONDS = 10.0;

}  // namespace

void receive_command() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  if (const auto& handler = command_input_handler()) {
    handler();
  }
}

CommandInputHandler set_command_input_handler(CommandInputHandler handler) {
  return std::exchange(command_input_handler(), std::move(handler));
}

namespace detail {

aio::Task<std::optional<std::string>> http_get_text(std::string url, double timeout_seconds) {
  auto log = logger::get("quarvo.utils");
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
  if (url.empty()) {
    logger::get("quarvo.utils")->info("No README address is configured.");
    co_return std::nullopt;
  }
  co_return co_await detail::http_get_text(url, README_TIMEOUT_SECONDS);
}

}  // namespace quarvo
