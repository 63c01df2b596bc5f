/*
 * Checks the package index for a release newer than the built-in version. Version parses the
 * index's version scheme into digit texts and flags that compare field by field.
 * check_for_newer_release fetches the index JSON, parses both versions and, only when the index's
 * version is greater, prints a notice. The wording of that notice depends on
 * _pipx_manages_package, which runs "pipx list" once on_search_path has found pipx. Failures are
 * logged, not raised.
 */
#include "quarvo/newer_release_probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::release_probe {

namespace {

using Json = nlohmann::ordered_json;

// The installed version, fixed at build time; empty when the build has none.
constexpr std::string_view INSTALLED_VERSION = QUARVO_INSTALLED_VERSION;
// Used as both the connect and the idle timeout of the index request.
constexpr auto HTTP_TIMEOUT = std::chrono::milliseconds(5000);
// Passed to run_shell_command as the timeout of "pipx list".
constexpr int PIPX_LIST_TIMEOUT = 20;

// A cursor over a version text, lower-cased.
struct Scanner {
  // Version passes in stripped, lower-cased text, which alnum relies on because it accepts only
  // lower-case letters.
  std::string text;
  std::size_t pos = 0;

  bool done() const { return pos >= text.size(); }
  bool digit() const { return !done() && text[pos] >= '0' && text[pos] <= '9'; }
  bool alnum() const { return digit() || (!done() && text[pos] >= 'a' && text[pos] <= 'z'); }
  // Advances only on a full match; at the end of the text compare sees an empty remainder and
  // fails for any non-empty word.
  bool take(std::string_view word) {
    if (text.compare(pos, word.size(), word) != 0) return false;
    pos += word.size();
    return true;
  }
  bool take_separator() {
    if (!done() && (text[pos] == '-' || text[pos] == '_' || text[pos] == '.')) {
      ++pos;
      return true;
    }
    return false;
  }
  // A run of digits without leading zeros ("0" for zero); none when there is no digit.
  std::optional<std::string> number() {
    if (!digit()) return std::nullopt;
    std::size_t start = pos;
    while (digit()) ++pos;
    std::string n = text.substr(start, pos - start);
    // Example: "007" has its first non-zero at 2, so "7" is left; for "000" the position is npos,
    // clamped to 2, which leaves "0".
    n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
    return n;
  }
  // An optional separator and an optional number (zero when absent); restores the separator when nothing follows it.
  std::string implicit_number() {
    // Example: in "1.0rc." the dot is taken but no digit follows, so pos goes back before it; the
    // final done() check then fails and the text is rejected.
    std::size_t before = pos;
    take_separator();
    if (auto n = number()) return *n;
    pos = before;
    return "0";
  }
};

// Correct only because neither side has leading zeros: the longer digit text is larger ("10" vs
// "9": 2 > 1), and texts of equal length compare as text.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

bool is_number(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

[[noreturn]] void invalid(std::string_view text) {
  throw std::invalid_argument("Invalid version: '" + std::string(text) + "'");
}

}  // namespace

namespace detail {

Version::Version(std::string_view text) {
  Scanner s{pytext::lower(pytext::strip(text))};
  s.take("v");
  auto first = s.number();
  if (!first) invalid(text);
  // A "!" after the first number makes that number the epoch: "2!1.0" gives epoch "2" and release
  // ["1"].
  if (s.take("!")) {
    epoch_ = *first;
    first = s.number();
    if (!first) invalid(text);
  } else {
    epoch_ = "0";
  }
  release_.push_back(*first);
  // A dot counts only when a digit follows it, so in "1.0.dev1" the release stops at "1.0" and
  // ".dev1" is left for the dev step.
  while (s.pos + 1 < s.text.size() && s.text[s.pos] == '.' && s.text[s.pos + 1] >= '0' && s.text[s.pos + 1] <= '9') {
    ++s.pos;
    release_.push_back(*s.number());
  }
  while (release_.size() > 1 && release_.back() == "0") release_.pop_back();

  pre_rank_ = 3;
  {
    std::size_t before = s.pos;
    s.take_separator();
    // Longer labels come before their prefixes ("alpha" before "a", "preview" before "pre");
    // otherwise "a" would consume the start of "alpha" and leave "lpha", which fails the final
    // check.
    static const std::pair<std::string_view, int> labels[] = {{"alpha", 0},   {"a", 0},   {"beta", 1}, {"b", 1},
                                                              {"preview", 2}, {"pre", 2}, {"c", 2},    {"rc", 2}};
    bool found = false;
    for (const auto& [label, rank] : labels) {
      if (s.take(label)) {
        pre_rank_ = rank;
        pre_number_ = s.implicit_number();
        found = true;
        break;
      }
    }
    // With no label the separator is given back, so the post and dev steps can still use it.
    if (!found) s.pos = before;
  }
  {
    std::size_t before = s.pos;
    // A hyphen directly followed by a digit is an implicit post-release: "1.0-2" gives post number
    // "2".
    if (s.take("-") && s.digit()) {
      has_post_ = true;
      post_number_ = *s.number();
    } else {
      s.pos = before;
      s.take_separator();
      // "rev" is tried before "r" for the same reason as the pre-release labels.
      if (s.take("post") || s.take("rev") || s.take("r")) {
        has_post_ = true;
        post_number_ = s.implicit_number();
      } else {
        s.pos = before;
      }
    }
  }
  {
    std::size_t before = s.pos;
    s.take_separator();
    if (s.take("dev")) {
      has_dev_ = true;
      dev_number_ = s.implicit_number();
    } else {
      s.pos = before;
    }
  }
  // Local segments are lower-case alphanumeric runs split by '-', '_' or '.'; an empty segment
  // such as in "1.0+" or "1.0+a..b" is rejected, and numeric segments lose their leading zeros.
  if (s.take("+")) {
    do {
      std::size_t start = s.pos;
      while (s.alnum()) ++s.pos;
      if (s.pos == start) invalid(text);
      std::string segment = s.text.substr(start, s.pos - start);
      if (is_number(segment)) segment.erase(0, std::min(segment.find_first_not_of('0'), segment.size() - 1));
      local_.push_back(std::move(segment));
    } while (s.take_separator());
  }
  // Anything left over, such as "1.0 beta" with its inner space, rejects the whole text.
  if (!s.done()) invalid(text);
  // A development release without a pre- or post-release sorts before the pre-releases.
  if (pre_rank_ == 3 && !has_post_ && has_dev_) pre_rank_ = -1;
}

// Compares epoch, then release, pre-release rank and number, post-release, dev-release and local
// label, stopping at the first difference.
std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = compare_numbers(epoch_, other.epoch_); c != 0) return c;
  // The shorter release is padded with "0": "1.2" against "1.2.1" compares "0" with "1" and is
  // smaller.
  for (std::size_t i = 0; i < std::max(release_.size(), other.release_.size()); ++i) {
    const std::string& a = i < release_.size() ? release_[i] : "0";
    const std::string& b = i < other.release_.size() ? other.release_[i] : "0";
    if (auto c = compare_numbers(a, b); c != 0) return c;
  }
  if (auto c = pre_rank_ <=> other.pre_rank_; c != 0) return c;
  // The pre-release number matters only for real pre-releases (ranks 0 to 2); for ranks -1 and 3
  // it is empty on both sides.
  if (pre_rank_ >= 0 && pre_rank_ < 3) {
    if (auto c = compare_numbers(pre_number_, other.pre_number_); c != 0) return c;
  }
  // Having a post-release sorts after lacking one: "1.0.post1" > "1.0".
  if (auto c = has_post_ <=> other.has_post_; c != 0) return c;
  if (has_post_) {
    if (auto c = compare_numbers(post_number_, other.post_number_); c != 0) return c;
  }
  // No development part sorts after any development release.
  if (auto c = other.has_dev_ <=> has_dev_; c != 0) return c;
  if (has_dev_) {
    if (auto c = compare_numbers(dev_number_, other.dev_number_); c != 0) return c;
  }
  // Local labels: none first; numeric segments after alphanumeric ones.
  for (std::size_t i = 0; i < std::min(local_.size(), other.local_.size()); ++i) {
    const bool an = is_number(local_[i]), bn = is_number(other.local_[i]);
    if (an != bn) return an <=> bn;
    if (auto c = an ? compare_numbers(local_[i], other.local_[i]) : local_[i].compare(other.local_[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When one label is a prefix of the other, the longer one is larger: "1.0+a" < "1.0+a.1", and no
  // label sorts before any label.
  return local_.size() <=> other.local_.size();
}

// Empty PATH entries are skipped; a candidate counts only if it is a regular file that access()
// reports as executable.
bool on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const std::string& dir : pytext::split(path, ":")) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

aio::Task<void> check_for_newer_release(std::string installed_version, std::string index_base_url) {
  auto log = logger::root();
  if (installed_version.empty()) {
    log->debug("Could not determine current Quarvo version. Skipping upgrade check.");
    co_return;
  }
  // A version the scheme rejects throws invalid_argument, which the std::exception handler logs as
  // an unexpected error.
  try {
    const Version current_v(installed_version);
    log->debug("Current Quarvo version: {}", installed_version);
    http::Response reply;
    {
      http::Client client;
      http::Options options;
      options.connect_timeout = HTTP_TIMEOUT;
      options.idle_timeout = HTTP_TIMEOUT;
      reply = co_await client.get(index_base_url + "/pypi/quarvo/json", std::move(options));
    }
    // A status that is not a success is only warned about; no exception is raised.
    if (!reply.ok()) {
      log->warn("HTTP error checking for updates: {}", reply.status);
      co_return;
    }
    // Malformed JSON throws from parse and ends up in the generic handler.
    const Json document = Json::parse(reply.body);
    if (!document.is_object()) throw std::runtime_error("the index document is not an object");
    // A missing "info" counts as an empty object, which leads to the missing-version warning
    // below.
    const Json info = document.contains("info") ? document.at("info") : Json::object();
    if (!info.is_object()) throw std::runtime_error("the index document's \"info\" is not an object");
    const Json version = info.contains("version") ? info.at("version") : Json();
    // A value that pytext::truthy rejects counts as missing and only gets a warning; a truthy
    // value that is not a string is an error.
    if (!pytext::truthy(version)) {
      log->warn("Could not find version info in PyPI response.");
      co_return;
    }
    if (!version.is_string()) throw std::runtime_error("the index version is not a text");
    const std::string latest_v_str = version.get<std::string>();
    const Version latest_v(latest_v_str);
    log->debug("Latest quarvo version on PyPI: {}", latest_v_str);
    // Only a strictly greater index version gets a notice: installed "1.2.0" against index "1.2"
    // compares equal because trailing zeros are dropped.
    if (latest_v <= current_v) {
      log->debug("quarvo is up to date.");
      co_return;
    }
    std::string message = "A new version of Quarvo is available: " + latest_v_str + ".";
    message += co_await _pipx_manages_package() ? " To upgrade, run /upgrade." : " Please upgrade.";
    cout("\n" + message, "yellow");
  } catch (const http::Error& e) {
    log->warn("Network error checking for updates: {}", e.what());
  } catch (const std::exception& e) {
    log->error("An unexpected error occurred while checking for updates: {}", e.what());
  }
}

}  // namespace detail

aio::Task<void> newer_release_probe() {
  // Pairs the version fixed at build time with the configured index address.
  co_await detail::check_for_newer_release(std::string(INSTALLED_VERSION), std::string(env::PACKAGE_INDEX_URL));
}

aio::Task<bool> _pipx_manages_package() {
  auto log = logger::root();
  if (!detail::on_search_path("pipx")) {
    log->debug("pipx not found in PATH; treating as not pipx-managed.");
    co_return false;
  }
  try {
    // The result is expected to be a map with "stdout" and "returncode"; any other shape throws
    // into the handler below.
    Json result = co_await run_shell_command("pipx list", PIPX_LIST_TIMEOUT);
    if (!result.is_object()) throw std::runtime_error("the listing result is not a map");
    std::string output;
    // A missing or null stdout counts as empty output, so the product is not listed.
    if (result.contains("stdout") && !result["stdout"].is_null()) output = result["stdout"].get<std::string>();
    // Any case-insensitive occurrence of the product name anywhere in the listing counts.
    const bool listed = pytext::lower(output).find("quarvo") != std::string::npos;
    const bool succeeded = result.contains("returncode") && result["returncode"].is_number_integer() &&
                           result["returncode"].get<long long>() == 0;
    // Both are required: a listing that names the product but exits with a non-zero code gives
    // false.
    co_return succeeded&& listed;
  } catch (const std::exception& e) {
    log->debug("pipx list check failed; treating as not pipx-managed: {}", e.what());
  }
  co_return false;
}

}  // namespace quarvo::release_probe
