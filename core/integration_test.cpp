/*
 * Tests the guest login by integration header against an in-memory ORM, and the sealing of secrets
 * inside a model provider record. The login fixture stores integrations as raw JSON, so each case
 * also passes through record decoding before the filter sees it. The secret fixture supplies a
 * fixed key in place of the key store. Both change process-wide state, which their destructors put
 * back, so tests sharing the process do not see each other's set-up.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/encrypted_string.h"
#include "core/integration.h"
#include "core/model_provider.h"
#include "core/users_test_support.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/permission.h"
#include "framework/lib/httpserver/recorder.h"

namespace core {
namespace {

namespace httpserver = framework::lib::httpserver;
namespace errors = framework::core::errors;

class IntegrationLoginTest : public ::testing::Test {
 protected:
  // The registries are emptied before the backend is registered, so that nothing left by an
  // earlier test answers the reads. The users are u42 and mallory without roles and boss as an
  // administrator; any other name, such as "ghost", does not exist.
  IntegrationLoginTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    security::RegisterPermissionsToRole(kWidgetRole, {"ruvo#integration_test/search"});
    security::RegisterAuthenticationProvider(
        "fixed", std::make_shared<testing::FixedUsers>(std::map<std::string, std::vector<std::string>>{
                     {"u42", {}}, {"mallory", {}}, {"boss", {"admin"}}}));
  }
  ~IntegrationLoginTest() override {
    orm::internal::ResetRegistriesForTest();
    security::internal::ResetBackendsForTest();
  }

  void Store(const std::string& id, const std::string& json) { backend_->Put("integration", id, json); }

  security::AuthFilterResult Login(const std::string& header) {
    httpserver::Request r;
    // An empty argument stands for a request without the header.
    if (!header.empty()) r.Header.Set(kIntegrationHeader, header);
    httpserver::ResponseRecorder w;
    return ValidateLoginByIntegrationHeader(w, r);
  }

  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

TEST_F(IntegrationLoginTest, GuestActsAsRunAsWithTheWidgetRole) {
  Store("w1", R"({"id":"w1","enabled":true,"guest":{"enabled":true,"run_as":"u42"},"_system":{"owner_id":"u42"}})");
  auto got = Login("w1");
  ASSERT_TRUE(got) << got.error().Error();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->UserID, "u42");
  EXPECT_EQ((*got)->Login, "u42");
  EXPECT_EQ((*got)->Provider, "default_native_auth_backend");
  EXPECT_EQ((*got)->Roles, std::vector<std::string>{"widget"});
  security::UserClaims copy = **got;  // the getters are not const
  EXPECT_EQ(copy.GetStringOrDefault("integration", ""), "w1");
  ASSERT_NE((*got)->UserAssignedPermission, nullptr);
  // The run_as user's own rights do not show up: the one key is what the fixture granted to the
  // widget role.
  EXPECT_EQ((*got)->UserAssignedPermission->GetPermissionKeys(),
            std::vector<security::PermissionKey>{"ruvo#integration_test/search"});
}

// Guests act as run_as only when that user exists and made the integration,
// or an administrator made it.
TEST_F(IntegrationLoginTest, RunAsMustExistAndBeTheMakersOwnUnlessAnAdministratorMadeIt) {
  // The refused rows each break one rule: mallory lends out someone else's name, an empty owner
  // matches nobody, ghost does not exist even when it owns the record or an administrator made it,
  // and u42 may not hand out the administrator's identity.
  struct Case {
    const char* runAs;
    const char* owner;
    bool admitted;
  } cases[] = {
      {"u42", "u42", true},       {"u42", "boss", true},   {"mallory", "mallory", true},
      {"u42", "mallory", false},  {"u42", "", false},      {"ghost", "ghost", false},
      {"ghost", "boss", false},   {"boss", "u42", false},
  };
  for (const Case& c : cases) {
    // Each turn overwrites the same id, and %q writes the names as quoted JSON strings.
    Store("w", lang::Sprintf(R"({"id":"w","enabled":true,"guest":{"enabled":true,"run_as":%q},"_system":{"owner_id":%q}})",
                             c.runAs, c.owner));
    auto got = Login("w");
    EXPECT_EQ(got && *got != nullptr, c.admitted) << c.runAs << " by " << c.owner;
    if (!c.admitted) {
      // Asserted before error() is read, since a successful result holds no error.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Error(), "invalid claims");
    }
  }
}

// Only a missing header has its own message; the other refusals share one, so a client cannot
// learn from it whether an integration exists or is merely switched off.
TEST_F(IntegrationLoginTest, Refusals) {
  Store("off", R"({"id":"off","enabled":false,"guest":{"enabled":true,"run_as":"u"}})");
  Store("noguest", R"({"id":"noguest","enabled":true,"guest":{"enabled":false,"run_as":"u"}})");
  Store("norunas", R"({"id":"norunas","enabled":true,"guest":{"enabled":true}})");
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"", "api integration not found"},  {"absent", "invalid claims"},  {"off", "invalid claims"},
      {"noguest", "invalid claims"},      {"norunas", "invalid claims"},
  };
  for (const Case& c : cases) {
    auto got = Login(c.header);
    ASSERT_FALSE(got) << c.header;
    EXPECT_EQ(got.error().Error(), c.want) << c.header;
  }
}

TEST_F(IntegrationLoginTest, ReadErrorsAreInvalidClaims) {
  Store("w1", R"({"id":"w1","enabled":true,"guest":{"enabled":true,"run_as":"u42"}})");
  // Makes the coming read of w1 fail, which the filter must report like any other refusal.
  backend_->FailNext("get:w1", errors::New("boom"));
  auto got = Login("w1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "invalid claims");
  // The direct getter keeps its own message, which the login filter replaces.
  EXPECT_EQ(InternalGetIntegration("nope").error()->Error(), "integration not found");
}

class EncryptedStringTest : public ::testing::Test {
 protected:
  EncryptedStringTest() {
    // A key of exactly 32 bytes, the length RecordSecret insists on.
    internal::SetRecordSecretProviderForTest([] { return lang::Result<std::string>(std::string(32, 'k')); });
  }
  // Null brings back the key store as the source and also drops the cached test key.
  ~EncryptedStringTest() override { internal::SetRecordSecretProviderForTest(nullptr); }
};

TEST_F(EncryptedStringTest, StoredSealedReadBackPlain) {
  ModelProvider p;
  p.APIKey = "sk-secret";
  const std::string json = lang::json::Encode(p).value();
  EXPECT_EQ(json.find("sk-secret"), std::string::npos);
  const size_t at = json.find("\"api_key\":\"aes256gcm:");
  ASSERT_NE(at, std::string::npos) << json;
  // Skips the field name and the prefix, leaving only the base64 up to the closing quote.
  const size_t start = at + std::string("\"api_key\":\"aes256gcm:").size();
  std::string raw;
  ASSERT_TRUE(lang::DecodeBase64(json.substr(start, json.find('"', start) - start), raw));
  // Nonce, ciphertext and tag: 12 + 9 + 16 = 37 bytes, as GCM's ciphertext is as long as the plain
  // text.
  EXPECT_EQ(raw.size(), 12 + std::string("sk-secret").size() + 16);

  ModelProvider back;
  ASSERT_EQ(lang::json::Decode(json, back), nullptr);
  EXPECT_EQ(back.APIKey.Get(), "sk-secret");
  // Printing the whole record must go through the mask, not the plain text.
  EXPECT_EQ(lang::Sprintf("%v", back).find("sk-secret"), std::string::npos);
}

TEST_F(EncryptedStringTest, ClearAndBrokenStoredValues) {
  ModelProvider p;
  ASSERT_EQ(lang::json::Decode(R"({"api_key":"plain-old"})", p), nullptr);
  EXPECT_EQ(p.APIKey.Get(), "plain-old");
  // The base64 part decodes to 3 bytes, too short to hold a nonce.
  EXPECT_NE(lang::json::Decode(R"({"api_key":"aes256gcm:AAAA"})", p), nullptr);
  auto sealed = SealRecordSecret("x");
  ASSERT_TRUE(sealed.has_value());
  std::string tampered = *sealed;
  // Sealed "x" is 12 + 1 + 16 = 29 bytes, so the third character from the end carries only tag
  // bits. Swapping it for another base64 letter keeps the text decodable, and it is the tag check
  // that must refuse it. The last character would not do, as it may be padding.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(OpenRecordSecret(tampered).has_value());
  EXPECT_EQ(SealRecordSecret("").value(), "");
  // An unset key is still written, as an empty text without the prefix.
  EXPECT_NE(lang::json::Encode(ModelProvider{}).value().find("\"api_key\":\"\""), std::string::npos);
}

}  // namespace
}  // namespace core
