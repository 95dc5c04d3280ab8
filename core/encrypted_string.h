// File: encrypted_string.h
// EncryptedString: the text type of record members that hold a secret
// which is stored in an index (a model provider's API key, a web-search
// key). In memory it is the plain text; its JSON (and Value) form is
// "aes256gcm:" + base64(nonce ‖ ciphertext ‖ tag) under the 32-byte record
// secret that the key store keeps under "record_secret", made on first use.
// A stored text without that prefix was kept in clear by an older writer:
// it is read unchanged. %v prints a mask.
//
//   EncryptedString key = "sk-123";
//   key.Get();                                     // "sk-123"
//   lang::json::Encode(provider);                  // ..."api_key":"aes256gcm:..."
//
// Encoding a non-empty secret without a usable key store throws lang::Panic
// (the caller's boundary reports it) rather than writing it in clear.
// Every function may run on any thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace core {

namespace lang = framework::core::lang;

inline constexpr std::string_view kEncryptedPrefix = "aes256gcm:";
inline constexpr std::string_view kRecordSecretName = "record_secret";

class EncryptedString {
 public:
  EncryptedString() = default;
  EncryptedString(std::string plain) : plain_(std::move(plain)) {}  // NOLINT: a text type
  EncryptedString(const char* plain) : plain_(plain) {}             // NOLINT

  const std::string& Get() const { return plain_; }
  bool empty() const { return plain_.empty(); }
  friend bool operator==(const EncryptedString&, const EncryptedString&) = default;
  friend std::ostream& operator<<(std::ostream& os, const EncryptedString&) { return os << "******"; }

 private:
  std::string plain_;
};

// The stored form of a plain secret ("" stays "").
lang::Result<std::string> SealRecordSecret(std::string_view plain);
// The plain secret of a stored form; a text without the prefix is answered
// as it is. A sealed text that does not open is an error.
lang::Result<std::string> OpenRecordSecret(std::string_view stored);

// Whether a record secret can be had at all: the key store has a place
// (the node's data directory, or KEYSTORE_PATH) or a test provider is set.
bool RecordSecretConfigured();

namespace internal {
// Replaces where the 32-byte key comes from (null: the key store again).
void SetRecordSecretProviderForTest(std::function<lang::Result<std::string>()> provider);
}  // namespace internal

}  // namespace core

template <>
struct framework::core::lang::TypeTraits<::core::EncryptedString, void> {
  static const framework::core::lang::TypeInfo& Get();
};
