/*
 * Enforces login and permissions on web routes by wrapping their handlers. Each ApplyFilter
 * decides once, when the route is wrapped, and returns next untouched if the filter doesn't
 * concern the route. AuthFilter puts the user it finds into the request's context, and
 * PermissionFilter reads it from there, so login has to run first; the priorities 200 and 500 see
 * to that.
 */
#include "framework/core/security/filters.h"

#include <algorithm>
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/access_log_filter.h"
#include "framework/core/security/cors_filter.h"
#include "framework/core/security/login_methods.h"
#include "framework/core/security/mask_filter.h"
#include "framework/core/security/throttle_filter.h"
#include "framework/core/security/user_permissions.h"
#include "framework/core/security/write_request_filter.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;

namespace {

// Both filters call this, and the session is recomputed only when NeedRefresh asks for it.
void RefreshPermissions(UserSessionInfo& user) {
  if (user.NeedRefresh()) GetUserPermissions(user);
}

// Gives "[a b]" for two keys and "[]" for none.
std::string KeyList(const std::vector<PermissionKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out.append(i ? " " : "").append(keys[i]);
  return out + "]";
}

}  // namespace

// A true result also guarantees that options is not null, which AuthFilter relies on when it reads
// OptionLogin.
bool IsLoginRoute(std::string_view method, std::string_view path, const api::HandlerOptions* options) {
  if (options == nullptr || !(options->RequireLogin || options->OptionLogin) || !api::IsAuthEnable()) {
    LOG_DEBUG(method, ",", path, ",skip auth");
    return false;
  }
  return true;
}

api::router::Handle AuthFilter::ApplyFilter(std::string_view method, std::string_view path,
                                            const api::HandlerOptions* options, api::router::Handle next) {
  if (!IsLoginRoute(method, path, options)) return next;
  // Copied out because the returned handler runs long after this call and should not depend on the
  // options pointer.
  const bool optional = options->OptionLogin;
  return [next = std::move(next), optional](httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const api::router::Params& ps) {
    auto user = ValidateLogin(w, r);
    // The session is encoded only in debug mode. A failed login and a failed encoding both show as
    // "null"; the logged error tells them apart.
    if (lang::DebugMode()) {
      std::string userText = "null";
      if (user) {
        if (auto text = lang::json::Encode(**user)) userText = *text;
      }
      LOG_DEBUG(r.Method, ",", r.URL.Path, ",", userText, ",", user ? lang::error() : user.error());
    }
    if (user) {
      (*user)->IsValid();
      RefreshPermissions(**user);
      // The user travels in a derived request, so next must be given withUser; with r the later
      // filters and the handler would find nobody.
      httpserver::Request withUser = r.WithContext(AddUserToContext(r.Context(), *user));
      next(w, withUser, ps);
      return;
    }
    // The client gets a fixed text whatever made the login fail; the actual error goes only to the
    // debug log.
    if (!optional) {
      api::WriteError(w, "invalid login", 401);
      return;
    }
    next(w, r, ps);
  };
}

api::router::Handle PermissionFilter::ApplyFilter(std::string_view method, std::string_view path,
                                                  const api::HandlerOptions* options, api::router::Handle next) {
  if (options == nullptr || options->RequirePermission.empty() || !api::IsAuthEnable()) {
    LOG_DEBUG(method, ",", path, ",skip permission check");
    return next;
  }
  // The keys are copied for the same reason as the login flag in AuthFilter.
  std::vector<PermissionKey> keys = options->RequirePermission;
  return [next = std::move(next), keys = std::move(keys)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                          const api::router::Params& ps) {
    auto user = GetUserFromContext(&r.Context());
    // Reached when a route names keys but no user was stored, for instance an anonymous request to
    // a route with optional login.
    if (!user) {
      api::WriteError(w, "invalid login", 401);
      return;
    }
    const auto& roles = (*user)->Roles;
    // The role name must match exactly; "admin" passes without a look at the keys, "administrator"
    // goes on to the check.
    if (std::find(roles.begin(), roles.end(), "admin") != roles.end()) {
      next(w, r, ps);
      return;
    }
    RefreshPermissions(**user);
    if (lang::DebugMode()) LOG_TRACEF("perm key: %v", KeyList(keys));
    if ((*user)->Validate(MustRegisterPermissionByKeys(keys))) {
      next(w, r, ps);
      return;
    }
    // KeyList adds its own brackets inside those of the format, so keys a and c read "permission
    // [[a c]] not allowed".
    api::WriteError(w, lang::Sprintf("permission [%v] not allowed", KeyList(keys)), 403);
  };
}

void RegisterSecurityFilters() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Login methods come first, since AuthFilter depends on them through ValidateLogin.
    RegisterLoginMethods();
    api::RegisterUIFilter(std::make_shared<LoggingFilter>());
    api::RegisterUIFilter(std::make_shared<FingerprintThrottleFilter>());
    api::RegisterUIFilter(std::make_shared<CORSFilter>());
    api::RegisterUIFilter(std::make_shared<WriteRequestFilter>());
    api::RegisterUIFilter(std::make_shared<AuthFilter>());
    api::RegisterUIFilter(std::make_shared<PermissionFilter>());
    api::RegisterUIFilter(std::make_shared<JSONMaskFilter>());
  });
}

}  // namespace framework::core::security
