// File: password.h
// Password hashing for the native realm: bcrypt at cost 10 through libcrypt,
// the salt drawn from OpenSSL's secure random source.
//
//   auto hash = HashPassword("Secret#123");     // "$2b$10$..." (60 characters)
//   bool ok = CheckPassword("Secret#123", *hash);
//
// Both functions keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::modules::security {

namespace lang = framework::core::lang;

inline constexpr int kBcryptCost = 10;

// The bcrypt text form of the password ("$2b$10$" followed by 53 characters).
lang::Result<std::string> HashPassword(std::string_view password);
// Whether the password matches the stored bcrypt text; compared in constant
// time. A malformed hash matches nothing.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace framework::modules::security
