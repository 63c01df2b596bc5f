// quarvo-localcloud: the local cloud of the tests, run on its own to try a
// test build of Quarvo against it.
//
// Usage: quarvo-localcloud --home DIR [--balance DOLLARS] [--script FILE]
//
// Starts the identity and document emulators, the functions stand-in and the
// scripted model (answering from the rules of FILE), signs up a user with a
// balance of DOLLARS (default 0), writes DIR/.quarvo.json signed in as that
// user (automatic sign-in with the saved refresh token), then prints the
// `export NAME=VALUE` lines that point a Quarvo test build at this cloud and
// a line "ready". Runs until SIGTERM, SIGINT or SIGHUP, then stops every
// process it started.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvo/config/settings_store.hpp"
#include "support/local_cloud.hpp"
#include "support/scripted_model.hpp"
#include "support/shell_quote.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Json;

constexpr const char* USAGE = "usage: quarvo-localcloud --home DIR [--balance DOLLARS] [--script FILE]";
constexpr const char* USER_EMAIL = "developer@example.com";
constexpr const char* USER_PASSWORD = "localcloud";

struct Options {
  fs::path home;
  double balance = 0;
  std::optional<fs::path> script;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double parse_balance(const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(value) || value < 0 || value > 1e9) {
    throw UsageError("--balance must be a number of dollars from 0 to 1000000000, not \"" + text + "\"");
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  bool have_home = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--home" && arg != "--balance" && arg != "--script")
      throw UsageError("unknown argument \"" + arg + "\"");
    if (i + 1 == argc) throw UsageError(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--home") {
      if (value.empty()) throw UsageError("--home needs a directory");
      options.home = fs::absolute(value);
      have_home = true;
    } else if (arg == "--balance") {
      options.balance = parse_balance(value);
    } else {
      options.script = value;
    }
  }
  if (!have_home) throw UsageError("--home is required");
  if (!fs::is_directory(options.home)) throw UsageError("--home " + options.home.string() + " is not a directory");
  return options;
}

std::vector<test_support::ScriptedRule> read_script(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the script " + file.string() + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  Json script = Json::parse(text.str(), nullptr, false);
  if (script.is_discarded()) throw std::runtime_error("the script " + file.string() + " is not JSON");
  try {
    return test_support::parse_script(script);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("the script " + file.string() + ": " + e.what());
  }
}

// The user settings file in `home`, its other entries kept, signed in with
// `refresh_token` and automatic sign-in on.
void write_user_settings(const fs::path& home, const std::string& refresh_token) {
  const fs::path path = home / ".quarvo.json";
  Json settings = Json::object();
  if (fs::exists(path)) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    settings = Json::parse(text.str(), nullptr, false);
    if (!settings.is_object()) throw std::runtime_error(path.string() + " exists and is not a JSON map");
  }
  settings = quarvo::config::ensure_default_user_settings(settings);
  if (!settings["login"].is_object()) settings["login"] = Json::object();
  settings["login"]["auto"] = true;
  settings["login"]["token"] = refresh_token;
  ::setenv("HOME", home.c_str(), 1);
  if (!quarvo::config::save_user_settings(settings)) throw std::runtime_error("cannot write " + path.string());
}

// no_proxy with the loopback names added, so that a proxy set in the shell
// does not carry the product's requests away from this cloud.
std::string loopback_no_proxy() {
  const char* current = std::getenv("no_proxy");
  if (current == nullptr || *current == '\0') current = std::getenv("NO_PROXY");
  std::string value = current != nullptr ? current : "";
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (("," + value + ",").find(std::string(",") + name + ",") == std::string::npos) {
      value += (value.empty() ? "" : ",") + std::string(name);
    }
  }
  return value;
}

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

void install_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop_signal() {
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// The pids of the processes whose parent is this one.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Ends whatever the emulators' stop left behind: this process is the child
// subreaper of everything it started, so every leftover is a child here.
// TERM, then KILL after 5 s; every child reaped.
void stop_leftovers() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool killing = false;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> children = own_children();
    if (children.empty()) return;
    if (!killing && std::chrono::steady_clock::now() > deadline) killing = true;
    for (pid_t pid : children) ::kill(pid, killing ? SIGKILL : SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run(const Options& options) {
  std::vector<test_support::ScriptedRule> rules;
  if (options.script) rules = read_script(*options.script);

  // A cloud of its own, never the one a test run shares.
  for (const char* name : {"QUARVO_LOCAL_CLOUD_DIR", "FIREBASE_AUTH_EMULATOR_HOST", "FIRESTORE_EMULATOR_HOST",
                           "FUNCTIONS_EMULATOR_HOST"}) {
    ::unsetenv(name);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Registered before the emulators' own stop, so it runs after it.
  std::atexit(stop_leftovers);
  const test_support::CloudPeers& peers = test_support::cloud_peers();

  Json account;
  try {
    account = test_support::sign_up(USER_EMAIL, USER_PASSWORD);
  } catch (const test_support::EmulatorError& e) {
    throw std::runtime_error(std::string("cannot sign up ") + USER_EMAIL + ": " + e.what());
  }
  const std::string user_id = account.at("localId").get<std::string>();
  const long long musd = std::llround(options.balance * 1e6);
  test_support::write_document("billing/" + user_id, Json{{"balance_musd", {{"integerValue", std::to_string(musd)}}}});
  write_user_settings(options.home, account.at("refreshToken").get<std::string>());

  test_support::FunctionsStandIn functions;
  test_support::ScriptedModel model(functions);
  model.add_rules(std::move(rules));

  std::cerr << "quarvo-localcloud: signed in as " << USER_EMAIL << " (user " << user_id << ") with a balance of $"
            << options.balance << " in " << (options.home / ".quarvo.json").string() << std::endl;
  std::cout << "export FIREBASE_AUTH_EMULATOR_HOST=" << test_support::shell_quoted(peers.auth_host) << "\n"
            << "export FIRESTORE_EMULATOR_HOST=" << test_support::shell_quoted(peers.firestore_host) << "\n"
            << "export FUNCTIONS_EMULATOR_HOST=" << test_support::shell_quoted(functions.host()) << "\n"
            << "export no_proxy=" << test_support::shell_quoted(loopback_no_proxy()) << "\n"
            << "ready" << std::endl;

  wait_for_stop_signal();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    install_stop_signals();
    return run(parse_options(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "quarvo-localcloud: " << e.what() << "\n" << USAGE << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quarvo-localcloud: " << e.what() << std::endl;
    return 1;
  }
}
