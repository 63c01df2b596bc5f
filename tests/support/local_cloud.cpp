/*
 * Finds the emulators that tests share and wraps their REST APIs in blocking calls. It reads the
 * emulator hosts from the env file in $QUARVO_LOCAL_CLOUD_DIR, or else starts the emulators once
 * per process through local_cloud.sh in a temporary directory and stops them at exit.
 * cloud_peers() does this under call_once, and every helper fetches its host through it, so the
 * first helper call may start the emulators. The file also builds unsigned identity tokens and
 * opens sealed bodies with libsodium.
 */
#include "support/local_cloud.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <httplib.h>
#include <sodium.h>

#include "quarvo/env.hpp"
#include "support/local_cloud_keys.hpp"

extern char** environ;

namespace test_support {
namespace {

constexpr const char* kProject = "demo-test";
constexpr const char* kDocumentsPath = "/v1/projects/demo-test/databases/(default)/documents/";

// Runs `bash local_cloud.sh <command> <dir>` with only stdin, stdout and stderr
// open (the peers it starts must not hold this process's sockets) and returns
// its exit status and output.
std::pair<int, std::string> run_script(const std::string& command, const std::string& dir) {
  int fds[2];
  // Both ends are close-on-exec. The dup2 actions below make copies of the write end on 1 and 2
  // without that flag, so the child keeps only those copies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Closes every descriptor from 3 upward in the child, including both pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string script = LOCAL_CLOUD_SCRIPT;
  const char* argv[] = {"bash", script.c_str(), command.c_str(), dir.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, std::string("cannot run bash: ") + std::strerror(rc)};
  }
  std::string output;
  char buf[4096];
  // Reads until end-of-file and retries on EINTR. Any other read error stops the loop and keeps
  // the output read so far.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell convention for a killed script, so a script killed by SIGKILL (9) reports
  // 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// Parses KEY=VALUE lines and skips lines without "=". The value is everything after the first "=",
// and a later line with the same key replaces an earlier one. Both hosts must be present.
CloudPeers read_env_file(const std::filesystem::path& dir) {
  std::ifstream in(dir / "env");
  if (!in) {
    throw CloudUnavailable("the local cloud is not running: " + (dir / "env").string() +
                           " is missing (did the test local_cloud.start fail?)");
  }
  CloudPeers peers;
  peers.project_id = kProject;
  peers.dir = dir.string();
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "FIREBASE_AUTH_EMULATOR_HOST") peers.auth_host = value;
    if (name == "FIRESTORE_EMULATOR_HOST") peers.firestore_host = value;
  }
  if (peers.auth_host.empty() || peers.firestore_host.empty()) {
    throw CloudUnavailable("the local cloud's " + (dir / "env").string() + " lacks an emulator host");
  }
  return peers;
}

// Peers started by this process because no ctest fixture gave any.
std::string& own_peers_dir() {
  // Stays empty unless this process started its own peers, so stop_own_peers does nothing
  // otherwise.
  static std::string dir;
  return dir;
}
pid_t own_peers_starter = 0;

void stop_own_peers() {
  const std::string& dir = own_peers_dir();
  // A forked child that calls exit runs the same atexit handler; the pid check keeps it from
  // stopping its parent's peers.
  if (dir.empty() || ::getpid() != own_peers_starter) return;  // a forked child leaves them alone
  run_script("stop", dir);
  std::error_code ec;
  // Uses the error_code overload so that cleanup during exit cannot throw.
  std::filesystem::remove_all(dir, ec);
}

CloudPeers find_peers() {
  // A non-empty variable means the peers were started elsewhere; this process only reads them and
  // never stops them.
  if (const char* dir = std::getenv("QUARVO_LOCAL_CLOUD_DIR"); dir != nullptr && *dir != '\0') {
    return read_env_file(dir);
  }
  char tmpl[] = "/tmp/quarvo-cloud-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw CloudUnavailable(std::string("mkdtemp: ") + std::strerror(errno));
  own_peers_dir() = tmpl;
  own_peers_starter = ::getpid();
  // Registered before "start" runs, so a start that fails part way is still stopped and its
  // directory removed at exit.
  std::atexit(stop_own_peers);
  auto [rc, output] = run_script("start", tmpl);
  if (rc != 0) {
    throw CloudUnavailable("could not start the local cloud (tests/support/local_cloud.sh start " + std::string(tmpl) +
                           ", exit status " + std::to_string(rc) + "):\n" + output);
  }
  return read_env_file(tmpl);
}

