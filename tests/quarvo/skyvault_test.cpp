// Offline parts of the cloud client: sealed bodies, token expiry, addresses.

#include "quarvo/skyvault.hpp"

#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/env.hpp"
#include "quarvo/skyvault_settings.hpp"

namespace sv = quarvo::skyvault;
using sv::Json;

namespace {

std::string b64(const std::string& bytes, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // sodium_base64_ENCODED_LEN counts a terminating NUL that sodium_bin2base64 writes, so the last
  // byte is dropped to leave only the encoded characters.
  out.resize(out.size() - 1);
  return out;
}

std::string b64_no_padding(const std::string& bytes) {
  std::string out = b64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// Each instance draws a fresh crypto_box key pair. It is only built as a member of the SealedBody
// fixture, whose suite setup has already run sodium_init.
struct KeyPair {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  KeyPair() { crypto_box_keypair(pk, sk); }
  std::string public_b64() const { return b64(std::string(reinterpret_cast<const char*>(pk), sizeof pk), 1); }

  // Opens a body made by _sealed_box_encrypt; nullopt when it does not open.
  std::optional<std::string> open(const std::string& body) const {
    // Decoded output is never longer than the encoded text, so a buffer of body.size() bytes is
    // enough; len receives the real decoded length.
    std::string sealed(body.size(), '\0');
    size_t len = 0;
    // Decodes with the padded original alphabet and no ignored characters, so URL-safe or unpadded
    // bodies fail here and yield nullopt.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), body.data(), body.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return std::nullopt;
    }
    // Anything shorter than the seal overhead cannot be a sealed box; the check also keeps the
    // subtraction on the next line from wrapping below zero.
    if (len < crypto_box_SEALBYTES) return std::nullopt;
    std::string plain(len - crypto_box_SEALBYTES, '\0');
    // Opening needs both halves of the key pair and fails on a wrong key or any altered byte.
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                             reinterpret_cast<const unsigned char*>(sealed.data()), len, pk, sk) != 0) {
      return std::nullopt;
    }
    return plain;
  }
};

class SealedBody : public ::testing::Test {
 protected:
  // sodium_init returns 0 on first use and 1 if already initialised, so >= 0 accepts both and only
  // a failure (-1) stops the suite.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  KeyPair keys;
};

TEST_F(SealedBody, EmptyPayloadOpensToTheEmptyObject) {
  std::string body = sv::detail::_sealed_box_encrypt(Json::object(), keys.public_b64());
  // Worked number: "{}" is 2 bytes, plus crypto_box_SEALBYTES (48) gives 50 bytes; 50 = 3*16 + 2,
  // so base64 needs 17 groups, 68 characters.
  EXPECT_EQ(body.size(), 68u);  // 4 * ceil((2 + 48) / 3)
  // The 2 leftover bytes of the 50 fill a final group with exactly one '=' of padding, which this
  // and the next check pin down.
  EXPECT_EQ(body.back(), '=');
  EXPECT_NE(body[body.size() - 2], '=');
  EXPECT_EQ(keys.open(body), "{}");
}

TEST_F(SealedBody, PlainTextIsCompactAsciiJsonInInsertionOrder) {
  Json payload = Json::object();
  payload["z"] = "caf\xc3\xa9";
  payload["a"] = Json::array({1, 2.5, true, nullptr});
  payload["emoji"] = "\xf0\x9f\x98\x80";
  payload["nested"] = Json{{"k", "v"}};
  std::string body = sv::detail::_sealed_box_encrypt(payload, keys.public_b64());
  auto plain = keys.open(body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"z":"caf\u00e9","a":[1,2.5,true,null],"emoji":"\ud83d\ude00","nested":{"k":"v"}})");
  // 4 * ((n + 48 + 2) / 3) is 4 * ceil((n + 48) / 3), the padded base64 length of the sealed bytes
  // for an n-byte plain text.
  EXPECT_EQ(body.size(), 4 * ((plain->size() + 48 + 2) / 3));
  // A fresh ephemeral key each time.
  EXPECT_NE(sv::detail::_sealed_box_encrypt(payload, keys.public_b64()), body);
}

