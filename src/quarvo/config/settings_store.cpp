#include "quarvo/config/settings_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pytext/json.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/config/baseline_settings.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A failed file operation, with the text Python's OSError would show.
class FileError : public std::runtime_error {
 public:
  FileError(int err, const fs::path& path)
      : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() +
                           "'") {}
  using std::runtime_error::runtime_error;
};

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failure.
  int release_and_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string read_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(errno, path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Strict UTF-8, as Python's decoder checks it.
void check_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto d = pytext::decode_at(bytes, pos);
    if (!d.valid) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[pos]));
      throw std::runtime_error(std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                               std::to_string(pos));
    }
    pos += d.len;
  }
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Parses JSON as Python's json.loads does, which refuses a leading byte-order mark.
ordered_json parse_json(const std::string& text) {
  if (text.starts_with(UTF8_BOM)) {
    throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  return ordered_json::parse(text);
}

// Python's name for the kind of a JSON value.
std::string json_kind(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::object: return "dict";
    case ordered_json::value_t::array: return "list";
    case ordered_json::value_t::string: return "str";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::null: return "NoneType";
    default: return "bytes";
  }
}

std::string settings_text(const ordered_json& value) {
  pytext::DumpOptions opts;
  opts.indent = 2;
  return pytext::json_dumps(value, opts);
}

// Replaces the file's content in place (creating it when missing).
void write_in_place(const fs::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw FileError(errno, path);
  write_all(fd.get(), data, path);
  if (fd.release_and_close() != 0) throw FileError(errno, path);
}

// Replaces `path` whole with `data`, owner read/write only: a temporary file in
// the same directory, flushed to disk, then renamed over it. A symbolic link at
// `path` is kept and its target replaced.
void replace_owner_only(fs::path path, std::string_view data) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    path = fs::weakly_canonical(path);
  }
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) throw FileError(errno, fs::path(tmpl));
  fs::path tmp(tmpl);
  try {
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) throw FileError(errno, tmp);
    write_all(fd.get(), data, tmp);
    if (::fsync(fd.get()) != 0) throw FileError(errno, tmp);
    if (fd.release_and_close() != 0) throw FileError(errno, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw FileError(errno, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Splits on "\n", "\r" and "\r\n" (universal newlines).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

namespace detail {

fs::path user_settings_path() {
  const char* home = std::getenv("HOME");
  fs::path dir;
  if (home && *home) {
    dir = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    dir = pw->pw_dir;
  }
  return dir / env::USER_SETTINGS_FILE;
}

}  // namespace detail

ordered_json load_project_config() {
  ProjectState& project = get_project_state();
  const fs::path path = project.project_root / env::PROJECT_RC_FILE;
  const std::string shown = path.string();
  auto log = logger::root();

  ordered_json config = DEFAULT_PROJECT_CONFIG;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::string text;
    bool readable = true;
    try {
      text = read_bytes(path);
      check_utf8(text);
    } catch (const std::exception& e) {
      readable = false;
      log->error("Error reading project config file {}: {}", shown, e.what());
      cout("Error reading `" + shown + "`, using default settings.", "red");
    }
    if (readable && !pytext::strip(text).empty()) {
      std::optional<ordered_json> parsed;
      try {
        parsed = parse_json(text);
      } catch (const std::exception& e) {
        log->error("Error parsing project config file {}: {}", shown, e.what());
        cout("Error parsing `" + shown + "`, using default settings.", "red");
      }
      if (parsed && !parsed->is_object()) {
        log->error("Project config file {} must contain a JSON object (dictionary), but found {}.", shown,
                   json_kind(*parsed));
        cout("`" + shown + "` is malformed, using default settings.", "red");
      } else if (parsed) {
        config = apply_defaults(std::move(*parsed), DEFAULT_PROJECT_CONFIG);
      }
    }
  }

  project.project_config = config;
  try {
    auto it = config.find("ignore_files");
    project.ignore = load_ignore_files(it == config.end() ? ordered_json::array() : *it, project.project_root);
  } catch (const std::exception& e) {
    log->warn("Error loading ignore files via load_ignore_files: {}", e.what());
    project.ignore = {};
  }
  return config;
}

bool save_project_config(const ordered_json& config) {
  ProjectState& project = get_project_state();
  const fs::path path = project.project_root / env::PROJECT_RC_FILE;
  try {
    write_in_place(path, settings_text(config));
    project.project_config = config;
    return true;
  } catch (const std::exception& e) {
    logger::root()->error("Error saving project config file {}: {}", path.string(), e.what());
    cout("\nFailed to save project configuration.", "yellow");
    return false;
  }
}

ordered_json load_user_settings() {
  const fs::path path = detail::user_settings_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return nullptr;
  }
  std::string text;
  try {
    text = read_bytes(path);
    check_utf8(text);
  } catch (const std::exception& e) {
    logger::root()->error("Error reading user settings file {}: {}", path.string(), e.what());
    cout("\nError loading " + std::string(env::USER_SETTINGS_FILE) + ": Unable to read the file.", "red");
    return nullptr;
  }
  const std::string stripped = pytext::strip(text);
  if (stripped.empty()) {
    return nullptr;
  }
  try {
    return parse_json(stripped);
  } catch (const std::exception&) {
    cout("\nError loading " + std::string(env::USER_SETTINGS_FILE) + ": Invalid JSON format.", "red");
    return nullptr;
  }
}

ordered_json ensure_default_user_settings(const ordered_json& user_settings) {
  ordered_json settings = user_settings.is_object() ? user_settings : ordered_json::object();
  return apply_defaults(std::move(settings), DEFAULT_USER_SETTINGS);
}

bool save_user_settings(const ordered_json& user_settings) {
  try {
    replace_owner_only(detail::user_settings_path(), settings_text(user_settings));
    return true;
  } catch (const std::exception& e) {
    logger::root()->error("Unable to save user settings:\n{}", e.what());
    return false;
  }
}

std::vector<std::string> load_ignore_files(const ordered_json& ignore_files,
                                           const std::optional<fs::path>& project_root) {
  if (ignore_files.is_null() || (ignore_files.is_array() && ignore_files.empty())) {
    return {};
  }
  if (!ignore_files.is_array()) {
    throw std::invalid_argument("ignore files must be a list, not " + json_kind(ignore_files));
  }
  for (const auto& entry : ignore_files) {
    if (!entry.is_string()) {
      throw std::invalid_argument("ignore file entry must be str, not " + json_kind(entry));
    }
  }

  const fs::path base = project_root ? *project_root : fs::current_path();
  std::vector<std::string> patterns;
  std::unordered_set<std::string> seen;
  for (const auto& entry : ignore_files) {
    const fs::path file = base / entry.get<std::string>();  // an absolute entry replaces the base
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      continue;
    }
    std::string bytes;
    try {
      bytes = read_bytes(file);
    } catch (const FileError&) {
      continue;
    }
    for (std::string_view raw : split_lines(bytes)) {
      if (!pytext::is_valid_utf8(raw)) {
        break;  // the rest of the file cannot be decoded
      }
      std::string pattern = pytext::strip(raw);
      if (pattern.empty() || pattern.front() == '#') {
        continue;
      }
      if (auto hash = pattern.find('#'); hash != std::string::npos) {
        pattern = pytext::strip(std::string_view(pattern).substr(0, hash));
        if (pattern.empty()) {
          continue;
        }
      }
      if (seen.insert(pattern).second) {
        patterns.push_back(std::move(pattern));
      }
    }
  }
  return patterns;
}

}  // namespace quarvo::config