httplib::Client client_for(const std::string& host) {
  // Each call builds a fresh client, so no connection is shared between threads.
  httplib::Client client("http://" + host);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(30));
  client.set_write_timeout(std::chrono::seconds(30));
  return client;
}

[[noreturn]] void fail(const std::string& what, const httplib::Result& res) {
  // No reply at all is reported as status 0 with an empty body.
  if (!res) throw EmulatorError(what + ": no reply (" + httplib::to_string(res.error()) + ")", 0, "");
  throw EmulatorError(what + ": status " + std::to_string(res->status) + ": " + res->body, res->status, res->body);
}

// A document path fit to go into the URL as it is: ids of letters, digits,
// "-", "_" and "." between "/" (what unique_id gives).
const std::string& checked_path(const std::string& path) {
  // Rejects an empty path and a leading or trailing "/". For example "billing/abc-1" passes, while
  // "billing/x y" throws std::invalid_argument before any request is made.
  bool ok = !path.empty() && path.front() != '/' && path.back() != '/';
  for (unsigned char c : path) ok = ok && (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/');
  if (!ok) throw std::invalid_argument("not a plain document path: \"" + path + "\"");
  return path;
}

Json post_auth(const std::string& path, const Json& body, const httplib::Headers& headers = {}) {
  auto client = client_for(cloud_peers().auth_host);
  auto res = client.Post(path, headers, body.dump(), "application/json");
  // Any status outside 200..299 throws EmulatorError. A 2xx body that is not JSON makes
  // Json::parse throw.
  if (!res || res->status < 200 || res->status > 299) fail("Auth emulator " + path, res);
  return Json::parse(res->body);
}

// Sent on admin calls (account updates and document reads and writes).
const httplib::Headers kOwner = {{"Authorization", "Bearer owner"}};

std::string base64url(std::string_view bytes) {
  // The encoded-length macro counts a terminating NUL, so the string is trimmed back to the text
  // libsodium wrote. Three bytes, for example, end as four characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::vector<unsigned char> base64_decode_key(std::string_view b64, std::size_t size, const char* what) {
  std::vector<unsigned char> key(size);
  std::size_t len = 0;
  // A longer decode does not fit in `size` bytes and fails inside sodium_base642bin. A shorter one
  // is caught by the len check, so the key is exactly `size` bytes.
  if (sodium_base642bin(key.data(), key.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != size) {
    throw std::runtime_error(std::string("the test ") + what + " is not " + std::to_string(size) + " bytes of base64");
  }
  return key;
}

}  // namespace

const CloudPeers& cloud_peers() {
  static std::once_flag once;
  static CloudPeers peers;
  static std::string error;
  // The environment variables are set once here so that product code under test reaches the same
  // emulators.
  std::call_once(once, [] {
    try {
      peers = find_peers();
      ::setenv("FIREBASE_AUTH_EMULATOR_HOST", peers.auth_host.c_str(), 1);
      ::setenv("FIRESTORE_EMULATOR_HOST", peers.firestore_host.c_str(), 1);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // A failure is kept, so every later call throws CloudUnavailable with the first message and
  // never retries.
  if (!error.empty()) throw CloudUnavailable(error);
  return peers;
}

std::string unique_id(std::string_view prefix) {
  static std::atomic<unsigned> count{0};
  static const std::uint32_t salt = [] {
    std::random_device rd;
    return static_cast<std::uint32_t>(rd());
  }();
  std::string clean;
  // Keeps letters, digits and "-" and lower-cases them, so "My_Test!" becomes "mytest". A prefix
  // with nothing left becomes "t".
  for (char c : prefix) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-') clean += static_cast<char>(std::tolower(u));
  }
  if (clean.empty()) clean = "t";
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08x", salt ^ static_cast<std::uint32_t>(std::time(nullptr)));
  // The pid separates processes, the atomic count separates calls in one process, and the salted
  // time separates runs that reuse a pid. Example: "mytest-4242-1-0a1b2c3d".
  return clean + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + "-" + tail;
}

std::string unique_email(std::string_view tag) { return unique_id(tag) + "@example.com"; }

Json sign_up(const std::string& email, const std::string& password) {
  return post_auth("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-api-key",
                   Json{{"email", email}, {"password", password}, {"returnSecureToken", true}});
}

void disable_user(const std::string& local_id) {
  post_auth(std::string("/identitytoolkit.googleapis.com/v1/projects/") + kProject + "/accounts:update",
            Json{{"localId", local_id}, {"disableUser", true}}, kOwner);
}

std::string unsigned_jwt(const Json& claims) {
  // The trailing "." leaves an empty signature segment.
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + ".";
}

std::string unsigned_id_token(const std::string& user_id, std::int64_t exp) {
  // Issued now (or at its expiry when that has passed): the emulator refuses a
  // token issued before the account existed.
  std::int64_t now = std::time(nullptr);
  // Keeps iat no later than exp. For a token that expired an hour ago, iat equals exp.
  std::int64_t iat = std::min(now, exp);
  return unsigned_jwt(Json{{"auth_time", iat},
                           {"user_id", user_id},
                           {"firebase", {{"identities", Json::object()}, {"sign_in_provider", "password"}}},
                           {"iat", iat},
                           {"exp", exp},
                           {"aud", kProject},
                           {"iss", std::string("https://securetoken.google.com/") + kProject},
                           {"sub", user_id}});
}

TokenCheck verify_id_token(const std::string& id_token) {
  auto client = client_for(cloud_peers().auth_host);
  auto res = client.Post("/identitytoolkit.googleapis.com/v1/accounts:lookup?key=test-api-key",
                         Json{{"idToken", id_token}}.dump(), "application/json");
  if (!res) return {std::nullopt, "no reply from the Auth emulator (" + httplib::to_string(res.error()) + ")"};
  // Parses without exceptions, so a body that is not JSON becomes a discarded value and fails the
  // is_object checks below.
  Json reply = Json::parse(res->body, nullptr, false);
  if (res->status != 200) {
    // Falls back to "status <n>" when the reply carries no string error.message.
    std::string reason = "status " + std::to_string(res->status);
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object() &&
        reply["error"].value("message", Json()).is_string()) {
      reason = reply["error"]["message"].get<std::string>();
    }
    return {std::nullopt, reason};
  }
  // An empty or missing users array means the emulator knows no such account.
  if (!reply.is_object() || !reply.contains("users") || !reply["users"].is_array() || reply["users"].empty()) {
    return {std::nullopt, "USER_NOT_FOUND"};
  }
  const Json& user = reply["users"][0];
  if (user.value("disabled", false)) return {std::nullopt, "USER_DISABLED"};
  if (!user.contains("localId") || !user["localId"].is_string()) return {std::nullopt, "USER_NOT_FOUND"};
  return {user["localId"].get<std::string>(), ""};
}

std::optional<Json> read_document(const std::string& path) {
  auto client = client_for(cloud_peers().firestore_host);
  auto res = client.Get(kDocumentsPath + checked_path(path), kOwner);
  // A missing document is answered before the general check, so only other failures throw.
  if (res && res->status == 404) return std::nullopt;
  if (!res || res->status != 200) fail("Firestore emulator GET " + path, res);
  return Json::parse(res->body);
}

Json write_document(const std::string& path, const Json& fields) {
  auto client = client_for(cloud_peers().firestore_host);
  auto res =
      client.Patch(kDocumentsPath + checked_path(path), kOwner, Json{{"fields", fields}}.dump(), "application/json");
  if (!res || res->status != 200) fail("Firestore emulator PATCH " + path, res);
  return Json::parse(res->body);
}

std::string open_sealed_body(std::string_view body) {
  // sodium_init may run many times; only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  auto pk = base64_decode_key(quarvo::env::SEALED_BOX_SERVER_PUBLIC_KEY_B64, crypto_box_PUBLICKEYBYTES, "public key");
  auto sk = base64_decode_key(kSealedBoxSecretKeyB64, crypto_box_SECRETKEYBYTES, "secret key");
  // Decoded base64 is never longer than its text, so body.size() bytes always hold the box.
  std::vector<unsigned char> box(body.size());
  std::size_t len = 0;
  if (sodium_base642bin(box.data(), box.size(), body.data(), body.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("the body is not standard base64");
  }
  // Guards the subtraction below, which would wrap around for a box shorter than its overhead.
  if (len < crypto_box_SEALBYTES) {
    throw std::runtime_error("the sealed box is " + std::to_string(len) + " bytes, shorter than its " +
                             std::to_string(crypto_box_SEALBYTES) + "-byte overhead");
  }
  std::string plain(len - crypto_box_SEALBYTES, '\0');
  // Opening needs both halves of the test key pair; a box sealed to any other public key fails
  // here.
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), box.data(), len, pk.data(), sk.data()) !=
      0) {
    throw std::runtime_error("the sealed box does not open with the test key pair");
  }
  return plain;
}

}  // namespace test_support
