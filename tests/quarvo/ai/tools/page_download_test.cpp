#include "quarvo/ai/tools/page_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace quarvo::ai::tools {
namespace {

using Json = nlohmann::ordered_json;
using namespace detail;

// One page the stand-in serves.
struct Page {
  int status = 200;
  // With nullopt no Content-Type is set on a plain response, and a chunked one gets an empty type.
  std::optional<std::string> content_type = "text/plain";
  std::string body;
  // Sent as the Location header only when non-empty.
  std::string location;
  bool chunked = false;  // streamed without a Content-Length
};

// Web pages on 127.0.0.1, counting the requests for each path.
class WebStandIn {
 public:
  // Registers one handler for every GET path, binds a free port, listens on a thread and waits
  // until running so the first test request cannot arrive before the server accepts.
  WebStandIn() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on server threads while tests read the maps through the accessors, so
      // every access holds mu_.
      std::lock_guard lock(mu_);
      // Counting and recording Accept happen before the lookup, so requests for unknown paths are
      // counted too.
      ++requests_[req.path];
      last_accept_[req.path] = req.get_header_value("Accept");
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        res.set_content("missing", "text/plain");
        return;
      }
      const Page& page = it->second;
      res.status = page.status;
      if (!page.location.empty()) res.set_header("Location", page.location);
      const std::string type = page.content_type.value_or("");
      // The body is copied into a shared_ptr because the provider is called after the handler
      // returns; it writes up to 64 KiB from each offset and calls done at the end, so no
      // Content-Length is sent.
      if (page.chunked) {
        auto body = std::make_shared<std::string>(page.body);
        res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) {
            sink.write(body->data() + offset, std::min<size_t>(65536, body->size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
      } else {
        res.body = page.body;
        if (page.content_type) res.set_header("Content-Type", type);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop must come first: listen_after_bind blocks the thread until the server stops, so joining
  // first would never return.
  ~WebStandIn() {
    server_.stop();
    thread_.join();
  }
  // Replaces any page already served at path.
  void serve(const std::string& path, Page page) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(page);
  }
  // operator[] makes an unrequested path read as 0.
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  std::string accept(const std::string& path) {
    std::lock_guard lock(mu_);
    return last_accept_[path];
  }
  // host lets a test reach the same server as "localhost", a different host name in redirects.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> last_accept_;
};

class PageDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    web_ = new WebStandIn();
  }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  static std::string fetch(Json args) { return page_download(std::move(args)).get<std::string>(); }
  static WebStandIn* web_;
};
WebStandIn* PageDownloadTest::web_ = nullptr;

// The content after the header's empty line.
std::string content_of(const std::string& answer) { return answer.substr(answer.find("\n\n") + 2); }

TEST_F(PageDownloadTest, BodyIsCappedAtFiveMebibytes) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool truncated;
    std::optional<long long> remote_total;
  };
  // MAX_BYTES is kept whole and one byte more is cut to MAX_BYTES; with Content-Length the remote
  // total is the full size, while the chunked case has none.
  const Case cases[] = {
      {"exactly the cap", MAX_BYTES, false, false, MAX_BYTES},
      {"one byte over", MAX_BYTES + 1, false, true, MAX_BYTES + 1},
      {"one byte over, no length", MAX_BYTES + 1, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Size and chunking are in the path so each case is its own page.
    const std::string path = std::string("/cap/") + std::to_string(c.size) + (c.chunked ? "/chunked" : "");
    web_->serve(path, {.body = std::string(c.size, 'a'), .chunked = c.chunked});
    PageClient client;
    DownloadResult r = _download_with_cap(client, web_->url(path), std::nullopt);
    ASSERT_TRUE(r.data);
    EXPECT_EQ(r.data->size(), std::min(c.size, MAX_BYTES));
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.remote_total, c.remote_total);
    EXPECT_EQ(r.status, 200);
  }
  // Cut without a length: the note cannot name a total.
  const std::string answer = fetch({{"url", web_->url("/cap/5242881/chunked")}, {"raw", true}, {"num_chars", 5}});
  // Reuses the chunked page served above: 5242881 is five mebibytes, 5242880 bytes, plus one; a
  // plain-text answer has an empty Title line.
  EXPECT_EQ(answer, "URL: " + web_->url("/cap/5242881/chunked") +
                        "\nTitle: \nReturning chars 0 to 4 from unknown total available; more data may exist\n\naaaaa");
}

