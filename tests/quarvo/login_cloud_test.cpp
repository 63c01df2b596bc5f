// The saved login and the signed-in state against the local cloud: the
// identity emulator and the functions stand-in.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/command_handlers/slash_signout_action.hpp"
#include "quarvo/login.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/skyvault.hpp"
#include "support/local_cloud.hpp"
#include "support/recording_window.hpp"
#include "support/scoped_env.hpp"

namespace {

using aio::run;
using nlohmann::ordered_json;
using quarvo::AuthState;
using quarvo::LiveContext;
namespace login = quarvo::login;

using test_support::ScopedEnv;

// Each test gets a started session whose user settings and settings file both hold a chosen
// "login" entry, so a test can compare memory and disk after the call.
class LoginTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    test_support::cloud_peers();
  }

  // A session whose user settings hold `login` (also written to the settings file).
  LiveContext& session_with_login(const ordered_json& login_entry) {
    LiveContext& ctx = start_session();
    // Replaces the session's settings in memory and writes the same JSON to the file, so both
    // start equal.
    ctx.user_settings = {{"logging", false}, {"login", login_entry}};
    write(settings_file(), ctx.user_settings.dump());
    return ctx;
  }

  // The settings file sits in the fixture's home directory; saved_settings parses it again on each
  // call.
  std::filesystem::path settings_file() const { return home_ / ".quarvo.json"; }
  ordered_json saved_settings() const { return ordered_json::parse(read(settings_file())); }

  // Joins each captured line as "style|text" so one comparison checks colour and text together,
  // for example {"red", "\nToken refresh failed..."} becomes "red|\nToken refresh failed...".
  static std::vector<std::string> texts(const std::vector<quarvo::ConsoleCapture::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.style + "|" + l.text);
    return out;
  }
};

// A saved token with auto on signs the user in silently: auth is filled, nothing is printed, and
// input is handed back once as "command input".
TEST_F(LoginTest, SavedTokenSignsTheUserInAndHandsBackTheInput) {
  std::string email = test_support::unique_email("auto");
  ordered_json account = test_support::sign_up(email);
  LiveContext& ctx = session_with_login({{"auto", true}, {"token", account["refreshToken"]}});
  quarvo::test_support::RecordingWindow window(ctx);

  run(login::attempt_auto_login());

  const AuthState& auth = ctx.auth;
  EXPECT_EQ(auth.user_id, account["localId"].get<std::string>());
  EXPECT_EQ(auth.user_email, email);
  ASSERT_TRUE(auth.skyvault_id_token);
  EXPECT_EQ(test_support::verify_id_token(*auth.skyvault_id_token).user_id, account["localId"].get<std::string>());
  EXPECT_TRUE(auth.skyvault_refresh_token && !auth.skyvault_refresh_token->empty());
  EXPECT_TRUE(login::is_logged_in());
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(window.input_calls, std::vector<std::string>{"command input"});
  // The file ends up holding the refresh token now in auth, so the saved token is replaced by the
  // one the refresh returned.
  EXPECT_EQ(saved_settings()["login"]["token"], *auth.skyvault_refresh_token);
  // Every log record is searched for the original refresh token, which must never be logged.
  for (const auto& r : records()) EXPECT_EQ(r.find(account["refreshToken"].get<std::string>()), std::string::npos) << r;
}

