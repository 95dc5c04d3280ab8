/*
 * Tests the token functions and the login chain on a test node whose key-value store can be made
 * to fail. Tokens come either from GenerateJWTAccessToken or from HandToken, which signs arbitrary
 * headers and payloads with the node's own secret to reach cases the generator never produces.
 * Later tests send requests through ValidateLogin to check filter order, error texts and the
 * choice between session and bearer login. Held secrets, verified tokens and registered login
 * methods are process-wide, so some tests reset them midway.
 */
#include "framework/core/security/access_token.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/login_methods.h"
#include "framework/core/security/node_test_support.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;

// Turns standard Base64 into the URL form that tokens use: the padding goes, "+" becomes "-" and
// "/" becomes "_".
std::string B64URL(std::string_view bytes) {
  std::string out;
  lang::AppendBase64(out, bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token with any header, signed by HMAC with `md` (unsigned when null).
std::string HandToken(const std::string& header, const std::string& payload, const std::string& key,
                      const EVP_MD* md) {
  // The signature covers the encoded header and payload joined by the dot, not the raw JSON.
  std::string input = B64URL(header) + "." + B64URL(payload);
  std::string sig;
  if (md != nullptr) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &len);
    sig.assign(reinterpret_cast<const char*>(out), len);
  }
  // Without a digest `sig` is empty, so the token ends in a dot and still has three segments.
  return input + "." + B64URL(sig);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(lang::Now().time_since_epoch()).count();
}

class AccessTokenTest : public testing::NodeTest {
 protected:
  static UserSessionInfo Ann() {
    UserSessionInfo u;
    u.Provider = "native";
    u.Login = "ann";
    u.UserID = "u1";
    u.Roles = {"editor"};
    return u;
  }
  // An empty login gives a payload that can be signed correctly but names an incomplete user.
  static std::string Payload(const std::string& login, int64_t exp) {
    return lang::Sprintf(R"({"exp":%d,"provider":"native","login":"%s","roles":["x"],"userid":"u1"})", exp, login);
  }
  static std::string Secret() {
    auto s = GetSecret();
    // ASSERT macros can't be used in a function that returns a value, so a failure is recorded and
    // an empty string handed back.
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::string();
  }

};

TEST_F(AccessTokenTest, TokenRoundTripsWithExpiryADayAhead) {
  UserSessionInfo ann = Ann();
  const int64_t before = NowSeconds();
  auto reply = GenerateJWTAccessToken(ann);
  ASSERT_TRUE(reply.has_value()) << reply.error().Error();
  EXPECT_EQ(reply->at("status").AsString(), "ok");
  const int64_t expireIn = reply->at("expire_in").AsInt();
  // The clock is read before and after signing, so the expiry must lie between the two readings
  // plus 86400 seconds, however slow the run.
  EXPECT_GE(expireIn, before + 86400);
  EXPECT_LE(expireIn, NowSeconds() + 86400);
  EXPECT_TRUE(ann.LastLogin.Timestamp.has_value());

  auto claims = CheckAccessToken(reply->at("access_token").AsString(), "token is expired");
  ASSERT_TRUE(claims.has_value()) << claims.error().Error();
  EXPECT_EQ((*claims)->ExpiresAt, expireIn) << "exp and expire_in are the same instant";
  EXPECT_EQ((*claims)->Login, "ann");
  EXPECT_EQ((*claims)->Roles, std::vector<std::string>{"editor"});
  EXPECT_EQ((*claims)->UserAssignedPermission, nullptr);
}

TEST_F(AccessTokenTest, VerifiedTokenStillExpires) {
  // The fake clock lets the test pass the 24-hour lifetime without waiting.
  lang::FakeClock clock(lang::Now());
  UserSessionInfo ann = Ann();
  auto reply = GenerateJWTAccessToken(ann);
  ASSERT_TRUE(reply.has_value());
  const std::string token = reply->at("access_token").AsString();
  auto first = CheckAccessToken(token, "token is expired");
  ASSERT_TRUE(first.has_value());
  auto again = CheckAccessToken(token, "token is expired");
  ASSERT_TRUE(again.has_value());
  // Compares the shared pointers, not the claims: equality proves that the second call returned
  // the remembered object.
  EXPECT_EQ(*again, *first) << "a verified token is not parsed again";
  std::string tampered = token;
  // Changes the tenth character of the signature. An HS256 signature has 43 characters, and the
  // last carries two unused bits, so a change there might not alter the decoded bytes; this one
  // always does.
  char& mid = tampered[token.rfind('.') + 10];
  mid = mid == 'A' ? 'B' : 'A';
  EXPECT_FALSE(CheckAccessToken(tampered, "token is expired").has_value()) << "another text is verified anew";
  // One second past the lifetime. The first check below finds the remembered entry expired and
  // erases it; the second finds no entry and goes through full verification.
  clock.Advance(lang::Duration::Hours(24) + lang::Duration::Seconds(1));
  EXPECT_FALSE(CheckAccessToken(token, "token is expired").has_value());
  EXPECT_FALSE(CheckAccessToken(token, "token is expired").has_value()) << "nor once forgotten";
}

