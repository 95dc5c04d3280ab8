/*
 * Seals secret texts with AES-GCM for storage and opens them again, and hooks both into the record
 * layer so that EncryptedString members convert as their record is encoded or decoded. Encoding
 * goes through MustSeal to SealRecordSecret, decoding through from_value to OpenRecordSecret, and
 * both take the key from RecordSecret. That key comes from the provider if one is set, else from
 * the key store, and stays cached under one mutex until the provider is replaced.
 */
#include "core/encrypted_string.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/cert/crypto.h"

namespace core {

namespace {

namespace cert = framework::core::util::cert;
namespace keystore = framework::core::keystore;
namespace errors = framework::core::errors;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;

std::mutex& SecretMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by SecretMutex.
std::string& CachedSecret() {
  static std::string secret;
  return secret;
}
std::function<lang::Result<std::string>()>& SecretProvider() {
  static std::function<lang::Result<std::string>()> provider;
  return provider;
}

// The key store's record secret, made and saved when it has none.
lang::Result<std::string> KeystoreSecret() {
  auto ks = keystore::GetOrInitKeystore();
  if (!ks) return lang::Fail(ks.error());
  // A saved key must win over a fresh one: texts sealed under it open with no other key.
  if ((*ks)->Has(kRecordSecretName)) return (*ks)->Retrieve(kRecordSecretName);
  auto fresh = cert::RandomBytes(kKeySize);
  if (!fresh) return lang::Fail(fresh.error());
  (*ks)->Store(kRecordSecretName, *fresh);
  if (lang::error err = (*ks)->Save()) return lang::Fail(lang::Errorf("save record secret error: %w", err));
  return *fresh;
}

lang::Result<std::string> RecordSecret() {
  // Held across the fetch, so two first callers cannot each make a key. The mutex is not
  // recursive: a provider that sealed or opened a secret itself would deadlock here.
  std::lock_guard lock(SecretMutex());
  if (!CachedSecret().empty()) return CachedSecret();
  auto secret = SecretProvider() ? SecretProvider()() : KeystoreSecret();
  if (!secret) return secret;
  // A wrong length is refused before caching, so the next call asks the source again.
  if (secret->size() != kKeySize) return lang::Fail(errors::New("record secret must be 32 bytes"));
  CachedSecret() = *secret;
  return secret;
}

}  // namespace

bool RecordSecretConfigured() {
  {
    std::lock_guard lock(SecretMutex());
    if (SecretProvider() || !CachedSecret().empty()) return true;
  }
  return !keystore::GetKeystoreBasePath().empty();
}

lang::Result<std::string> SealRecordSecret(std::string_view plain) {
  // Comes before the key lookup, so a record with no secret encodes even without a key store.
  if (plain.empty()) return std::string();
  auto key = RecordSecret();
  if (!key) return key;
  // GCM must not reuse a nonce under one key, so each call draws its own; sealing one text twice
  // gives two different stored forms.
  auto nonce = cert::RandomBytes(kNonceSize);
  if (!nonce) return nonce;
  auto sealed = cert::GcmSeal(*key, *nonce, plain);
  if (!sealed) return sealed;
  std::string out(kEncryptedPrefix);
  lang::AppendBase64(out, *nonce + *sealed);
  return out;
}

lang::Result<std::string> OpenRecordSecret(std::string_view stored) {
  if (!stored.starts_with(kEncryptedPrefix)) return std::string(stored);
  std::string raw;
  // Base64 "AAAA" gives 3 bytes, fewer than the nonce's 12, and stops here; the substr at 12 below
  // would throw on it.
  if (!lang::DecodeBase64(stored.substr(kEncryptedPrefix.size()), raw) || raw.size() < kNonceSize) {
    return lang::Fail(errors::New("invalid encrypted value"));
  }
  auto key = RecordSecret();
  if (!key) return key;
  return cert::GcmOpen(*key, std::string_view(raw).substr(0, kNonceSize), std::string_view(raw).substr(kNonceSize));
}

namespace internal {
void SetRecordSecretProviderForTest(std::function<lang::Result<std::string>()> provider) {
  std::lock_guard lock(SecretMutex());
  SecretProvider() = std::move(provider);
  // Without this the key of the former source would stay in use.
  CachedSecret().clear();
}
}  // namespace internal

}  // namespace core

namespace framework::core::lang {

namespace {
// The hooks that call this return no error, so a failure can only leave as a Panic.
std::string MustSeal(const ::core::EncryptedString& s) {
  auto sealed = ::core::SealRecordSecret(s.Get());
  if (!sealed) throw Panic(sealed.error());
  return *sealed;
}
}  // namespace

const TypeInfo& TypeTraits<::core::EncryptedString, void>::Get() {
  using ::core::EncryptedString;
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::String;
    t.go_type = "core.EncryptedString";
    t.to_value = [](const void* o) -> Value { return Value(MustSeal(*static_cast<const EncryptedString*>(o))); };
    t.from_value = [](void* o, const Value& v) -> error {
      // A null leaves the member's value as it was.
      if (v.IsNull()) return nullptr;
      std::string text;
      if (error err = TypeOf<std::string>().from_value(&text, v)) return err;
      auto plain = ::core::OpenRecordSecret(text);
      if (!plain) return plain.error();
      *static_cast<EncryptedString*>(o) = EncryptedString(std::move(*plain));
      return nullptr;
    };
    t.is_zero = [](const void* o) -> bool { return static_cast<const EncryptedString*>(o)->empty(); };
    t.is_empty = t.is_zero;
    t.write_json = [](std::string& out, const void* o) {
      Value v(MustSeal(*static_cast<const EncryptedString*>(o)));
      (void)json::Write(out, v);
    };
    t.to_string = [](const void*) -> std::string { return "******"; };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang
