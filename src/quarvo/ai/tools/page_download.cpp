/*
 * Fetches a web page for the model and returns a window of it, counted in characters, as text or
 * Markdown. page_download normalizes the URL and serves from a process-wide PageCache when the
 * wanted form is cached. Otherwise fetch_following_redirects resolves and checks each hop's host
 * against link-local and metadata addresses, pins the request to the checked addresses and reads
 * at most MAX_BYTES. The body is decoded by its declared charset, UTF-8 or Latin-1, converted to
 * Markdown when it is HTML and raw was not asked for, cached, and sliced by code points with a
 * note when more exists.
 */
#include "quarvo/ai/tools/page_download.hpp"

#include <arpa/inet.h>
#include <iconv.h>
#include <netdb.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/aio/asio.hpp"

#include "platform/html2md/html2md.hpp"
#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {
namespace detail {
namespace {

using Json = nlohmann::ordered_json;

// Default window length, counted in code points.
constexpr long long DEFAULT_NUM_CHARS = 10000;
// Only this many leading code points are searched for HTML markers.
constexpr std::size_t HTML_TEST_WINDOW = 2048;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// int(value) for the window bounds: none when the value is null; raises
// std::invalid_argument for a value that int() refuses.
std::optional<long long> to_int(const Json& value) {
  // Examples: true gives 1, 3.9 gives 3, -3.9 gives -3, and "12" gives 12 through parse_py_int.
  // Unsigned values above the long long range, and floats at or beyond ±9.2e18, saturate. 9.2e18
  // is below the long long limit, so every truncated double below it converts exactly as cast.
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<long long>::max()) {
      return std::numeric_limits<long long>::max();
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + pytext::py_str(value) + " to integer");
    d = std::trunc(d);
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    if (auto n = pytext::parse_py_int(value.get<std::string>())) return n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + pytext::py_repr(value));
  }
  throw std::invalid_argument("int() argument must be a string or a number, not '" + std::string(value.type_name()) +
                              "'");
}

// Null becomes 0 and negatives are raised to 0; values that to_int refuses still throw.
long long non_negative(const Json& value) { return std::max(to_int(value).value_or(0), 0LL); }

// The text of a charset name that may be handed to iconv: no "//" options.
bool plain_charset_name(std::string_view name) {
  // Allows only letters, digits and a few punctuation marks. Because '/' is refused, a suffix that
  // changes iconv's error handling can never reach iconv_open.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
  });
}

