/*
 * Tests credentials and the secrets behind them against a real key store in a temporary directory.
 * One group takes credentials parsed from JSON through validation, encoding and decoding, and
 * compares error texts exactly. The other keeps a generated secret in an in-memory key-value
 * store, where it is sealed with the credential secret from the key store. Both groups depend on
 * process-wide state, so the fixtures reset it around each test; resetting the key store within a
 * test stands for a restart, after which the secret must come from disk.
 */
#include "framework/core/credential/credential.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "framework/core/credential/secret.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::core::credential {
namespace {

namespace testing = framework::core::util::testing;

// A fresh key store below a temporary KEYSTORE_PATH for each test.
class CredentialTest : public ::testing::Test {
 protected:
  // dir_ is declared before env_ because the variable's value comes from it. The reset runs once
  // the variable is set, so the next use of the key store opens it below the new path.
  CredentialTest() : dir_("credential"), env_("KEYSTORE_PATH", dir_.path().c_str()) {
    keystore::internal::ResetForTest();
  }
  // The body runs before the members are destroyed, so the store is dropped while its directory
  // and variable still exist.
  ~CredentialTest() override { keystore::internal::ResetForTest(); }

  // A parse error is recorded as a test failure but does not stop the test; the caller then gets
  // whatever was filled in.
  static Credential Parse(std::string_view json) {
    Credential c;
    EXPECT_EQ(util::FromJSONBytes(json, c), nullptr) << json;
    return c;
  }
  // Also false when the key store cannot be opened. Asking does not create the credential secret,
  // so it is fit for checking that none was made.
  static bool StoreHasSecret() {
    auto ks = keystore::GetOrInitKeystore();
    return ks && (*ks)->Has(kSecretName);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

constexpr std::string_view kBasic = R"({"name":"prod","type":"basic_auth","payload":{"basic_auth":{"username":"elastic","password":"abc"}}})";

// The payload needs an entry under the type's own name, whatever it holds: {"other":{}} fails for
// basic_auth, while an empty map or the text "x" under the right name passes.
TEST_F(CredentialTest, Validate) {
  struct {
    const char* json;
    const char* want;  // "" for valid
  } rows[] = {
      {R"({"type":"basic_auth","payload":{"basic_auth":{}}})", "credential name must not be empty"},
      {R"({"name":"n","payload":{"basic_auth":{}}})", "credential type must not be empty"},
      {R"({"name":"n","type":"basic_auth","payload":{"other":{}}})",
       "credential payload with type [basic_auth] must not be empty"},
      {R"({"name":"n","type":"basic_auth","payload":{"basic_auth":{}}})", ""},
      {R"({"name":"n","type":"oauth","payload":{"oauth":"x"}})", ""},
  };
  for (const auto& row : rows) {
    lang::error err = Parse(row.json).Validate();
    EXPECT_EQ(err ? err.Error() : "", row.want) << row.json;
  }
}

TEST_F(CredentialTest, EncodeFailuresLeaveTheCredentialUnchanged) {
  struct {
    const char* json;
    const char* want;
  } rows[] = {
      {R"({"name":"n","type":"oauth","payload":{"oauth":{"password":"p"}}})", "unkonow credential type [oauth]"},
      {R"({"name":"n","type":"basic_auth","payload":{"basic_auth":"p"}})",
       "wrong credential parameters for type [basic_auth], expect a map"},
      {R"({"name":"n","type":"basic_auth","payload":{}})",
       "wrong credential parameters for type [basic_auth], expect a map"},
      {R"({"name":"n","type":"basic_auth","payload":{"basic_auth":{}}})",
       "wrong credential parameters password for type [basic_auth], expect a string"},
      {R"({"name":"n","type":"basic_auth","payload":{"basic_auth":{"password":12}}})",
       "wrong credential parameters password for type [basic_auth], expect a string"},
      {R"({"name":"n","type":"basic_auth","payload":{"basic_auth":{"password":""}}})",
       "credential parameters password can not be empty"},
  };
  for (const auto& row : rows) {
    Credential c = Parse(row.json);
    // The JSON text serves as a snapshot, so a partial change to payload or encrypt would show up
    // in the comparison below.
    const std::string before = util::MustToJSON(c);
    lang::error err = c.Encode();
    ASSERT_NE(err, nullptr) << row.json;
    EXPECT_EQ(err.Error(), row.want) << row.json;
    EXPECT_EQ(util::MustToJSON(c), before) << row.json;
  }
  EXPECT_FALSE(StoreHasSecret()) << "no secret is made before the parameters pass";
}

TEST_F(CredentialTest, EncodeAndDecodeRoundTrip) {
  Credential a = Parse(kBasic);
  ASSERT_EQ(a.Encode(), nullptr);
  EXPECT_TRUE(StoreHasSecret());
  const std::string salt = a.Encrypt.Params.at("salt").AsString();
  const std::string sealed = a.Payload.at("basic_auth").Find("password")->AsString();
  EXPECT_EQ(a.Encrypt.Type, "AES");
  // The nonce is 12 bytes, written as 24 hex digits.
  EXPECT_EQ(salt.size(), 24u);
  // Hex doubles the length: (3 + 16) × 2 = 38.
  EXPECT_EQ(sealed.size(), 38u) << "3 bytes of ciphertext and 16 of tag";
  EXPECT_EQ(a.Payload.at("basic_auth").Find("username")->AsString(), "elastic");

  // Encoding again changes nothing (it used to encrypt the ciphertext).
  const std::string once = util::MustToJSON(a);
  ASSERT_EQ(a.Encode(), nullptr);
  EXPECT_EQ(util::MustToJSON(a), once);

  // The same password under the same key must still give a different nonce and ciphertext, because
  // reusing a nonce breaks GCM's protection.
  Credential b = Parse(kBasic);
  ASSERT_EQ(b.Encode(), nullptr);
  EXPECT_NE(b.Encrypt.Params.at("salt").AsString(), salt);
  EXPECT_NE(b.Payload.at("basic_auth").Find("password")->AsString(), sealed);

  // A fresh process store reads the saved secret back.
  keystore::internal::ResetForTest();
  for (const Credential* c : {&a, &b}) {
    auto auth = c->DecodeBasicAuth();
    ASSERT_TRUE(auth) << auth.error().Error();
    EXPECT_EQ((*auth)->Username, "elastic");
    EXPECT_EQ((*auth)->Password.Get(), "abc");
    auto value = c->Decode();
    ASSERT_TRUE(value);
    // The record's password is masked when written as JSON; the clear text has to be asked for
    // with Get, as above.
    EXPECT_EQ(util::MustToJSON(*value), R"({"username":"elastic","password":"******"})");
  }
}

// The sealed hex text with its first byte changed (to a value it cannot
// already have).
std::string Altered(const std::string& sealed_hex) {
  // For example "a3..." becomes "00..." and "00..." becomes "01...". The text stays valid hex of
  // the same length, so decryption gets as far as the tag check.
  return (sealed_hex.substr(0, 2) == "00" ? "01" : "00") + sealed_hex.substr(2);
}

TEST_F(CredentialTest, DecodeFailures) {
  Credential good = Parse(kBasic);
  ASSERT_EQ(good.Encode(), nullptr);
  const std::string sealed = good.Payload.at("basic_auth").Find("password")->AsString();
  const std::string salt = good.Encrypt.Params.at("salt").AsString();
  // Inserts both arguments as raw JSON, which lets a row leave out a field or give it a wrong
  // type.
  auto with = [&](std::string payload, std::string encrypt) {
    return Parse(R"({"name":"n","type":"basic_auth","payload":{"basic_auth":)" + payload + R"(},"encrypt":)" +
                 encrypt + "}");
  };
  const std::string aes = R"({"type":"AES","params":{"salt":")" + salt + R"("}})";
  const std::string pw = R"("password":")" + sealed + R"(")";
  // Each row spoils one thing and takes the rest from a properly encoded credential, so the
  // expected text identifies the check that stopped it. The short salt "00ff", for instance, is
  // valid hex but only 2 bytes instead of 12.
  struct {
    const char* name;
    Credential c;
    std::string want;
  } rows[] = {
      {"unknown type", Parse(R"({"name":"n","type":"oauth","payload":{"oauth":{}}})"),
       "unkonow credential type [oauth]"},
      {"no salt", with(R"({"username":"u",)" + pw + "}", R"({"type":"AES","params":{}})"),
       "credential encrypt parameters salt can not be empty"},
      {"empty salt", with(R"({"username":"u",)" + pw + "}", R"({"type":"AES","params":{"salt":""}})"),
       "credential encrypt parameters salt can not be empty"},
      {"no username", with("{" + pw + "}", aes),
       "wrong credential parameters username for type [basic_auth], expect a string"},
      {"username not text", with(R"({"username":7,)" + pw + "}", aes),
       "wrong credential parameters username for type [basic_auth], expect a string"},
      {"password not hex", with(R"({"username":"u","password":"xyz"})", aes), "encoding/hex: invalid byte: U+0078 'x'"},
      {"short salt", with(R"({"username":"u",)" + pw + "}", R"({"type":"AES","params":{"salt":"00ff"}})"),
       "cipher: incorrect nonce length given to GCM"},
      {"altered", with(R"({"username":"u","password":")" + Altered(sealed) + R"("})", aes),
       "cipher: message authentication failed"},
  };
  for (auto& row : rows) {
    auto got = row.c.DecodeBasicAuth();
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().Error(), row.want) << row.name;
  }

  Credential other = good;
  // The key has a valid AES-256 length of 32 bytes, so the failure comes from the tag check. The
  // key store still holds the right secret, which shows that the caller's one takes precedence.
  other.SetSecret(std::string(32, 'z'));
  auto wrong = other.Decode();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Error(), "cipher: message authentication failed");
}

TEST_F(CredentialTest, DecodeNeverMakesTheSecret) {
  Credential c = Parse(kBasic);
  ASSERT_EQ(c.Encode(), nullptr);
  auto ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks);
  (*ks)->Delete(kSecretName);
  // The encoded credential is intact and just the stored key is gone, so the error must come from
  // the key lookup, and the check after it shows that the lookup left no new key behind.
  auto got = c.Decode();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "credential secret not found in keystore");
  EXPECT_FALSE(StoreHasSecret());
}

