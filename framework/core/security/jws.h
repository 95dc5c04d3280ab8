// File: jws.h
// A small compact-JWS layer (RFC 7515/7519) over OpenSSL's HMAC: signing
// with HS256 and verifying HS256/384/512 tokens. Anything else in "alg" is
// refused, signatures compare in constant time, and the registered time
// claims are checked: a present "exp" must lie in the future, a present
// "iat" or "nbf" must not.
//
//   auto token = jws::SignHS256(R"({"exp":1700086400})", secret);
//   auto payload = jws::Verify(*token, [&](std::string_view) { return secret; }, lang::Now());
//
// Stateless; every function may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/error.h"

namespace framework::core::security::jws {

namespace lang = framework::core::lang;

// The compact token of `payload` (a JSON object) with the header
// {"alg":"HS256","typ":"JWT"}.
lang::Result<std::string> SignHS256(std::string_view payload, std::string_view key);

// Answers the key for an HMAC token, given the header's "alg"; its error
// refuses the token.
using KeyFunc = std::function<lang::Result<std::string>(std::string_view alg)>;

// The payload JSON of a valid token. A non-HMAC "alg" is refused with
// "unexpected signing method: %v" before `keyFor` is asked.
lang::Result<std::string> Verify(std::string_view token, const KeyFunc& keyFor, lang::Time now);

}  // namespace framework::core::security::jws