// Maps each byte to the code point of the same value, so it accepts any input. Bytes of 0x80 and
// above become two UTF-8 bytes; for example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F)
// = 0xA9.
std::string latin1_to_utf8(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Strict decoding of `data` in `charset` into UTF-8; none for invalid data or an unknown charset.
std::optional<std::string> decode_strict(std::string_view data, const std::string& charset) {
  const std::string name = ascii_lower(charset);
  // UTF-8 aliases are validated and copied without iconv.
  if (name == "utf-8" || name == "utf8" || name == "utf_8" || name == "u8") {
    if (!pytext::is_valid_utf8(data)) return std::nullopt;
    return std::string(data);
  }
  // Latin-1 aliases are converted directly and never fail.
  if (name == "latin-1" || name == "latin1" || name == "latin_1" || name == "l1" || name == "iso-8859-1" ||
      name == "iso8859-1" || name == "iso_8859_1" || name == "iso_8859-1") {
    return latin1_to_utf8(data);
  }
  if (!plain_charset_name(name)) return std::nullopt;
  // Every other name goes through iconv; a name iconv does not know gives none.
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, &::iconv_close);
  std::string out;
  // The output buffer holds at least 4096 bytes, or twice the input size. When it fills, the loop
  // drains it and continues.
  std::vector<char> buffer(std::max<std::size_t>(4096, data.size() * 2));
  char* in = const_cast<char*>(data.data());
  std::size_t in_left = data.size();
  while (true) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    std::size_t rc =
        in_left ? ::iconv(cd, &in, &in_left, &dst, &dst_left) : ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    // A successful call with input still left loops again. Once the input is used up, a final
    // flush writes any closing sequence and ends the loop.
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush the shift state once the input is used up.
        dst = buffer.data();
        dst_left = buffer.size();
        if (::iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) return std::nullopt;
        out.append(buffer.data(), buffer.size() - dst_left);
        break;
      }
      continue;
    }
    // E2BIG only means the output buffer was full: its contents are already appended, so the loop
    // retries with the buffer empty.
    if (errno != E2BIG) return std::nullopt;  // EILSEQ or EINVAL: invalid or incomplete input
  }
  // The converted output is checked again before it is returned as UTF-8.
  if (!pytext::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// "[::1]" becomes "::1"; any other text is returned unchanged.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// True for an IPv4 or IPv6 literal, bracketed or not, which needs no name lookup.
bool numeric_host(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  const std::string bare = strip_brackets(host);
  return ::inet_pton(AF_INET, bare.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

struct UrlParts {
  std::string scheme, host, port;
};

// A parsed URL (curl's parser, the one the request uses).
class CurlUrl {
 public:
  CurlUrl() : h_(curl_url()) {
    if (!h_) throw std::bad_alloc();
  }
  ~CurlUrl() { curl_url_cleanup(h_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  void set(const std::string& url) {
    if (curl_url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      throw http::Error(http::redact_url(url) + ": malformed URL");
    }
  }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s = out;
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

// Parses with curl so the scheme, host and port checked here match what the request will use.
UrlParts parts_of(const std::string& url) {
  CurlUrl u;
  u.set(url);
  return {ascii_lower(u.get(CURLUPART_SCHEME)), u.get(CURLUPART_HOST), u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// Only these five codes count as redirects; any other 3xx response is returned as it is.
bool is_redirect(std::optional<long> status) {
  return status && (*status == 301 || *status == 302 || *status == 303 || *status == 307 || *status == 308);
}

// Takes url and opts by value so they live in the coroutine frame while co_spawn runs it.
aio::Task<http::Response> get_on(http::Client& client, std::string url, http::Options opts) {
  co_return co_await client.get(std::move(url), std::move(opts));
}

// One cache per process, built on first use with CACHE_LIMIT_BYTES as its limit; PageCache's mutex
// serializes access to it.
PageCache& page_cache() {
  static PageCache cache(CACHE_LIMIT_BYTES);
  return cache;
}

}  // namespace

PageClient::PageClient() : client_(io_) {}

// Runs one request to completion on this client's own io_context, on the calling thread, and
// blocks until it ends. The completion handler stores either the response or the exception, and
// either is handed back after run() returns.
http::Response PageClient::get(std::string url, http::Options opts) {
  std::optional<http::Response> response;
  std::exception_ptr failure;
  boost::asio::co_spawn(io_, get_on(client_, std::move(url), std::move(opts)),
                        [&response, &failure](std::exception_ptr e, http::Response r) {
                          if (e) {
                            failure = e;
                          } else {
                            response = std::move(r);
                          }
                        });
  // run() leaves the context stopped once it runs out of work; restart() lets a second get on the
  // same client run again.
  io_.restart();
  io_.run();
  if (failure) std::rethrow_exception(failure);
  // Covers run() returning without the handler having stored a reply or an exception.
  if (!response) throw http::Error("the request ended without a reply");
  return std::move(*response);
}

// Issues one GET with the optional headers, the pinned resolve entries and the default timeout,
// streaming the body through on_chunk. For a status of 400 or above, before_body stops reading, so
// no error body is kept. A chunk that would pass MAX_BYTES contributes only the prefix that fits,
// then sets cut and stops. For example, with a cap of 10 and 9 bytes held, a 5-byte chunk adds 1
// byte.
DownloadResult _download_with_cap(PageClient& client, const std::string& url,
                                  const std::optional<http::Headers>& headers, const std::vector<std::string>& pinned) {
  http::Options opts;
  if (headers) opts.headers = *headers;
  opts.resolve = pinned;
  opts.timeout = DEFAULT_TIMEOUT;
  opts.max_body_size = std::numeric_limits<std::size_t>::max();  // the cap below stops reading
  std::string data;
  bool cut = false;
  opts.before_body = [](long status, const http::Headers&) {
    if (status >= 400) throw http::StopReading();
  };
  opts.on_chunk = [&data, &cut](std::string_view chunk) {
    if (chunk.empty()) return;
    if (data.size() + chunk.size() > MAX_BYTES) {
      data.append(chunk.substr(0, MAX_BYTES - data.size()));
      cut = true;
      throw http::StopReading();
    }
    data.append(chunk);
  };
  http::Response r = client.get(url, std::move(opts));

  DownloadResult out;
  out.status = r.status;
  out.ct_header = r.header("Content-Type");
  out.location = r.header("Location");
  // An empty or unparseable Content-Length leaves remote_total unset.
  if (auto length = r.header("Content-Length"); length && !length->empty()) {
    out.remote_total = pytext::parse_py_int(*length);
  }
  // Error statuses return with data unset; the caller reports the status.
  if (r.status >= 400) return out;
  // The body counts as truncated when Content-Length promises more bytes than were kept, or when
  // the cap cut it. For example, Content-Length 5000 with 3000 bytes received is truncated even
  // without cut.
  out.truncated = out.remote_total && *out.remote_total > static_cast<long long>(data.size()) ? true : cut;
  out.data = std::move(data);
  return out;
}

bool forbidden_address(std::string_view numeric_address) {
  const std::string address(numeric_address);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so b[0] is the first octet as written.
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return b[0] == 169 && b[1] == 254;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, strip_brackets(address).c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  static constexpr unsigned char aws_v6[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(b, aws_v6, 16) == 0) return true;  // fd00:ec2::254
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return b[12] == 169 && b[13] == 254;  // ::ffff:169.254.0.0/112
  return false;
}

// Refuses schemes other than http and https. A numeric host is checked directly and needs no pin.
// A name is resolved with getaddrinfo; any forbidden address among the results refuses the whole
// URL. The distinct addresses, IPv6 in brackets, are joined into one entry in curl's
// "host:port:addresses" resolve form; for example, host h on port 443 with addresses A and B gives
// "h:443:A,B". The request then connects to the addresses checked here.
std::vector<std::string> checked_addresses(const std::string& url) {
  const UrlParts parts = parts_of(url);
  if (parts.scheme != "http" && parts.scheme != "https") throw FetchRefused("Only http and https URLs can be fetched.");
  constexpr const char* refused = "Refusing to fetch a link-local or cloud-metadata address.";
  const std::string host = strip_brackets(parts.host);
  if (numeric_host(parts.host)) {
    if (forbidden_address(host)) throw FetchRefused(refused);
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), parts.port.c_str(), &hints, &found); rc != 0) {
    throw http::ConnectError(http::redact_url(url) + ": could not resolve host " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Only IPv4 and IPv6 results are kept; other families are skipped.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (forbidden_address(text)) throw FetchRefused(refused);
    std::string entry = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    if (std::find(addresses.begin(), addresses.end(), entry) == addresses.end()) addresses.push_back(entry);
  }
  if (addresses.empty()) throw http::ConnectError(http::redact_url(url) + ": no address for host " + host);
  std::string pin = host + ":" + parts.port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) pin += (i ? "," : "") + addresses[i];
  return {pin};
}

// Each hop repeats the check and the pin, so a redirect towards a forbidden address is refused as
// well. Hop 0 is the first request, so MAX_REDIRECTS redirects are followed and one more is
// refused. A redirect without a Location header is returned as it is.
DownloadResult fetch_following_redirects(PageClient& client, std::string url,
                                         const std::optional<http::Headers>& headers) {
  for (int hop = 0;; ++hop) {
    DownloadResult result = _download_with_cap(client, url, headers, checked_addresses(url));
    if (!is_redirect(result.status) || !result.location) return result;
    if (hop == MAX_REDIRECTS) throw FetchRefused("Too many redirects while fetching the URL.");
    CurlUrl next;
    next.set(url);
    // Setting the Location on a handle that already holds the current URL resolves a relative
    // target against it.
    next.set(*result.location);  // relative to the current address
    url = next.get(CURLUPART_URL);
  }
}

// Splits on ';', trims the pieces and drops empty ones. The first piece, lowercased, is the media
// type. The first later piece starting with "charset=", in any case, gives the charset, stripped
// of spaces and then of double and single quotes, and lowercased. Example: `Text/HTML;
// Charset="UTF-8"` gives ("text/html", "utf-8").
std::pair<std::optional<std::string>, std::optional<std::string>> _parse_content_type(
    const std::optional<std::string>& ct_header) {
  if (!ct_header || ct_header->empty()) return {std::nullopt, std::nullopt};
  std::vector<std::string> pieces;
  for (const std::string& piece : pytext::split(*ct_header, ";")) {
    std::string trimmed = pytext::strip(piece);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
  }
  if (pieces.empty()) return {std::nullopt, std::nullopt};
  std::optional<std::string> charset;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pytext::lower(pieces[i]).starts_with("charset=")) {
      std::string value = pieces[i].substr(pieces[i].find('=') + 1);
      value = pytext::strip(pytext::strip(pytext::strip(value), "\""), "'");
      charset = pytext::lower(value);
      break;
    }
  }
  return {pytext::lower(pieces.front()), charset};
}

// Tries the declared charset strictly first. Without one, or when it fails, valid UTF-8 is taken
// as is, and anything else is read as Latin-1, which accepts any bytes. The second value names the
// charset actually used.
std::pair<std::optional<std::string>, std::optional<std::string>> _decode_bytes(
    std::string_view data, const std::optional<std::string>& preferred_charset) {
  if (preferred_charset && !preferred_charset->empty()) {
    if (auto text = decode_strict(data, *preferred_charset)) return {std::move(text), preferred_charset};
  }
  if (pytext::is_valid_utf8(data)) return {std::string(data), "utf-8"};
  return {latin1_to_utf8(data), "latin-1"};
}

// Counts in code points. A positive n takes at most n of them from start; zero or a negative n
// runs to the end. Example: start 100 and n 50 give code points 100 to 149. A start+n that would
// overflow becomes an open end.
std::string _slice_content(std::string_view content, const Json& start_index, const Json& num_chars) {
  const long long start = non_negative(start_index);
  const long long n = non_negative(num_chars);
  if (n > 0)
    return pytext::cp_slice(
        content, start,
        start > std::numeric_limits<long long>::max() - n ? std::nullopt : std::optional<long long>(start + n));
  return pytext::cp_slice(content, start);
}

// end is the index of the last code point shown; an empty slice reports end = start. The total
// comes first from remote_total; failing that, a cap truncation gives the "unknown total" wording;
// failing both, full_representation_len is used. A counted note appears only when the slice is
// shorter than that total. Example: start 0 with 10000 code points shown out of 25000 gives
// "Returning chars 0 to 9999 from 25000 total available".
std::optional<std::string> _maybe_build_note_line(const Json& start_index, std::string_view slice_text,
                                                  const Json& full_representation_len,
                                                  std::optional<long long> remote_total, bool truncated_by_cap) {
  long long start = 0;
  try {
    start = non_negative(start_index);
  } catch (const std::invalid_argument&) {
    start = 0;
  }
  const auto length = static_cast<long long>(pytext::cp_len(slice_text));
  const long long end = length > 0 ? start + length - 1 : start;
  auto counted = [&](long long total) {
    return "Returning chars " + std::to_string(start) + " to " + std::to_string(end) + " from " +
           std::to_string(total) + " total available";
  };
  if (remote_total) {
    if (length < *remote_total) return counted(*remote_total);
    return std::nullopt;
  }
  if (truncated_by_cap) {
    return "Returning chars " + std::to_string(start) + " to " + std::to_string(end) +
           " from unknown total available; more data may exist";
  }
  long long total = 0;
  try {
    total = to_int(full_representation_len).value_or(0);
  } catch (const std::invalid_argument&) {
    total = 0;
  }
  if (length < total) return counted(total);
  return std::nullopt;
}

std::string _normalize_url(const Json& url) {
  if (!url.is_string()) return {};
  std::string text = pytext::strip(url.get<std::string>());
  if (text.empty()) return {};
  std::size_t i = 0;
  bool scheme = !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]));
  if (scheme) {
    i = 1;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '.' || text[i] == '-')) {
      ++i;
    }
    scheme = text.compare(i, 3, "://") == 0;
  }
  return scheme ? text : "https://" + text;
}

