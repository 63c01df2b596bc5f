/*
 * Tests the newer-release probe in two parts: the Version parser's ordering and rejections, and
 * check_for_newer_release against a local HTTP server that stands in for the package index.
 * IndexStandIn serves a reply whose status, body and Location the test can change, from a
 * background thread, and a mutex guards the state shared with its handler. ProbeTest points PATH
 * at a private bin directory, so a shell-script pipx can be planted there or left absent. It also
 * raises the root logger to debug and restores both settings in TearDown. Each check runs the
 * probe to completion with aio::run, and the tests then inspect the printed lines and log records
 * it added.
 */
#include "quarvo/newer_release_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/aio/aio.hpp"
#include "quarvo/session_fixture.hpp"

namespace rp = quarvo::release_probe;
using rp::detail::Version;

namespace {

// The list is in strictly ascending order: dev releases sort below pre-releases, which sort below
// the final release, then local versions, then post releases, and an epoch prefix ("1!") outranks
// everything.
TEST(Version, OrdersByThePackageIndexScheme) {
  const std::vector<std::string> ascending = {
      "1.0.dev0",  "1.0a1.dev1", "1.0a1",          "1.0a1.post1", "1.0b1", "1.0rc1", "1.0",  "1.0+abc",
      "1.0+abc.5", "1.0+5",      "1.0.post1.dev1", "1.0.post1",   "1.1",   "1.9.0",  "1.10", "1!0.1",
  };
  // Only neighbouring pairs are compared, and in both directions, so operator< and operator> are
  // each exercised.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(Version(ascending[i]), Version(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(Version(ascending[i + 1]), Version(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
  }
  // Each pair names the same version: padding zeros, spelling variants, a leading v, leading
  // zeros, letter case in the local part, surrounding whitespace and an explicit zero epoch.
  const std::vector<std::pair<std::string, std::string>> equal = {
      {"1.2", "1.2.0"},
      {"1.0alpha1", "1.0a1"},
      {"1.0-1", "1.0.post1"},
      {"1.0.rc", "1.0rc0"},
      {"v1.0", "1.0"},
      {"01.02", "1.2"},
      {"1.0+ABC", "1.0+abc"},
      {"1.0-r2", "1.0post2"},
      {"1.0.dev", "1.0dev0"},
      {"1.0c1", "1.0rc1"},
      {" 2.0\n", "2.0"},
      {"0!1.0", "1.0"},
      {"99999999999999999999999.1", "99999999999999999999999.1.0"},
  };
  for (const auto& [a, b] : equal) EXPECT_EQ(Version(a), Version(b)) << a << " == " << b;
  // These release segments exceed the 64-bit range, yet the test expects them to compare by their
  // numeric value.
  EXPECT_LT(Version("99999999999999999999999"), Version("100000000000000000000000"));
}

TEST(Version, RefusesTextsOutsideTheScheme) {
  // Empty text, stray or doubled separators, an empty local part, inner spaces, a leading minus
  // and underscores must all throw std::invalid_argument.
  for (const char* text : {"", "abc", "1.", "1..2", "1.0+", "1.0 beta", "1.0+a..b", "1.0-", "-1", "1.0_x"}) {
    EXPECT_THROW(Version{text}, std::invalid_argument) << text;
  }
}

