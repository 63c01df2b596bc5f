// quarvo-localcloud run as a user runs it: a subprocess whose exports, user
// settings file and scripted relays are then used through our cloud client.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/signin_fixture.hpp"
#include "quarvo/skyvault.hpp"
#include "support/localcloud_program.hpp"
#include "support/tmux_session.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sv = quarvo::skyvault;
using aio::run;
using Json = nlohmann::ordered_json;

// A file that cannot be opened gives an empty string, so the find checks that use it then fail
// instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// quarvo-localcloud of this build.
class Program : public test_support::LocalCloudProgram {
 public:
  explicit Program(const std::vector<std::string>& args) : LocalCloudProgram(LOCALCLOUD, args) {}
};

// Fields of /proc/<pid>/stat after the command: [0] state, [1] ppid, ... [19] start time.
std::optional<std::vector<std::string>> proc_stat(pid_t pid) {
  // The fields are read after the last ')' because the command name in parentheses may itself hold
  // spaces or parentheses. In proc(5) numbering, [0] is field 3 and [19] is field 22.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that exited after its /proc entry was listed gives no line and is reported as
  // absent.
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Every process below `root`, each with its start time (a pid may be reused).
std::map<pid_t, std::string> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> started;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Entries with fewer than 20 fields after the command are skipped, since both the ppid and the
    // start time are needed.
    if (auto stat = proc_stat(pid); stat && stat->size() > 19) {
      children.emplace(std::stoi((*stat)[1]), pid);
      started[pid] = (*stat)[19];
    }
  }
  std::map<pid_t, std::string> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      // The start time is recorded with each pid so that still_running can tell this process from
      // a later one that reuses the pid.
      found[it->second] = started[it->second];
      todo.push_back(it->second);
    }
  }
  return found;
}

// False when the pid is gone, when it now has a different start time (a new process reusing the
// pid), or when it is an unreaped zombie.
bool still_running(pid_t pid, const std::string& started) {
  auto stat = proc_stat(pid);
  return stat && stat->size() > 19 && (*stat)[19] == started && (*stat)[0] != "Z";
}

using test_support::parse_exports;

using LocalCloudProgramTest = quarvo::test_support::SessionTest;

