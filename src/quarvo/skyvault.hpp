#pragma once

// Client of the cloud backend: its HTTP functions (with sealed request
// bodies), the identity and token services, and the document database.
//
// The REST calls catch nothing: transport failures (http::ConnectError,
// http::TimeoutError, http::Error), replies outside 2xx (http::StatusError,
// carrying status, headers and body) and bodies that are not JSON
// (nlohmann::json::parse_error) reach the caller unchanged. Each call opens
// its own HTTP client and closes it on every way out; nothing is cached.
//
// In builds for the local cloud (QUARVO_LOCAL_CLOUD), the emulator variables
// of Google's client libraries point the calls at local services over plain
// HTTP: FIREBASE_AUTH_EMULATOR_HOST (identity and token services),
// FIRESTORE_EMULATOR_HOST (document database) and FUNCTIONS_EMULATOR_HOST
// (cloud functions, reached as http://HOST/<project id>/<region>/<function>).
// Only loopback hosts are honoured; any other value, and every value in other
// builds, is ignored with a warning in the log.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::skyvault {

using Json = nlohmann::ordered_json;

// A failure of the client itself: no stored token to send, or a request body
// that could not be sealed. Nothing was sent.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Error() override;
};

// ---- Cloud functions ----

struct TriggerOptions {
  // Send the user's identity token as a bearer token.
  bool use_auth_token = false;
  // An explicit token, sent unchanged instead of the stored one (only with use_auth_token).
  std::optional<std::string> id_token = std::nullopt;
  // Merged after the credential and bearer headers; a header of exactly the same
  // name replaces the earlier value. The encryption marker is set after them.
  std::optional<http::Headers> additional_headers = std::nullopt;
  // Applied to each phase (connecting, sending, each wait for reply data); the
  // whole call may take this long or the HTTP client's default deadline
  // (http::DEFAULT_TIMEOUT), whichever is longer.
  double timeout_seconds = 30.0;
  // Seal the body to the backend's key; false sends plain JSON.
  bool encrypt = true;
};

// POSTs `payload` to the cloud function `skyvault_function` and returns the parsed reply.
aio::Task<Json> trigger_function(std::string skyvault_function, Json payload, TriggerOptions options = {});

// "https://<region>-<project id><functions domain>", no trailing slash.
std::string get_functions_base_url();

// ---- Identity token ----

// Refreshes the stored identity token when fewer than 300 seconds of it remain.
// A failed refresh prints one red line and clears the sign-in (identity token,
// user id, refresh token). Raises only when no session record exists, and
// passes cancellation through. Callers that find the same refresh token expiring
// at the same time share one request.
aio::Task<void> ensure_valid_token();

// The token's "exp" claim in seconds since the epoch; 0 when it cannot be read.
long long get_token_expiry(const std::string& token);

// One token-service request; returns the parsed reply.
aio::Task<Json> refresh_id_token(std::string refresh_token);

// ---- Identity service and account provisioning ----

aio::Task<Json> auth_sign_in(std::string email, std::string password);
aio::Task<Json> auth_sign_up(std::string email, std::string password);
// The first user record the service lists for the token; std::invalid_argument
// "No user data found for the provided idToken." when there is none.
aio::Task<Json> get_auth_user_data(std::string id_token);
aio::Task<Json> verify_email(std::string id_token);
aio::Task<Json> send_password_reset_email(std::string email);
// Asks the backend to initialise the signed-in user's account; true when it is
// ready, std::runtime_error otherwise.
aio::Task<bool> ensure_user_account(std::string id_token);

// ---- Document database ----

// "https://<host>/v1/projects/<project id>/databases/(default)/documents".
std::string get_firestore_base_url();

aio::Task<Json> get_document(std::string document_path, std::string id_token);
// `document_id` null or empty lets the service choose the id.
aio::Task<Json> create_document(std::string collection, std::optional<std::string> document_id, Json data,
                                std::string id_token);
// Replaces exactly the top-level fields of `data` (at least one; an empty map
// raises std::invalid_argument before anything is sent).
aio::Task<Json> update_document(std::string document_path, Json data, std::string id_token);
// Replaces the document's whole field set by `data`.
aio::Task<Json> overwrite_document(std::string document_path, Json data, std::string id_token);
aio::Task<Json> delete_document(std::string document_path, std::string id_token);

namespace detail {

// The sealed body of a cloud-function call: base64 of crypto_box_seal of the
// payload's compact ASCII JSON text, sealed to `server_public_key_b64`
// (the build's key when omitted). Raises Error "Failed to encrypt request payload: ...".
std::string _sealed_box_encrypt(const Json& payload);
std::string _sealed_box_encrypt(const Json& payload, const std::string& server_public_key_b64);

// The query that names the top-level keys of `data` as the fields to update.
std::string update_mask(const Json& data);

// `value` ("host", "host:port", "[IPv6]", "[IPv6]:port" or a bare IPv6
// address) as a URL's authority when its host is a loopback address
// (127.0.0.0/8, ::1, localhost); none for any other host or a bad port.
std::optional<std::string> loopback_authority(std::string_view value);

// Whether this build honours the emulator variables (QUARVO_LOCAL_CLOUD).
bool local_cloud_build();

}  // namespace detail

}  // namespace quarvo::skyvault

QUARVO_EXPORT_END
