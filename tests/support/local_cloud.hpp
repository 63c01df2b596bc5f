#pragma once

// The local cloud of the tests: the identity and document emulators that a
// ctest run shares (started once by the local_cloud fixture, or by the first
// cloud_peers() of a test binary run by hand), blocking helpers over their
// REST APIs, and FunctionsStandIn, our own stand-in for the deployment's
// cloud functions.
//
// Every test process shares the emulators with the others running at the
// same time: use unique_email() and unique_id() for accounts and documents,
// and never wipe the emulators.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

using Json = nlohmann::ordered_json;

struct CloudPeers {
  std::string auth_host;       // "127.0.0.1:<port>", as FIREBASE_AUTH_EMULATOR_HOST
  std::string firestore_host;  // "127.0.0.1:<port>", as FIRESTORE_EMULATOR_HOST
  std::string project_id;      // "demo-test"
  std::string dir;             // the directory holding the peers' env, pid and log files
};

// The peers could not be had; the message says why.
class CloudUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply of an emulator outside 2xx, or no reply at all (status 0).
class EmulatorError : public std::runtime_error {
 public:
  EmulatorError(const std::string& what, int status, std::string body)
      : std::runtime_error(what), status(status), body(std::move(body)) {}
  int status;
  std::string body;
};

// The shared peers, found through $QUARVO_LOCAL_CLOUD_DIR/env; when that
// variable is unset they are started into a temporary directory and stopped
// at process exit. Sets FIREBASE_AUTH_EMULATOR_HOST and FIRESTORE_EMULATOR_HOST.
// Throws CloudUnavailable (which fails the calling test) when they cannot be had.
const CloudPeers& cloud_peers();

// Text unique across the processes of a run: "<prefix>-<pid>-<count>-<random>",
// lower-case letters, digits and "-" (fit for document ids).
std::string unique_id(std::string_view prefix = "t");
// A fresh e-mail address "<unique id>@example.com".
std::string unique_email(std::string_view tag = "user");

// accounts:signUp on the Auth emulator; its reply (idToken, refreshToken,
// localId, email, expiresIn). EmulatorError when refused.
Json sign_up(const std::string& email, const std::string& password = "secret123");
// Disables the account (sign-in, refresh and the stand-in then refuse it).
void disable_user(const std::string& local_id);
// An unsigned identity token ({"alg":"none","typ":"JWT"}, empty signature) with
// these claims, as the Auth emulator issues them.
std::string unsigned_jwt(const Json& claims);
// An unsigned identity token of the emulator's shape for `user_id`, expiring
// at `exp` (seconds since the epoch); for expiry tests.
std::string unsigned_id_token(const std::string& user_id, std::int64_t exp);

// The outcome of checking an identity token with the Auth emulator (accounts:lookup).
struct TokenCheck {
  std::optional<std::string> user_id;  // set when the token is valid
  std::string error;                   // the emulator's reason otherwise ("TOKEN_EXPIRED", "USER_DISABLED", ...)
};
TokenCheck verify_id_token(const std::string& id_token);

// Firestore documents by path below ".../documents/" ("billing/<user id>";
// ids of letters, digits, "-", "_" and "."), read and written with
// administrator rights. read_document gives the raw
// document JSON, or none when it does not exist.
std::optional<Json> read_document(const std::string& path);
// Replaces the document's fields (creating it when missing); `fields` maps each
// field name to a typed value ({"balance_musd": {"integerValue": "0"}}).
Json write_document(const std::string& path, const Json& fields);

// Opens a sealed body as the backend does: standard base64 of a libsodium
// sealed box to the test key pair. Throws std::runtime_error with the reason.
std::string open_sealed_body(std::string_view body);

// One request received by the stand-in, as it arrived.
struct FunctionCall {
  std::string function;  // "ensure_user_account"; empty when the path names none
  std::string method;
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // raw bytes
  bool sealed = false;                                       // X-Quarvo-Encrypted was "true"
  std::optional<std::string> plain_text;                     // the opened (or plain) body text
  Json payload;                                              // the parsed request; null when it did not parse
  std::optional<std::string> bearer;                         // the token after "Bearer "
  std::optional<std::string> user_id;                        // the verified bearer's user id
  int status = 0;                                            // the status answered
  std::string refusal;                                       // why the stand-in refused it; empty when a handler ran