// A package index on 127.0.0.1 answering GET /pypi/quarvo/json with a fixed reply.
class IndexStandIn {
 public:
  // Binds an OS-chosen port on loopback, then serves from its own thread, and spins until the
  // server reports running so a test cannot send a request before the listener is up.
  IndexStandIn() {
    server_.Get("/pypi/quarvo/json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      res.status = status_;
      // A Location header is only set when one was given, which is how the 302 case offers a
      // redirect target.
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() must come before join(), because listen_after_bind only returns once the server is
  // stopped.
  ~IndexStandIn() {
    server_.stop();
    thread_.join();
  }
  // Takes the same lock as the handler, because requests are served on the server thread while the
  // test changes the reply.
  void answer(int status, std::string body, std::string location = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  // Until answer() is called, the server replies 200 with an empty body.
  int status_ = 200, requests_ = 0;
  std::string body_, location_;
};

class ProbeTest : public quarvo::test_support::SessionTest {
 protected:
  // PATH is cut down to bin_ plus the system directories, so the only pipx the probe can find is
  // one that fake_pipx writes.
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    saved_level_ = quarvo::logger::root()->level();
    // Debug level is needed so the probe's debug records, such as "quarvo is up to date.", are
    // captured and can be checked.
    quarvo::logger::root()->set_level(spdlog::level::debug);
    // If PATH was unset, saved_path_ stays empty and TearDown sets PATH to the empty string.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    bin_ = root_ / "bin";
    std::filesystem::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    quarvo::logger::root()->set_level(saved_level_);
    SessionTest::TearDown();
  }

  // A "pipx" on the search path that prints `output` and exits with `code`.
  void fake_pipx(const std::string& output, int code) {
    auto path = bin_ / "pipx";
    // The script prints `output` inside single quotes and exits with `code`, so the probe sees
    // both the listing and the exit status.
    write(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(code) + "\n");
    // owner_all includes the execute bit, which the script needs in order to run.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  void check(const std::string& installed, const std::string& url) {
    // aio::run drives the probe's coroutine to completion before returning, so its lines and
    // records are all present afterwards.
    aio::run(rp::detail::check_for_newer_release(installed, url));
  }

  // The yellow lines printed.
  std::vector<std::string> announcements() const {
    std::vector<std::string> out;
    // Each entry is the line's style and text joined by a colon, for example "yellow:\nA new
    // version...".
    for (const auto& line : lines()) out.push_back(line.style + ":" + line.text);
    return out;
  }

  std::filesystem::path bin_;
  std::string saved_path_;
  spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

TEST_F(ProbeTest, AnnouncesOnlyANewerRelease) {
  IndexStandIn index;
  struct Case {
    std::string installed, latest;
    bool announced;
  };
  // A newer release is announced even when it is a pre-release ("1.3.0rc1" over "1.2.0"), and
  // "1.2" against "1.2.0" counts as equal, so nothing is printed.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", false},     {"1.3.0", "1.2.9", false}, {"1.3.0rc1", "1.3.0", true},
      {"1.2.0", "1.3.0rc1", true}, {"1.9.0", "1.10.0", true}, {"0.1.0", "0.1.0", false},
  };
  for (const auto& c : cases) {
    index.answer(200, R"({"info": {"version": ")" + c.latest + R"(", "name": "quarvo"}, "releases": {}})");
    // The count is taken before the check, so only the line this case added is examined.
    const auto before = lines().size();
    check(c.installed, index.url());
    const auto printed = announcements();
    if (c.announced) {
      ASSERT_EQ(printed.size(), before + 1) << c.installed << " vs " << c.latest;
      EXPECT_EQ(printed.back(), "yellow:\nA new version of Quarvo is available: " + c.latest + ". Please upgrade.");
    } else {
      EXPECT_EQ(printed.size(), before) << c.installed << " vs " << c.latest;
    }
  }
  // These records come from different cases: the rc installed version from the third case and
  // 1.10.0 from the fifth; with no pipx in bin_, the pipx message is logged too.
  EXPECT_TRUE(logged("debug", "quarvo is up to date."));
  EXPECT_TRUE(logged("debug", "Current Quarvo version: 1.3.0rc1"));
  EXPECT_TRUE(logged("debug", "Latest quarvo version on PyPI: 1.10.0"));
  EXPECT_TRUE(logged("debug", "pipx not found in PATH; treating as not pipx-managed."));
}

TEST_F(ProbeTest, UpgradeHintFollowsThePipxListing) {
  IndexStandIn index;
  index.answer(200, R"({"info": {"version": "9.0"}})");
  struct Case {
    std::string output;
    int code;
    std::string ending;
  };
  // The /upgrade hint appears only when pipx exits 0 and lists the package; the name matches
  // regardless of case ("Quarvo"); a failing exit or another package gives the plain ending.
  const std::vector<Case> cases = {
      {"package Quarvo 0.1.0, installed using Python 3.11", 0, " To upgrade, run /upgrade."},
      {"package quarvo 0.1.0", 1, " Please upgrade."},
      {"package black 24.1", 0, " Please upgrade."},
  };
  for (const auto& c : cases) {
    fake_pipx(c.output, c.code);
    check("1.0", index.url());
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back().text, "\nA new version of Quarvo is available: 9.0." + c.ending) << c.output;
  }
}

TEST_F(ProbeTest, FailuresAreLoggedAndNothingIsPrinted) {
  IndexStandIn index;
  struct Case {
    int status;
    std::string body, location, level, text;
  };
  // Non-200 statuses, including an unfollowed redirect, are warnings, as are missing, empty or
  // null versions; a null info object, a body that is not JSON, or a version that does not parse
  // is logged as an unexpected error.
  const std::vector<Case> cases = {
      {404, "{}", "", "warning", "HTTP error checking for updates: 404"},
      {302, "", "http://127.0.0.1:1/elsewhere", "warning", "HTTP error checking for updates: 302"},
      {200, R"({"info": {}})", "", "warning", "Could not find version info in PyPI response."},
      {200, R"({"info": {"version": ""}})", "", "warning", "Could not find version info in PyPI response."},
      {200, R"({"info": {"version": null}})", "", "warning", "Could not find version info in PyPI response."},
      {200, R"({})", "", "warning", "Could not find version info in PyPI response."},
      {200, R"({"info": null})", "", "error", "An unexpected error occurred while checking for updates: "},
      {200, "not json", "", "error", "An unexpected error occurred while checking for updates: "},
      {200, R"({"info": {"version": "latest"}})", "", "error",
       "An unexpected error occurred while checking for updates: "},
  };
  for (const auto& c : cases) {
    index.answer(c.status, c.body, c.location);
    const auto before = records().size();
    check("1.0", index.url());
    const auto all = records();
    // Only the records added by this check are searched, so a match left over from an earlier case
    // cannot count.
    std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());
    bool found = false;
    // Records read as "level|text", and the check is a prefix match because error records add the
    // exception text after the colon.
    for (const auto& r : added) found = found || r.starts_with(c.level + "|" + c.text);
    EXPECT_TRUE(found) << c.body << " / " << c.status;
  }
  // No case printed anything, since every failure only logs.
  EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeTest, NotInstalledOrBadInstalledVersion) {
  IndexStandIn index;
  index.answer(200, R"({"info": {"version": "9.0"}})");
  check("", index.url());
  EXPECT_TRUE(logged("debug", "Could not determine current Quarvo version. Skipping upgrade check."));
  check("not-a-version", index.url());
  EXPECT_TRUE(logged("error", "An unexpected error occurred while checking for updates: "));
  // Neither call reached the index, so both the empty and the unparsable installed version are
  // handled before any request is sent.
  EXPECT_EQ(index.requests(), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeTest, UnreachableOrSilentIndexIsANetworkError) {
  // A port with nothing listening.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the OS pick a free port; the socket is never listened on and is closed,
  // so connecting to that port is refused.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(probe);
  check("1.0", closed);
  EXPECT_TRUE(logged("warning", "Network error checking for updates: "));

  // A listener that accepts connections but never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // This socket listens but never accepts, so the kernel completes the connection and the probe
  // waits for a reply that never comes.
  ASSERT_EQ(::listen(silent, 4), 0);
  len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto before = records().size();
  const auto start = std::chrono::steady_clock::now();
  check("1.0", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(silent);
  // The probe gave up after at least 4 and under 15 seconds, which bounds its timeout from both
  // sides.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(15));
  const auto all = records();
  bool warned = false;
  // Only records added since `before` are searched, because the refused-port warning earlier would
  // also match.
  for (auto i = before; i < all.size(); ++i) warned = warned || all[i].starts_with("warning|Network error");
  EXPECT_TRUE(warned);
  EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeTest, PipxAnswerWithoutAndWithTheTool) {
  // bin_ holds no pipx yet, so the probe answers false and logs that pipx was not found.
  EXPECT_FALSE(aio::run(rp::_pipx_manages_package()));
  EXPECT_TRUE(logged("debug", "pipx not found in PATH; treating as not pipx-managed."));
  // Output spread over several lines, whose package line names quarvo-extras, still makes the
  // probe report that pipx manages the package.
  fake_pipx("venvs are in ~/.local\n   package quarvo-extras 1.0", 0);
  EXPECT_TRUE(aio::run(rp::_pipx_manages_package()));
}

}  // namespace
