#include "modules/connector/api.h"

#include <mutex>
#include <string>

#include "core/datasource.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/clock.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "modules/common/app_config.h"
#include "modules/common/icons.h"
#include "modules/common/record_routes.h"
#include "modules/common/secret_mask.h"

namespace modules::connector {

namespace {

namespace api = framework::core::api;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace httpserver = framework::lib::httpserver;
namespace core_security = framework::core::security;
using Params = api::router::Params;

constexpr std::string_view kSharing = "connector";

std::string PathID(const Params& ps) { return std::string(ps.ByName("id")); }

void MaskConnector(const lang::Value& source) {
  if (const lang::Value* config = source.Find("config")) common::MaskSecretKeys(*config);
}

void Create(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  core::Connector connector;
  if (lang::error err = api::DecodeJSON(r, connector)) return api::Error(w, err);
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Create(ctx, &connector)) return api::Error(w, err);
  api::WriteCreatedOKJSON(w, lang::Value(connector.ID));
}

void Get(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  common::GetRecord<core::Connector>(w, common::SharingContext(r, kSharing), PathID(ps), MaskConnector);
}

void Update(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  const bool replace = api::GetBoolOrDefault(r, "replace", false);
  core::Connector stored;
  stored.ID = id;
  auto found = orm::GetWithSystemFields(orm::NewContextWithParent(r.Context()), &stored);
  const bool exists = found && *found;
  if (!replace && !exists) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));

  lang::Result<std::string> body = api::ReadWholeBody(r);
  if (!body) return api::Error(w, body.error());
  core::Connector connector;
  const lang::Value storedJSON = exists ? common::RecordJSON(stored) : lang::Value();
  if (lang::error err = common::DecodeOver(*body, storedJSON, connector)) return api::Error(w, err);
  if (replace) {
    connector.Created = lang::Now();
    connector.Builtin = false;
  } else {
    connector.Created = stored.Created;
    connector.Builtin = stored.Builtin;
    if (!connector.OAuthConnectImplemented) connector.OAuthConnectImplemented = stored.OAuthConnectImplemented;
  }
  connector.ID = id;
  auto ctx = common::SharingContext(r, kSharing);
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  ctx->DirectReadAccess();
  if (lang::error err = orm::Save(ctx, &connector)) return api::Error(w, err);
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void Delete(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id = PathID(ps);
  auto ctx = orm::NewContextWithParent(r.Context());
  core::Connector connector;
  connector.ID = id;
  auto found = orm::GetV2(ctx, &connector);
  if (!found || !*found) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
  if (connector.Builtin) return api::WriteError(w, "builtin connector cannot be deleted", 403);
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Delete(ctx, &connector)) return api::Error(w, err);
  api::WriteDeletedOKJSON(w, lang::Value(id));
}

void Search(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  std::shared_ptr<const core::Config> settings = common::AppConfig();
  common::SearchRoute route;
  route.ResourceType = std::string(kSharing);
  route.PermissionScope = 2;  // every tenant sees the same connectors
  route.MapSource = [settings](const lang::Value& source) { MapIcons(*settings, source); };
  common::SearchRecords<core::Connector>(w, r, route);
}

std::string Key(std::string_view action) { return core_security::GetSimplePermission("ruvo", "connector", action); }

void Register() {
  std::vector<core_security::PermissionKey> keys;
  for (std::string_view action : {"create", "update", "read", "delete", "search"}) keys.push_back(Key(action));
  core_security::GetOrInitPermissionKeys(keys);
  core_security::AssignPermissionsToRoles(Key("search"), {"widget"});

  api::HandleUIMethod(api::POST, "/connector/", Create, api::RequirePermission(Key("create")));
  api::HandleUIMethod(api::GET, "/connector/:id", Get, api::RequirePermission(Key("read")));
  api::HandleUIMethod(api::PUT, "/connector/:id", Update, api::RequirePermission(Key("update")));
  api::HandleUIMethod(api::DELETE, "/connector/:id", Delete, api::RequirePermission(Key("delete")));
  api::HandleUIMethod(api::OPTIONS, "/connector/_search", Search, api::RequirePermission(Key("search")),
                      api::Feature("feature_cors"));
  for (const api::Method& method : {api::GET, api::POST}) {
    api::HandleUIMethod(method, "/connector/_search", Search, api::RequirePermission(Key("search")),
                        api::Feature("feature_cors"), api::Feature("feature_sensitive_fields"));
  }
}

}  // namespace

void MapIcons(const core::Config& settings, const lang::Value& source) {
  if (!settings.ServerInfo || !settings.ServerInfo->EncodeIconToBase64 || !source.IsMapLike()) return;
  auto resolve = [&](const std::string& icon) {
    return common::ConvertIconToBase64(settings, common::AutoGetFullIconURL(settings, icon));
  };
  const lang::Value* assets = source.Find("assets");
  const lang::Value* icons = assets && assets->IsMapLike() ? assets->Find("icons") : nullptr;
  if (icons && icons->IsMapLike()) {
    for (auto& [name, value] : icons->MutableMap()) {
      if (value.IsString()) value = lang::Value(resolve(value.AsString()));
    }
  } else {
    icons = nullptr;
  }
  auto& map = source.MutableMap();
  auto icon = map.find("icon");
  if (icon == map.end() || !icon->second.IsString()) return;
  if (assets && assets->IsMapLike() && !icons) return;
  if (icons) {
    if (const lang::Value* entry = icons->Find(icon->second.AsString()); entry && entry->IsString()) {
      icon->second = *entry;
      return;
    }
  }
  icon->second = lang::Value(resolve(icon->second.AsString()));
}

void RegisterRoutes() {
  static std::once_flag once;
  std::call_once(once, Register);
}

}  // namespace modules::connector