  // The value of the first header with this name (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers with this name arrived.
  std::size_t header_count(std::string_view name) const;
};

struct FunctionReply {
  int status = 200;
  Json body = Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> raw_body;  // sent as it is, in place of `body`, when set
};

// A reply of `status` with a JSON body.
FunctionReply json_reply(int status, Json body);

using FunctionHandler = std::function<FunctionReply(const FunctionCall&)>;

// The deployment's cloud functions on 127.0.0.1:<free port>, served by
// cpp-httplib on its own threads; FUNCTIONS_EMULATOR_HOST points at it for the
// stand-in's lifetime. For every POST /<project>/<region>/v1_19_<name> it
// records the call, refuses a wrong client credential (401), opens a sealed
// body (400 when it does not open) or parses a plain one, checks a bearer
// token with the Auth emulator (401 when refused), then runs the function's
// handler. An unknown function gives 404.
//
// Built-in functions, replaced with on():
//   ensure_user_account  needs a verified bearer; creates "billing/<uid>" with
//                        balance_musd 0 when missing; {"success": true, "payload": {"user_id": uid}}
//   get_payment_details  needs a verified bearer and "user_id" equal to it; opens a
//                        checkout session: {"success": true, "payload": {"session_url": url}};
//                        a GET of that url (or complete_checkout) saves a card and, when
//                        the request had an "amount", credits it
//   take_payment         needs a verified bearer, "user_id", "amount" > 0 and
//                        "is_auto_charge"; else credits balance_musd and answers
//                        {"success": true, "payload": {"balance": dollars, "response_code": null}}.
//                        Refusals are {"success": false, "payload": {"response_code": code, "balance": b}}:
//                        400 "missing_payment_details" without a saved card; 429 "cooldown" for an
//                        automatic payment within env::AUTO_CHARGE_COOLDOWN_SECONDS of the last
//                        one ("last_auto_charge_at" of the billing document); with the card
//                        DECLINED_CARD 402 "card_error", PROCESSOR_FAILURE_CARD 502
//                        "stripe_error", LEDGER_FAILURE_CARD 500 "pending_balance" (nothing
//                        credited). One payment per user at a time: a payment made while
//                        another runs waits for it and answers {"success": true, "payload":
//                        {"balance": b, "response_code": "waited"}} without charging, or 409
//                        "wait_timeout" when the wait outlasts set_payment_wait_timeout.
//   analytics            {"success": true}
// Balances and cards live in the billing documents of the Firestore emulator,
// where the product reads them.
// Saved cards whose charges take_payment refuses.
inline constexpr const char* DECLINED_CARD = "pm_card_chargeDeclined";
inline constexpr const char* PROCESSOR_FAILURE_CARD = "pm_card_processingError";
inline constexpr const char* LEDGER_FAILURE_CARD = "pm_card_ledgerFailure";

class FunctionsStandIn {
 public:
  FunctionsStandIn();
  ~FunctionsStandIn();
  FunctionsStandIn(const FunctionsStandIn&) = delete;
  FunctionsStandIn& operator=(const FunctionsStandIn&) = delete;

  // Installs the handler of one function name, replacing any before it.
  void on(const std::string& function, FunctionHandler handler);

  std::vector<FunctionCall> calls() const;
  std::vector<FunctionCall> calls(std::string_view function) const;
  // Waits until `count` calls of `function` have been answered (for calls
  // made in the background) and returns them; fewer when the time runs out.
  std::vector<FunctionCall> wait_for_calls(std::string_view function, std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const std::string& host() const;  // "127.0.0.1:<port>"
  // "http://127.0.0.1:<port>/<project>/<region>/v1_19_<function>"
  std::string url(std::string_view function) const;

  // Saves a card for the user in "billing/<uid>" (stripe_customer_id "cus_...",
  // stripe_payment_method_id `payment_method`, or a fresh "pm_..." when empty).
  void save_card(const std::string& user_id, const std::string& payment_method = "");
  // How long each charge takes at the processor (none by default).
  void set_payment_delay(std::chrono::milliseconds delay);
  // How long a payment waits for another of the same user (default
  // env::AUTO_TOPUP_WAIT_TIMEOUT_SECONDS).
  void set_payment_wait_timeout(std::chrono::milliseconds timeout);
  // Completes a checkout session as the hosted page would; false for an
  // unknown or already completed session.
  bool complete_checkout(const std::string& session_url);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace test_support
