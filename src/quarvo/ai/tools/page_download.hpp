#pragma once

// The model's tool for reading a web page: one download per page and process
// (kept in a bounded cache), HTML as Markdown unless the raw text is asked for,
// served in windows of characters with a header and a note on the range.
//
// Only http and https are fetched; every redirect (at most MAX_REDIRECTS) is
// checked again, and a host that resolves to a link-local or cloud-metadata
// address is refused before anything is sent. The checked addresses are the
// ones connected to.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Arguments: "url" (text), optional "raw" (default false), "start_index"
// (default 0) and "num_chars" (default 10000). Returns "URL: ..." with the
// title, an optional note line and the window, or the same header with
// "ERROR: ..." for a failed fetch. Blocking. Raises std::invalid_argument for a
// missing or unknown argument, and for a window bound that is no integer when
// the page is served from the cache or after its download.
nlohmann::ordered_json page_download(nlohmann::ordered_json args);

namespace detail {

inline constexpr std::size_t MAX_BYTES = 5242880;
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{120};
inline constexpr int MAX_REDIRECTS = 5;
// The cache holds at most this many bytes of URLs, texts, titles and Markdown.
inline constexpr std::size_t CACHE_LIMIT_BYTES = std::size_t{64} << 20;
inline constexpr const char* ACCEPT_HEADER =
    "text/markdown, text/x-markdown;q=0.9, text/plain;q=0.8, text/html;q=0.7, */*;q=0.5";

// A blocking HTTP client: each request runs to its end on the calling thread.
class PageClient {
 public:
  PageClient();
  http::Response get(std::string url, http::Options opts);

 private:
  boost::asio::io_context io_;
  http::Client client_;
};

struct DownloadResult {
  std::optional<std::string> data;       // none for a status of 400 or more
  std::optional<std::string> ct_header;  // the Content-Type value
  std::optional<long> status;
  std::optional<long long> remote_total;  // the Content-Length value
  bool truncated = false;                 // cut at MAX_BYTES, or fewer bytes than announced
  std::optional<std::string> location;    // the Location header
};

// A fetch refused before it was sent; what() is the message for the model.
class FetchRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One GET of `url` (no redirect followed), the body streamed and kept up to
// MAX_BYTES; the body of a reply of 400 or more is not read. `pinned`: curl
// resolve entries for the host. The client's failures pass through.
DownloadResult _download_with_cap(PageClient& client, const std::string& url,
                                  const std::optional<http::Headers>& headers,
                                  const std::vector<std::string>& pinned = {});

// Whether a connection to this address must not be made: 169.254.0.0/16,
// fe80::/10, fd00:ec2::254, and the IPv4-mapped forms of the IPv4 ones.
bool forbidden_address(std::string_view numeric_address);

// Checks `url` for fetching: http or https, and every address its host
// resolves to allowed. Returns the resolve entries that pin those addresses
// (none for a numeric host). FetchRefused for a refused scheme or address;
// http::ConnectError when the host does not resolve, http::Error when the URL
// does not parse.
std::vector<std::string> checked_addresses(const std::string& url);

// `url` followed through at most MAX_REDIRECTS redirects, each hop checked
// with checked_addresses; the last reply's download. FetchRefused beyond the
// last hop allowed.
DownloadResult fetch_following_redirects(PageClient& client, std::string url,
                                         const std::optional<http::Headers>& headers);

// (media type, charset), both lower-case.
std::pair<std::optional<std::string>, std::optional<std::string>> _parse_content_type(
    const std::optional<std::string>& ct_header);

// Strict decoding with the preferred charset, then UTF-8, then Latin-1: (text
// as UTF-8, the charset used), or (none, none).
std::pair<std::optional<std::string>, std::optional<std::string>> _decode_bytes(
    std::string_view data, const std::optional<std::string>& preferred_charset);

// The window of code points; std::invalid_argument when a bound is no integer.
std::string _slice_content(std::string_view content, const nlohmann::ordered_json& start_index,
                           const nlohmann::ordered_json& num_chars);

std::optional<std::string> _maybe_build_note_line(const nlohmann::ordered_json& start_index,
                                                  std::string_view slice_text,
                                                  const nlohmann::ordered_json& full_representation_len,
                                                  std::optional<long long> remote_total, bool truncated_by_cap);

// The URL with white space trimmed and "https://" put before a scheme-less one;
// empty for a value that is not text or is blank.
std::string _normalize_url(const nlohmann::ordered_json& url);
bool _looks_like_html(std::string_view text);
std::string _extract_title_from_html(std::string_view html_text);
std::string _format_output(std::string_view url, std::string_view title, std::string_view content,
                           const std::optional<std::string>& note_line = std::nullopt);
std::string _error_output(std::string_view url, std::string_view title, std::string_view message);

struct CacheEntry {
  std::optional<std::string> text;
  std::optional<std::string> markdown;
  std::string title;
  std::optional<long long> remote_total;
  bool truncated = false;
};

// Pages by URL, least recently used out once their bytes pass the limit (the
// entry stored last always stays). Safe to use from any thread.
class PageCache {
 public:
  explicit PageCache(std::size_t limit_bytes) : limit_(limit_bytes) {}

  // The entry, made the most recently used.
  std::optional<CacheEntry> find(const std::string& url);
  // Stores the entry, replacing one of that URL, as the most recently used.
  void put(const std::string& url, CacheEntry entry);
  // Sets the Markdown of the URL's entry when it has none yet.
  void set_markdown(const std::string& url, std::string markdown);
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Slot {
    std::string url;
    CacheEntry entry;
    std::size_t bytes = 0;
  };
  void evict_locked();

  mutable std::mutex mutex_;
  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::list<Slot> order_;  // most recent first
  std::unordered_map<std::string, std::list<Slot>::iterator> index_;
};

}  // namespace detail

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
