#include "framework/plugins/enterprise/cloud_login.h"

#include "framework/core/api/options.h"
#include "framework/core/api/writers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/access_token.h"
#include "framework/modules/security/account_routes.h"
#include "framework/modules/security/oauth_providers.h"
#include "framework/modules/security/oauth_routes.h"
#include "framework/plugins/enterprise/principal.h"
#include "framework/plugins/enterprise/tenant.h"

namespace framework::plugins::enterprise {

namespace {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace kv = framework::core::kv;

constexpr std::string_view kUserProfileBucket = "user_profile";

// The profile reply as logged: the account's password left out.
std::string loggableReply(GetUserProfileResponse reply) {
  reply.Source.Password.clear();
  auto text = lang::json::Encode(reply);
  return text ? *text : std::string();
}

std::string indentedJSON(const lang::Value& v) {
  std::string out;
  return lang::json::WriteIndent(out, v, "", "  ") ? std::string() : out;
}

}  // namespace

std::string ProfileKey(const std::string& tenantID, const std::string& userID) { return tenantID + ":" + userID; }

modsec::UserExternalProfilePtr CloudProfileAPI::GetProfile(const orm::ContextRef& ctx,
                                                           const framework::core::config::OAuthConfig& cfg,
                                                           const modsec::OAuth2Config&,
                                                           const modsec::OAuthToken& token) {
  auto client = modsec::OAuthHTTPClient(cfg.Provider);
  if (cfg.ProfileUrl.empty()) throw lang::Panic(errors::New("invalid profile URL"));
  const lang::Context& rc = ctx ? ctx->RequestContext() : lang::Background();
  auto res = modsec::AuthorizedGet(rc, *client, token, cfg.ProfileUrl, {{"Accept", "application/json"}});
  if (!res) throw lang::Panic(lang::Errorf("failed to fetch user info: %w", res.error()));
  if (res->StatusCode != 200) {
    throw lang::Panic(errors::NewWithHTTPCode(
        401, lang::Sprintf("unexpected status code fetching user info: %d, %v", res->StatusCode, res->Body)));
  }
  GetUserProfileResponse reply;
  if (lang::error err = lang::json::Decode(res->Body, reply)) {
    throw lang::Panic(errors::NewWithHTTPCode(401, lang::Sprintf("failed to parse user info: %v", err)));
  }
  const UserProfile& user = reply.Source;
  std::string tenant = user.Tenant.ID;
  if (tenant.empty()) {
    if (user.Tenants.empty()) throw lang::Panic(errors::NewWithHTTPCode(401, "invalid tenant info"));
    tenant = user.Tenants.front().ID;
    LOG_WARNF("invalid tenant id, pick the first tenant info: %v, %v", tenant, loggableReply(reply));
  }
  if (reply.ID.empty()) throw lang::Panic(errors::NewWithHTTPCode(401, "invalid user id"));
  lang::List teams;
  for (const TenantMembership& membership : user.Tenants) {
    if (membership.ID != tenant) continue;
    for (const TeamInfo& team : membership.Teams) teams.push_back(lang::Value(team.ID));
  }

  modsec::UserExternalProfilePtr profile = modsec::NewExternalProfile("cloud", reply.ID, reply.ID);
  profile->Email = user.Email;
  profile->Name = user.GetDisplayName();
  profile->Avatar = user.AvatarUrl;
  UserProfile payload = user;
  payload.Password.clear();  // never kept with the login
  profile->Payload = lang::FromRecord(payload);
  profile->SetSystemValue(orm::kSystemTenantID, lang::Value(tenant));
  if (!teams.empty()) profile->SetSystemValue(orm::kSystemTeamsID, lang::Value::TypedList(std::move(teams), lang::Kind::String));
  return profile;
}

bool ManagedOAuthCallback(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&,
                          const modsec::UserExternalProfilePtr& profile) {
  if (!profile) throw lang::Panic(errors::New("invalid oauth callback, profile can't be nil"));
  auto [tenant, owner] = GetTenantInfo(orm::RecordRef(profile.get()));
  auto system = global::Env()->GetSystemConfig();
  if (system && system->WebAppConfig.Security.Managed && (tenant.empty() || owner.empty())) {
    throw lang::Panic(errors::New("invalid oauth callback, tenant id or user id can't be empty"));
  }
  modsec::UserProfile record;
  record.Name = profile->Name;
  record.Email = profile->Email;
  record.Avatar = profile->Avatar;
  record.ID = owner;
  LOG_DEBUG("tenant ", tenant, " user ", owner, " login: ", profile->Login, ", id:", profile->ID);

  core_security::UserSessionInfo info;
  info.Provider = profile->AuthProvider;
  info.Login = profile->Login;
  info.UserID = owner;
  if (lang::DebugMode()) LOG_DEBUG("external profile: ", indentedJSON(lang::FromRecord(*profile)));

  if (std::vector<std::string> ids = modsec::CopyProfileTeams(*profile, record, info); !ids.empty()) {
    if (lang::DebugMode()) {
      auto text = lang::json::Encode(ids);
      LOG_DEBUG("tenant ", tenant, " user ", owner, " login: ", profile->Login, ", teamsID:", text ? *text : "");
    }
  }
  SetTenantInfo(orm::RecordRef(&record), tenant, owner);
  SetUserSessionWithTenantInfo(info, tenant, owner);

  auto text = lang::json::Encode(record);
  if (!text) throw lang::Panic(text.error());
  if (lang::error err = kv::AddValue(kUserProfileBucket, ProfileKey(tenant, owner), *text)) throw lang::Panic(err);
  if (auto added = core_security::AddUserToSession(w, r, &info); !added) throw lang::Panic(added.error());
  modsec::RedirectAfterOAuthLogin(w, r);
  return false;
}

void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  AnswerStoredProfile(w, r, MissingProfile::Fail);
}

void AnswerStoredProfile(httpserver::ResponseWriter& w, httpserver::Request& r, MissingProfile missing) {
  if (!api::IsAuthEnable()) throw lang::Panic(errors::New("auth is not enabled"));
  auto user = core_security::GetUserFromContext(&r.Context());
  if (user && *user) {
    auto [tenant, owner] = GetTenantInfoFromUserSession(**user);
    if (!tenant.empty() && !owner.empty()) {
      lang::Result<kv::OptionalBytes> stored = kv::GetValue(kUserProfileBucket, ProfileKey(tenant, owner));
      if (!stored) throw lang::Panic(stored.error());
      modsec::UserProfile record;
      if (!*stored) {
        if (missing == MissingProfile::Fail) throw lang::Panic(errors::New("unexpected end of JSON input"));
      } else if (lang::error err = lang::json::Decode(**stored, record)) {
        throw lang::Panic(err);
      }
      record.Permissions = (*user)->GetPermissionKeys();
      return api::WriteJSON(w, record, 200);
    }
  }
  api::WriteError(w, "invalid user", 401);
}

}  // namespace framework::plugins::enterprise