// Each case runs the program through the shell with stderr sent to a file. Argument errors must
// exit with 2 and script errors with 1, and each must print its message. No refused run may create
// the settings file.
TEST_F(LocalCloudProgramTest, RefusesBadArguments) {
  const fs::path script = home_ / "script.json";
  struct Case {
    std::vector<std::string> args;
    std::string script_text;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--balance", "20"}, "", 2, "--home is required"},
      {{"--home", (home_ / "missing").string()}, "", 2, "is not a directory"},
      {{"--home", home_.string(), "--balance", "lots"}, "", 2, "--balance must be a number"},
      {{"--home", home_.string(), "--colour", "red"}, "", 2, "unknown argument \"--colour\""},
      {{"--home", home_.string(), "--script", script.string()}, "{\"when\": \"x\"}", 1, "must be a JSON list"},
      {{"--home", home_.string(), "--script", script.string()},
       R"([{"when": "(", "reply": {}}])",
       1,
       "rule 0: the pattern \"(\" does not compile"},
      {{"--home", home_.string(), "--script", script.string()},
       R"([{"when": "x", "reply": {}, "times": 0}])",
       1,
       "rule 0: \"times\" must be a positive integer"},
      {{"--home", home_.string(), "--script", script.string()},
       R"([{"when": "x", "reply": {}}, {"when": "y", "reply": {}, "tool_calls": []}])",
       1,
       "rule 1: needs either \"reply\" or \"tool_calls\""},
      {{"--home", home_.string(), "--script", script.string()},
       R"([{"when": "x", "tool_calls": [{"arguments": {}}]}])",
       1,
       "rule 0 tool call 0: has no name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The script file is rewritten only for cases that carry text, and only those cases pass
    // --script.
    if (!c.script_text.empty()) std::ofstream(script) << c.script_text;
    const fs::path err = home_ / "stderr";
    std::vector<std::string> args = c.args;
    std::string command = std::string(LOCALCLOUD);
    // Each argument is wrapped in single quotes so the shell passes it as one word.
    for (const auto& a : args) command += " '" + a + "'";
    const int status = std::system((command + " >/dev/null 2>" + err.string()).c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(read_text(err).find(c.message), std::string::npos) << read_text(err);
  }
  EXPECT_FALSE(fs::exists(home_ / ".quarvo.json"));
}

// The whole life of one cloud: exports, signed-in settings, scripted relays,
// and SIGTERM ending every process it started.
TEST_F(LocalCloudProgramTest, ServesASignedInUserAndTheScriptUntilTerminated) {
  start_session();
  const fs::path settings_file = home_ / ".quarvo.json";
  // The settings file already holds other entries and auto sign-in switched off. Later checks show
  // the program keeps "logging" and turns "auto" on.
  std::ofstream(settings_file) << R"({"logging": true, "login": {"auto": false}})";
  const fs::path script = home_ / "script.json";
  // Rule 0 matches the compact JSON dump of the request, which contains "content":"alpha" with no
  // spaces, and can answer only once. Rule 1 has no "times" limit.
  std::ofstream(script) << R"([
    {"when": "\"content\":\"alpha\"", "reply": {"text": "first alpha"}, "times": 1},
    {"when": "alpha|beta", "tool_calls": [{"name": "closing_reply", "arguments": {"answer": 42}}]},
    {"when": "delta", "reply": {"status": 503}}
  ])";

  Program program({"--home", home_.string(), "--balance", "20", "--script", script.string()});
  bool ready = false;
  // The emulators can take a long time to start. `ready` stays false if the program's output ends
  // first.
  const auto lines = program.lines_until_ready(std::chrono::seconds(180), ready);
  ASSERT_TRUE(ready) << "quarvo-localcloud ended before it was ready";

  // export NAME='VALUE' lines, the three hosts on loopback.
  std::map<std::string, std::string> exports = test_support::parse_exports(lines);
  for (const char* name : {"FIREBASE_AUTH_EMULATOR_HOST", "FIRESTORE_EMULATOR_HOST", "FUNCTIONS_EMULATOR_HOST"}) {
    ASSERT_TRUE(exports.contains(name)) << name;
    const std::string& host = exports[name];
    EXPECT_TRUE(host.starts_with("127.0.0.1:") && host.size() > 10 &&
                host.find_first_not_of("0123456789", 10) == std::string::npos)
        << host;
    ::setenv(name, host.c_str(), 1);
  }
  ASSERT_TRUE(exports.contains("no_proxy"));
  // Both sides are wrapped in commas so that only a whole list entry counts, not a prefix such as
  // 127.0.0.10.
  EXPECT_NE(("," + exports["no_proxy"] + ",").find(",127.0.0.1,"), std::string::npos);

  // The settings file: the other entries kept, automatic sign-in with a token
  // that our client refreshes into the user whose balance was set.
  Json settings = Json::parse(read_text(settings_file));
  EXPECT_EQ(settings["logging"], true);
  EXPECT_EQ(settings["login"]["auto"], true);
  ASSERT_TRUE(settings["login"]["token"].is_string());
  EXPECT_TRUE(settings.contains("balance"));
  // The settings file holds a refresh token, so only owner read and write (0600) may be set.
  EXPECT_EQ(fs::status(settings_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Exchanging the saved refresh token shows that it names a real user, whose id and ID token are
  // needed to read that user's billing document.
  Json tokens = run(sv::refresh_id_token(settings["login"]["token"].get<std::string>()));
  const std::string id_token = tokens.at("id_token").get<std::string>();
  const std::string user_id = tokens.at("user_id").get<std::string>();
  Json billing = run(sv::get_document("billing/" + user_id, id_token));
  // A balance of 20 is stored as 20 × 1,000,000 = 20000000. The Firestore REST form carries
  // integerValue as a string.
  EXPECT_EQ(billing["fields"]["balance_musd"]["integerValue"], "20000000");

  // Relay requests through our client: the first matching rule with uses
  // left answers; no match gives the relay's error.
  struct Case {
    std::string content;
    int status;
    Json message;  // the reply's choices[0].message, or a text the error body holds
  };
  const Json closing_call = Json::array(
      {{{"type", "function"}, {"function", {{"name", "closing_reply"}, {"arguments", "{\"answer\":42}"}}}}});
  // Traced through the script: the first "alpha" uses rule 0's single use and gets its text. The
  // second "alpha" skips the spent rule 0 and gets rule 1's tool call, as does "beta". "delta"
  // gets rule 2's 503, and "gamma" matches no rule, so the relay answers 500.
  const std::vector<Case> cases = {
      {"alpha", 200, {{"role", "assistant"}, {"content", "first alpha"}}},
      {"alpha", 200, {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", closing_call}}},
      {"beta", 200, {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", closing_call}}},
      {"delta", 503, "Scripted failure with status 503."},
      {"gamma", 500, "The scripted model has no turn left for generic_relay."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Json envelope = {
        {"llm_family", "OPENAI"},
        {"call_params", {{"model", "gpt-test"}, {"messages", {{{"role", "user"}, {"content", c.content}}}}}}};
    try {
      Json reply = run(sv::trigger_function("generic_relay", envelope, {.use_auth_token = true, .id_token = id_token}));
      ASSERT_EQ(c.status, 200) << reply.dump();
      Json message = reply.at("payload").at("choices").at(0).at("message");
      if (message.contains("tool_calls")) {
        // Call ids are generated by the scripted model, so they are removed before the message is
        // compared with the expected one.
        for (auto& call : message["tool_calls"]) call.erase("id");
      }
      EXPECT_EQ(message, c.message);
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(e.body().find(c.message.get<std::string>()), std::string::npos) << e.body();
    }
  }

  // SIGTERM: the program ends and so does everything it started.
  const auto started = descendants(program.pid());
  // At least two descendants are expected, since the emulators run as children of the program.
  EXPECT_GE(started.size(), 2u) << "the emulators run below quarvo-localcloud";
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  // A clean exit code of 0 is required within 90 seconds of SIGTERM.
  EXPECT_EQ(program.wait(std::chrono::seconds(90)), 0);
  // Each earlier descendant, matched by pid and start time, must be gone or a zombie.
  for (const auto& [pid, start_time] : started) EXPECT_FALSE(still_running(pid, start_time)) << "pid " << pid;
}

// The app of a test build started with that home and those exports signs in
// by itself, /logout then signs it out, and /login signs it in again through
// the sign-in page (posted here as the page would, the browser being a stub).
TEST_F(LocalCloudProgramTest, SignsInATestBuildStartedWithItsHomeAndExports) {
  start_session();
  test_support::TmuxSession t;
  // The check comes after the session object is made, so its home directory exists either way.
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  Program program({"--home", t.home().string(), "--balance", "20"});
  bool ready = false;
  const auto exports = test_support::parse_exports(program.lines_until_ready(std::chrono::seconds(180), ready));
  ASSERT_TRUE(ready) << "quarvo-localcloud ended before it was ready";
  // The token is read before the app starts because /logout removes it from the file. It is needed
  // later to mint the tokens that are posted to the sign-in callback.
  const std::string saved_token = Json::parse(read_text(t.home() / ".quarvo.json"))["login"]["token"];
  const fs::path stub_bin = t.home() / "bin";
  fs::create_directories(stub_bin);
  // The stub opener exits at once, so /login opens no browser. Its directory is put first on PATH
  // below.
  std::ofstream(stub_bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(stub_bin / "xdg-open", fs::perms::owner_all);
  std::string command = "env PATH='" + stub_bin.string() + ":" + std::getenv("PATH") + "'";
  // Each export goes into the app's environment and into this process, so the token refresh done
  // here reaches the same emulators.
  for (const auto& [name, value] : exports) {
    command += " " + name + "='" + value + "'";
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  t.start(command + " " + QUARVO_BINARY);
  ASSERT_TRUE(t.wait_for("Suggested workflows:", std::chrono::seconds(30))) << t.screen();
  // The app must finish its automatic sign-in before /usage is typed, or the command could be
  // refused as logged out.
  ASSERT_TRUE(t.wait_gone("Logging you in", std::chrono::seconds(30))) << t.screen();
  t.type("/usage");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("Current Balance: $", std::chrono::seconds(30))) << t.screen();
  t.type("/logout");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("Logout successful!", std::chrono::seconds(30))) << t.screen();
  t.type("/usage");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("You must be logged in before you can run the /usage command.", std::chrono::seconds(30)))
      << t.screen();
  const std::string screen = t.screen();
  EXPECT_EQ(screen.find("Token refresh failed"), std::string::npos) << screen;
  // Only the /usage after /logout was refused.
  const auto first = screen.find("You must be logged in");
  // The first "You must be logged in" on the screen must come after the logout message, so the
  // /usage before /logout was served.
  EXPECT_GT(first, screen.find("Logout successful!")) << screen;
  EXPECT_FALSE(Json::parse(read_text(t.home() / ".quarvo.json"))["login"].contains("token"));

  t.type("/login");
  t.send_keys("Enter");
  ASSERT_TRUE(t.wait_for("visit: http://localhost:", std::chrono::seconds(30))) << t.screen();
  std::smatch port_match;
  const std::string login_screen = t.screen();
  // The sign-in page's port is read from the screen, since the app picks it at run time.
  ASSERT_TRUE(std::regex_search(login_screen, port_match, std::regex("visit: http://localhost:([0-9]+)")));
  const int port = std::stoi(port_match[1]);
  Json tokens = aio::run(quarvo::skyvault::refresh_id_token(saved_token));
  Json record = {{"user_id", tokens["user_id"]},
                 {"email", "developer@example.com"},
                 {"id_token", tokens["id_token"]},
                 {"refresh_token", tokens["refresh_token"]},
                 {"nonce", signin_test::page_nonce(port)}};
  EXPECT_EQ(signin_test::raw_http(port, signin_test::callback_post(port, record.dump())).status, 200);
  bool saved = false;
  // Polls up to 300 times at 100 ms, about 30 seconds, for the app to write the new token to the
  // settings file.
  for (int i = 0; i < 300 && !saved; ++i) {
    saved = Json::parse(read_text(t.home() / ".quarvo.json"))["login"].contains("token");
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(saved) << t.screen();
  EXPECT_EQ(t.screen().find("Unable"), std::string::npos) << t.screen();
}

}  // namespace
