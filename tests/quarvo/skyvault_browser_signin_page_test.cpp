// The sign-in page in headless Chromium against the real sign-in server, with
// a stand-in of the vendor's SDK and widget served from loopback.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/proc/process.hpp"
#include "quarvo/signin_fixture.hpp"
#include "quarvo/skyvault_browser_signin.hpp"

namespace sbs = quarvo::skyvault_browser_signin;
using Json = nlohmann::ordered_json;

namespace {

// Returns the first of two fixed paths that is executable, or an empty string when neither is.
// SetUp skips every test on the empty result, and chromium_command puts the result first as the
// program to run.
std::string chromium_path() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Serves the SDK stand-in with the scenario in front, and keeps the page's last report.
class StubVendor {
 public:
  explicit StubVendor(Json scenario) : scenario_(std::move(scenario)) {
    std::ifstream in(std::string(QUARVO_TEST_SOURCE_DIR) + "/signin_page/sdk_stub.js");
    std::stringstream text;
    text << in.rdbuf();
    stub_ = text.str();
    server_.Get("/sdk.js", [this](const httplib::Request&, httplib::Response& res) {
      // The scenario and the report address are prepended as globals ahead of the stub text, so
      // the stub can read what to simulate and where to post. port_ is read when a request
      // arrives, and by then the bind has set it.
      res.set_content("window.stubScenario = " + scenario_.dump() + ";\nwindow.stubReportUrl = 'http://127.0.0.1:" +
                          std::to_string(port_) + "/report';\n" + stub_,
                      "application/javascript");
    });
    // The auth SDK and the widget script and style are served as empty files, so the page loads
    // them without effect.
    server_.Get("/empty.js",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/javascript"); });
    server_.Get("/empty.css", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/css"); });
    // Only the latest report is kept. The handler runs on the server's thread while report() reads
    // on the test's thread, so both sides take mutex_.
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard guard(mutex_);
      report_ = req.body;
    });
    // Binds a free loopback port before the listening thread starts, so port_ is set before any
    // handler can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return on the worker thread, which the join then waits for;
  // joining first would block forever.
  ~StubVendor() {
    server_.stop();
    thread_.join();
  }
  void point_page_here() const {
    auto& setup = sbs::detail::page_setup();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    setup.sdk_app_url = base + "/sdk.js";
    setup.sdk_auth_url = base + "/empty.js";
    setup.widget_script_url = base + "/empty.js";
    setup.widget_style_url = base + "/empty.css";
  }
  Json report() const {
    std::lock_guard guard(mutex_);
    // Before the page has posted anything, this returns an empty object, so callers' value()
    // lookups fall back to their defaults.
    return report_.empty() ? Json::object() : Json::parse(report_);
  }

 private:
  Json scenario_;
  std::string stub_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string report_;
};

std::vector<std::string> chromium_command(const std::filesystem::path& profile) {
  // A separate user-data directory keeps the headless browser from sharing profile state between
  // runs. run_page appends the page address.
  return {chromium_path(), "--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile.string()};
}

class SigninPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing browser skips the test before anything is saved or created, which TearDown detects
    // through the still-empty profile_.
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --tests installs it)";
    saved_ = sbs::detail::page_setup();
    profile_ = std::filesystem::temp_directory_path() / ("signin-chromium-" + std::to_string(::getpid()));
    std::filesystem::create_directories(profile_);
  }
  void TearDown() override {
    // profile_ stays empty only when SetUp skipped. In that case saved_ was never taken, and
    // restoring it would overwrite the live setup.
    if (!profile_.empty()) {
      sbs::detail::page_setup() = saved_;
      std::filesystem::remove_all(profile_);
    }
  }
  sbs::detail::PageSetup saved_;
  std::filesystem::path profile_;
};

struct PageRun {
  Json report;
  bool delivered = false;
};

// Serves the page, opens it in Chromium and waits (at most 60 s) for a report
// showing an error or the status line `final_message`.
aio::Task<PageRun> run_page(const StubVendor* vendor, std::vector<std::string> browser, std::string final_message) {
  aio::Future<Json> future;
  // The local server completes this future when the page delivers a record; otherwise it stays
  // pending.
  auto server = co_await sbs::start_local_server(future);
  browser.push_back("http://localhost:" + std::to_string(sbs::server_port(*server)));
  proc::Options options;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = proc::Stdio::DEVNULL;
  auto chromium = proc::spawn(browser, options);
  PageRun run;
  // 600 polls of 100 ms bound the wait at 60 seconds. The wait ends early once the page reports an
  // error box or the expected status line.
  for (int i = 0; i < 600; ++i) {
    run.report = vendor->report();
    if (run.report.value("errorShown", false) || run.report.value("message", "") == final_message) break;
    co_await aio::sleep(std::chrono::milliseconds(100));
  }
  // Read once the wait is over; none of the failure cases may have completed it.
  run.delivered = future.done();
  co_await chromium.terminate(std::chrono::seconds(2));
  co_return run;
}

