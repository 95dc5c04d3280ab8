/*
 * Seals and opens cookie values with two keys, one for the cipher and one for the signature.
 * Encode encrypts, stamps, signs and encodes; Decode undoes this in reverse and checks the
 * signature before it reads the time stamp or decrypts. Both build the signed text with Signed, so
 * a change to its layout makes existing values unreadable. A key problem found by the constructor
 * is kept and answered by each later call.
 */
#include "framework/core/api/secure_cookie.h"

#include <charconv>
#include <chrono>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/clock.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::core::api {

namespace cert = framework::core::util::cert;

namespace {

constexpr size_t kIVSize = 16;

// The error is created once and never destroyed, so the reference stays valid even while the
// process exits.
const lang::error& ErrTooLong() {
  static const lang::error& err = *new lang::error(errors::New("securecookie: the value is too long"));
  return err;
}

const lang::error& ErrExpired() {
  static const lang::error& err = *new lang::error(errors::New("securecookie: expired timestamp"));
  return err;
}

// Standard Base64 with '-' and '_' for '+' and '/'.
std::string EncodeURL(std::string_view bytes) {
  std::string out;
  lang::AppendBase64(out, bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool DecodeURL(std::string_view text, std::string& out) {
  std::string std(text);
  for (char& c : std) {
    // Refuses the characters of the standard alphabet that the URL form replaces, and line breaks,
    // so they do not count as another spelling of the same bytes.
    if (c == '+' || c == '/' || c == '\r' || c == '\n') return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return lang::DecodeBase64(std, out);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(lang::Now().time_since_epoch()).count();
}

// The name is part of the signed text, so a value made for one cookie fails under another name.
// Name "a" and rest "5|x" give "a|5|x".
std::string Signed(std::string_view name, std::string_view rest) {
  std::string input(name);
  input.push_back('|');
  input.append(rest);
  return input;
}

}  // namespace

const lang::error& ErrMacInvalid() {
  static const lang::error& err = *new lang::error(errors::New("securecookie: the value is not valid"));
  return err;
}

SecureCookie::SecureCookie(std::string hashKey, std::string blockKey)
    : hashKey_(std::move(hashKey)), blockKey_(std::move(blockKey)), keyError_(cert::AesKeySizeError(blockKey_.size())) {
  if (!keyError_ && hashKey_.empty()) keyError_ = errors::New("securecookie: hash key is not set");
}

lang::Result<std::string> SecureCookie::Encode(std::string_view name, std::string_view value) const {
  if (keyError_) return lang::Fail(keyError_);
  auto iv = cert::RandomBytes(kIVSize);
  if (!iv) return lang::Fail(iv.error());
  auto encrypted = cert::AesCtr(blockKey_, *iv, value);
  if (!encrypted) return lang::Fail(encrypted.error());
  // The IV goes in front of the ciphertext because Decode needs it to decrypt.
  std::string body = std::to_string(UnixNow()) + "|" + EncodeURL(*iv + *encrypted);
  const std::string mac = cert::HmacSHA256(hashKey_, Signed(name, body));
  std::string out = EncodeURL(body + "|" + mac);
  // Measured on the finished text, the same length that Decode checks.
  if (out.size() > kMaxLength) return lang::Fail(ErrTooLong());
  return out;
}

lang::Result<std::string> SecureCookie::Decode(std::string_view name, std::string_view value) const {
  if (keyError_) return lang::Fail(keyError_);
  if (value.size() > kMaxLength) return lang::Fail(ErrTooLong());
  std::string raw;
  if (!DecodeURL(value, raw)) return lang::Fail(ErrMacInvalid());
  // "timestamp|value|mac": the MAC is binary and may hold '|' itself.
  const size_t first = raw.find('|');
  // The inner Base64 holds no "|", so the second one always ends the signed part, whatever bytes
  // the MAC has.
  const size_t second = first == std::string::npos ? first : raw.find('|', first + 1);
  if (second == std::string::npos) return lang::Fail(ErrMacInvalid());
  const std::string_view body = std::string_view(raw).substr(0, second);
  const std::string_view mac = std::string_view(raw).substr(second + 1);
  // Nothing in the body is interpreted before this passes. The comparison takes the same time
  // wherever the bytes differ.
  if (!cert::ConstantTimeEqual(cert::HmacSHA256(hashKey_, Signed(name, body)), mac)) {
    return lang::Fail(ErrMacInvalid());
  }
  int64_t stamp = 0;
  const std::string_view digits = body.substr(0, first);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
  // from_chars stops at the first non-digit without an error, so "12x" is caught by the end test.
  if (ec != std::errc() || end != digits.data() + digits.size()) return lang::Fail(ErrMacInvalid());
  // A stamp exactly 2592000 seconds old still passes; one second more is refused.
  if (stamp < UnixNow() - kMaxAgeSeconds) return lang::Fail(ErrExpired());
  std::string sealed;
  if (!DecodeURL(body.substr(first + 1), sealed) || sealed.size() < kIVSize) return lang::Fail(ErrMacInvalid());
  // Counter mode applies the same operation both ways, so this is the call that Encode makes.
  // Exactly 16 bytes mean an empty value.
  return cert::AesCtr(blockKey_, std::string_view(sealed).substr(0, kIVSize), std::string_view(sealed).substr(kIVSize));
}

}  // namespace framework::core::api