TEST_F(AccessTokenTest, SecretIsKeptSealedAndReadBack) {
  const std::string secret = Secret();
  ASSERT_EQ(secret.size(), 20u);
  for (char c : secret) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << secret;
  // GetSecret stores under the instance id, so this lookup relies on the test node's id being
  // "tok".
  auto stored = kv::GetValue(kSecretBucket, "tok");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->find(secret), std::string::npos) << "the secret is not stored in clear";
  // Drops the copy in memory, so the next call has to go back to the store; a newly made secret
  // would differ.
  internal::ResetSecretForTest();
  EXPECT_EQ(Secret(), secret) << "a restart reads the same secret";
}

TEST_F(AccessTokenTest, StoreFailureIsNotCached) {
  // The first secret has to be written before it can be used, so a failing write must fail both
  // GetSecret and the signing that depends on it.
  kv_->fail_writes = true;
  auto failed = GetSecret();
  EXPECT_FALSE(failed.has_value());
  UserSessionInfo ann = Ann();
  auto reply = GenerateJWTAccessToken(ann);
  ASSERT_FALSE(reply.has_value());
  // rfind from position 0 is a prefix test; the store's own error text follows and is not pinned.
  EXPECT_EQ(reply.error().Error().rfind("failed to get secret key: ", 0), 0u) << reply.error().Error();
  kv_->fail_writes = false;
  EXPECT_TRUE(GetSecret().has_value());
}

TEST_F(AccessTokenTest, TokenChecks) {
  // Signing with the node's real secret makes the header or the claims the reason for a refusal,
  // except in the "other key" case. RS256, for instance, carries a correct HMAC and must still
  // fail on its algorithm name.
  const std::string key = Secret();
  const int64_t later = NowSeconds() + 3600;
  struct {
    const char* name;
    std::string token;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"HS512", HandToken(R"({"alg":"HS512","typ":"JWT"})", Payload("ann", later), key, EVP_sha512()), ""},
      {"HS384", HandToken(R"({"alg":"HS384"})", Payload("ann", later), key, EVP_sha384()), ""},
      {"none", HandToken(R"({"alg":"none","typ":"JWT"})", Payload("ann", later), key, nullptr),
       "unexpected signing method: none"},
      {"RS256", HandToken(R"({"alg":"RS256","typ":"JWT"})", Payload("ann", later), key, EVP_sha256()),
       "unexpected signing method: RS256"},
      {"other key", HandToken(R"({"alg":"HS256"})", Payload("ann", later), "not-the-secret", EVP_sha256()), "?"},
      {"expired", HandToken(R"({"alg":"HS256"})", Payload("ann", NowSeconds() - 10), key, EVP_sha256()), "?"},
      {"no exp",
       HandToken(R"({"alg":"HS256"})", R"({"provider":"native","login":"ann","userid":"u1"})", key, EVP_sha256()),
       "token is expired"},
      {"future iat",
       HandToken(R"({"alg":"HS256"})",
                 lang::Sprintf(R"({"exp":%d,"iat":%d,"provider":"p","login":"l","userid":"u"})", later, later), key,
                 EVP_sha256()),
       "?"},
      {"two segments", "abc.def", "?"},
      {"bad base64", "a+b.c.d", "?"},
  };
  for (const auto& c : cases) {
    auto got = CheckAccessToken(c.token, "token is expired");
    if (c.wantErr.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted token.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Error();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // "?" stands for a refusal whose wording is left open.
    if (c.wantErr != "?") {
      EXPECT_EQ(got.error().Error(), c.wantErr) << c.name;
    }
  }
}

TEST_F(AccessTokenTest, TokenWithoutLoginRaisesInvalidUser) {
  // Signature and expiry are both good, so the check gets as far as the user and must throw
  // instead of returning an error.
  const std::string token =
      HandToken(R"({"alg":"HS256"})", Payload("", NowSeconds() + 60), Secret(), EVP_sha256());
  try {
    (void)CheckAccessToken(token, "token is expired");
    // Reached only if nothing was thrown; FAIL also leaves the test.
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    ASSERT_NE(p.Error(), nullptr);
    EXPECT_EQ(errors::HTTPCode(p.Error()), 400);
    EXPECT_NE(p.Text().find("invalid user"), std::string::npos) << p.Text();
  }
}

