// File: secure_cookie.h
// SecureCookie: cookie values that the browser keeps but cannot read or
// change. A value is encrypted with AES-CTR under the block key (a random
// 16-byte IV in front), time-stamped and signed with HMAC-SHA256 under the
// hash key over the cookie's name, the time stamp and the encrypted value,
// and written in URL-safe Base64:
//
//   base64url(timestamp "|" base64url(iv + ciphertext) "|" mac)
//
//   api::SecureCookie codec(hashKey, blockKey);
//   auto text = codec.Encode("OSTREL-SESSION-n1", json);      // into the cookie
//   auto back = codec.Decode("OSTREL-SESSION-n1", text);      // from the request
//
// Limits: an encoded value longer than 4096 bytes is refused both ways, and
// a time stamp older than 30 days is refused when read. Immutable after
// construction; any number of threads may use one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::api {

// "securecookie: the value is not valid": the value was not made by this
// codec for this name (a failed authentication, or no such encoding at all).
const lang::error& ErrMacInvalid();

class SecureCookie {
 public:
  static constexpr int64_t kMaxAgeSeconds = 86400 * 30;
  static constexpr size_t kMaxLength = 4096;

  // The block key must be 16, 24 or 32 bytes; otherwise every Encode and
  // Decode answers the cipher's key-size error.
  SecureCookie(std::string hashKey, std::string blockKey);

  // "securecookie: the value is too long" past 4096 bytes.
  lang::Result<std::string> Encode(std::string_view name, std::string_view value) const;
  // ErrMacInvalid for a value not made here; "securecookie: the value is too
  // long"; "securecookie: expired timestamp" for one older than 30 days.
  lang::Result<std::string> Decode(std::string_view name, std::string_view value) const;

 private:
  std::string hashKey_;
  std::string blockKey_;
  lang::error keyError_;
};

}  // namespace framework::core::api
