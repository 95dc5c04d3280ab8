// File: oauth_state.h
// The `state` of the connect flow: a value that only this installation can
// make, bound to one login and connector, usable for ten minutes. Nothing
// is stored: the value carries a nonce and its expiry, signed with
// HMAC-SHA256 under the credential secret.
//
//   std::string state = NewOAuthState(secret, subject, lang::Now());
//   ... on the redirect:
//   if (!VerifyOAuthState(secret, subject, state, lang::Now())) -> 400
//
// Threads: both functions may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"

namespace plugins::connectors::feishu {

namespace lang = framework::core::lang;

inline constexpr std::chrono::minutes kStateLifetime{10};

// "<nonce hex>.<expiry unix seconds>.<mac hex>"; `subject` names the login
// (and whatever else the state must be bound to).
std::string NewOAuthState(std::string_view secret, std::string_view subject, lang::Time now);
// True for a state made by NewOAuthState with the same secret and subject
// whose expiry has not passed; false for anything else.
bool VerifyOAuthState(std::string_view secret, std::string_view subject, std::string_view state, lang::Time now);

}  // namespace plugins::connectors::feishu