// A case-insensitive search for "<html" or "<!doctype" within the first HTML_TEST_WINDOW code
// points.
bool _looks_like_html(std::string_view text) {
  if (text.empty()) return false;
  const std::string head = ascii_lower(pytext::cp_slice(text, 0, static_cast<long long>(HTML_TEST_WINDOW)));
  return head.find("<html") != std::string::npos || head.find("<!doctype") != std::string::npos;
}

// Positions are found in a lowercased copy; ascii_lower keeps the byte length, so the same offsets
// slice the original text. Returns the text between the first "<title...>" and the next
// "</title>", stripped and with character references decoded. A missing tag or any exception gives
// "".
std::string _extract_title_from_html(std::string_view html_text) {
  try {
    const std::string lower = ascii_lower(html_text);
    const std::size_t open = lower.find("<title");
    if (open == std::string::npos) return {};
    const std::size_t gt = lower.find('>', open + 6);
    if (gt == std::string::npos) return {};
    const std::size_t close = lower.find("</title>", gt + 1);
    if (close == std::string::npos) return {};
    return html2md::decode_character_references(pytext::strip(html_text.substr(gt + 1, close - gt - 1)));
  } catch (const std::exception&) {
    return {};
  }
}

// Layout: "URL: u\nTitle: t", then "\n" and the note when there is one, then a blank line and the
// content.
std::string _format_output(std::string_view url, std::string_view title, std::string_view content,
                           const std::optional<std::string>& note_line) {
  std::string out = "URL: " + std::string(url) + "\nTitle: " + std::string(title);
  if (note_line && !note_line->empty()) out += "\n" + *note_line;
  out += "\n\n";
  out += content;
  return out;
}

