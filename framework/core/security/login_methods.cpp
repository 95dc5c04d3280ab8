/*
 * Turns an HTTP request back into its session user by trying a priority-ordered list of methods.
 * Registration inserts into a process-wide list under methodsMu; ValidateLogin copies that list
 * and runs the copy until one method returns claims. The two built-in methods each find a token,
 * in the session or in a header, and hand it to CheckAccessToken. The winning claims are checked,
 * copied into a UserSessionInfo and passed with the token's issue time to ApplyPresentUser, whose
 * error still refuses the login.
 */
#include "framework/core/security/login_methods.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "framework/core/api/session.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/security/present_user.h"

namespace framework::core::security {

namespace {

struct namedFilterEntry {
  std::string name;
  int priority;
  HTTPAuthFilterProvider fn;
};

std::shared_mutex methodsMu;
std::vector<namedFilterEntry> methods;  // ascending priority; guarded by methodsMu

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of whitespace count as one separator, so "Bearer   abc" gives {"Bearer", "abc"} and blank
// text gives an empty list. The views point into `text`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// When a signed access token was issued: its login time, else a lifetime
// before its expiry. Null for logins without one (API tokens).
std::optional<lang::Time> TokenIssuedAt(const UserClaims& claims) {
  if (!claims.ExpiresAt) return std::nullopt;
  if (claims.LastLogin.Timestamp) return *claims.LastLogin.Timestamp;
  // With a lifetime of 3600, for example, an expiry of 1700003600 gives 1700000000.
  return lang::Time(std::chrono::seconds(*claims.ExpiresAt - kAccessTokenLifetimeSeconds));
}

}  // namespace

void RegisterHTTPAuthFilterProviderWithPriority(std::string name, HTTPAuthFilterProvider fn, int priority) {
  std::unique_lock lock(methodsMu);
  auto at = methods.begin();
  while (at != methods.end() && at->priority < priority) ++at;
  methods.insert(at, namedFilterEntry{std::move(name), priority, std::move(fn)});
}

lang::Result<UserPtr> ValidateLogin(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r) {
  std::vector<namedFilterEntry> copy;
  {
    std::shared_lock lock(methodsMu);
    // Methods run after the lock is released, so a slow one does not hold up registration and one
    // that registers another does not deadlock.
    copy = methods;
  }
  std::shared_ptr<const UserClaims> claims;
  lang::error lastErr;  // the last method's reason, null when it said nothing
  for (const auto& entry : copy) {
    LOG_TRACE("checking auth filter: ", entry.name);
    AuthFilterResult got = entry.fn(w, r);
    if (got && *got) {
      LOG_DEBUG("get valid auth info from: ", entry.name);
      claims = std::move(*got);
      lastErr = nullptr;
      break;
    }
    // A method with nothing to say also clears the reason left by an earlier one, so the final
    // message reflects just the last method tried.
    lastErr = got ? nullptr : got.error();
  }
  if (!claims || !claims->IsValid()) return lang::Fail(lang::Errorf("invalid user info: %v", lastErr));
  // Copies only the UserSessionInfo part, giving ApplyPresentUser an object of its own while the
  // shared claims stay const.
  auto user = std::make_shared<UserSessionInfo>(static_cast<const UserSessionInfo&>(*claims));
  if (lang::error err = ApplyPresentUser(*user, TokenIssuedAt(*claims)))
    return lang::Fail(lang::Errorf("invalid user info: %v", err));
  return user;
}

AuthFilterResult SessionTokenLogin(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r) {
  // An embedded widget names its integration; the host page's cookies that
  // a browser may send along must not make it the signed-in user.
  if (!r.Header.Get("APP-INTEGRATION-ID").empty()) return lang::Fail(lang::NewError("invalid session"));
  auto [found, value] = api::GetSession(w, r, kAccessTokenSessionKey);
  if (!found) return lang::Fail(lang::NewError("invalid session"));
  if (!value.IsString()) return lang::Fail(lang::NewError("authorization token is empty"));
  return CheckAccessToken(value.AsString(), "token is expired");
}

AuthFilterResult BearerTokenLogin(lib::httpserver::ResponseWriter&, const lib::httpserver::Request& r) {
  std::string_view header = r.Header.Get("Authorization");
  if (header.empty()) return lang::Fail(lang::NewError("Authorization not found"));
  auto parts = Fields(header);
  // The scheme is case-sensitive and the token is one field: "bearer abc" and "Bearer a b" are
  // both refused.
  if (parts.size() != 2 || parts[0] != "Bearer") return lang::Fail(lang::NewError("authorization header is invalid"));
  return CheckAccessToken(parts[1], "token is expire in");
}

void RegisterLoginMethods() {
  {
    // The block must end before the registrations below, which lock the same non-recursive mutex
    // exclusively.
    std::shared_lock lock(methodsMu);
    for (const auto& entry : methods)
      if (entry.name == "session_token") return;
  }
  RegisterHTTPAuthFilterProviderWithPriority("session_token", SessionTokenLogin, 10);
  RegisterHTTPAuthFilterProviderWithPriority("bearer_token", BearerTokenLogin, 20);
}

namespace internal {
void ResetLoginMethodsForTest() {
  std::unique_lock lock(methodsMu);
  methods.clear();
}
}  // namespace internal

}  // namespace framework::core::security
