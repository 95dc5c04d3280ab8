/*
 * Wraps OpenSSL's EVP, HMAC and RAND calls behind functions that take string views and return
 * strings or error results. The hex pair AesGcmEncrypt and AesGcmDecrypt sits on top of the raw
 * pair GcmSeal and GcmOpen: encryption draws a nonce, seals and hex-encodes, and decryption
 * decodes both texts and then opens. AesKeySizeError guards each AES entry point, so the code
 * after it can rely on a key of 16, 24 or 32 bytes. No state is shared between calls, since each
 * cipher operation creates its own context and frees it on return.
 */
#include "framework/core/util/cert/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"

namespace framework::core::util::cert {

namespace {

// Lets a unique_ptr own the context, so every early return in the cipher functions below frees it
// without a cleanup branch of its own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Both sizes are part of the sealed format: changing either one makes data that is already stored
// impossible to open.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The one place that decides which key lengths are valid; AesKeySizeError turns the null for other
// sizes into an error.
const EVP_CIPHER* GcmFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

lang::Result<std::string> RandomBytes(int64_t n) {
  if (n < 0) return lang::Fail(errors::New("negative length"));
  std::string out(static_cast<size_t>(n), '\0');
  // RAND_bytes reports success only with 1, so any other result is a failure. A request for zero
  // bytes skips the call and gives an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return lang::Fail(errors::New("crypto/rand: secure random source failed"));
  }
  return out;
}

lang::error AesKeySizeError(size_t size) {
  if (GcmFor(size)) return nullptr;
  return lang::NewError(lang::Sprintf("crypto/aes: invalid key size %d", static_cast<int64_t>(size)));
}

// The output buffer holds the ciphertext and, straight after it, the tag. The caller must never
// use one nonce twice under the same key, because GCM then loses both its secrecy and its
// protection against forgery.
lang::Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (lang::error err = AesKeySizeError(key.size())) return lang::Fail(err);
  if (nonce.size() != kNonceSize) return lang::Fail(lang::NewError("cipher: incorrect nonce length given to GCM"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext, so 6 bytes of plaintext need 6 + 16 = 22 bytes
  // here.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, because the length setting needs a cipher and must be in place before
  // the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), GcmFor(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return lang::Fail(lang::NewError("cipher: encryption failed"));
  }
  total = len;
  // The tag exists only once the final step has run. That step adds no bytes in GCM, so len
  // becomes 0 and the tag lands right behind the ciphertext, at offset 6 for a 6-byte plaintext.
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + total + len) != 1) {
    return lang::Fail(lang::NewError("cipher: encryption failed"));
  }
  total += len;
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

// Splits off the last 16 bytes as the tag, decrypts the rest and returns it only if the tag
// matches. A wrong key, a changed byte and input that is too short share one error text, so the
// caller can't tell them apart.
lang::Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (lang::error err = AesKeySizeError(key.size())) return lang::Fail(err);
  if (nonce.size() != kNonceSize) return lang::Fail(lang::NewError("cipher: incorrect nonce length given to GCM"));
  // Must come before the split below, where the unsigned subtraction would wrap around for shorter
  // input. Exactly 16 bytes is valid and stands for an empty plaintext.
  if (sealed.size() < kTagSize) return lang::Fail(lang::NewError("cipher: message authentication failed"));
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // A copy, because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The spare byte keeps the buffer non-empty for an empty body; the resize at the end drops it.
  std::string out(body.size() + 1, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), GcmFor(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(body), static_cast<int>(body.size())) != 1) {
    return lang::Fail(lang::NewError("cipher: message authentication failed"));
  }
  int total = len;
  // The final step compares the tag, so the expected tag must be set before it. Until it succeeds,
  // the bytes in out are unverified and must not leave this function.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) {
    return lang::Fail(lang::NewError("cipher: message authentication failed"));
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// Gives no authentication, unlike the GCM functions: changed input decrypts to changed output
// without an error.
lang::Result<std::string> AesCtr(std::string_view key, std::string_view iv, std::string_view data) {
  if (lang::error err = AesKeySizeError(key.size())) return lang::Fail(err);
  if (iv.size() != 16) return lang::Fail(lang::NewError("cipher: incorrect IV length given to CTR"));
  // The last branch stands for 32 bytes only because AesKeySizeError has already turned away every
  // other size.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size(), '\0');
  int len = 0;
  // Encryption is used in both directions because CTR XORs the data with a key stream. The output
  // is as long as the input, and with no padding to flush there is no final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, U(key), U(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(data),
                        static_cast<int>(data.size())) != 1) {
    return lang::Fail(lang::NewError("cipher: encryption failed"));
  }
  return out;
}

std::string HmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. It
  // doesn't stop at the first difference as memcmp may.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

lang::Result<AesGcmSealed> AesGcmEncrypt(std::string_view plaintext, std::string_view key) {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return lang::Fail(nonce.error());
  // GcmSeal checks the size again, but its error lacks the prefix added here, which callers see in
  // the message.
  if (lang::error err = AesKeySizeError(key.size())) {
    return lang::Fail(lang::Errorf("could not create the cipher to encrypt, error: %w", err));
  }
  auto sealed = GcmSeal(key, *nonce, plaintext);
  if (!sealed) return lang::Fail(sealed.error());
  return AesGcmSealed{HexEncode(*sealed), HexEncode(*nonce)};
}

// Errors surface in a fixed order: ciphertext hex, nonce hex, key size, then the nonce length and
// tag checks in GcmOpen.
lang::Result<std::string> AesGcmDecrypt(std::string_view ciphertext_hex, std::string_view key,
                                        std::string_view nonce_hex) {
  auto data = HexDecode(ciphertext_hex);
  if (!data) return lang::Fail(data.error());
  auto nonce = HexDecode(nonce_hex);
  if (!nonce) return lang::Fail(nonce.error());
  if (lang::error err = AesKeySizeError(key.size())) {
    return lang::Fail(lang::Errorf("could not create the cipher to decrypt the data: %w", err));
  }
  return GcmOpen(key, *nonce, *data);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index.
  // 0xAF gives index 10, then 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {
// Returns 0 to 15, or -1 for a character that is not a hex digit; both letter cases are accepted.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
lang::error InvalidByte(unsigned char c) {
  return lang::NewError(lang::Sprintf("encoding/hex: invalid byte: %#U", static_cast<int32_t>(c)));
}
}  // namespace

lang::Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Stops before an unpaired last character: for "abc" it decodes "ab" and leaves i at 2, which
  // the odd-length branch then reads.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexVal(static_cast<unsigned char>(text[i]));
    if (hi < 0) return lang::Fail(InvalidByte(static_cast<unsigned char>(text[i])));
    int lo = HexVal(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return lang::Fail(InvalidByte(static_cast<unsigned char>(text[i + 1])));
    // For "7a" this joins 7 << 4 = 112 and 10 into 122.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (text.size() % 2 == 1) {
    // Go reports an invalid character before the odd length.
    if (HexVal(static_cast<unsigned char>(text[i])) < 0) return lang::Fail(InvalidByte(static_cast<unsigned char>(text[i])));
    return lang::Fail(lang::NewError("encoding/hex: odd length hex string"));
  }
  return out;
}

namespace {
std::string HexDigest(std::string_view bytes, const EVP_MD* type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, type, nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}
}  // namespace

std::string MD5digestString(std::string_view bytes) { return HexDigest(bytes, EVP_md5()); }

std::string MD5digest(std::string_view text) { return MD5digestString(text); }

std::string SHA256digestString(std::string_view bytes) { return HexDigest(bytes, EVP_sha256()); }

}  // namespace framework::core::util::cert
