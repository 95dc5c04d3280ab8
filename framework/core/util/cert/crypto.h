// File: crypto.h
// Secure random bytes, AES-GCM encryption of small secrets as hexadecimal
// text, AES-CTR, HMAC-SHA256, and MD5 and SHA-256 digests.
//
//   auto sealed = cert::AesGcmEncrypt(password, secret32);
//   auto plain = cert::AesGcmDecrypt(sealed->ciphertext, secret32, sealed->nonce);
//
// Every function may run on any thread at once. Failures never return
// partial output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::util::cert {

namespace lang = framework::core::lang;

// n bytes from the operating system's cryptographically secure source.
lang::Result<std::string> RandomBytes(int64_t n);

struct AesGcmSealed {
  std::string ciphertext;  // lower-case hex of ciphertext followed by the 16-byte tag
  std::string nonce;       // lower-case hex of the 12-byte nonce
};
// Encrypts with AES-128/192/256-GCM (key of 16, 24 or 32 bytes), a fresh
// 12-byte nonce and no additional data.
lang::Result<AesGcmSealed> AesGcmEncrypt(std::string_view plaintext, std::string_view key);
// The reverse of AesGcmEncrypt; hex decoding and authentication failures are
// returned as they come.
lang::Result<std::string> AesGcmDecrypt(std::string_view ciphertext_hex, std::string_view key,
                                        std::string_view nonce_hex);

// MD5 of the text as 32 lower-case hexadecimal characters.
std::string MD5digest(std::string_view text);
// MD5 of the bytes as 32 lower-case hexadecimal characters.
std::string MD5digestString(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string SHA256digestString(std::string_view bytes);

// Lower-case hexadecimal text of the bytes.
std::string HexEncode(std::string_view bytes);
// Go's hex.DecodeString, with its error texts.
lang::Result<std::string> HexDecode(std::string_view text);

// Seals `plaintext` with AES-GCM under `key` (16/24/32 bytes) and the given
// 12-byte nonce; the result is ciphertext followed by the 16-byte tag. The
// error texts are those of the cipher ("crypto/aes: invalid key size 31").
lang::Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// Opens what GcmSeal made ("cipher: message authentication failed").
lang::Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

// The key-size error of the AES cipher, or null for a valid size.
lang::error AesKeySizeError(size_t size);

// AES-CTR under `key` (16/24/32 bytes) from the 16-byte counter block `iv`:
// the same call encrypts and decrypts. Errors: the key-size error, "cipher:
// incorrect IV length given to CTR".
lang::Result<std::string> AesCtr(std::string_view key, std::string_view iv, std::string_view data);

// The 32-byte HMAC-SHA256 of `data` under `key` (raw bytes).
std::string HmacSHA256(std::string_view key, std::string_view data);
// Whether the texts are equal, in a time that depends only on their lengths
// (for comparing MACs).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace framework::core::util::cert