// The scheme is case-sensitive and must be followed by exactly one token. A missing header has its
// own error text, apart from the one for a malformed header.
TEST_F(AccessTokenTest, BearerHeaderForms) {
  struct {
    const char* header;
    const char* want;
  } cases[] = {
      {nullptr, "Authorization not found"},
      {"bearer abc", "authorization header is invalid"},
      {"Bearer a b", "authorization header is invalid"},
      {"Bearer", "authorization header is invalid"},
      {"Basic abc", "authorization header is invalid"},
  };
  for (const auto& c : cases) {
    httpserver::Request r;
    if (c.header) r.Header.Set("Authorization", c.header);
    httpserver::ResponseRecorder w;
    AuthFilterResult got = BearerTokenLogin(w, r);
    ASSERT_FALSE(got) << (c.header ? c.header : "absent");
    EXPECT_EQ(got.error().Error(), c.want) << (c.header ? c.header : "absent");
  }
}

TEST_F(AccessTokenTest, ChainRunsByPriorityLastRegisteredFirst) {
  std::vector<std::string> order;
  auto decline = [&order](std::string name) {
    // `name` is captured by value because the parameter is gone when the filter runs; `order`
    // lives in the test body and outlasts the calls.
    return [&order, name](httpserver::ResponseWriter&, const httpserver::Request&) {
      order.push_back(name);
      return AuthFilterResult(lang::Fail(lang::NewError(name + " declined")));
    };
  };
  RegisterHTTPAuthFilterProviderWithPriority("ten", decline("ten"), 10);
  RegisterHTTPAuthFilterProviderWithPriority("twenty-first", decline("twenty-first"), 20);
  RegisterHTTPAuthFilterProviderWithPriority("twenty-second", decline("twenty-second"), 20);
  httpserver::Request r;
  httpserver::ResponseRecorder w;
  auto got = ValidateLogin(w, r);
  ASSERT_FALSE(got.has_value());
  // Lower priorities run first, and among equals the latest registered goes first, so
  // "twenty-second" precedes "twenty-first".
  EXPECT_EQ(order, (std::vector<std::string>{"ten", "twenty-second", "twenty-first"}));
  // Every filter declined, and the error reported is that of the last one asked.
  EXPECT_EQ(got.error().Error(), "invalid user info: twenty-first declined");

  // Removes the three declining filters, so that the result below comes from "quiet" alone: no
  // user and no error reads as "<nil>".
  internal::ResetLoginMethodsForTest();
  RegisterHTTPAuthFilterProviderWithPriority(
      "quiet", [](httpserver::ResponseWriter&, const httpserver::Request&) { return AuthFilterResult(nullptr); }, 1);
  EXPECT_EQ(ValidateLogin(w, r).error().Error(), "invalid user info: <nil>");
}

TEST_F(AccessTokenTest, SessionLoginWinsOverBearer) {
  // Installs the real login methods. The spy's priority of 15 falls between session login and
  // bearer login, so it runs only when the session gives no user.
  RegisterLoginMethods();
  bool bearerCalled = false;
  RegisterHTTPAuthFilterProviderWithPriority(
      "spy",
      [&bearerCalled](httpserver::ResponseWriter&, const httpserver::Request&) {
        bearerCalled = true;
        return AuthFilterResult(nullptr);
      },
      15);
  UserSessionInfo ann = Ann();
  httpserver::Request first;
  httpserver::ResponseRecorder loginReply;
  auto reply = AddUserToSession(loginReply, first, &ann);
  ASSERT_TRUE(reply.has_value()) << reply.error().Error();
  auto cookies = loginReply.Header().Values("Set-Cookie");
  ASSERT_FALSE(cookies.empty());

  httpserver::Request next;
  // A browser sends back just the name=value pair, so the attributes after the first ";" are cut
  // off.
  next.Header.Set("Cookie", cookies.back().substr(0, cookies.back().find(';')));
  // A useless bearer token comes along to show that the session decides before this header
  // matters.
  next.Header.Set("Authorization", "Bearer not-a-token");
  httpserver::ResponseRecorder w;
  auto user = ValidateLogin(w, next);
  ASSERT_TRUE(user.has_value()) << user.error().Error();
  EXPECT_EQ((*user)->GetKey(), "native-ann-u1");
  EXPECT_FALSE(bearerCalled);

  // Without a cookie the chain passes the spy, which declines, and goes on to the bearer login.
  httpserver::Request bearer;
  bearer.Header.Set("Authorization", "Bearer " + reply->at("access_token").AsString());
  auto viaBearer = ValidateLogin(w, bearer);
  ASSERT_TRUE(viaBearer.has_value()) << viaBearer.error().Error();
  EXPECT_TRUE(bearerCalled);
  EXPECT_THROW(AddUserToSession(w, bearer, nullptr), lang::Panic);
}

}  // namespace
}  // namespace framework::core::security