TEST_F(CredentialTest, FirstUsesAtOnceMakeOneSecret) {
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  {
    // The inner block ends before the results are read, and destroying a jthread joins it. Each
    // thread writes its own slot of a vector sized beforehand, so the slots need no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&got, i] {
        auto s = GetOrInitSecret();
        got[i] = s ? *s : "error: " + s.error().Error();
      });
    }
  }
  // One distinct value means that the threads agreed. Since they could also agree on an error
  // text, the length and the reload below confirm that it is the saved secret.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0].size(), 32u);
  keystore::internal::ResetForTest();
  EXPECT_EQ(*GetOrInitSecret(), got[0]) << "the saved secret";
}

// Adds an in-memory key-value store to the base fixture's key store, because a kept secret needs
// both: the value lies in the first and the key that opens it in the second.
class KVSecretTest : public CredentialTest {
 protected:
  KVSecretTest() : store_(std::make_shared<locker::testing::MemoryStore>()) {
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
  }
  ~KVSecretTest() override { kv::internal::ResetForTest(); }

  KVSecret Get() {
    // The generator numbers its results, so a test can tell a kept secret from a new one, and
    // made_ tells how often it was called.
    return GetOrInitKVSecret("bucket", "Key", [this] { return "generated" + std::to_string(++made_); });
  }
  // Reads the stored text directly, without opening it, to show the form in which it is kept.
  std::string Kept() { return (*store_->GetValue("bucket", "Key")).value_or("<absent>"); }