// Error texts use the same layout, with no note and "ERROR: " before the message.
std::string _error_output(std::string_view url, std::string_view title, std::string_view message) {
  return _format_output(url, title, "ERROR: " + std::string(message));
}

// Returns a copy of the entry and moves its slot to the front, the most recently used end. index_
// maps each URL to its list iterator, which stays valid across splice.
std::optional<CacheEntry> PageCache::find(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(url);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->entry;
}

namespace {
// Approximates an entry's size as the lengths of the URL, title, text and Markdown; other fields
// are not counted.
std::size_t entry_bytes(const std::string& url, const CacheEntry& e) {
  return url.size() + e.title.size() + (e.text ? e.text->size() : 0) + (e.markdown ? e.markdown->size() : 0);
}
}  // namespace

// Replaces any earlier entry for the URL, puts the new one at the front, adds its size to the
// total and then evicts.
void PageCache::put(const std::string& url, CacheEntry entry) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(url); it != index_.end()) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }
  const std::size_t size = entry_bytes(url, entry);
  order_.push_front(Slot{url, std::move(entry), size});
  index_[url] = order_.begin();
  bytes_ += size;
  evict_locked();
}

// Adds Markdown only to an entry that is still cached and has none yet; otherwise it does nothing.
// The entry's size and recency are updated as well.
void PageCache::set_markdown(const std::string& url, std::string markdown) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(url);
  if (it == index_.end() || it->second->entry.markdown) return;
  bytes_ += markdown.size();
  it->second->bytes += markdown.size();
  it->second->entry.markdown = std::move(markdown);
  order_.splice(order_.begin(), order_, it->second);
  evict_locked();
}

