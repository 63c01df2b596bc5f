#include "quarvo/config/settings_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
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
      : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'") {}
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

// Parses JSON as Python's json.loads does, which refuses a leading byte-order
// mark; nesting deeper than pytext::MAX_JSON_DEPTH is refused as well.
ordered_json parse_settings_text(const std::string& text) {
  if (text.starts_with(UTF8_BOM)) {
    throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  return pytext::parse_json(text);
}

// Python's name for the kind of a JSON value.
std::string json_kind(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::object:
      return "dict";
    case ordered_json::value_t::array:
      return "list";
    case ordered_json::value_t::string:
      return "str";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return "int";
    case ordered_json::value_t::number_float:
      return "float";
    case ordered_json::value_t::null:
      return "NoneType";
    default:
      return "bytes";
  }
}

// The write form; a non-finite number is refused, as the strict reader would
// refuse the whole file.
std::string settings_text(const ordered_json& value) {
  pytext::DumpOptions opts;
  opts.indent = 2;
  opts.allow_nan = false;
  return pytext::json_dumps(value, opts);
}

// Who may read a settings file once it is written.
enum class Access {
  OWNER_ONLY,  // read and write for the owner alone, whatever the file allowed before
  KEPT,        // the permissions the file had; a new file's from the umask
};

// A settings file is replaced through "<name>.tmp-XXXXXX" beside it, X being
// letters and digits.
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::size_t TEMP_SUFFIX_LEN = 6;
constexpr std::string_view TEMP_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// A temporary file untouched for this long belongs to no write under way.
constexpr int STALE_TEMP_SECONDS = 60;

// The file that writing `path` replaces: a symbolic link is kept and its target
// replaced.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    return fs::weakly_canonical(path);
  }
  return path;
}

fs::path folder_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// "<name>.tmp-XXXXXX", and "."<name>".XXXXXX" as earlier builds named them.
bool is_temp_name_of(std::string_view name, const fs::path& target) {
  const std::string file = target.filename().string();
  for (const std::string& prefix : {file + std::string(TEMP_MARK), "." + file + "."}) {
    if (name.size() == prefix.size() + TEMP_SUFFIX_LEN && name.starts_with(prefix) &&
        name.substr(prefix.size()).find_first_not_of(TEMP_LETTERS) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Creates a new temporary file for `target` with `mode` less the umask; sets
// `tmp` to its path and returns its descriptor.
int create_temp_for(const fs::path& target, mode_t mode, fs::path& tmp) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target.filename().string() + std::string(TEMP_MARK);
    for (std::size_t i = 0; i < TEMP_SUFFIX_LEN; ++i) name += TEMP_LETTERS[random() % TEMP_LETTERS.size()];
    tmp = folder_of(target) / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) throw FileError(errno, tmp);
      return fd;
    }
  }
  throw FileError(EEXIST, tmp);
}

// Replaces `path` (the target of a link there) whole with `data`: a temporary
// file in the same folder, flushed to disk, then renamed over it, so readers
// and a killed writer see the old content or the new, never part of it.
void replace_file(const fs::path& path, std::string_view data, Access access) {
  const fs::path target = write_target(path);
  std::optional<mode_t> mode;
  if (access == Access::OWNER_ONLY) {
    mode = S_IRUSR | S_IWUSR;
  } else if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  fs::path tmp;
  Fd fd(create_temp_for(target, access == Access::OWNER_ONLY ? 0600 : 0666, tmp));
  try {
    if (mode && ::fchmod(fd.get(), *mode) != 0) throw FileError(errno, tmp);
    write_all(fd.get(), data, tmp);
    if (::fsync(fd.get()) != 0) throw FileError(errno, tmp);
    if (fd.release_and_close() != 0) throw FileError(errno, tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw FileError(errno, target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Removes the temporary files that writes of `path` left behind when they were
// killed: regular files of our naming beside the file, unchanged for a while
// (a write under way in another process is left alone).
void remove_stale_temps(const fs::path& path) {
  const fs::path target = write_target(path);
  const std::time_t now = std::time(nullptr);
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    struct stat st{};
    if (!is_temp_name_of(entry.filename().string(), target) || ::lstat(entry.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || now - st.st_mtime < STALE_TEMP_SECONDS) {
      continue;
    }
    if (::unlink(entry.c_str()) == 0) {
      logger::root()->warn("Removed {}, left by an interrupted settings write", entry.string());
    }
  }
}

// Keeps the bytes of a user settings file that cannot be used as "<file>.bak",
// owner-only, before the start-up writes the defaults over the file. Returns
// the sentence that tells the user where, or nothing when the copy failed.
std::string keep_backup(const fs::path& path, std::string_view bytes) {
  fs::path backup = path;
  backup += ".bak";
  try {
    replace_file(backup, bytes, Access::OWNER_ONLY);
    return " A copy of it is kept in " + backup.string() + ".";
  } catch (const std::exception& e) {
    logger::root()->error("Unable to keep a copy of user settings file {} in {}: {}", path.string(), backup.string(),
                          e.what());
    return "";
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
  bool file_usable = true;
  return load_project_config(file_usable);
}

ordered_json load_project_config(bool& file_usable) {
  file_usable = true;
  ProjectState& project = get_project_state();
  const fs::path path = project.project_root / env::PROJECT_RC_FILE;
  const std::string shown = path.string();
  auto log = logger::root();
  remove_stale_temps(path);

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
      file_usable = false;
      log->error("Error reading project config file {}: {}", shown, e.what());
      cout("Error reading `" + shown + "`, using default settings.", "red");
    }
    if (readable && !pytext::strip(text).empty()) {
      std::optional<ordered_json> parsed;
      try {
        parsed = parse_settings_text(text);
      } catch (const std::exception& e) {
        file_usable = false;
        log->error("Error parsing project config file {}: {}", shown, e.what());
        cout("Error parsing `" + shown + "`, using default settings.", "red");
      }
      if (parsed && !parsed->is_object()) {
        file_usable = false;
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
    replace_file(path, settings_text(config), Access::KEPT);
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
  fs::path backup = path;
  backup += ".bak";
  remove_stale_temps(path);
  remove_stale_temps(backup);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return nullptr;
  }
  std::optional<std::string> text;
  try {
    text = read_bytes(path);
    check_utf8(*text);
  } catch (const std::exception& e) {
    logger::root()->error("Error reading user settings file {}: {}", path.string(), e.what());
    const std::string kept = text ? keep_backup(path, *text) : "";
    cout("\nError loading " + std::string(env::USER_SETTINGS_FILE) + ": Unable to read the file." + kept, "red");
    return nullptr;
  }
  const std::string stripped = pytext::strip(*text);
  if (stripped.empty()) {
    return nullptr;
  }
  try {
    return parse_settings_text(stripped);
  } catch (const std::exception&) {
    const std::string kept = keep_backup(path, *text);
    cout("\nError loading " + std::string(env::USER_SETTINGS_FILE) + ": Invalid JSON format." + kept, "red");
    return nullptr;
  }
}

ordered_json ensure_default_user_settings(const ordered_json& user_settings) {
  ordered_json settings = user_settings.is_object() ? user_settings : ordered_json::object();
  return apply_defaults(std::move(settings), DEFAULT_USER_SETTINGS);
}

bool save_user_settings(const ordered_json& user_settings) {
  try {
    replace_file(detail::user_settings_path(), settings_text(user_settings), Access::OWNER_ONLY);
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
