#include "support/local_cloud.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include "quarvo/env.hpp"

// Needed because spawn copies the parent's environment entry by entry.
extern char** environ;

namespace test_support {
namespace {

namespace env = quarvo::env;
using Headers = std::vector<std::pair<std::string, std::string>>;

// status stays 0 when the reply does not begin with "HTTP/1.1 ".
struct RawReply {
  int status = 0;
  std::string body;
};

// One request written byte for byte, so that the test decides the headers'
// order and spelling; the stand-in closes the connection after its reply.
RawReply raw_post(const std::string& host, const std::string& target, const Headers& headers, const std::string& body) {
  // Takes the port from the text after the first ':', so host must be "name:port"; the name itself
  // is ignored and the connection always goes to loopback.
  int port = std::stoi(host.substr(host.find(':') + 1));
  // SOCK_CLOEXEC keeps the socket out of children started by spawn.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Loops because send may take only part of the request; MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE, and on error sending stops but the reply is still read.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[8192];
  // Reads until EOF, so this returns only once the server closes.
  for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(sock);
  RawReply out;
  // The status is the three characters after the prefix, e.g. "HTTP/1.1 404 Not Found" gives 404;
  // the body is everything after the first blank line, not de-chunked.
  if (reply.starts_with("HTTP/1.1 ")) out.status = std::stoi(reply.substr(9, 3));
  if (auto end = reply.find("\r\n\r\n"); end != std::string::npos) out.body = reply.substr(end + 4);
  return out;
}

std::string base64(const std::string& bytes) {
  // The encoded length counts a trailing NUL: 10 bytes give 16 characters plus 1, and the resize
  // below trims back to 16.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string seal(const std::string& plain) {
  // EXPECT rather than ASSERT because gtest's ASSERT needs a function returning void.
  EXPECT_EQ(sodium_init() >= 0, true);
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  std::size_t len = 0;
  const auto& b64 = env::SEALED_BOX_SERVER_PUBLIC_KEY_B64;
  EXPECT_EQ(
      sodium_base642bin(pk, sizeof pk, b64.data(), b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  // A sealed box is the plain text plus crypto_box_SEALBYTES of overhead.
  std::vector<unsigned char> box(plain.size() + crypto_box_SEALBYTES);
  crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), pk);
  return base64(std::string(box.begin(), box.end()));
}

const std::string kCredential(env::ENCRYPTED_AUTH_KEY);
const std::string kAuthHeader(env::AUTH_HEADER_NAME);
const std::string kSealedHeader(env::ENCRYPTION_HEADER_NAME);

// E.g. "analytics" gives "/demo-test/us-central1/v1_19_analytics"; another project or version
// prefix is refused with 404.
std::string target(std::string_view function) { return "/demo-test/us-central1/v1_19_" + std::string(function); }

// A sealed call as the product makes it, with an optional bearer token.
RawReply call_sealed(const FunctionsStandIn& cloud, std::string_view function, const Json& payload,
                     const std::string& bearer = "") {
  // Header order: credential, optional Authorization, then the sealed flag.
  Headers headers{{kAuthHeader, kCredential}};
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  headers.emplace_back(kSealedHeader, "true");
  return raw_post(cloud.host(), target(function), headers, seal(payload.dump()));
}

// A child process with its output read to the end.
struct Child {
  pid_t pid = -1;
  // Read end of the pipe holding the child's standard output.
  int out = -1;
};

// The child's environment is the parent's, minus every name in set_env or unset_env, plus
// set_env's entries; so a set name replaces the inherited one instead of appearing twice.
Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& set_env = {},
            const std::vector<std::string>& unset_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e, name = entry.substr(0, entry.find('='));
    if (set_env.contains(name) || std::find(unset_env.begin(), unset_env.end(), name) != unset_env.end()) continue;
    env_text.push_back(entry);
  }
  for (const auto& [name, value] : set_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied so that data() gives the mutable char* that posix_spawnp takes.
  std::vector<std::string> arg_copy = args;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Both ends are close-on-exec; the dup2 onto fd 1 clears that flag on the copy, so the child
  // keeps only its standard output.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  Child child;
  int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0) << "cannot run " << args[0];
  child.out = fds[0];
  return child;
}