TEST_F(SigninPageTest, ShowsEachFailureAsThePageDefines) {
  struct Case {
    std::string name;
    Json settings;
    Json scenario;
    std::string error;  // empty: no error box
    std::string message;
  };
  // Taken before any case changes the settings, so it holds the default configuration that lets
  // the page initialise.
  const Json good = sbs::detail::page_setup().settings;
  // Builds a scenario telling the stub to fail with the given code and the message m.
  auto failure = [](const std::string& code) { return Json{{"failure", {{"code", code}, {"message", "m"}}}}; };
  const std::vector<Case> cases = {
      {"empty settings", Json::object(), Json::object(),
       "Skyvault configuration is missing or incomplete. Check application setup.", ""},
      {"placeholder key", Json{{"apiKey", "xYOUR_API_KEYx"}}, Json::object(),
       "Skyvault configuration is missing or incomplete. Check application setup.", ""},
      {"token error", good, Json{{"tokenError", "no token today"}}, "Error getting ID token: Error: no token today",
       "Login successful! Processing..."},
      {"merge conflict", good, failure("skyvaultui/anonymous-upgrade-merge-conflict"),
       "Merge conflict. Please try signing in again.", ""},
      {"auth domain", good, failure("skyvaultui/auth-domain-config-required"),
       "Configuration error: authDomain is required.", ""},
      {"not allowed", good, failure("auth/operation-not-allowed"), "Sign-in method not enabled in Skyvault console.",
       ""},
      {"popup closed", good, failure("auth/popup-closed-by-user"), "", "Sign-in cancelled."},
      {"unauthorized domain", good, failure("auth/unauthorized-domain"),
       "Domain not authorized. Ensure 'localhost' is in Skyvault Auth authorized domains.", ""},
      {"redirect mismatch", good,
       Json{{"failure", {{"code", "x"}, {"customData", {{"_tokenResponse", {{"error", "redirect_uri_mismatch"}}}}}}}},
       "Redirect URI Mismatch. Check OAuth provider console settings for your Skyvault auth domain (`" +
           good.value("authDomain", "") + "`).",
       ""},
      {"email in use", good, failure("auth/email-already-in-use"),
       "This email address is already in use by another account.", ""},
      {"weak password", good, failure("auth/weak-password"), "The password is too weak.", ""},
      {"other", good, Json{{"failure", {{"code", "auth/odd"}, {"message", "Odd thing"}}}},
       "Sign-in error: Odd thing (Code: auth/odd)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubVendor vendor(c.scenario);
    vendor.point_page_here();
    sbs::detail::page_setup().settings = c.settings;
    // When an error is expected, the final message passed is a control character that the status
    // line is not expected to hold, so the wait ends on errorShown alone. Otherwise the wait ends
    // when the expected message appears.
    PageRun run = aio::run(run_page(&vendor, chromium_command(profile_), c.error.empty() ? c.message : "\x01"));
    EXPECT_EQ(run.report.value("error", ""), c.error) << run.report.dump();
    EXPECT_EQ(run.report.value("errorShown", false), !c.error.empty());
    EXPECT_EQ(run.report.value("message", ""), c.message);
    // Only the two cases with broken settings leave the page uninitialised.
    EXPECT_EQ(run.report.value("initialized", false), c.settings == good);
    // No case may deliver a record, not even token error, whose status line reads as a successful
    // login.
    EXPECT_FALSE(run.delivered);
  }
}

aio::Task<Json> sign_in_through_the_page() { co_return co_await sbs::authenticate_via_browser({}, 60); }

TEST_F(SigninPageTest, SuccessfulSignInEndsTheFlowWithTheRecord) {
  StubVendor vendor(Json::object());
  vendor.point_page_here();
  // Here the flow launches Chromium itself through the page setup; run_page is not used.
  sbs::detail::page_setup().browser_command = chromium_command(profile_);
  Json result = aio::run(sign_in_through_the_page());
  // The expected record is what the stub posts for an empty scenario. The comparison is on dumped
  // text, so key order counts too.
  EXPECT_EQ(result["credentials"].dump(),
            R"({"user_id":"u1","email":"a@example.com","id_token":"tok-true","refresh_token":null})");
  EXPECT_TRUE(result["port"].is_number_integer());
}

}  // namespace
