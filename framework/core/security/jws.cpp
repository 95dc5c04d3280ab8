/*
 * Signs and verifies compact JWS tokens with HMAC keys. SignHS256 builds header.payload.signature
 * around a payload it takes as it is; Verify splits such a token, picks the digest from the
 * header's alg, asks the caller for the key, checks the signature and only then reads the time
 * claims. Both compute the signature through Mac over the encoded text before the second dot.
 * Failures come back as error results.
 */
#include "framework/core/security/jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace framework::core::security::jws {

namespace {

std::string Base64URL(std::string_view bytes) {
  std::string out;
  lang::AppendBase64RawURL(out, bytes);
  return out;
}

// Unpadded base64url only, as compact JWS requires.
bool DecodeBase64URL(std::string_view text, std::string& out) {
  // The text is mapped to the standard alphabet and padded for the ordinary decoder. Input with
  // '+', '/' or '=' is refused by the loop, so padding is only ever added here.
  std::string std;
  std.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') std.push_back('+');
    else if (c == '_') std.push_back('/');
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) std.push_back(c);
    else return false;
  }
  // Four characters carry three bytes, so a remainder of 2 or 3 stands for one or two bytes, but a
  // single leftover character holds 6 bits and cannot make a byte.
  if (std.size() % 4 == 1) return false;
  while (std.size() % 4 != 0) std.push_back('=');
  return lang::DecodeBase64(std, out);
}

// The match is exact and case-sensitive. Any other name, "none" and "RS256" included, gives a null
// pointer, which Verify turns into an error.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

lang::Result<std::string> Mac(const EVP_MD* md, std::string_view key, std::string_view input) {
  // Sized for the largest digest OpenSSL offers; len receives the real length, 32 bytes for
  // SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), out, &len) == nullptr)
    return lang::Fail(lang::NewError("token signature could not be computed"));
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A NumericDate member: absent is fine, anything but a number is not.
lang::Result<std::optional<double>> TimeClaim(const lang::Value& claims, std::string_view name) {
  // There are three outcomes: an error for a wrong type, an empty optional for an absent or null
  // claim, and the number, which may have a fraction.
  const lang::Value* v = claims.Find(name);
  if (v == nullptr || v->IsNull()) return std::optional<double>();
  if (!v->IsNumeric()) return lang::Fail(lang::NewError(lang::Sprintf("token claim %v is not a number", name)));
  return std::optional<double>(v->AsFloat());
}

}  // namespace

// The payload is not parsed, so the caller must pass valid JSON claims. The 32-byte signature adds
// 43 characters after the second dot.
lang::Result<std::string> SignHS256(std::string_view payload, std::string_view key) {
  std::string input = Base64URL(R"({"alg":"HS256","typ":"JWT"})");
  input.push_back('.');
  input += Base64URL(payload);
  auto sig = Mac(EVP_sha256(), key, input);
  if (!sig) return sig;
  input.push_back('.');
  input += Base64URL(*sig);
  return input;
}

lang::Result<std::string> Verify(std::string_view token, const KeyFunc& keyFor, lang::Time now) {
  const size_t dot1 = token.find('.');
  // For "a.b.c" the dots are at 1 and 3. "a.b" leaves dot2 at npos and "a.b.c.d" has a further
  // dot, so both are refused.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return lang::Fail(lang::NewError("token is malformed: token contains an invalid number of segments"));
  std::string headerText, payload, signature;
  if (!DecodeBase64URL(token.substr(0, dot1), headerText) ||
      !DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1), payload) ||
      !DecodeBase64URL(token.substr(dot2 + 1), signature))
    return lang::Fail(lang::NewError("token is malformed: invalid base64url segment"));
  auto header = lang::json::Parse(headerText);
  if (!header || !header->IsMapLike()) return lang::Fail(lang::NewError("token is malformed: invalid header"));
  const lang::Value* alg = header->Find("alg");
  // A missing or non-string alg becomes an empty name, which DigestOf rejects.
  std::string algName = alg != nullptr && alg->IsString() ? alg->AsString() : std::string();
  const EVP_MD* md = DigestOf(algName);
  if (md == nullptr) {
    lang::Value shown = alg != nullptr ? *alg : lang::Value();
    return lang::Fail(lang::NewError(lang::Sprintf("unexpected signing method: %v", shown)));
  }
  // The key function is told the algorithm, so it can refuse one it has no key for; its error is
  // returned as it stands.
  auto key = keyFor(algName);
  if (!key) return lang::Fail(key.error());
  // The signature covers the characters as received; re-encoding the decoded parts could give
  // different text and a false mismatch.
  auto want = Mac(md, *key, token.substr(0, dot2));
  if (!want) return lang::Fail(want.error());
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  if (want->size() != signature.size() || CRYPTO_memcmp(want->data(), signature.data(), signature.size()) != 0)
    return lang::Fail(lang::NewError("token signature is invalid"));

  // Claims are parsed only once the signature has matched.
  auto claims = lang::json::Parse(payload);
  if (!claims || !claims->IsMapLike()) return lang::Fail(lang::NewError("token is malformed: invalid claims"));
  const double nowSeconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = TimeClaim(*claims, "exp");
  auto iat = TimeClaim(*claims, "iat");
  auto nbf = TimeClaim(*claims, "nbf");
  // Errors must be ruled out before the checks below, which dereference twice: once for the result
  // and once for the optional.
  for (auto* c : {&exp, &iat, &nbf})
    if (!*c) return lang::Fail(c->error());
  // No leeway is given. At 1000 seconds an exp of 1000 has expired, while an iat or nbf of 1000
  // passes and 1000.5 is still too early.
  if (*exp && !(nowSeconds < **exp)) return lang::Fail(lang::NewError("token has invalid claims: token is expired"));
  if (*iat && **iat > nowSeconds) return lang::Fail(lang::NewError("token has invalid claims: token used before issued"));
  if (*nbf && **nbf > nowSeconds) return lang::Fail(lang::NewError("token has invalid claims: token is not valid yet"));
  // The caller gets the decoded JSON text, not the parsed claims.
  return payload;
}

}  // namespace framework::core::security::jws