// Reads all output before waitpid so a child filling the pipe cannot block; a child ended by a
// signal gives -1.
std::pair<int, std::string> finish(Child child) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Processes whose command line mentions `text` (pgrep -f).
std::string processes_naming(const std::string& text) { return finish(spawn({"pgrep", "-af", text})).second; }

std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/quarvo-cloud-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

// ---------------------------------------------------------------------------

TEST(FunctionsStandIn, OpensSealedAndPlainBodiesAndRecordsTheCall) {
  ::setenv("FUNCTIONS_EMULATOR_HOST", "before", 1);
  {
    FunctionsStandIn cloud;
    EXPECT_STREQ(std::getenv("FUNCTIONS_EMULATOR_HOST"), cloud.host().c_str());
    EXPECT_EQ(cloud.url("analytics"), "http://" + cloud.host() + target("analytics"));

    struct Case {
      const char* name;
      std::string plain;
    };
    const std::vector<Case> cases = {
        {"empty payload", "{}"},
        {"non-ASCII text as escapes", R"({"text":"caf\u00e9 \u6f22 \ud83d\ude00","n":[1,2.5,null,true]})"},
        {"UTF-8 text", "{\"text\":\"caf\xc3\xa9\"}"},
        {"large payload", "{\"blob\":\"" + std::string(300000, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::size_t before = cloud.calls().size();
      RawReply reply = raw_post(cloud.host(), target("analytics"),
                                {{kAuthHeader, kCredential}, {kSealedHeader, "true"}}, seal(c.plain));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(Json::parse(reply.body), Json({{"success", true}}));
      auto calls = cloud.calls("analytics");
      ASSERT_EQ(calls.size(), before + 1);
      const FunctionCall& call = calls.back();
      EXPECT_TRUE(call.sealed);
      EXPECT_EQ(call.plain_text, c.plain);
      EXPECT_EQ(call.payload, Json::parse(c.plain));
      EXPECT_EQ(call.status, 200);
      EXPECT_EQ(call.refusal, "");
      EXPECT_EQ(call.method, "POST");
      EXPECT_EQ(call.target, target("analytics"));
      EXPECT_FALSE(call.user_id);
      // Four headers: Host from raw_post, the two given, and Content-Length.
      ASSERT_EQ(call.headers.size(), 4u);
      EXPECT_EQ(call.headers[0].first, "Host");
      EXPECT_EQ(call.headers[1], std::make_pair(kAuthHeader, kCredential));
      EXPECT_EQ(call.headers[2], std::make_pair(kSealedHeader, std::string("true")));
      EXPECT_EQ(call.headers[3].first, "Content-Length");
      // header() finds the sealed header by its lowercase name.
      EXPECT_EQ(call.header("x-quarvo-encrypted"), "true");
    }

    // A plain JSON body, headers in another order and spelling.
    RawReply reply =
        raw_post(cloud.host(), target("analytics"),
                 {{"content-type", "application/json"}, {"x-quarvo-auth-key", kCredential}}, R"({"a":"\u00e9"})");
    EXPECT_EQ(reply.status, 200);
    FunctionCall call = cloud.calls().back();
    EXPECT_FALSE(call.sealed);
    EXPECT_EQ(call.payload, Json({{"a", "\xc3\xa9"}}));
    // Recorded headers keep the spelling they were sent with.
    EXPECT_EQ(call.headers[1].first, "content-type");
    EXPECT_EQ(call.headers[2].first, "x-quarvo-auth-key");
  }
  EXPECT_STREQ(std::getenv("FUNCTIONS_EMULATOR_HOST"), "before");
  ::unsetenv("FUNCTIONS_EMULATOR_HOST");
}

TEST(FunctionsStandIn, RefusesBadCallsWithTheReason) {
  FunctionsStandIn cloud;
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string reason;  // a part of the recorded refusal
  };
  // With the sealed flag the body must be a base64 sealed box; without it the body is read as
  // plain JSON.
  const Headers sealed = {{kAuthHeader, kCredential}, {kSealedHeader, "true"}};
  const Headers plain = {{kAuthHeader, kCredential}};
  // "no credential" sends a valid sealed body and still gets 401; "sealed to another key" is 80
  // bytes, past the length check but unopenable.
  const std::vector<Case> cases = {
      {"no credential", target("analytics"), {{kSealedHeader, "true"}}, seal("{}"), 401, "client credential"},
      {"wrong credential", target("analytics"), {{kAuthHeader, kCredential + "x"}}, "{}", 401, "client credential"},
      {"credential twice",
       target("analytics"),
       {{kAuthHeader, kCredential}, {kAuthHeader, kCredential}},
       "{}",
       401,
       "client credential"},
      {"sealed body not base64", target("analytics"), sealed, "{}", 400, "not standard base64"},
      {"sealed box too short", target("analytics"), sealed, base64("0123456789"), 400, "shorter than"},
      {"sealed to another key", target("analytics"), sealed, base64(std::string(80, 'k')), 400, "does not open"},
      {"sealed text not JSON", target("analytics"), sealed, seal("{nope"), 400, "not JSON"},
      {"plain body not JSON", target("analytics"), plain, "{nope", 400, "not JSON"},
      {"payload not an object", target("analytics"), plain, "[1]", 400, "not a JSON object"},
      {"unknown function", target("no_such_function"), plain, "{}", 404, "Unknown function no_such_function"},
      {"another project", "/other/us-central1/v1_19_analytics", plain, "{}", 404, "No cloud function"},
      {"another version", "/demo-test/us-central1/v1_18_analytics", plain, "{}", 404, "No cloud function"},
      {"bearer without Bearer",
       target("analytics"),
       {{kAuthHeader, kCredential}, {"Authorization", "Basic eA=="}},
       "{}",
       401,
       "not a bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = raw_post(cloud.host(), c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Refused calls are recorded too, with their status, reason and the body exactly as sent, and
    // the reply body is {"error": refusal}.
    FunctionCall call = cloud.calls().back();
    EXPECT_EQ(call.status, c.status);
    EXPECT_NE(call.refusal.find(c.reason), std::string::npos) << call.refusal;
    EXPECT_EQ(Json::parse(reply.body), Json({{"error", call.refusal}}));
    EXPECT_EQ(call.body, c.body);
  }
}

TEST(FunctionsStandIn, VerifiesBearerTokensWithTheAuthEmulator) {
  cloud_peers();
  FunctionsStandIn cloud;
  Json user = sign_up(unique_email("bearer"));
  std::string uid = user["localId"].get<std::string>();

  // With a valid bearer, ensure_user_account answers with the token's user id and creates
  // billing/<uid> with balance_musd 0.
  RawReply reply = call_sealed(cloud, "ensure_user_account", Json::object(), user["idToken"].get<std::string>());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json({{"success", true}, {"payload", {{"user_id", uid}}}}));
  EXPECT_EQ(cloud.calls().back().user_id, uid);
  auto billing = read_document("billing/" + uid);
  ASSERT_TRUE(billing);
  EXPECT_EQ((*billing)["fields"]["balance_musd"], Json({{"integerValue", "0"}}));

  // Provisioning without a token is refused by the function itself.
  reply = call_sealed(cloud, "ensure_user_account", Json::object());
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(cloud.calls().back().refusal, "");

  Json disabled = sign_up(unique_email("disabled"));
  disable_user(disabled["localId"].get<std::string>());
  std::int64_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::string token;
    std::string reason;
  };
  // Each bad token is refused as "Invalid bearer token: " followed by the auth emulator's error
  // code.
  const std::vector<Case> forged = {
      {"expired", unsigned_id_token(uid, now - 60), "TOKEN_EXPIRED"},
      {"unknown user", unsigned_id_token("no-such-user-" + unique_id(), now + 3600), "USER_NOT_FOUND"},
      {"not a token", "garbage", "INVALID_ID_TOKEN"},
      {"disabled user", disabled["idToken"].get<std::string>(), "USER_DISABLED"},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    reply = call_sealed(cloud, "ensure_user_account", Json::object(), c.token);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(cloud.calls().back().refusal, "Invalid bearer token: " + c.reason);
  }
  // A hand-made token that has not expired is as good as the emulator's own.
  reply = call_sealed(cloud, "ensure_user_account", Json::object(), unsigned_id_token(uid, now + 600));
  EXPECT_EQ(reply.status, 200) << cloud.calls().back().refusal;
}

