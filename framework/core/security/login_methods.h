// File: login_methods.h
// The login-method chain: registered methods turn a request back into its
// session user, tried in ascending priority until one recognises the user.
// The methods of this package are "session_token" (10, the token kept in
// the HTTP session) and "bearer_token" (20, the "Authorization" header).
//
//   RegisterLoginMethods();                     // once, from the entry point
//   auto user = ValidateLogin(w, r);            // the user, or why not
//
// Registration may happen while requests run: ValidateLogin works on a copy
// of the list taken under its reader-writer lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/core/security/access_token.h"

namespace framework::core::security {

// What a method answers: the claims when it recognised the user, null
// claims when it has nothing to say, or the reason it declined.
using AuthFilterResult = lang::Result<std::shared_ptr<const UserClaims>>;
using HTTPAuthFilterProvider =
    std::function<AuthFilterResult(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r)>;

// Inserts before the first entry of greater or equal priority, so among
// equal priorities the method registered last runs first.
void RegisterHTTPAuthFilterProviderWithPriority(std::string name, HTTPAuthFilterProvider fn, int priority);

// The session user of the request; "invalid user info: %v" with the last
// method's error when no method recognised one. An incomplete user throws
// the 400 "invalid user" panic.
lang::Result<UserPtr> ValidateLogin(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r);

// The two methods of this package. The session cookie is ignored on a
// request that carries "APP-INTEGRATION-ID" (an embedded widget's).
AuthFilterResult SessionTokenLogin(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r);
AuthFilterResult BearerTokenLogin(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r);
// Registers them ("session_token" 10, "bearer_token" 20) unless the list
// already holds them.
void RegisterLoginMethods();

namespace internal {
// Empties the method list (tests only).
void ResetLoginMethodsForTest();
}  // namespace internal

}  // namespace framework::core::security