TEST_F(PageDownloadTest, ErrorStatusKeepsNoBodyAndNoEntry) {
  web_->serve("/gone", {.status = 404, .body = "not here"});
  PageClient client;
  DownloadResult r = _download_with_cap(client, web_->url("/gone"), std::nullopt);
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.data);
  EXPECT_FALSE(r.truncated);
  const std::string expected =
      "URL: " + web_->url("/gone") + "\nTitle: \n\nERROR: HTTP error 404 while fetching the URL.";
  EXPECT_EQ(fetch({{"url", web_->url("/gone")}}), expected);
  EXPECT_EQ(fetch({{"url", web_->url("/gone")}}), expected);
  // Three requests, one from _download_with_cap and one from each fetch, so the error answer is
  // fetched again every time.
  EXPECT_EQ(web_->requests("/gone"), 3);  // never cached
}

TEST_F(PageDownloadTest, CharsetsDecodeWithFallbacks) {
  struct Case {
    const char* bytes;
    std::optional<std::string> charset;
    const char* text;
    const char* used;
  };
  // used names the charset that decoded: a declared charset wins when it decodes, failed UTF-8
  // falls back to latin-1, an unknown name or one with iconv options falls back to utf-8 as does
  // no charset, an empty charset with non-UTF-8 bytes ends as latin-1, and empty input keeps the
  // declared name.
  const Case cases[] = {
      {"caf\xe9", "iso-8859-1", "caf\xc3\xa9", "iso-8859-1"},
      {"\x80", "windows-1252", "\xe2\x82\xac", "windows-1252"},
      {"caf\xe9", "utf-8", "caf\xc3\xa9", "latin-1"},                 // invalid UTF-8 falls back to Latin-1
      {"caf\xc3\xa9", "no-such-charset", "caf\xc3\xa9", "utf-8"},     // unknown name falls back to UTF-8
      {"caf\xc3\xa9", "us-ascii//TRANSLIT", "caf\xc3\xa9", "utf-8"},  // no iconv options from a server
      {"caf\xc3\xa9", std::nullopt, "caf\xc3\xa9", "utf-8"},
      {"\xa4", "", "\xc2\xa4", "latin-1"},
      {"", "utf-16", "", "utf-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto [text, used] = _decode_bytes(c.bytes, c.charset);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(used, c.used);
  }

  struct Header {
    std::optional<std::string> value;
    std::optional<std::string> media_type, charset;
  };
  // Media type and charset come back lower-cased, quotes stripped and the first charset parameter
  // kept; "charset=" yields an empty string rather than nullopt, and a leading ";" makes the next
  // segment the media type with no charset.
  const Header headers[] = {
      {"Text/HTML; Charset=ISO-8859-1", "text/html", "iso-8859-1"},
      {"text/plain; charset='utf-8'", "text/plain", "utf-8"},
      {"text/plain; charset=\"utf-8\"; charset=latin-1", "text/plain", "utf-8"},
      {"text/plain; charset=", "text/plain", ""},
      {"; charset=utf-8", "charset=utf-8", std::nullopt},
      {" ; ; ", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Header& h : headers) {
    SCOPED_TRACE(h.value.value_or("(none)"));
    auto [media_type, charset] = _parse_content_type(h.value);
    EXPECT_EQ(media_type, h.media_type);
    EXPECT_EQ(charset, h.charset);
  }

  // Through the tool: the declared charset wins; a non-text type needs one.
  web_->serve("/latin", {.content_type = "text/plain; charset=ISO-8859-1", .body = "caf\xe9"});
  web_->serve("/binary", {.content_type = "application/octet-stream", .body = "caf\xe9"});
  web_->serve("/binary-text", {.content_type = "application/octet-stream; charset=latin-1", .body = "caf\xe9"});
  EXPECT_EQ(content_of(fetch({{"url", web_->url("/latin")}})), "caf\xc3\xa9");
  // Without a charset, application/octet-stream is refused as non-text; with one it is decoded
  // like text.
  EXPECT_EQ(content_of(fetch({{"url", web_->url("/binary")}})), "ERROR: Non-text resource; cannot display content.");
  EXPECT_EQ(content_of(fetch({{"url", web_->url("/binary-text")}})), "caf\xc3\xa9");
}

TEST_F(PageDownloadTest, WindowsAndNotesCountCodePoints) {
  struct Window {
    Json start, count;
    const char* text;
  };
  const std::string six =
      "\xc3\xa9"
      "bcdef";  // six code points, seven bytes
  // Offsets count code points, so start 2 and count 3 give "cde". A negative start acts as 0, a
  // count of 0 or below reads to the end, a start past the end gives "", the string "1" is parsed
  // and 2.9 truncates to 2.
  const Window windows[] = {
      {2, 3, "cde"},
      {nullptr, nullptr,
       "\xc3\xa9"
       "bcdef"},
      {-4, 2,
       "\xc3\xa9"
       "b"},
      {4, 0, "ef"},
      {4, -1, "ef"},
      {10, 5, ""},
      {"1", 2.9, "bc"},
  };
  for (const Window& w : windows) EXPECT_EQ(_slice_content(six, w.start, w.count), w.text) << w.start << w.count;
  // A start that is not a number throws.
  EXPECT_THROW(_slice_content(six, "x", 1), std::invalid_argument);

  struct Note {
    Json start;
    std::size_t slice_len;
    long long full_len;
    std::optional<long long> remote_total;
    bool truncated;
    std::optional<std::string> note;
  };
  // Each slice is slice_len two-byte code points, so the note counts code points. The end is start
  // + length - 1, or start itself for an empty slice; there is no note when the window covers
  // everything; a larger remote_total replaces full_len; truncation without a total says unknown,
  // while a truncated total the slice covers gives no note; a bad start reads as 0.
  const Note notes[] = {
      {0, 10000, 25000, std::nullopt, false, "Returning chars 0 to 9999 from 25000 total available"},
      {20000, 5000, 25000, std::nullopt, false, "Returning chars 20000 to 24999 from 25000 total available"},
      {0, 25000, 25000, std::nullopt, false, std::nullopt},
      {30000, 0, 25000, std::nullopt, false, "Returning chars 30000 to 30000 from 25000 total available"},
      {0, 8000, 8000, 50000, false, "Returning chars 0 to 7999 from 50000 total available"},
      {0, 10000, 50000, std::nullopt, true,
       "Returning chars 0 to 9999 from unknown total available; more data may exist"},
      {0, 10000, 50000, 10000, true, std::nullopt},
      {"bad", 3, 10, std::nullopt, false, "Returning chars 0 to 2 from 10 total available"},
  };
  for (const Note& n : notes) {
    SCOPED_TRACE(n.start.dump() + " " + std::to_string(n.slice_len));
    std::string slice;
    for (std::size_t i = 0; i < n.slice_len; ++i) slice += "\xc3\xa9";
    EXPECT_EQ(_maybe_build_note_line(n.start, slice, n.full_len, n.remote_total, n.truncated), n.note);
  }
}

TEST_F(PageDownloadTest, UrlsAreNormalised) {
  const std::pair<Json, std::string> cases[] = {
      {"  example.com/a?b#c \n", "https://example.com/a?b#c"},
      {"HTTP://Example.com", "HTTP://Example.com"},
      {"mailto:x@y", "https://mailto:x@y"},
      {"   ", ""},
      {42, ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_normalize_url(in), out) << in;
  // An empty URL is answered with an error text, while an unknown argument throws.
  EXPECT_EQ(fetch({{"url", " "}}), "URL: \nTitle: \n\nERROR: Invalid or empty URL provided.");
  EXPECT_THROW(page_download({{"url", "x"}, {"other", 1}}), std::invalid_argument);
}

TEST_F(PageDownloadTest, HtmlPageBecomesMarkdownAndIsDownloadedOnce) {
  const std::string html = R"(<!DOCTYPE html><html><head><title>
  Tea &amp; Biscuits &#x2014; a guide
</title><script>document.write("no")</script></head><body>
<h2>Brewing</h2><p>Steep for <code>3&lt;t&lt;5</code> minutes &copy; us.</p>
<pre><code>kettle --boil</code></pre>
<table><tr><th>Tea</th><th>Minutes</th></tr><tr><td>Green</td><td>2</td></tr></table>
</body></html>)";
  web_->serve("/guide", {.content_type = "text/html", .body = html});
  const std::string url = web_->url("/guide");
  // The script is dropped, entities decoded, h2 becomes "##", inline and block code become
  // backticks and a fence, and the table gets a separator row under its header.
  const std::string markdown =
      "## Brewing\n\nSteep for `3<t<5` minutes \u00a9 us.\n\n```\nkettle --boil\n```\n\n"
      "| Tea | Minutes |\n| --- | --- |\n| Green | 2 |";
  // The note compares the window with the server's byte count, which exceeds the Markdown's 113 characters.
  EXPECT_EQ(fetch({{"url", url}}), "URL: " + url +
                                       "\nTitle: Tea & Biscuits \u2014 a guide\nReturning chars 0 to 112 from " +
                                       std::to_string(html.size()) + " total available\n\n" + markdown);
  // The request's Accept header offers text/markdown.
  EXPECT_NE(web_->accept("/guide").find("text/markdown"), std::string::npos);

  // Later windows, and the raw text, come from the cache.
  EXPECT_EQ(fetch({{"url", url}, {"start_index", 3}, {"num_chars", 7}}),
            "URL: " + url + "\nTitle: Tea & Biscuits \u2014 a guide\nReturning chars 3 to 9 from " +
                std::to_string(html.size()) + " total available\n\nBrewing");
  // The raw window is cut from the cached original HTML, so all three answers cost one request.
  EXPECT_EQ(content_of(fetch({{"url", url}, {"raw", true}, {"num_chars", 15}})), "<!DOCTYPE html>");
  EXPECT_EQ(web_->requests("/guide"), 1);
}

TEST_F(PageDownloadTest, RawFirstThenMarkdownFromTheCache) {
  // No Content-Type is sent, yet the later answer from the cached body still converts the HTML to
  // Markdown.
  web_->serve("/raw-first", {.content_type = std::nullopt, .body = "<!doctype html><p>a <b>b</b></p>"});
  const std::string url = web_->url("/raw-first");
  EXPECT_EQ(content_of(fetch({{"url", url}, {"raw", true}})), "<!doctype html><p>a <b>b</b></p>");
  EXPECT_EQ(content_of(fetch({{"url", url}})), "a **b**");
  EXPECT_EQ(web_->requests("/raw-first"), 1);
}

TEST_F(PageDownloadTest, RedirectChainIsFollowedAndCheckedAtEveryHop) {
  // The chain mixes a relative Location, an absolute one naming "localhost", and "final", which
  // resolves against /r1 to /final.
  web_->serve("/r3", {.status = 301, .body = "moved", .location = "/r2"});
  web_->serve("/r2", {.status = 302, .location = web_->url("/r1", "localhost")});
  web_->serve("/r1", {.status = 307, .location = "final"});
  web_->serve("/final", {.body = "arrived"});
  const std::string url = web_->url("/r3", "localhost");
  EXPECT_EQ(fetch({{"url", url}}), "URL: " + url + "\nTitle: \n\narrived");
  EXPECT_EQ(fetch({{"url", url}}), "URL: " + url + "\nTitle: \n\narrived");
  // One request per hop across both fetches: the second fetch sends none.
  for (const char* path : {"/r3", "/r2", "/r1", "/final"}) EXPECT_EQ(web_->requests(path), 1) << path;

  // A redirect without a target is served but not kept.
  web_->serve("/nowhere", {.status = 302, .body = "stub"});
  EXPECT_EQ(content_of(fetch({{"url", web_->url("/nowhere")}})), "stub");
  EXPECT_EQ(content_of(fetch({{"url", web_->url("/nowhere")}})), "stub");
  // One request per fetch.
  EXPECT_EQ(web_->requests("/nowhere"), 2);

  web_->serve("/loop", {.status = 302, .location = "/loop"});
  EXPECT_EQ(content_of(fetch({{"url", web_->url("/loop")}})), "ERROR: Too many redirects while fetching the URL.");
  // The first request plus MAX_REDIRECTS followed redirects, then the error.
  EXPECT_EQ(web_->requests("/loop"), MAX_REDIRECTS + 1);
}

TEST_F(PageDownloadTest, LinkLocalAndMetadataAddressesAreRefused) {
  web_->serve("/to-metadata", {.status = 302, .location = "http://169.254.169.254/latest/meta-data/"});
  web_->serve("/to-file", {.status = 302, .location = "file:///etc/passwd"});
  const std::string refused = "ERROR: Refusing to fetch a link-local or cloud-metadata address.";
  // Addresses are checked on the given URL and on each redirect target, which is why /to-metadata
  // is requested once; a non-http scheme is refused whether given or reached by redirect.
  const std::pair<std::string, std::string> cases[] = {
      {"http://169.254.169.254/latest/meta-data/", refused},
      {"http://[fe80::1]/", refused},
      {"http://[::ffff:169.254.169.254]/", refused},
      {"http://[fd00:ec2::254]/", refused},
      {web_->url("/to-metadata"), refused},
      {"ftp://127.0.0.1/x", "ERROR: Only http and https URLs can be fetched."},
      {web_->url("/to-file"), "ERROR: Only http and https URLs can be fetched."},
  };
  for (const auto& [url, error] : cases) EXPECT_EQ(content_of(fetch({{"url", url}})), error) << url;
  EXPECT_EQ(web_->requests("/to-metadata"), 1);
  for (const char* address : {"169.254.0.1", "fe80::abcd", "febf::1", "::ffff:169.254.1.1"}) {
    EXPECT_TRUE(forbidden_address(address)) << address;
  }
  for (const char* address : {"127.0.0.1", "169.253.255.255", "10.0.0.1", "::1", "fec0::1", "2001:db8::1"}) {
    EXPECT_FALSE(forbidden_address(address)) << address;
  }
}

TEST_F(PageDownloadTest, CacheDropsTheLeastRecentlyUsedBeyondItsLimit) {
  // The limit is 100 bytes, and an entry costs its text plus its URL key.
  PageCache cache(100);
  auto page = [](std::size_t n) {
    CacheEntry e;
    e.text = std::string(n, 'x');
    return e;
  };
  cache.put("a", page(39));  // 40 bytes with its URL
  cache.put("b", page(39));
  ASSERT_TRUE(cache.find("a"));  // b is now the least recently used
  // 40 + 40 + 40 exceeds 100, so b, the least recently used, goes and 80 bytes remain.
  cache.put("c", page(39));
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("c"));
  EXPECT_EQ(cache.bytes(), 80u);
  cache.set_markdown("a", std::string(30, 'm'));  // a grows and is used: c goes
  // a now costs 70 bytes with its markdown, and 70 + 40 exceeds 100.
  EXPECT_FALSE(cache.find("c"));
  // Markdown is kept once set; a second set_markdown does not replace it.
  cache.set_markdown("a", "replaced?");
  EXPECT_EQ(cache.find("a")->markdown, std::string(30, 'm'));
  cache.put("huge", page(500));  // the newest stays even alone over the limit
  // Everything older is dropped, leaving one entry of 504 bytes, its 500 plus the 4 of "huge".
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find("huge"));
}

}  // namespace
}  // namespace quarvo::ai::tools