  std::shared_ptr<locker::testing::MemoryStore> store_;
  int made_ = 0;
};

TEST_F(KVSecretTest, KeptSealedAndReadBack) {
  KVSecret first = Get();
  EXPECT_EQ(first.Secret, "generated1");
  EXPECT_EQ(first.Err, nullptr);
  EXPECT_TRUE(Kept().starts_with("aes-gcm:")) << Kept();
  EXPECT_EQ(Kept().find("generated1"), std::string::npos);

  // The second call must open the kept value: the same text comes back and the generator has still
  // run once.
  KVSecret again = Get();
  EXPECT_EQ(again.Secret, "generated1");
  EXPECT_EQ(made_, 1);
}

// A stored value without the "aes-gcm:" prefix is taken as the secret itself and rewritten in
// sealed form, so a secret already in use survives without the generator being called.
TEST_F(KVSecretTest, ClearValueIsUsedAndSealed) {
  ASSERT_EQ(store_->AddValue("bucket", "Key", "oldclearsecret"), nullptr);
  KVSecret got = Get();
  EXPECT_EQ(got.Secret, "oldclearsecret");
  EXPECT_EQ(got.Err, nullptr);
  EXPECT_TRUE(Kept().starts_with("aes-gcm:"));
  EXPECT_EQ(Get().Secret, "oldclearsecret");
  EXPECT_EQ(made_, 0);

  // Overwrites the sealed value. The generator has not run so far, so the replacement is number 1.
  ASSERT_EQ(store_->AddValue("bucket", "Key", ""), nullptr);
  EXPECT_EQ(Get().Secret, "generated1") << "an empty value counts as absent";
}

TEST_F(KVSecretTest, LostCredentialSecretMakesANewOne) {
  ASSERT_EQ(Get().Secret, "generated1");
  auto ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks);
  (*ks)->Delete(kSecretName);
  auto logs = testing::LogCapture::Install();
  // The sealed value is still there but its key is gone, so a new secret replaces it with a
  // warning and no error. The last call returns generated2 again, which shows that the replacement
  // was saved.
  KVSecret got = Get();
  EXPECT_EQ(got.Secret, "generated2");
  EXPECT_EQ(got.Err, nullptr);
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Warn, "secret [Key] of [bucket] cannot be decrypted"));
  EXPECT_EQ(Get().Secret, "generated2");
}

// Secret and Err can both be set: the caller gets a usable value together with the reason why it
// was not kept. With nothing stored, a later call has no saved value to return.
TEST_F(KVSecretTest, FailedSaveStillGivesASecret) {
  store_->fail_writes = true;
  KVSecret got = Get();
  EXPECT_EQ(got.Secret, "generated1");
  ASSERT_NE(got.Err, nullptr);
  EXPECT_EQ(got.Err.Error(), "write failed");
  EXPECT_EQ(Kept(), "<absent>");
}

}  // namespace
}  // namespace framework::core::credential
