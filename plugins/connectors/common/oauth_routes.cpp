/*
 * Builds redirect URLs, finds the request's user, reads text settings and provider hosts from a
 * connector's configuration, and makes and stores the datasource of a connect route.
 * NewConnectedDatasource fills the record and SaveConnectedDatasource clears its deleted mark
 * before saving it. HostSetting reads through TextSetting, so a value that is not a text counts as
 * absent and gives way to the fallback. Failures come back as lang errors, except a missing user,
 * which raises a panic.
 */
#include "plugins/connectors/common/oauth_routes.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/session_user.h"
#include "modules/common/app_config.h"
#include "modules/common/lookups.h"
#include "plugins/connectors/common/oauth.h"

namespace plugins::connectors::common {

namespace errors = framework::core::errors;
namespace security = framework::core::security;

std::string ResolveRedirectURL(std::string_view endpoint, const httpserver::Request& r, std::string_view path) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (!endpoint.empty()) return std::string(endpoint) + std::string(path);
  const bool secure = r.TLS || r.Header.Get("X-Forwarded-Proto") == "https";
  const std::string host = r.Host.empty() ? std::string(kFallbackRedirectHost) : r.Host;
  return std::string(secure ? "https" : "http") + "://" + host + std::string(path);
}

std::string ResolveRedirectURL(const httpserver::Request& r, std::string_view path) {
  std::shared_ptr<const core::Config> settings = modules::common::AppConfig();
  const std::string endpoint = settings->ServerInfo ? settings->ServerInfo->Endpoint : std::string();
  return ResolveRedirectURL(endpoint, r, path);
}

std::string LoggedInUserID(const httpserver::Request& r) {
  lang::Result<security::UserPtr> user = security::GetUserFromContext(&r.Context());
  // A failed lookup and a null user end alike, so the dereference below has a user to work on.
  if (!user || !*user) throw lang::Panic(errors::NewWithHTTPCode(401, "user not found"));
  return (*user)->MustGetUserID();
}

core::DataSource NewConnectedDatasource(const std::string& id, const std::string& name, const std::string& connectorID,
                                        lang::Value config) {
  core::DataSource ds;
  ds.ID = id;
  ds.Type = "connector";
  ds.Name = name;
  ds.Enabled = true;
  ds.Sync.Enabled = true;
  ds.Sync.Interval = "30s";
  ds.Connector.ConnectorID = connectorID;
  ds.Connector.Config = std::move(config);
  return ds;
}

lang::error SaveConnectedDatasource(const httpserver::Request& r, core::DataSource* ds) {
  // BatchCollect in processor_base.cpp panics for a datasource still marked deleted, so the mark
  // has to go before the record can be synced again.
  modules::common::MarkDatasourceNotDeleted(ds->ID);
  framework::core::orm::ContextRef octx = framework::core::orm::NewContextWithParent(r.Context());
  return framework::core::orm::Save(octx, ds);
}

std::string TextSetting(const lang::Value& settings, std::string_view key) {
  if (!settings.IsMapLike()) return {};
  const lang::Value* v = settings.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

std::string TextSetting(const core::JSONObject& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  return it != settings.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

lang::Result<std::string> HostSetting(const core::JSONObject& settings, std::string_view key,
                                      std::string_view fallback) {
  std::string url = TextSetting(settings, key);
  if (url.empty()) url = fallback;
  while (url.ends_with('/')) url.pop_back();
  if (!AllowedEndpointURL(url)) return lang::Fail(errors::Errorf("invalid endpoint %v", url));
  return url;
}

}  // namespace plugins::connectors::common
