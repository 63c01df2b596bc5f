/*
 * Gives the file tools their path and I/O rules. resolve_tool_path confines and protects paths,
 * and read_project_text and write_project_text open files through open_beneath with the project
 * root as base. Reads decode strictly as UTF-8 and fold newlines; writes go to a randomly named
 * temporary sibling that is renamed over the target. The argument helpers reject malformed
 * tool-call maps the way a bad keyword call would be rejected.
 */
#include "quarvo/ai/tools/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/pytext/utf8.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {

namespace fs = std::filesystem;

namespace {

// Wraps an errno value as filesystem_error, so system-call failures surface with the path
// attached.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string read_all(int fd, const fs::path& path) {
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      fail("Cannot read", path, errno);
    }
    // A zero-byte read means end of file, so the accumulated bytes are returned.
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", path, errno);
    }
    // A partial write is normal; the loop resumes from the first unwritten byte.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Universal newlines: CRLF and a lone CR become LF.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // A CR followed by LF consumes both, so "a\r\nb\rc" becomes "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

void check_utf8(std::string_view data) {
  for (std::size_t pos = 0; pos < data.size();) {
    // decode_at checks the one sequence starting at pos, and the loop advances by its length.
    pytext::Decoded step = pytext::decode_at(data, pos);
    if (!step.valid) {
      char byte[8];
      // The message names the first offending byte in hex and its offset, e.g. "byte 0xff in
      // position 3".
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(data[pos]));
      throw std::runtime_error(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                               std::to_string(pos) + ": invalid utf-8 sequence");
    }
    pos += step.len;
  }
}

std::string temp_name(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[20];
  // 48 random bits are printed as 12 hex digits, so "a.txt" gets a name like
  // ".a.txt.tmp-3f9a0c12b7e4".
  std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(random() & 0xffffffffffffULL));
  return "." + name + ".tmp-" + suffix;
}

}  // namespace

bool is_protected_path(const fs::path& resolved) {
  // The root is canonicalised to match resolved paths whose links were followed;
  // lexically_relative then starts with ".." for anything outside it.
  fs::path root = fs::weakly_canonical(get_project_state().project_root);
  fs::path relative = resolved.lexically_normal().lexically_relative(root);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  // Paths outside the root, and the root itself, are never protected.
  if (parts.empty() || parts.front() == "..") return false;
  if (parts.front() == ".git" || parts.front() == ".quarvo") return true;
  // .quarvorc is protected only directly under the root; a nested one is not.
  return parts.size() == 1 && parts.front() == ".quarvorc";
}

fs::path resolve_tool_path(std::string_view filepath, bool for_change) {
  fs::path resolved = resolve_abs_path(filepath);
  if (for_change && is_protected_path(resolved)) {
    throw ProtectedPathError(PROTECTED_PATH_TEXT);
  }
  return resolved;
}

std::string checkpoint_path(std::string_view filepath, const fs::path& resolved) {
  // Relative paths are returned unchanged.
  if (!fs::path(filepath).is_absolute()) return std::string(filepath);
  const fs::path& root = get_project_state().project_root;
  // Both the configured root and its canonical form are tried, because resolved has links followed
  // and may be relative only to the latter, as when the root is reached through a symlink.
  for (const fs::path& base : {root, fs::weakly_canonical(root)}) {
    fs::path rel = resolved.lexically_relative(base);
    // An empty result or one starting with ".." means the path is not under this base.
    if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  }
  return std::string(filepath);
}

std::string read_project_text(const fs::path& resolved) {
  // The file is opened through open_beneath with the project root as base, not by its plain path.
  UniqueFd fd = open_beneath(get_project_state().project_root, resolved, O_RDONLY);
  return decode_text(read_all(fd.get(), resolved));
}

std::string decode_text(std::string_view bytes) {
  check_utf8(bytes);
  return normalise_newlines(bytes);
}

void write_project_text(const fs::path& resolved, std::string_view text) {
  // A path ending in a separator has no filename and is refused as a folder.
  if (!resolved.has_filename()) fail("Cannot write", resolved, EISDIR);
  const fs::path& root = get_project_state().project_root;
  UniqueFd folder = open_beneath(root, resolved.parent_path(), O_PATH | O_DIRECTORY);
  std::string name = resolved.filename().string();

  struct stat old{};
  // AT_SYMLINK_NOFOLLOW stats a link itself, so a link at the target is replaced by the rename
  // rather than followed, and its mode is not copied.
  bool exists = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(old.st_mode)) fail("Cannot write", resolved, EISDIR);

  std::string temp;
  UniqueFd out;
  // O_EXCL with a fresh random name retries on a collision up to 16 times; any error other than
  // EEXIST stops at once.
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = temp_name(name);
    out = UniqueFd(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out && errno != EEXIST) fail("Cannot create a temporary file for", resolved, errno);
  }
  if (!out) fail("Cannot create a temporary file for", resolved, EEXIST);
  try {
    // The temporary file starts at 0666 & ~umask, so an existing regular file's permission bits
    // are applied before any content is written.
    if (exists && S_ISREG(old.st_mode) && ::fchmod(out.get(), old.st_mode & 07777) != 0) {
      fail("Cannot keep the mode of", resolved, errno);
    }
    write_all(out.get(), text, resolved);
    // close is checked because write errors can first be reported there; release hands over the
    // descriptor so it is not closed a second time.
    if (::close(out.release()) != 0) fail("Cannot write", resolved, errno);
    // renameat within one folder replaces the target atomically, so readers see either the old
    // content or the new, never a partial file.
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0)
      fail("Cannot replace", resolved, errno);
  } catch (...) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    // On any failure the temporary file is removed before the exception propagates; the original
    // file is untouched until the rename.
    throw;
  }
}

void check_tool_arguments(const nlohmann::ordered_json& args, std::string_view tool,
                          std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) {
  std::string name(tool);
  if (!args.is_object()) throw std::invalid_argument(name + "() arguments must be a map of keyword arguments");
  // Unknown keys are checked before missing ones, so a map with both faults reports the unexpected
  // key.
  for (const auto& [key, value] : args.items()) {
    bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                 std::find(optional.begin(), optional.end(), key) != optional.end();
    if (!known) throw std::invalid_argument(name + "() got an unexpected keyword argument '" + key + "'");
  }
  for (std::string_view key : required) {
    if (!args.contains(std::string(key))) {
      throw std::invalid_argument(name + "() missing 1 required positional argument: '" + std::string(key) + "'");
    }
  }
}

std::string text_argument(const nlohmann::ordered_json& args, std::string_view tool, std::string_view name) {
  // at throws nlohmann's out_of_range, not invalid_argument, when the key is absent.
  const auto& value = args.at(std::string(name));
  if (!value.is_string()) {
    throw std::invalid_argument(std::string(tool) + "() argument '" + std::string(name) + "' must be text");
  }
  return value.get<std::string>();
}

long long integer_argument(const nlohmann::ordered_json& args, std::string_view tool, std::string_view name,
                           long long fallback) {
  auto it = args.find(std::string(name));
  if (it == args.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double value = it->get<double>();
    // A float counts only when it is whole and within ±9e18, below the long long limit of about
    // 9.22e18: 3.0 gives 3, while 3.5, NaN and 1e19 are rejected.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18) {
      return static_cast<long long>(value);
    }
  }
  throw std::invalid_argument(std::string(tool) + "() argument '" + std::string(name) + "' must be an integer");
}

}  // namespace quarvo::ai::tools
