// File: secret.h
// The credential secret: 32 random bytes kept in the key store under
// "credential_secret", made on first use, the AES-256 key of stored
// credential passwords. Beside it, one form for every other secret that must
// be kept where others can read it (the local key-value store, which may be
// an index of the search engine): encrypted under the credential secret.
//
//   auto key = credential::GetOrInitSecret();           // makes it once
//   auto kept = credential::GetOrInitKVSecret("cookiestore_n1", "AuthSecret",
//                                             [] { return util::GenerateRandomString(32); });
//   if (kept.Err) LOG_ERROR(kept.Err);                  // kept.Secret serves anyway
//
// Every function may run on any thread; the first creation of the secret
// is serialised by one lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::keystore {
class Keystore;
}

namespace framework::core::credential {

namespace lang = framework::core::lang;

inline constexpr std::string_view kSecretName = "credential_secret";

// The credential secret, made (32 random bytes, "generate credential secret
// error: %w") and stored with InitSecret when the key store has none. Key
// store errors are answered unchanged. Two first uses at once make one secret.
lang::Result<std::string> GetOrInitSecret();
// The credential secret when the key store has one; "credential secret not
// found in keystore" otherwise (never makes one: a new secret decrypts
// nothing that is stored).
lang::Result<std::string> GetSecret();
// Stores `secret` under "credential_secret" of `ks` (the process's key
// store when null) and saves the key store ("save credential secret error: %w").
lang::error InitSecret(std::shared_ptr<keystore::Keystore> ks, std::string_view secret);

// The kept form of a secret: "aes-gcm:" nonce hex ":" ciphertext hex, under
// the credential secret (made when missing).
lang::Result<std::string> SealSecret(std::string_view plain);
// The plain secret of a kept form. A text without the "aes-gcm:" prefix
// was kept in clear: it is answered as it is, with Sealed false.
struct OpenedSecret {
  std::string Secret;
  bool Sealed = false;
};
lang::Result<OpenedSecret> OpenSecret(std::string_view kept);

// A secret of the active key-value store, kept there sealed.
struct KVSecret {
  std::string Secret;  // the secret to use
  lang::error Err;     // why it is not stored sealed; Secret serves anyway
};
// The secret under bucket/key: absent or empty, `generate` makes one and it
// is stored sealed; kept in clear earlier, it is used and stored again
// sealed; sealed under a credential secret that is gone (it cannot be
// opened), a new one is made and stored, with a warning. A read failure
// gives a generated secret that is not stored. The key-value facade's panic
// (no store registered) passes through.
KVSecret GetOrInitKVSecret(std::string_view bucket, std::string_view key, const std::function<std::string()>& generate);

}  // namespace framework::core::credential
