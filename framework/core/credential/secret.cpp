/*
 * Two layers meet here. The lower one fetches a random key from the key store, or makes and saves
 * it; the upper one encrypts other secrets under that key and keeps them as text in the key-value
 * store. Sealing goes through GetOrInitSecret and so may create the key, while opening goes
 * through GetSecret and fails without one. GetOrInitKVSecret joins the two and returns a secret
 * and an error side by side.
 */
#include "framework/core/credential/secret.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::core::credential {

namespace cert = framework::core::util::cert;

namespace {

constexpr int64_t kSecretSize = 32;
constexpr std::string_view kSealedPrefix = "aes-gcm:";

// Serialises the making of the secret; the look inside it is the second one.
std::mutex& InitMutex() {
  static std::mutex mu;
  return mu;
}

// Generates, seals and stores a secret under bucket/key.
KVSecret StoreNew(std::string_view bucket, std::string_view key, const std::function<std::string()>& generate) {
  // The secret is in `out` before sealing starts, so both failure paths still hand the caller a
  // usable value.
  KVSecret out{generate(), nullptr};
  auto sealed = SealSecret(out.Secret);
  if (!sealed) {
    out.Err = sealed.error();
    return out;
  }
  out.Err = kv::AddValue(bucket, key, *sealed);
  return out;
}

}  // namespace

lang::Result<std::string> GetOrInitSecret() {
  auto ks = keystore::GetOrInitKeystore();
  if (!ks) return lang::Fail(ks.error());
  if ((*ks)->Has(kSecretName)) return (*ks)->Retrieve(kSecretName);
  // A thread that waited here finds the secret its predecessor stored. Without the second look it
  // would overwrite that one, and texts sealed under it would no longer open.
  std::lock_guard lock(InitMutex());
  if ((*ks)->Has(kSecretName)) return (*ks)->Retrieve(kSecretName);
  auto secret = cert::RandomBytes(kSecretSize);
  if (!secret) return lang::Fail(lang::Errorf("generate credential secret error: %w", secret.error()));
  if (lang::error err = InitSecret(*ks, *secret)) return lang::Fail(err);
  return *secret;
}

lang::Result<std::string> GetSecret() {
  auto ks = keystore::GetOrInitKeystore();
  if (!ks) return lang::Fail(ks.error());
  if (!(*ks)->Has(kSecretName)) return lang::Fail(errors::New("credential secret not found in keystore"));
  return (*ks)->Retrieve(kSecretName);
}

lang::error InitSecret(std::shared_ptr<keystore::Keystore> ks, std::string_view secret) {
  if (!ks) {
    auto opened = keystore::GetWriteableKeystore();
    if (!opened) return opened.error();
    ks = *opened;
  }
  ks->Store(kSecretName, secret);
  if (lang::error err = ks->Save()) return lang::Errorf("save credential secret error: %w", err);
  return nullptr;
}

lang::Result<std::string> SealSecret(std::string_view plain) {
  auto key = GetOrInitSecret();
  if (!key) return lang::Fail(key.error());
  auto sealed = cert::AesGcmEncrypt(plain, *key);
  if (!sealed) return lang::Fail(sealed.error());
  return std::string(kSealedPrefix) + sealed->nonce + ":" + sealed->ciphertext;
}

lang::Result<OpenedSecret> OpenSecret(std::string_view kept) {
  if (!kept.starts_with(kSealedPrefix)) return OpenedSecret{std::string(kept), false};
  kept.remove_prefix(kSealedPrefix.size());
  // The first colon after the prefix ends the nonce: "aes-gcm:0a1b:9f" is cut to "0a1b:9f", the
  // colon is at 4, the nonce is "0a1b" and the ciphertext "9f".
  const size_t colon = kept.find(':');
  if (colon == std::string_view::npos) return lang::Fail(errors::New("sealed secret without its nonce"));
  auto key = GetSecret();
  if (!key) return lang::Fail(key.error());
  auto plain = cert::AesGcmDecrypt(kept.substr(colon + 1), *key, kept.substr(0, colon));
  if (!plain) return lang::Fail(plain.error());
  return OpenedSecret{std::move(*plain), true};
}

KVSecret GetOrInitKVSecret(std::string_view bucket, std::string_view key, const std::function<std::string()>& generate) {
  auto stored = kv::GetValue(bucket, key);
  // Nothing is written after a failed read, because the store may still hold a good value that a
  // write would replace.
  if (!stored) return KVSecret{generate(), stored.error()};
  if (!*stored || (*stored)->empty()) return StoreNew(bucket, key, generate);
  auto opened = OpenSecret(**stored);
  if (!opened) {
    LOG_WARNF("secret [%v] of [%v] cannot be decrypted, a new one replaces it: %v", key, bucket, opened.error());
    return StoreNew(bucket, key, generate);
  }
  KVSecret out{std::move(opened->Secret), nullptr};
  // If sealing fails, nothing is written, the clear text stays in the store and the next call
  // tries again.
  if (!opened->Sealed) {
    auto sealed = SealSecret(out.Secret);
    out.Err = sealed ? kv::AddValue(bucket, key, *sealed) : sealed.error();
  }
  return out;
}

}  // namespace framework::core::credential