TEST(FunctionsStandIn, PaymentsCreditTheBillingDocument) {
  cloud_peers();
  FunctionsStandIn cloud;
  Json user = sign_up(unique_email("payer"));
  std::string uid = user["localId"].get<std::string>(), token = user["idToken"].get<std::string>();
  ASSERT_EQ(call_sealed(cloud, "ensure_user_account", Json::object(), token).status, 200);

  Json charge = {{"user_id", uid}, {"amount", 10.0}, {"is_auto_charge", true}};
  RawReply reply = call_sealed(cloud, "take_payment", charge, token);
  // Before any checkout there is no payment method, so the charge fails with balance 0.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body),
            Json({{"success", false}, {"payload", {{"response_code", "missing_payment_details"}, {"balance", 0.0}}}}));

  reply = call_sealed(cloud, "get_payment_details", Json{{"user_id", uid}, {"amount", 12.5}}, token);
  ASSERT_EQ(reply.status, 200);
  std::string url = Json::parse(reply.body)["payload"]["session_url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("http://" + cloud.host() + "/checkout/")) << url;
  httplib::Client browser("http://" + cloud.host());
  auto page = browser.Get(url.substr(url.find("/checkout/")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Fetching the page completed the checkout, so completing it again returns false.
  EXPECT_FALSE(cloud.complete_checkout(url));  // done once only
  auto fields = (*read_document("billing/" + uid))["fields"];
  // 12.5 dollars is stored as 12.5 × 1e6 = 12500000.
  EXPECT_EQ(fields["balance_musd"], Json({{"integerValue", "12500000"}}));
  EXPECT_TRUE(fields["stripe_customer_id"]["stringValue"].get<std::string>().starts_with("cus_"));
  EXPECT_TRUE(fields["stripe_payment_method_id"]["stringValue"].get<std::string>().starts_with("pm_"));

  reply = call_sealed(cloud, "take_payment", charge, token);
  // The charge now succeeds: 12.5 + 10 = 22.5 dollars, stored as 22500000.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body),
            Json({{"success", true}, {"payload", {{"balance", 22.5}, {"response_code", nullptr}}}}));
  EXPECT_EQ((*read_document("billing/" + uid))["fields"]["balance_musd"], Json({{"integerValue", "22500000"}}));

  // Payments name the signed-in user and carry a bearer.
  Json other = {{"user_id", "someone-else"}, {"amount", 5.0}, {"is_auto_charge", false}};
  // 403 when user_id is not the token's user; 401 when no bearer is sent.
  EXPECT_EQ(call_sealed(cloud, "take_payment", other, token).status, 403);
  EXPECT_EQ(call_sealed(cloud, "get_payment_details", Json{{"user_id", uid}}).status, 401);

  // A test's own handler replaces the built-in one.
  cloud.on("take_payment", [](const FunctionCall& call) {
    FunctionReply r;
    r.status = 402;
    r.headers = {{"X-Reason", "scripted"}, {"Content-Type", "text/html"}};
    r.raw_body = "<html>" + call.payload["user_id"].get<std::string>() + "</html>";
    return r;
  });
  reply = call_sealed(cloud, "take_payment", charge, token);
  EXPECT_EQ(reply.status, 402);
  EXPECT_EQ(reply.body, "<html>" + uid + "</html>");
  // Four take_payment calls: the first charge, the second charge, the other user's, and this
  // scripted one.
  EXPECT_EQ(cloud.calls("take_payment").size(), 4u);
  // Four calls are already recorded, so this returns within the 1 ms limit.
  EXPECT_EQ(cloud.wait_for_calls("take_payment", 4, std::chrono::milliseconds(1)).size(), 4u);
}

TEST(LocalCloud, TwoProcessesAtOnceShareThePeers) {
  const CloudPeers& peers = cloud_peers();
  auto barrier = temp_dir();
  std::map<std::string, std::string> shared = {{"QUARVO_LOCAL_CLOUD_DIR", peers.dir}};
  // Both probes get the shared directory and wait at the barrier until both have arrived.
  Child a = spawn({LOCAL_CLOUD_PROBE, barrier.string(), "2"}, shared);
  Child b = spawn({LOCAL_CLOUD_PROBE, barrier.string(), "2"}, shared);
  auto [rc_a, out_a] = finish(a);
  auto [rc_b, out_b] = finish(b);
  std::filesystem::remove_all(barrier);
  ASSERT_EQ(rc_a, 0);
  ASSERT_EQ(rc_b, 0);
  Json ja = Json::parse(out_a), jb = Json::parse(out_b);
  for (const Json& j : {ja, jb}) {
    EXPECT_EQ(j["auth_host"], peers.auth_host);
    EXPECT_EQ(j["firestore_host"], peers.firestore_host);
    auto doc = read_document(j["document"].get<std::string>());
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["fields"]["user_id"]["stringValue"], j["user_id"]);
  }
  // Each probe signed up its own user and wrote its own document, yet both documents read back in
  // this process.
  EXPECT_NE(ja["user_id"], jb["user_id"]);
  EXPECT_NE(ja["document"], jb["document"]);
}