// Unknown and disabled-account tokens are removed from both the file and memory; when the token
// service is unreachable the token is kept. In all three cases one red line is printed and nobody
// is signed in.
TEST_F(LoginTest, RefusedOrFailedRefreshPrintsTheLineAndSignsNobodyIn) {
  ordered_json disabled = test_support::sign_up(test_support::unique_email("off"));
  test_support::disable_user(disabled["localId"].get<std::string>());
  struct Case {
    const char* name;
    std::string token;
    bool unreachable;  // the token service cannot be reached
    bool token_kept;   // the saved token survives
  } cases[] = {
      {"unknown token", "not-a-refresh-token", false, false},
      {"disabled account", disabled["refreshToken"].get<std::string>(), false, false},
      {"service unreachable", "some-token", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from reset state so a sign-in or setting from one case cannot carry into
    // the next.
    quarvo::detail::reset_state_for_tests();
    LiveContext& ctx = session_with_login({{"auto", true}, {"token", c.token}});
    quarvo::test_support::RecordingWindow window(ctx);
    // Held in an optional so the variable is overridden only for the unreachable case and restored
    // when the iteration ends.
    std::optional<ScopedEnv> closed;
    // Port 9 (discard) on loopback: nothing listens there.
    if (c.unreachable) closed.emplace("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9");
    quarvo::ConsoleCapture console;

    run(login::attempt_auto_login());

    EXPECT_FALSE(ctx.auth.user_id);
    EXPECT_FALSE(ctx.auth.skyvault_id_token);
    EXPECT_EQ(texts(console.lines()), std::vector<std::string>{"red|\nToken refresh failed. Please log in again."});
    EXPECT_EQ(window.input_calls, std::vector<std::string>{"command input"});
    EXPECT_EQ(saved_settings()["login"].contains("token"), c.token_kept);
    EXPECT_EQ(ctx.user_settings["login"].contains("token"), c.token_kept);
  }
}

// Auto off, no token, and an empty token each stop the attempt before any request. The closed port
// means any request would fail and print, so an empty console shows nothing was sent. The login
// entry must also stay exactly as given.
TEST_F(LoginTest, WithoutAnAllowedSavedTokenNothingIsSentAndTheInputIsHandedBack) {
  const ordered_json entries[] = {
      {{"auto", false}, {"token", "t"}},
      {{"auto", true}},
      {{"token", ""}},
  };
  for (const ordered_json& entry : entries) {
    SCOPED_TRACE(entry.dump());
    quarvo::detail::reset_state_for_tests();
    LiveContext& ctx = session_with_login(entry);
    quarvo::test_support::RecordingWindow window(ctx);
    // Any request would fail and print.
    ScopedEnv closed("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9");
    quarvo::ConsoleCapture console;
    run(login::attempt_auto_login());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_FALSE(ctx.auth.user_id);
    EXPECT_EQ(window.input_calls, std::vector<std::string>{"command input"});
    EXPECT_EQ(ctx.user_settings["login"], entry);
  }
}

// A full record makes one ensure_user_account call, fills auth and saves the refresh token next to
// the existing "auto" flag.
TEST_F(LoginTest, CompletedLoginSetsUpTheAccountSignsInAndSavesTheTokenOwnerOnly) {
  test_support::FunctionsStandIn functions;
  std::string email = test_support::unique_email("browser");
  ordered_json account = test_support::sign_up(email);
  LiveContext& ctx = session_with_login({{"auto", true}});
  ordered_json record = {{"user_id", account["localId"]},
                         {"email", email},
                         {"id_token", account["idToken"]},
                         {"refresh_token", account["refreshToken"]}};

  run(login::complete_login(record));

  ASSERT_EQ(functions.calls("ensure_user_account").size(), 1u);
  EXPECT_EQ(functions.calls("ensure_user_account")[0].user_id, account["localId"].get<std::string>());
  EXPECT_EQ(ctx.auth.user_id, account["localId"].get<std::string>());
  EXPECT_EQ(ctx.auth.user_email, email);
  EXPECT_EQ(ctx.auth.skyvault_id_token, account["idToken"].get<std::string>());
  EXPECT_TRUE(login::is_logged_in());
  EXPECT_EQ(saved_settings()["login"], (ordered_json{{"auto", true}, {"token", account["refreshToken"]}}));
  struct stat st{};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(lines().empty());

  // A record without a refresh token removes the saved one.
  record["refresh_token"] = nullptr;
  run(login::complete_login(record));
  EXPECT_FALSE(saved_settings()["login"].contains("token"));
  EXPECT_FALSE(ctx.auth.skyvault_refresh_token);
}

TEST_F(LoginTest, FailedCompletionChangesNothing) {
  test_support::FunctionsStandIn functions;
  functions.on("ensure_user_account",
               [](const test_support::FunctionCall&) { return test_support::json_reply(500, {{"success", false}}); });
  ordered_json account = test_support::sign_up(test_support::unique_email("fail"));
  const ordered_json records[] = {
      {{"user_id", account["localId"]}, {"email", nullptr}, {"id_token", account["idToken"]}},  // refused set-up
      {{"user_id", account["localId"]}, {"email", nullptr}, {"id_token", nullptr}},
      {{"user_id", ""}, {"email", nullptr}, {"id_token", account["idToken"]}},
      ordered_json::array(),
  };
  for (const ordered_json& record : records) {
    SCOPED_TRACE(record.dump());
    quarvo::detail::reset_state_for_tests();
    LiveContext& ctx = session_with_login({{"auto", true}, {"token", "earlier"}});
    EXPECT_ANY_THROW(run(login::complete_login(record)));
    EXPECT_FALSE(ctx.auth.user_id);
    EXPECT_EQ(saved_settings()["login"]["token"], "earlier");
  }
  EXPECT_EQ(functions.calls("ensure_user_account").size(), 1u);
}

// Sign-out clears all four auth fields and removes the saved token while keeping "auto". It prints
// the same green line whether or not anyone was signed in.
TEST_F(LoginTest, LogoutClearsTheSignInAndTheSavedTokenEvenWhenNobodyIsSignedIn) {
  for (bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in);
    quarvo::detail::reset_state_for_tests();
    LiveContext& ctx = session_with_login({{"auto", true}, {"token", "saved"}});
    if (signed_in) ctx.auth = {"id", "refresh", "uid", "a@example.com"};
    quarvo::ConsoleCapture console;
    quarvo::command_handlers::slash_signout_action();
    EXPECT_FALSE(ctx.auth.skyvault_id_token || ctx.auth.skyvault_refresh_token || ctx.auth.user_id ||
                 ctx.auth.user_email);
    EXPECT_EQ(saved_settings()["login"], (ordered_json{{"auto", true}}));
    EXPECT_EQ(texts(console.lines()), std::vector<std::string>{"green|\nLogout successful!"});
  }
}

// extract_credentials returns the "credentials" value and the port. Null or missing values give
// null credentials and no port. A null input, an array, or a port given as the string "80" throws
// invalid_argument. The failure message names the port and starts with a newline.
TEST(LoginResult, CredentialsAndPortAreTakenFromTheSignInResult) {
  ordered_json record = {{"user_id", "u"}, {"email", nullptr}, {"id_token", "t"}};
  auto [creds, port] = login::extract_credentials({{"credentials", record}, {"port", 8123}});
  EXPECT_EQ(creds, record);
  EXPECT_EQ(port, 8123);
  auto [none, no_port] = login::extract_credentials({{"credentials", nullptr}, {"port", nullptr}});
  EXPECT_TRUE(none.is_null());
  EXPECT_FALSE(no_port);
  EXPECT_TRUE(login::extract_credentials(ordered_json::object()).first.is_null());
  for (const ordered_json& bad : {ordered_json(nullptr), ordered_json::array(), ordered_json{{"port", "80"}}}) {
    EXPECT_THROW(login::extract_credentials(bad), std::invalid_argument) << bad.dump();
  }
  EXPECT_NE(login::login_failure_message(8123).find("8123"), std::string::npos);
  EXPECT_TRUE(login::login_failure_message(std::nullopt).starts_with("\n"));
}

}  // namespace
