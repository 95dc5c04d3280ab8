// The security fixtures of framework_serve: a role-grant authorization
// backend, an allowed-origin function and the "/_test/..." routes that the
// probe checks drive the six web filters through.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/json.h"
#include "framework/core/security/access_token.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/cors_filter.h"
#include "framework/core/security/filters.h"
#include "framework/core/security/permission_routes.h"

namespace probes {

namespace security = framework::core::security;
namespace fapi = framework::core::api;
namespace httpserver = framework::lib::httpserver;
namespace flang = framework::core::lang;

// Grants the keys given with --grant to their roles.
class GrantBackend final : public security::AuthorizationBackend {
 public:
  // Maps a role to the keys it grants. AddGrant fills it and GetPermissionKeysByRoles reads it
  // with no lock, so add the grants before requests are served.
  std::map<std::string, std::vector<security::PermissionKey>> grants;
  // Joins the key lists in the order of the roles given. A role without an entry adds nothing, and
  // a key granted to two of the roles appears twice in the result.
  std::vector<security::PermissionKey> GetPermissionKeysByRoles(const flang::Context&,
                                                                const std::vector<std::string>& roles) override {
    std::vector<security::PermissionKey> out;
    for (const auto& role : roles)
      if (auto it = grants.find(role); it != grants.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
  // Lookups by user yield no keys, so what this backend grants depends on roles alone.
  std::vector<security::PermissionKey> GetPermissionKeysByUserID(const flang::Context&, const std::string&,
                                                                 const std::string&, const std::string&) override {
    return {};
  }
};

// "ROLE=KEY,KEY..." into the backend; false when malformed.
inline bool AddGrant(GrantBackend& backend, const std::string& spec) {
  // Splits at the first '=', so a later '=' stays part of a key. An empty role name is refused
  // before the backend is touched.
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  // The lookup creates the entry, so "ROLE=" succeeds and leaves a role with no keys. A second
  // spec for the same role appends to its list instead of replacing it.
  auto& keys = backend.grants[spec.substr(0, eq)];
  std::string rest = spec.substr(eq + 1);
  // Walks the comma-separated keys and skips empty ones: "k1,,k2" takes k1 at 0, finds nothing at
  // 3, then takes k2 at 4. After a trailing comma start equals the size, where substr still
  // returns an empty string; one position further it would throw.
  for (size_t start = 0; start <= rest.size();) {
    size_t comma = rest.find(',', start);
    std::string key = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!key.empty()) keys.push_back(key);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

inline void WriteJSONText(httpserver::ResponseWriter& w, const std::string& text, int status = 200) {
  fapi::WriteJSONBytes(w, text, status);
}

inline void RegisterSecurityFixtures(std::shared_ptr<GrantBackend> grants, std::vector<std::string> origins) {
  security::RegisterAuthorizationProvider("test", grants);
  // Without origins no function is registered under "test".
  if (!origins.empty()) {
    // The list is captured by value because the function is called after this one has returned. An
    // origin must equal an entry exactly, so a different scheme, port or letter case does not
    // match.
    security::RegisterAllowOriginFunc("test", [origins](std::string_view origin, const httpserver::Request&) {
      for (const auto& o : origins)
        if (o == origin) return true;
      return false;
    });
  }
  security::RegisterSecurityFilters();
  security::RegisterPermissionRoutes();
  // These are the keys that the "/_test/perm/..." routes below name in RequirePermission.
  for (const char* key : {"generic#test:a/read", "generic#test:b/read", "generic#test:c/read"})
    security::GetOrInitPermissionKey(key);

  fapi::HandleUIMethod(fapi::POST, "/_test/login",
                       [](httpserver::ResponseWriter& w, httpserver::Request& r, const fapi::router::Params&) {
                         auto body = fapi::GetRawBody(r);
                         security::UserSessionInfo user;
                         // The body is tested first, as only a successful read may be
                         // dereferenced. Decode returns an error that is true on failure, so an
                         // unreadable body and bad JSON both answer 400.
                         if (!body || flang::json::Decode(*body, user)) {
                           fapi::WriteError(w, "invalid body", 400);
                           return;
                         }
                         auto reply = security::AddUserToSession(w, r, &user);
                         if (!reply) {
                           fapi::WriteError(w, reply.error().Error(), 500);
                           return;
                         }
                         std::string text;
                         (void)flang::json::Write(text, flang::Value(*reply));
                         WriteJSONText(w, text);
                       });
  fapi::HandleUIMethod(
      fapi::GET, "/_test/whoami",
      [](httpserver::ResponseWriter& w, httpserver::Request& r, const fapi::router::Params&) {
        // The result wraps a pointer to the user, hence the double dereference below. Without a
        // user the reply still has status 200, with "user" as null.
        auto user = security::GetUserFromContext(&r.Context());
        std::string userText = "null";
        std::vector<std::string> keys;
        if (user) {
          if (auto text = flang::json::Encode(**user)) userText = *text;
          keys = (*user)->GetPermissionKeys();
        }
        auto keysText = flang::json::Encode(keys);
        // Both parts are JSON text already, so they are joined as they stand; quoting them again
        // would turn them into strings.
        WriteJSONText(w, R"({"permissions":)" + (keysText ? *keysText : "[]") + R"(,"user":)" + userText + "}");
      },
      fapi::OptionLogin());
  fapi::HandleUIMethod(fapi::GET, "/_test/open",
                       [](httpserver::ResponseWriter& w, httpserver::Request&, const fapi::router::Params&) {
                         WriteJSONText(w, R"({"open":true})");
                       });
  // One handler serves the three permission routes, so a difference between their replies comes
  // from the options they are registered with.
  auto ok = [](httpserver::ResponseWriter& w, httpserver::Request&, const fapi::router::Params&) {
    WriteJSONText(w, R"({"ok":true})");
  };
  fapi::HandleUIMethod(fapi::GET, "/_test/perm/a", ok, fapi::RequirePermission("generic#test:a/read"));
  fapi::HandleUIMethod(fapi::GET, "/_test/perm/ab", ok,
                       fapi::RequirePermission("generic#test:a/read", "generic#test:b/read"));
  fapi::HandleUIMethod(fapi::GET, "/_test/perm/ac", ok,
                       fapi::RequirePermission("generic#test:a/read", "generic#test:c/read"));
  fapi::HandleUIMethod(
      fapi::POST, "/_test/echo",
      [](httpserver::ResponseWriter& w, httpserver::Request& r, const fapi::router::Params&) {
        auto body = fapi::GetRawBody(r);
        // A body that cannot be read is echoed as an empty one, still with status 200.
        fapi::WriteBytes(w, body ? *body : std::string(), 200);
      },
      fapi::Feature("fingerprint_throttle"));
  auto secrets = [](httpserver::ResponseWriter& w, httpserver::Request&, const fapi::router::Params&) {
    // The sample puts a token inside an array beside a plain string, so nested values are covered
    // too. The id is 2^53 + 1, which a double cannot hold: a filter that parsed it as one would
    // write back 9007199254740992.
    WriteJSONText(w, R"({"name":"n","password":"p","items":[{"token":"t"},"x"],"id":9007199254740993})");
  };
  // Both routes send the same body, so their replies can be compared to see what each feature
  // changes.
  fapi::HandleUIMethod(fapi::GET, "/_test/masked", secrets, fapi::Feature("feature_sensitive_fields"));
  fapi::HandleUIMethod(fapi::GET, "/_test/removed", secrets,
                       fapi::Feature("feature_sensitive_fields_remove_sensitive_field"));
  auto cors = [](httpserver::ResponseWriter& w, httpserver::Request&, const fapi::router::Params&) {
    WriteJSONText(w, R"({"cors":true})");
  };
  fapi::HandleUIMethod(fapi::GET, "/_test/cors", cors, fapi::Feature("feature_cors"), fapi::AllowOPTIONSS());
  fapi::HandleUIMethod(fapi::POST, "/_test/cors", cors, fapi::Feature("feature_cors"), fapi::AllowOPTIONSS());
}

}  // namespace probes