// The caller must hold mutex_. Drops the least recently used slots until the total fits the limit,
// but always keeps one, so a single page larger than the limit stays cached until another is
// added.
void PageCache::evict_locked() {
  while (bytes_ > limit_ && order_.size() > 1) {
    bytes_ -= order_.back().bytes;
    index_.erase(order_.back().url);
    order_.pop_back();
  }
}

std::size_t PageCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t PageCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace detail

namespace {

using Json = nlohmann::ordered_json;
using namespace detail;

// The HTML as Markdown; the text itself when the converter fails.
std::string markdown_of(const std::string& text) {
  try {
    return html2md::convert(text);
  } catch (const std::exception&) {
    return text;
  }
}

// Slices the content and builds the note, with the content's full code-point length as the
// fallback total, then formats. Bounds that to_int refuses throw std::invalid_argument from
// _slice_content.
std::string serve(const std::string& url, const std::string& title, const std::string& content,
                  std::optional<long long> remote_total, bool truncated, const Json& start_index,
                  const Json& num_chars) {
  std::string window = _slice_content(content, start_index, num_chars);
  auto note = _maybe_build_note_line(start_index, window, static_cast<long long>(pytext::cp_len(content)), remote_total,
                                     truncated);
  return _format_output(url, title, window, note);
}

}  // namespace