// Every failure is raised as sv::Error with one shared prefix. A key must decode to exactly 32
// bytes, so 31, 33 and the empty key all give the length message. For undecodable keys and bad
// text only the prefix is checked.
TEST_F(SealedBody, BadKeysAndPayloadsGiveTheEncryptionError) {
  const std::string prefix = "Failed to encrypt request payload: ";
  auto error_of = [](const Json& payload, const std::string& key) -> std::string {
    try {
      sv::detail::_sealed_box_encrypt(payload, key);
    } catch (const sv::Error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of(Json::object(), b64(std::string(31, 'k'), 1)),
            prefix + "Invalid server public key length; expected 32 bytes");
  EXPECT_EQ(error_of(Json::object(), b64(std::string(33, 'k'), 1)),
            prefix + "Invalid server public key length; expected 32 bytes");
  EXPECT_EQ(error_of(Json::object(), ""), prefix + "Invalid server public key length; expected 32 bytes");
  EXPECT_TRUE(error_of(Json::object(), "not base64!").starts_with(prefix));
  Json bad_text = Json::object();
  // The bytes 0xff 0xfe are not valid UTF-8, so the payload cannot be turned into JSON text; that
  // failure must surface with the same prefix.
  bad_text["t"] = std::string("\xff\xfe");
  EXPECT_TRUE(error_of(bad_text, keys.public_b64()).starts_with(prefix));
}

TEST(SealedBodyBuildKey, TheBuildsKeyIsUsedWhenNoneIsGiven) {
  std::string key(quarvo::env::SEALED_BOX_SERVER_PUBLIC_KEY_B64);
  // A 32-byte key is 44 characters of padded base64 (4 * ceil(32 / 3)), so any other length means
  // the build carries no usable key.
  if (key.size() != 44) GTEST_SKIP() << "this build has no backend key";
  EXPECT_EQ(sv::detail::_sealed_box_encrypt(Json::object()).size(), 68u);
}

std::string token_with_claims(const std::string& claims_json) {
  // An unsigned token: the header and claims are unpadded base64url, and the signature segment is
  // left empty.
  return b64_no_padding(R"({"alg":"none","typ":"JWT"})") + "." + b64_no_padding(claims_json) + ".";
}

TEST(TokenExpiry, ReadsTheExpClaim) {
  struct Case {
    std::string token;
    long long expected;
  };
  // Numeric exp is truncated toward zero (99.9 to 99, -99.9 to -99), and a string of digits is
  // parsed. Every other shape gives 0: non-numeric strings, a missing claim, non-object or
  // unparsable claims, 20000 levels of nesting, and a token without exactly three segments. A
  // claims segment that cannot be base64 also gives 0.
  const Case cases[] = {
      {token_with_claims(R"({"exp":1700000000})"), 1700000000},
      {token_with_claims(R"({"exp":99.9})"), 99},
      {token_with_claims(R"({"exp":-99.9})"), -99},
      {token_with_claims(R"({"exp":"1234"})"), 1234},
      {token_with_claims(R"({"exp":"12x"})"), 0},
      {token_with_claims(R"({"iat":5})"), 0},
      {token_with_claims(R"([1,2])"), 0},
      {token_with_claims("not json"), 0},
      {token_with_claims(std::string(20000, '[') + std::string(20000, ']')), 0},
      {token_with_claims(R"({"exp":[1]})"), 0},
      {"only.two", 0},
      {"a.b.c.d", 0},
      {"", 0},
      {"x.!!!!.y", 0},
      {"x.a.y", 0},  // 4k+1 characters cannot be base64
  };
  for (const auto& c : cases) EXPECT_EQ(sv::get_token_expiry(c.token), c.expected) << c.token;
}

TEST(TokenExpiry, PaddingIsRestoredForEveryLength) {
  // Claims whose base64url forms have lengths 4k, 4k+2 and 4k+3.
  for (std::string claims : {R"({"exp":12})", R"({"exp":123})", R"({"exp":1234})", R"({"exp":12345})"}) {
    std::string segment = b64_no_padding(claims);
    // Strips the 7-character {"exp": prefix and the closing brace; for {"exp":12}, size 10,
    // substr(7, 2) is "12".
    long long expected = std::stoll(claims.substr(7, claims.size() - 8));
    EXPECT_EQ(sv::get_token_expiry("h." + segment + ".s"), expected) << segment.size() % 4;
  }
  // Invalid UTF-8 in the claims.
  EXPECT_EQ(sv::get_token_expiry("h." + b64_no_padding("{\"exp\":1,\"x\":\"\xff\"}") + ".s"), 0);
}

class Addresses : public ::testing::Test {
 protected:
  // Clears both emulator variables so each test starts from the cloud addresses, keeping any
  // values that were set so TearDown can put them back.
  void SetUp() override {
    for (const char* v : {"FUNCTIONS_EMULATOR_HOST", "FIRESTORE_EMULATOR_HOST"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::unsetenv("FUNCTIONS_EMULATOR_HOST");
    ::unsetenv("FIRESTORE_EMULATOR_HOST");
    // Only variables that existed before the test are restored; ones that were unset stay unset
    // after the unsetenv calls above.
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Addresses, FunctionsAndDocumentBasesFollowTheSettingsAndEmulators) {
  namespace st = quarvo::skyvault_settings;
  const std::string functions =
      "https://" + st::SKYVAULT_REGION + "-" + st::SKYVAULT_PROJECT_ID + ".cloudfunctions.net";
  const std::string documents =
      "https://firestore.googleapis.com/v1/projects/" + st::SKYVAULT_PROJECT_ID + "/databases/(default)/documents";
  EXPECT_EQ(sv::get_functions_base_url(), functions);
  EXPECT_EQ(sv::get_firestore_base_url(), documents);
  ::setenv("FUNCTIONS_EMULATOR_HOST", "127.0.0.1:5001", 1);
  ::setenv("FIRESTORE_EMULATOR_HOST", "127.0.0.1:8181", 1);
  // Only a local cloud build honours the emulator variables, and then only with plain HTTP to the
  // loopback host.
  if (sv::detail::local_cloud_build()) {
    EXPECT_EQ(sv::get_functions_base_url(),
              "http://127.0.0.1:5001/" + st::SKYVAULT_PROJECT_ID + "/" + st::SKYVAULT_REGION);
    EXPECT_EQ(sv::get_firestore_base_url(),
              "http://127.0.0.1:8181/v1/projects/" + st::SKYVAULT_PROJECT_ID + "/databases/(default)/documents");
  } else {
    // Other builds never leave the cloud services.
    EXPECT_EQ(sv::get_functions_base_url(), functions);
    EXPECT_EQ(sv::get_firestore_base_url(), documents);
  }
  // A host elsewhere is never reached over plain HTTP.
  for (const char* host : {"10.0.0.5:5001", "emulator.example.com:8080", "127.0.0.1.example.com:80",
                           "127.0.0.1@example.com", "127.0.0.1:80/../x"}) {
    SCOPED_TRACE(host);
    ::setenv("FUNCTIONS_EMULATOR_HOST", host, 1);
    ::setenv("FIRESTORE_EMULATOR_HOST", host, 1);
    EXPECT_EQ(sv::get_functions_base_url(), functions);
    EXPECT_EQ(sv::get_firestore_base_url(), documents);
  }
}

TEST(LoopbackAuthority, OnlyLoopbackHostsWithAValidPortPass) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"127.0.0.1:5001", "127.0.0.1:5001"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.255.3.4:1", "127.255.3.4:1"},
      {"localhost:8080", "localhost:8080"},
      {"LocalHost", "LocalHost"},
      {"[::1]:9099", "[::1]:9099"},
      {"[::1]", "[::1]"},
      {"::1", "[::1]"},
      {"[0:0:0:0:0:0:0:1]:80", "[0:0:0:0:0:0:0:1]:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      // Other hosts.
      {"128.0.0.1:5001", std::nullopt},
      {"10.0.0.1:5001", std::nullopt},
      {"0.0.0.0:5001", std::nullopt},
      {"192.168.1.127:80", std::nullopt},
      {"example.com:443", std::nullopt},
      {"localhost.example.com:80", std::nullopt},
      {"127.0.0.1.example.com", std::nullopt},
      {"[::2]:80", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"[::1%lo]:80", std::nullopt},
      // Forms a URL parser reads differently.
      {"127.1:80", std::nullopt},
      {"0177.0.0.1:80", std::nullopt},
      {"127.000.0.1:80", std::nullopt},
      {"2130706433:80", std::nullopt},
      {"127.0.0.1@example.com", std::nullopt},
      {"example.com@127.0.0.1", std::nullopt},
      {"127.0.0.1:80@example.com", std::nullopt},
      {"127.0.0.1/x", std::nullopt},
      {"127.0.0.1:80/x", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      // Bad ports.
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:123456", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"localhost:8o", std::nullopt},
      {"[::1]:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, authority] : cases) EXPECT_EQ(sv::detail::loopback_authority(value), authority) << value;
}

TEST(UpdateMask, NamesTheTopLevelKeysInOrder) {
  Json data = Json::object();
  data["b"] = Json{{"stringValue", "x"}};
  data["a"] = Json{{"integerValue", "1"}};
  data["c"] = Json{{"booleanValue", false}};
  // One fieldPaths term per top-level key, in insertion order rather than sorted order.
  EXPECT_EQ(sv::detail::update_mask(data), "updateMask.fieldPaths=b&updateMask.fieldPaths=a&updateMask.fieldPaths=c");
  // A name cannot add terms of its own to the query.
  EXPECT_EQ(sv::detail::update_mask(Json{{"x&updateMask.fieldPaths=y", 1}}),
            "updateMask.fieldPaths=x%26updateMask.fieldPaths%3Dy");
}

}  // namespace
