#include "framework/core/security/login_methods.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "framework/core/api/session.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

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

AuthFilterResult FromCheck(lang::Result<std::shared_ptr<const UserClaims>> checked) {
  if (!checked) return {nullptr, checked.error()};
  return {std::move(*checked), nullptr};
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
    copy = methods;
  }
  AuthFilterResult last;
  for (const auto& entry : copy) {
    LOG_TRACE("checking auth filter: ", entry.name);
    AuthFilterResult got = entry.fn(w, r);
    if (got.Claims) {
      LOG_DEBUG("get valid auth info from: ", entry.name);
      last = std::move(got);
      break;
    }
    last.Err = std::move(got.Err);
  }
  if (last.Claims && last.Claims->IsValid() && !last.Err)
    return std::make_shared<UserSessionInfo>(static_cast<const UserSessionInfo&>(*last.Claims));
  return lang::Fail(lang::Errorf("invalid user info: %v", last.Err));
}

AuthFilterResult SessionTokenLogin(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r) {
  auto [found, value] = api::GetSession(w, r, kAccessTokenSessionKey);
  if (!found) return {nullptr, lang::NewError("invalid session")};
  if (!value.IsString()) return {nullptr, lang::NewError("authorization token is empty")};
  return FromCheck(CheckAccessToken(value.AsString(), "token is expired"));
}

AuthFilterResult BearerTokenLogin(lib::httpserver::ResponseWriter&, const lib::httpserver::Request& r) {
  std::string_view header = r.Header.Get("Authorization");
  if (header.empty()) return {nullptr, lang::NewError("Authorization not found")};
  auto parts = Fields(header);
  if (parts.size() != 2 || parts[0] != "Bearer") return {nullptr, lang::NewError("authorization header is invalid")};
  return FromCheck(CheckAccessToken(parts[1], "token is expire in"));
}

void RegisterLoginMethods() {
  {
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