// Defaults: raw false, start_index 0, num_chars 10000. raw is read by truthiness.
Json page_download(Json args) {
  check_tool_arguments(args, "page_download", {"url"}, {"raw", "start_index", "num_chars"});
  const Json url_arg = args["url"];
  const Json raw_arg = args.contains("raw") ? args["raw"] : Json(false);
  const Json start_index = args.contains("start_index") ? args["start_index"] : Json(0);
  const Json num_chars = args.contains("num_chars") ? args["num_chars"] : Json(DEFAULT_NUM_CHARS);
  auto log = logger::root();
  log->info("[TOOL] page_download({}, raw={}, start_index={}, num_chars={})", pytext::py_str(url_arg),
            pytext::py_str(raw_arg), pytext::py_str(start_index), pytext::py_str(num_chars));
  const bool raw = pytext::truthy(raw_arg);

  const std::string url = _normalize_url(url_arg);
  if (url.empty()) return _error_output("", "", "Invalid or empty URL provided.");

  PageCache& cache = page_cache();
  // A cached entry that already holds the wanted form is served without any network access.
  std::optional<CacheEntry> cached = cache.find(url);
  if (cached) {
    if (!raw && cached->markdown) {
      return serve(url, cached->title, *cached->markdown, cached->remote_total, cached->truncated, start_index,
                   num_chars);
    }
    if (raw && cached->text) {
      return serve(url, cached->title, *cached->text, cached->remote_total, cached->truncated, start_index, num_chars);
    }
  }
  std::optional<http::Headers> headers;
  // The Accept header is sent only for the non-raw form.
  if (!raw) headers = http::Headers{{"Accept", ACCEPT_HEADER}};

  DownloadResult download;
  try {
    // Reached only when raw is off and no Markdown is cached. Cached text that looks like HTML is
    // converted now and its Markdown stored; any other cached text is served as is. Neither case
    // downloads again, and since the media type is not cached, detection here is by sniffing
    // alone.
    if (cached && cached->text) {
      const std::string& text = *cached->text;
      if (!raw && _looks_like_html(text)) {
        std::string markdown = markdown_of(text);
        cache.set_markdown(url, markdown);
        return serve(url, cached->title, markdown, cached->remote_total, cached->truncated, start_index, num_chars);
      }
      return serve(url, cached->title, text, cached->remote_total, cached->truncated, start_index, num_chars);
    }
    // A new PageClient, and so a new io_context, serves each download.
    PageClient client;
    download = fetch_following_redirects(client, url, headers);
  } catch (const http::TimeoutError&) {
    return _error_output(url, "", "Timeout occurred while fetching the URL.");
  } catch (const FetchRefused& e) {
    log->warn("Refused to fetch {}: {}", http::redact_url(url), e.what());
    return _error_output(url, "", e.what());
  } catch (const http::Error& e) {
    log->warn("Network error fetching {}: {}", http::redact_url(url), e.what());
    return _error_output(url, "", "Network error occurred while fetching the URL.");
  } catch (const std::exception& e) {
    log->error("Unexpected error fetching {}: {}", http::redact_url(url), e.what());
    return _error_output(url, "", "Unexpected error occurred while fetching the URL.");
  }

  if (!download.status) return _error_output(url, "", "No HTTP response received.");
  if (*download.status >= 400) {
    return _error_output(url, "", "HTTP error " + std::to_string(*download.status) + " while fetching the URL.");
  }
  if (!download.data) return _error_output(url, "", "No data received from the URL.");
  auto [media_type, charset] = _parse_content_type(download.ct_header);
  // A non-text media type is refused unless a charset was declared. A missing Content-Type lets
  // the bytes through to decoding.
  if (media_type && !media_type->empty() && !is_text_mime(*media_type) && (!charset || charset->empty())) {
    return _error_output(url, "", "Non-text resource; cannot display content.");
  }
  auto decoded = _decode_bytes(*download.data, charset);
  if (!decoded.first) return _error_output(url, "", "Failed to decode content as text.");
  const std::string& text = *decoded.first;
  // HTML is recognized by media type or by sniffing; only HTML gets a title.
  const bool html = (media_type && *media_type == "text/html") || _looks_like_html(text);
  const std::string title = html ? _extract_title_from_html(text) : std::string();

  // The decoded text is always kept; Markdown is kept only when converted now. A later raw request
  // is then served from the text, and a later Markdown request of a page fetched raw converts from
  // it.
  CacheEntry entry;
  entry.text = text;
  entry.title = title;
  entry.truncated = download.truncated;
  std::string representation = text;
  if (!raw && html) {
    representation = markdown_of(text);
    entry.markdown = representation;
  }
  // remote_total is Content-Length when given. Otherwise it is the code-point length of what is
  // served, when the body was not cut; when it was cut and no length was given, it stays unset and
  // the note says "unknown total".
  if (download.remote_total) {
    entry.remote_total = download.remote_total;
  } else if (!entry.truncated) {
    entry.remote_total = static_cast<long long>(pytext::cp_len(representation));
  }
  // A redirect that was not followed (no Location) is served but never kept.
  if (*download.status < 300 || *download.status >= 400) cache.put(url, entry);
  return serve(url, title, representation, entry.remote_total, entry.truncated, start_index, num_chars);
}

}  // namespace quarvo::ai::tools