TEST(LocalCloud, ABinaryRunByHandStartsAndStopsItsOwnPeers) {
  const CloudPeers& shared = cloud_peers();
  // With QUARVO_LOCAL_CLOUD_DIR removed the probe starts its own emulators.
  auto [rc, out] = finish(spawn({LOCAL_CLOUD_PROBE}, {}, {"QUARVO_LOCAL_CLOUD_DIR"}));
  ASSERT_EQ(rc, 0);
  Json probe = Json::parse(out);
  std::string dir = probe["dir"].get<std::string>();
  EXPECT_TRUE(dir.starts_with("/tmp/quarvo-cloud-")) << dir;
  EXPECT_NE(probe["auth_host"], shared.auth_host);
  EXPECT_NE(probe["firestore_host"], shared.firestore_host);
  // On exit the probe removed its directory and left no process naming it.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(processes_naming(dir), "");
}

TEST(LocalCloud, StartReplacesStalePeersAndStopLeavesNoProcess) {
  auto dir = temp_dir();
  auto pids = [&] {
    std::string auth, firestore;
    std::ifstream(dir / "auth.pid") >> auth;
    std::ifstream(dir / "firestore.pid") >> firestore;
    return std::make_pair(auth, firestore);
  };
  // In /proc/<pid>/stat the state letter sits two characters after the last ')', e.g. "42 (java) S
  // 1 …" gives 'S'; an empty pid or unreadable file counts as not running.
  auto running = [](const std::string& pid) {  // a zombie has ended
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return !pid.empty() && close != std::string::npos && text.substr(close + 2, 1) != "Z";
  };

  // start writes auth.pid, firestore.pid and env into the directory.
  auto [rc, out] = finish(spawn({"bash", LOCAL_CLOUD_SCRIPT, "start", dir.string()}));
  ASSERT_EQ(rc, 0) << out;
  auto first = pids();
  EXPECT_TRUE(running(first.first));
  EXPECT_TRUE(running(first.second));

  // A second start on the same directory ends the first pair and starts a new one.
  std::tie(rc, out) = finish(spawn({"bash", LOCAL_CLOUD_SCRIPT, "start", dir.string()}));
  ASSERT_EQ(rc, 0) << out;
  auto second = pids();
  EXPECT_FALSE(running(first.first));
  EXPECT_FALSE(running(first.second));
  EXPECT_TRUE(running(second.first));
  EXPECT_TRUE(running(second.second));

  // The env file lists the auth emulator first, then the document emulator.
  std::ifstream env_file(dir / "env");
  std::string line;
  std::getline(env_file, line);
  EXPECT_TRUE(line.starts_with("FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:")) << line;
  std::getline(env_file, line);
  EXPECT_TRUE(line.starts_with("FIRESTORE_EMULATOR_HOST=127.0.0.1:")) << line;

  for (int round = 0; round < 2; ++round) {  // a second stop finds nothing to do
    std::tie(rc, out) = finish(spawn({"bash", LOCAL_CLOUD_SCRIPT, "stop", dir.string()}));
    EXPECT_EQ(rc, 0) << out;
  }
  EXPECT_EQ(processes_naming(dir.string()), "");
  // stop removes the env file.
  EXPECT_FALSE(std::filesystem::exists(dir / "env"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace test_support
