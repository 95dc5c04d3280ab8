// File: authorization.h
// Role assignments of the managed mode: the routes over AuthorizationRecord
// and the principal cache, and the authorization backend "cloud" that
// turns a native session's records (its user's and its teams') into
// permission keys.
//
//   RegisterAuthorizationRoutes();   // from the managed start-up
//
// Handlers work on an ORM context over the request's, so the tenant and
// ownership hooks apply; the backend searches with direct read access and
// scope 2. Everything runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "framework/core/api/router/router.h"
#include "framework/core/security/backends.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::plugins::enterprise {

namespace core_security = framework::core::security;
namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;
using Params = framework::core::api::router::Params;

void CreateAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void UpdateAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void DeleteAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void GetAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void SearchAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void RefreshPrincipalCache(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void SearchPrincipalCache(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// Makes the permission keys, gives the role "admin" its six and registers
// the seven routes; later calls do nothing.
void RegisterAuthorizationRoutes();

class CloudSecurityBackend final : public core_security::AuthorizationBackend {
 public:
  std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                     const std::vector<std::string>& roles) override;
  // The keys of the roles of the user's record and of its teams' records
  // (teams from the context's kTeamsContextKey), for sessions of the native
  // login only. A failed search throws lang::Panic.
  std::vector<core_security::PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& userID,
                                                                      const std::string& login) override;
};

}  // namespace framework::plugins::enterprise
